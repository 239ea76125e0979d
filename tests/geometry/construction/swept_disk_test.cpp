/*
 * Sweeps disks and annuli along lines, polylines and arcs and checks the polyhedra that come out:
 * face counts, manifoldness, volume, the set of the end rings, and the error text for refused
 * input. The helpers build a face of concentric circle loops and join it to a path in a
 * `sweep_along_curve`; each test then calls `to_polyhedron` with its own settings. Expected counts
 * follow from the ring size and the number of path segments, so a changed default circle
 * resolution would change them.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "geometry/construction/loft_items.h"
#include "geometry/construction/shell_oracle.h"

namespace kestrum::geom::curve_test {
namespace {

// The default trims span one full turn; the refusal tests pass a shorter `to` to get an arc that
// does not close.
std::shared_ptr<loop> circle_loop(double radius, double from = 0.0, double to = 2 * pi) {
    return loop_of({an_edge(a_circle(radius), from, to)});
}

// One loop per radius, in the order given and without any check, so callers can also build wrong
// disks: {0.5, 1.0} puts the smaller circle first and is refused later by the sweep.
std::shared_ptr<face> swept_disk_disk(const std::vector<double>& radii) {
    auto f = make<face>();
    for (double r : radii) {
        f->children.push_back(circle_loop(r));
    }
    return f;
}

// Either argument may be null; the refusal cases rely on that to reach the checks inside
// `to_polyhedron`.
std::shared_ptr<sweep_along_curve> swept_disk_swept(std::shared_ptr<item> profile, std::shared_ptr<item> path) {
    auto s = make<sweep_along_curve>();
    s->basis = std::move(profile);
    s->curve = std::move(path);
    return s;
}

// A callable, so the path is built where it is used and not during static initialisation; the
// ceiling test sets `segments` on the one it gets.
const auto straight_path = [] { return segment(point(0, 0, 0), point(10, 0, 0)); };

// The largest distance from the plane through `centre` square to `normal` of the points of the
// cap triangles around `centre`.
double off_plane(const shell& s, const Eigen::Vector3d& centre, const Eigen::Vector3d& normal) {
    double worst = 0.0;
    int caps = 0;
    for (const auto& f : s.children) {
        std::vector<Eigen::Vector3d> corners;
        for (const auto& e : f->children[0]->children) {
            corners.push_back(std::get<std::shared_ptr<point3>>(e->start)->ccomponents());
        }
        // A triangle counts as part of a cap when one of its corners lies on `centre`. Wall
        // triangles have their corners on the rings, a radius away, and are passed over.
        if (std::none_of(corners.begin(), corners.end(), [&](const auto& p) { return (p - centre).norm() < 1e-9; })) {
            continue;
        }
        ++caps;
        for (const auto& p : corners) {
            worst = std::max(worst, std::abs((p - centre).dot(normal.normalized())));
        }
    }
    // Without any cap triangle `worst` would stay 0 and the callers' upper bounds would hold for
    // nothing, so finding none fails the test.
    EXPECT_GT(caps, 0);
    return worst;
}

TEST(swept_disk, straight_tubes_and_annuli) {
    const auto tube = swept_disk_swept(swept_disk_disk({1.0}), straight_path())->to_polyhedron(settings());
    // With n ring points a straight tube has 2n wall triangles and n per cap, 4n in all: 284 means
    // 71 points, and twelve points below give 48.
    EXPECT_EQ(tube->children.size(), 284u);
    EXPECT_EQ(tube->closed, true);
    EXPECT_TRUE(tube->is_manifold());
    // The area of the 71-gon, 71/2 * sin(2 pi / 71) = 3.13749, times the length of 10; slightly
    // less than the 31.416 of a true cylinder.
    EXPECT_NEAR(signed_volume(*tube), 31.374937, 1e-6);

    settings twelve;
    twelve.get<settings_detail::CircleSegments>().value = 12;
    EXPECT_EQ(swept_disk_swept(swept_disk_disk({1.0}), straight_path())->to_polyhedron(twelve)->children.size(), 48u);

    const auto annulus = swept_disk_swept(swept_disk_disk({1.0, 0.5}), straight_path())->to_polyhedron(settings());
    // Twice the tube's count: 142 triangles for each of the two walls and 142 for each annular
    // cap. Halving the radius quarters the area, so the volume is three quarters of the tube's.
    EXPECT_EQ(annulus->children.size(), 568u);
    EXPECT_TRUE(annulus->is_manifold());
    EXPECT_NEAR(signed_volume(*annulus), 23.531203, 1e-6);
}

TEST(swept_disk, closed_paths_have_no_caps) {
    const auto square_path = polyline({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}});
    const auto ring = swept_disk_swept(swept_disk_disk({1.0}), square_path)->to_polyhedron(settings());
    // Four path segments with 2 * 71 wall triangles each give 568; a pair of caps would add to
    // that.
    EXPECT_EQ(ring->children.size(), 568u);
    EXPECT_TRUE(ring->is_manifold());
    // The sign shows that the faces are oriented outwards, which the manifold check alone would
    // not tell.
    EXPECT_GT(signed_volume(*ring), 0.0);

    // Not planar: the frame comes back turned and the turn is spread along the path.
    settings twelve;
    twelve.get<settings_detail::CircleSegments>().value = 12;
    // Raising one corner to z = 5 takes the path out of its plane and makes two of its four sides
    // sqrt(100 + 25) long, hence the length used below.
    const auto skew_path = polyline({{0, 0, 0}, {10, 0, 0}, {10, 10, 5}, {0, 10, 0}});
    const auto skew = swept_disk_swept(swept_disk_disk({1.0}), skew_path)->to_polyhedron(twelve);
    EXPECT_EQ(skew->children.size(), 2u * 12 * 4);
    EXPECT_TRUE(skew->is_manifold());
    // Mitred rings keep the tube's volume at the twelve-gon's area times the path length; the
    // spread turn bends the walls only slightly.
    const double length = 20 + 2 * std::sqrt(125.0);
    // A twelve-gon of radius 1 has the area 6 * sin(30 degrees) = 3. The one percent margin, about
    // 1.27 on 127.08, leaves room for the bent walls.
    EXPECT_NEAR(signed_volume(*skew), 3.0 * length, 0.01 * 3.0 * length);

    const auto torus = swept_disk_swept(swept_disk_disk({1.0}), a_circle(10))->to_polyhedron(twelve);
    EXPECT_TRUE(torus->is_manifold());
}

TEST(swept_disk, end_rings_stand_square_to_the_path_ends) {
    // A quarter arc: the end rings are square to the arc's own tangents, not to the chords.
    const auto quarter = swept_disk_swept(swept_disk_disk({0.5}), an_edge(a_circle(10), 0.0, pi / 2))->to_polyhedron(settings());
    EXPECT_TRUE(quarter->is_manifold());
    EXPECT_LT(off_plane(*quarter, {10, 0, 0}, {0, 1, 0}), 1e-9);
    EXPECT_LT(off_plane(*quarter, {0, 10, 0}, {-1, 0, 0}), 1e-9);

    // A semicircle of one segment: its end tangents are square to its chord, so the end rings
    // stand square to the chord.
    auto half = an_edge(a_circle(1), 0.0, pi);
    // The chord runs from (1, 0, 0) to (-1, 0, 0) while the end tangents run along y. A ring
    // square to such a tangent would lie in a plane that contains the chord, leaving the tube
    // flat.
    half->segments = 1;
    const auto flat = swept_disk_swept(swept_disk_disk({0.1}), half)->to_polyhedron(settings());
    // Checks each corner for NaN and infinity first, since a division by the zero dot product of
    // tangent and chord would show up there.
    for (const auto& f : flat->children) {
        for (const auto& e : f->children[0]->children) {
            const auto& p = std::get<std::shared_ptr<point3>>(e->start)->ccomponents();
            EXPECT_TRUE(p.allFinite());
        }
    }
    EXPECT_TRUE(flat->is_manifold());
    EXPECT_LT(off_plane(*flat, {1, 0, 0}, {1, 0, 0}), 1e-9);
}

// Each profile or path breaks one rule, and the expected text tells which check refused it.
// `almost_turn` is the exception: it lies just inside the tolerance and must convert.
TEST(swept_disk, refusals) {
    auto translated_circle = swept_disk_disk({1.0});
    translated_circle->children[0]->children[0]->basis = a_circle(1, translated(1, 0, 0));
    auto two_edges = swept_disk_disk({1.0});
    two_edges->children[0]->children.push_back(two_edges->children[0]->children[0]);
    auto point_trims = make<face>();
    point_trims->children.push_back(loop_of({an_edge(a_circle(1), point(1, 0), point(1, 0))}));
    auto short_turn = make<face>();
    // 6.28 falls about 0.0032 short of 2 pi and is refused, while the gap of 1e-10 below still
    // counts as a full turn.
    short_turn->children.push_back(circle_loop(1, 0, 6.28));
    auto almost_turn = make<face>();
    almost_turn->children.push_back(circle_loop(1, 0, 2 * pi - 1e-10));
    auto with_extra = swept_disk_swept(swept_disk_disk({1.0}), straight_path());
    with_extra->extra1 = a_circle(1);
    const auto u_turn = polyline({{0, 0, 0}, {10, 0, 0}, {5, 0, 0}}, false);
    // The ends coincide although the polyline is open, which leaves only two distinct points;
    // `u_turn` stops at x = 5 instead and so gets as far as the reversal check.
    const auto three_back = polyline({{0, 0, 0}, {10, 0, 0}, {0, 0, 0}}, false);
    const auto disk_path = [](std::shared_ptr<face> profile) { return swept_disk_swept(std::move(profile), straight_path()); };
    const auto open_line = make<line>();
    // The last path is closed: it arrives at the origin from (5, 0, 0) heading along -x and leaves
    // along +x, so the reversal sits at the seam and not at an inner vertex.
    const std::vector<std::pair<std::shared_ptr<sweep_along_curve>, std::string>> cases = {
        {swept_disk_swept(nullptr, straight_path()), "Polygonal sweep requires a circular disk profile"},
        {swept_disk_swept(square(1), straight_path()), "Polygonal sweep requires a circular disk profile"},
        {disk_path(make<face>()), "Polygonal sweep requires a circular disk profile"},
        {with_extra, "Polygonal sweep requires a circular disk profile"},
        {disk_path(face_of({square(1)})), "Polygonal sweep requires concentric full circles"},
        {disk_path(translated_circle), "Polygonal sweep requires concentric full circles"},
        {disk_path(two_edges), "Polygonal sweep requires concentric full circles"},
        {disk_path(point_trims), "Polygonal sweep requires concentric full circles"},
        {disk_path(short_turn), "Polygonal sweep requires concentric full circles"},
        {disk_path(swept_disk_disk({0.0})), "Polygonal sweep requires concentric full circles"},
        {disk_path(swept_disk_disk({0.5, 1.0})), "Invalid swept disk radii"},
        {disk_path(swept_disk_disk({1.0, 1.0})), "Invalid swept disk radii"},
        {disk_path(swept_disk_disk({1.0, 0.5, 0.2})), "Invalid swept disk radii"},
        {swept_disk_swept(swept_disk_disk({1.0}), open_line), "Swept disk directrix must be bounded"},
        {swept_disk_swept(swept_disk_disk({1.0}), nullptr), "Unsupported swept disk directrix"},
        {swept_disk_swept(swept_disk_disk({1.0}), make<plane>()), "Unsupported swept disk directrix"},
        {swept_disk_swept(swept_disk_disk({1.0}), three_back), "Not enough swept disk directrix vertices"},
        {swept_disk_swept(swept_disk_disk({1.0}), segment(point(0, 0), point(0, 0))), "Not enough swept disk directrix vertices"},
        {swept_disk_swept(swept_disk_disk({1.0}), u_turn), "Swept disk directrix reverses at a vertex"},
        {swept_disk_swept(swept_disk_disk({1.0}), polyline({{0, 0, 0}, {10, 0, 0}, {10, 5, 0}, {5, 0, 0}})),
         "Swept disk directrix reverses at the seam"},
    };
    for (const auto& [s, text] : cases) {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by name.
        EXPECT_EQ(error_text([&s = s] { s->to_polyhedron(settings()); }), text);
    }
    EXPECT_EQ(error_text([&] { disk_path(almost_turn)->to_polyhedron(settings()); }), "no exception");
}

TEST(swept_disk, ring_points_times_directrix_points_stay_under_the_ceiling) {
    settings s;
    // A ring of 20,000 points around each of the 20,000 points of a circle.
    s.get<sd::CircleSegments>().value = 20000;
    // The one setting divides both the profile circle and the circular path, so this asks for 400
    // million points.
    EXPECT_EQ(error_text([&] { swept_disk_swept(swept_disk_disk({1.0}), a_circle(10))->to_polyhedron(s); }),
              "Too many curve segments requested");
    // 1,000 ring points at 600 vertices fit once, but not once per radius of an annulus.
    s.get<sd::CircleSegments>().value = 1000;
    auto path = straight_path();
    // 599 segments have 600 vertices: 600,000 points for one radius and 1,200,000 for the two of
    // the annulus.
    path->segments = 599;
    EXPECT_EQ(error_text([&] { swept_disk_swept(swept_disk_disk({1.0, 0.5}), path)->to_polyhedron(s); }),
              "Too many curve segments requested");
}

} // namespace
} // namespace kestrum::geom::curve_test
