/*
 * Checks how lofts are turned into shells of flat faces. Loop sections give walls alone, face
 * sections give a closed solid with caps, and holes get walls of their own. Volumes, windings and
 * normals check the orientation, next to plain face counts. to_polyhedron refuses curved sections;
 * these first go through make_polygonal_sections, whose result is again a loft that can be
 * triangulated.
 */
#include <optional>

#include <gtest/gtest.h>

#include "geometry/construction/loft_items.h"
#include "geometry/construction/shell_oracle.h"

namespace kestrum::geom::curve_test {
namespace {

// Whether the loop's points run counter-clockwise seen from +z.
bool counter_clockwise(const loop& l) {
    // The shoelace sum over the edges is twice the signed area in x and y, positive for a
    // counter-clockwise loop. The sign is enough here, so the sum is not halved. The loop must be
    // closed and its edges trimmed by points, as std::get throws on a parameter trim.
    double area2 = 0.0;
    for (const auto& e : l.children) {
        const auto& a = std::get<std::shared_ptr<point3>>(e->start)->ccomponents();
        const auto& b = std::get<std::shared_ptr<point3>>(e->end)->ccomponents();
        area2 += a.x() * b.y() - b.x() * a.y();
    }
    return area2 > 0;
}

// The strip between two matching edges is split into two triangles: the four sides of the square
// give 8, the three edges of the open polyline give 6. Loops get no caps, so the ring stays open.
TEST(loft_polyhedron, loop_sections_give_an_open_surface) {
    const auto ring = loft_of({square(1, 0), square(1, 1)})->to_polyhedron();
    EXPECT_EQ(ring->children.size(), 8u);
    EXPECT_EQ(ring->closed, false);
    const auto strip = loft_of({polyline({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, false),
                                polyline({{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}, false)})
                           ->to_polyhedron();
    EXPECT_EQ(strip->children.size(), 6u);
}

TEST(loft_polyhedron, unflagged_loop_sections_count_as_outer) {
    for (const std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
        auto lower = square(1, 0);
        auto upper = square(1, 1);
        lower->exterior = upper->exterior = flag;
        const auto s = loft_of({lower, upper})->to_polyhedron();
        ASSERT_EQ(s->children.size(), 8u);
        for (const auto& f : s->children) {
            // The squares are centred on the z axis, so the x and y of a corner also point away
            // from that axis. A positive dot product with the normal then means a wall that faces
            // outwards.
            const auto& corner = std::get<std::shared_ptr<point3>>(f->children[0]->children[0]->start)->ccomponents();
            // Outer walls face away from the axis, hole walls towards it.
            EXPECT_EQ(face_normal(*f).head<2>().dot(corner.head<2>()) > 0, flag.value_or(true));
        }
    }
}

TEST(loft_polyhedron, face_sections_give_a_solid_facing_out) {
    for (const double top : {1.0, -1.0}) {
        SCOPED_TRACE(top);
        const auto s = loft_of({face_of({square(1, 0)}), face_of({square(1, top)})})->to_polyhedron();
        // Two triangles on each of the four sides and one face per cap: 8 + 2 = 10.
        ASSERT_EQ(s->children.size(), 10u);
        EXPECT_EQ(s->closed, true);
        EXPECT_TRUE(s->is_manifold());
        // The sign carries the orientation: the same unit cube turned inside out would give -1.
        EXPECT_NEAR(signed_volume(*s), 1.0, 1e-12);
        // Upwards the start cap runs clockwise; downwards everything was reversed first.
        EXPECT_EQ(counter_clockwise(*s->children[0]->children[0]), top < 0);
        EXPECT_EQ(counter_clockwise(*s->children[1]->children[0]), top > 0);
    }
}

TEST(loft_polyhedron, unflagged_holes_get_walls_facing_out_of_the_solid) {
    // The hole is given once in the direction of the outer loop and once reversed; the solid must
    // come out the same.
    for (const bool hole_reversed : {false, true}) {
        SCOPED_TRACE(hole_reversed);
        const auto section = [&](double z) {
            auto hole = square(1, z);
            if (hole_reversed) {
                hole->orientation = false;
            }
            return face_of({square(2, z), hole});
        };
        const auto s = loft_of({section(0), section(1)})->to_polyhedron();
        // The caps' hole loops run like their outer loops and are told apart by their flag.
        const auto& start_cap = s->children[0]->children;
        ASSERT_EQ(start_cap.size(), 2u);
        EXPECT_EQ(start_cap[1]->exterior, false);
        EXPECT_EQ(counter_clockwise(*start_cap[0]), counter_clockwise(*start_cap[1]));
        // The outer area of 4 less the hole's area of 1, over a height of 1. Hole walls turned the
        // wrong way would change this sum.
        EXPECT_NEAR(signed_volume(*s), 3.0, 1e-12);
        // A wall triangle of the hole faces its centre line.
        const auto& wall = *s->children.back();
        const auto& corner = std::get<std::shared_ptr<point3>>(wall.children[0]->children[0]->start)->ccomponents();
        // The material lies around the hole, so facing the centre line means facing out of the
        // solid.
        EXPECT_LT(face_normal(wall).head<2>().dot(corner.head<2>()), 0.0);
    }
}

TEST(loft_polyhedron, tags_zip_open_boundaries) {
    auto lower = polyline({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, false);
    lower->vertex_tags = std::vector<std::string>{"a", "b", "c"};
    auto upper = polyline({{0, 0, 1}, {1, 0, 1}, {1, 0, 1}, {2, 0, 1}}, false);
    upper->vertex_tags = std::vector<std::string>{"a", "x", "b", "c"};
    // The polylines have 2 and 3 edges, so one triangle per edge would make 5. The upper edge from
    // x to b has no length, as both stand at (1, 0, 1), and 4 triangles are expected.
    EXPECT_EQ(loft_of({lower, upper})->to_polyhedron()->children.size(), 4u);

    auto disjoint = polyline({{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}, false);
    disjoint->vertex_tags = std::vector<std::string>{"z", "b", "c"};
    // The lower polyline starts with a and the other with z, and neither tag occurs on the
    // opposite side, so there is no common vertex to start from.
    EXPECT_EQ(error_text([&] { loft_of({lower, disjoint})->to_polyhedron(); }),
              "Starting vertices do not have corresponding tags");
    auto short_tags = polyline({{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}, false);
    short_tags->vertex_tags = std::vector<std::string>{"a", "b"};
    EXPECT_EQ(error_text([&] { loft_of({lower, short_tags})->to_polyhedron(); }), "Profile vertex and tag counts differ");
}

TEST(loft_polyhedron, refusals) {
    const auto straight = segment(point(0, 0), point(1, 0));
    const auto arc_loop = loop_of({an_edge(a_circle(1), 0.0, 1.0)});
    auto open_face = face_of({polyline({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, false)});
    // The last two cases are close but not the same. A square against a triangle has 4 and 3
    // vertices; a square against the open polyline has 4 on both sides and fails because one
    // boundary is closed and the other is not.
    const std::vector<std::pair<std::shared_ptr<loft>, std::string>> cases = {
        {loft_of({square(1)}), "Loft requires at least two polygonal sections and a polygonal directrix"},
        {loft_of({square(1), arc_loop}), "Loft requires at least two polygonal sections and a polygonal directrix"},
        {loft_of({face_of({square(1)}), square(1, 1)}), "Mixed surface and solid loft sections"},
        {loft_of({straight, straight}), "Loft sections must be faces or loops"},
        {loft_of({face_of({square(2)}), face_of({square(2, 1), square(1, 1)})}), "Loft profile boundary counts differ"},
        {loft_of({open_face, open_face}), "Solid loft profile must be closed"},
        {loft_of({square(1), polyline({{0, 0, 1}, {1, 0, 1}, {1, 1, 1}})}),
         "Loft profile vertex counts differ without corresponding tags"},
        {loft_of({square(1), polyline({{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}, false)}),
         "Incompatible loft profile boundaries"},
    };
    for (const auto& [l, text] : cases) {
        // The init capture is needed because a lambda in C++17 cannot capture a structured binding
        // by its name.
        EXPECT_EQ(error_text([&l = l] { l->to_polyhedron(); }), text);
    }
    // From here on make_polygonal_sections does the refusing. The sections are plain squares, so
    // the circle used as axis is the cause.
    auto axis_arc = loft_of({square(1), square(1, 1)});
    axis_arc->axis = a_circle(1);
    EXPECT_EQ(error_text([&] { axis_arc->make_polygonal_sections(settings()); }),
              "Polygonal loft sections require a polygonal or interpolated directrix");
    auto on_cylinder = face_of({square(1)});
    on_cylinder->basis = make<cylinder>();
    EXPECT_EQ(error_text([&] { loft_of({on_cylinder, on_cylinder})->make_polygonal_sections(settings()); }),
              "Loft sections must be planar");
}

TEST(loft_polyhedron, polygonal_sections_keep_straight_loops_and_bake_placements) {
    const auto plain = square(1);
    auto placed = square(1);
    placed->matrix = translated(0, 0, 2);
    const auto polygonal = loft_of({plain, placed})->make_polygonal_sections(settings());
    ASSERT_EQ(polygonal->children.size(), 2u);
    const auto baked = std::static_pointer_cast<loop>(polygonal->children[1]);
    // The placement has moved into the coordinates, so z is 2 and no matrix is left. If the matrix
    // stayed as well, the section would be moved twice.
    EXPECT_EQ(baked->matrix, nullptr);
    EXPECT_EQ(baked->closed, true);
    ASSERT_EQ(baked->children.size(), 4u);
    EXPECT_DOUBLE_EQ(std::get<std::shared_ptr<point3>>(baked->children[0]->start)->ccomponents().z(), 2.0);
    EXPECT_EQ(polygonal->to_polyhedron()->children.size(), 8u);

    // A circle section facing a square: both become polygons of the same count.
    const auto disk = [](double z) { return face_of({loop_of({an_edge(a_circle(1, translated(0, 0, z)), 0.0, 2 * pi)})}); };
    const auto round = loft_of({disk(0), disk(3)});
    EXPECT_FALSE(round->is_polygonal());
    const auto tube = round->make_polygonal_sections(settings())->to_polyhedron();
    EXPECT_TRUE(tube->is_manifold());
    // The unit circle's 71 segments under unset settings, three units high.
    EXPECT_NEAR(signed_volume(*tube), 3 * 71 / 2.0 * std::sin(2 * pi / 71), 1e-9);
}

} // namespace
} // namespace kestrum::geom::curve_test
