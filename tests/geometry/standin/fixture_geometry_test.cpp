// Hand-made models through the stand-in mapping and the polyhedral kernel: each mesh is closed and
// its volume and world box match the values worked out by hand.

#include "geometry/standin/hand_made_model.h"
#include "geometry/standin/standin_fixture.h"

#include "kestrum/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

struct expected_solid {
    int product;
    int representation;
    double volume;
    Eigen::Vector3d lo;
    Eigen::Vector3d hi;
};

// The polygon is cut into `sides` triangles from its centre, each of area r * r * sin(2 pi /
// sides) / 2. Radius 1 with 4 sides gives 2, less than the circle's pi.
double regular_polygon_area(double radius, int sides) {
    return sides * radius * radius * std::sin(2.0 * std::numbers::pi / sides) / 2.0;
}

TEST(standin_geometry, hand_made_solids_are_closed_with_the_volumes_and_boxes_worked_out) {
    settings circles;
    // Must equal the side count given to regular_polygon_area() below, since the expected volume
    // is that of the 64-sided prism and not of a true cylinder.
    circles.get<settings_detail::CircleSegments>().value = 64;
    standin_model s(hand_made_model, false, circles);

    // Product #100 is an L of area 6 less a void of 0.5, extruded 3, giving 16.5. Its box is 3 by
    // 4 where the outline is 4 by 3, so the placement's turn is tested too. Product #400 fills
    // half of its 4 by 3 by 1 box.
    const expected_solid solids[] = {
        {100, 104, (6.0 - 0.5) * 3.0, {7.0, 20.0, 30.0}, {10.0, 24.0, 33.0}},
        {200, 202, regular_polygon_area(2.0, 64) * 5.0, {-1.0, -2.0, 0.0}, {3.0, 2.0, 5.0}},
        {300, 302, 2.0 * 3.0 * 4.0, {4.0, -1.5, 4.0}, {6.0, 1.5, 8.0}},
        {400, 402, 6.0, {0.0, 0.0, 0.0}, {4.0, 3.0, 1.0}},
    };
    for (const auto& e : solids) {
        const std::string what = "product #" + std::to_string(e.product);
        const auto results = s.convert(s.instance(e.product), s.instance(e.representation));
        ASSERT_FALSE(results.empty()) << what;
        const mesh_measures m = measure(*s.mesh(results));
        expect_solid(m, e.volume, e.lo, e.hi, what);
    }
}

using profile_loop = std::vector<Eigen::Vector2d>;

// Shoelace formula; the modulo closes the loop, and the absolute value makes the result the same
// whichever way the corners run.
double loop_area(const profile_loop& l) {
    double twice = 0.0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        const Eigen::Vector2d& p = l[i];
        const Eigen::Vector2d& q = l[(i + 1) % l.size()];
        twice += p.x() * q.y() - q.x() * p.y();
    }
    return std::abs(twice) / 2.0;
}

double loop_length(const profile_loop& l) {
    double length = 0.0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        length += (l[(i + 1) % l.size()] - l[i]).norm();
    }
    return length;
}

// The hand-made model with the voids of product #100's profile replaced by `voids`, each a closed
// polyline of new points.
std::string with_voids(const std::vector<profile_loop>& voids) {
    std::string entities;
    std::string list;
    // New ids count up from 900 and must not meet any in the model. A void of four corners takes
    // 900 for its polyline and 901 to 904 for its points, so the next polyline is 905.
    int id = 900;
    for (const auto& v : voids) {
        const int polyline = id++;
        std::string corners;
        // Kept so that the polyline can end on the point it began with, by reference and not as a
        // second point.
        const int first = id;
        for (const auto& p : v) {
            entities += "#" + std::to_string(id) + "=IFCCARTESIANPOINT((" + std::to_string(p.x()) + "," +
                        std::to_string(p.y()) + "));\n";
            corners += "#" + std::to_string(id++) + ",";
        }
        entities += "#" + std::to_string(polyline) + "=IFCPOLYLINE((" + corners + "#" + std::to_string(first) + "));\n";
        list += (list.empty() ? "#" : ",#") + std::to_string(polyline);
    }
    // Both replacements are needed: this one points the profile at the new polylines, and the next
    // puts their definitions where the old void's polyline stood.
    const std::string text = replaced(hand_made_model, "#109,(#111));", "#109,(" + list + "));");
    return replaced(text, "#111=IFCPOLYLINE((#112,#113,#114,#115,#112));\n", entities);
}

TEST(standin_geometry, an_extruded_profile_whose_voids_touch_has_the_volume_and_surface_worked_out) {
    // Product #100's outline, an L of area 6, extruded 3 up.
    const profile_loop outline{{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 3}, {0, 3}};
    const struct {
        const char* name;
        std::vector<profile_loop> voids;
    } cases[] = {
        {"voids sharing a corner",
         {{{0.25, 1.5}, {0.5, 1.5}, {0.5, 2.0}, {0.25, 2.0}}, {{0.5, 2.0}, {0.75, 2.0}, {0.75, 2.5}, {0.5, 2.5}}}},
        {"voids sharing a corner the other way",
         {{{0.25, 2.0}, {0.5, 2.0}, {0.5, 2.5}, {0.25, 2.5}}, {{0.5, 1.5}, {0.75, 1.5}, {0.75, 2.0}, {0.5, 2.0}}}},
        {"voids sharing an edge",
         {{{0.25, 1.5}, {0.5, 1.5}, {0.5, 2.5}, {0.25, 2.5}}, {{0.5, 1.5}, {0.75, 1.5}, {0.75, 2.5}, {0.5, 2.5}}}},
        {"a void with a corner at an outline corner", {{{1.0, 3.0}, {0.5, 2.5}, {0.4, 2.9}}}},
    };
    for (const auto& c : cases) {
        // Void areas come off the caps, but void outlines add to the walls. For the voids sharing
        // a corner, the area is 6 - 2 * 0.125 = 5.75 and the walls are 14 + 2 * 1.5 = 17 long, so
        // the volume is 17.25 and the surface 2 * 5.75 + 3 * 17 = 62.5. An edge shared by two
        // voids counts once for each.
        SCOPED_TRACE(c.name);
        double area = loop_area(outline);
        double walls = loop_length(outline);
        for (const auto& v : c.voids) {
            area -= loop_area(v);
            walls += loop_length(v);
        }
        standin_model s(with_voids(c.voids));
        const auto results = s.convert(s.instance(100), s.instance(104));
        ASSERT_FALSE(results.empty());
        const mesh_measures m = measure(*s.mesh(results));
        expect_relative(m.volume, 3.0 * area, "volume");
        expect_relative(m.area, 2.0 * area + 3.0 * walls, "surface");
    }
}

} // namespace
} // namespace kestrum::geom::test
