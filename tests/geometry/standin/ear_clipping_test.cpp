// The polyhedral test kernel's ear clipping on faces of a million corners: each ear is looked for
// near the last cut and tested against the reflex corners near it, so such faces are cut up
// completely, holes included, without work that grows with the square of the corners. A face of
// three corners, the face of every mesh, is taken as it is, as the clipper would cut it.

#include "polyhedral/ear_clipping.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace kestrum::geom::polyhedral {
namespace {

constexpr double pi = 3.141592653589793;

using loop2 = std::vector<Eigen::Vector2d>;

// `count` corners around the origin at radius(k) from it, counter-clockwise.
loop2 ring_of(std::size_t count, const std::function<double(std::size_t)>& radius) {
    loop2 corners;
    corners.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double angle = 2 * pi * static_cast<double>(k) / static_cast<double>(count);
        corners.emplace_back(radius(k) * std::cos(angle), radius(k) * std::sin(angle));
    }
    return corners;
}

// The summed area of the triangles, and whether every one of them winds counter-clockwise.
std::pair<double, bool> triangle_area(const std::vector<loop2>& loops, const std::vector<std::array<int, 3>>& triangles) {
    loop2 points;
    for (const auto& l : loops) {
        points.insert(points.end(), l.begin(), l.end());
    }
    double sum = 0.0;
    bool counter_clockwise = true;
    for (const auto& t : triangles) {
        const Eigen::Vector2d u = points[static_cast<std::size_t>(t[1])] - points[static_cast<std::size_t>(t[0])];
        const Eigen::Vector2d v = points[static_cast<std::size_t>(t[2])] - points[static_cast<std::size_t>(t[0])];
        const double twice = u.x() * v.y() - u.y() * v.x();
        counter_clockwise = counter_clockwise && twice >= 0;
        sum += twice / 2;
    }
    return {sum, counter_clockwise};
}

TEST(ear_clipping, a_million_corners_half_of_them_reflex_around_a_hole) {
    constexpr std::size_t corners = 1000000;
    constexpr std::size_t hole_corners = 64;
    // Every second corner pulled in a little.
    const std::vector<loop2> loops{ring_of(corners, [](std::size_t k) { return k % 2 == 0 ? 100.0 : 99.999; }),
                                   ring_of(hole_corners, [](std::size_t) { return 50.0; })};
    const auto triangles = ear_clip(loops);
    // One triangle per corner of the outline bridged to the hole.
    EXPECT_EQ(triangles.size(), corners + hole_corners);
    const double toothed = corners * 100.0 * 99.999 * std::sin(2 * pi / corners) / 2;
    const double hole = hole_corners * 50.0 * 50.0 * std::sin(2 * pi / hole_corners) / 2;
    const auto [area, counter_clockwise] = triangle_area(loops, triangles);
    EXPECT_TRUE(counter_clockwise);
    EXPECT_NEAR(area, toothed - hole, 1e-9 * toothed);
}

TEST(ear_clipping, a_million_corners_on_an_outline_far_larger_than_its_edges) {
    // A circle of 3e7 in a millimetre file: every corner is nearly straight at the scale of the face.
    constexpr std::size_t corners = 1000000;
    const std::vector<loop2> loops{ring_of(corners, [](std::size_t) { return 3e7; })};
    const auto triangles = ear_clip(loops);
    EXPECT_EQ(triangles.size(), corners - 2);
    const double polygon = corners * 3e7 * 3e7 * std::sin(2 * pi / corners) / 2;
    const auto [area, counter_clockwise] = triangle_area(loops, triangles);
    EXPECT_TRUE(counter_clockwise);
    EXPECT_NEAR(area, polygon, 1e-9 * polygon);
}

TEST(ear_clipping, a_lone_triangle_is_the_triangle_the_clipper_makes) {
    const double nan = std::nan("");
    const struct {
        const char* name;
        loop2 corners;
    } cases[] = {
        {"counter-clockwise", {{0, 0}, {2, 0}, {0, 1}}},
        {"clockwise", {{0, 0}, {0, 1}, {2, 0}}},
        {"flat", {{0, 0}, {1, 1}, {3, 3}}},
        {"first corner repeated", {{0, 0}, {0, 0}, {1, 1}}},
        {"last corner repeated", {{0, 0}, {1, 0}, {1, 0}}},
        {"closing repeat", {{0, 0}, {1, 0}, {0, 0}}},
        {"a corner not a number", {{0, 0}, {nan, 1}, {1, 0}}},
    };
    for (const auto& c : cases) {
        // A fourth corner repeating the third is dropped by the clipper, which then cuts the same
        // three corners.
        loop2 repeated = c.corners;
        repeated.push_back(repeated.back());
        EXPECT_EQ(ear_clip({c.corners}), ear_clip({repeated})) << c.name;
        std::vector<std::array<int, 3>> reused{{7, 8, 9}, {1, 2, 3}};
        ear_clip({c.corners}, reused);
        EXPECT_EQ(reused, ear_clip({repeated})) << c.name;
    }
}

} // namespace
} // namespace kestrum::geom::polyhedral
