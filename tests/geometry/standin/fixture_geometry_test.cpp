// Hand-made models through the stand-in mapping and the polyhedral kernel: each mesh is closed and
// its volume and world box match the values worked out by hand.

#include "geometry/standin/hand_made_model.h"
#include "geometry/standin/standin_fixture.h"

#include "kestrum/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace kestrum::geom::test {
namespace {

struct expected_solid {
    int product;
    int representation;
    double volume;
    Eigen::Vector3d lo;
    Eigen::Vector3d hi;
};

double regular_polygon_area(double radius, int sides) {
    return sides * radius * radius * std::sin(2.0 * std::numbers::pi / sides) / 2.0;
}

TEST(standin_geometry, hand_made_solids_are_closed_with_the_volumes_and_boxes_worked_out) {
    settings circles;
    circles.get<settings_detail::CircleSegments>().value = 64;
    standin_model s(hand_made_model, false, circles);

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

} // namespace
} // namespace kestrum::geom::test
