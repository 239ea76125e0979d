// The polyhedral test kernel's ear clipping on faces of a million corners or of thousands of holes:
// each ear is looked for near the last cut and tested against the reflex corners near it, and each
// hole is bridged to a corner found near it, so such faces are cut up completely without work that
// grows with the square of the corners or of the holes. A face of three corners, the face of every
// mesh, is taken as it is, as the clipper would cut it.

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
constexpr double hole_radius = 0.3;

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

// An outline of `corners` corners, the even ones at radius `even` and the odd ones at `odd`, is cut
// into corners - 2 counter-clockwise triangles that make up its area.
void expect_star_cut(std::size_t corners, double even, double odd) {
    const std::vector<loop2> loops{ring_of(corners, [&](std::size_t k) { return k % 2 == 0 ? even : odd; })};
    const auto triangles = ear_clip(loops);
    EXPECT_EQ(triangles.size(), corners - 2);
    const double star = static_cast<double>(corners) * even * odd * std::sin(2 * pi / static_cast<double>(corners)) / 2;
    const auto [area, counter_clockwise] = triangle_area(loops, triangles);
    EXPECT_TRUE(counter_clockwise);
    EXPECT_NEAR(area, star, 1e-9 * star);
}

TEST(ear_clipping, a_million_corners_on_an_outline_far_larger_than_its_edges) {
    // A circle of 3e7 in a millimetre file: every corner is nearly straight at the scale of the face.
    expect_star_cut(1000000, 3e7, 3e7);
}

// A triangle of corners at `radius` from `centre`, the first one `turn` radians from the x axis.
loop2 triangle_around(const Eigen::Vector2d& centre, double radius, double turn) {
    loop2 corners;
    for (int k = 0; k < 3; ++k) {
        const double angle = turn + 2 * pi * k / 3;
        corners.push_back(centre + radius * Eigen::Vector2d(std::cos(angle), std::sin(angle)));
    }
    return corners;
}

// The triangles that hold the point, sides included.
int covering(const loop2& points, const std::vector<std::array<int, 3>>& triangles, const Eigen::Vector2d& p) {
    int count = 0;
    for (const auto& t : triangles) {
        bool inside = true;
        for (int i = 0; i < 3; ++i) {
            const Eigen::Vector2d& a = points[static_cast<std::size_t>(t[i])];
            const Eigen::Vector2d& b = points[static_cast<std::size_t>(t[(i + 1) % 3])];
            inside = inside && (b - a).x() * (p - a).y() - (b - a).y() * (p - a).x() >= 0;
        }
        count += inside ? 1 : 0;
    }
    return count;
}

// A face of `columns` by `rows` unit cells, each with a small triangular hole in its middle turned
// by `turn(i, j)`.
std::vector<loop2> holed_face(std::size_t columns, std::size_t rows,
                              const std::function<double(std::size_t, std::size_t)>& turn) {
    const auto width = static_cast<double>(columns);
    const auto height = static_cast<double>(rows);
    std::vector<loop2> loops{{{0, 0}, {width, 0}, {width, height}, {0, height}}};
    for (std::size_t i = 0; i < columns; ++i) {
        for (std::size_t j = 0; j < rows; ++j) {
            const Eigen::Vector2d centre(static_cast<double>(i) + 0.5, static_cast<double>(j) + 0.5);
            loops.push_back(triangle_around(centre, hole_radius, turn(i, j)));
        }
    }
    return loops;
}

// One triangle per corner and two per hole, less two; counter-clockwise; the face's area less the
// holes'.
void expect_cut_around_the_holes(const std::vector<loop2>& loops, const std::vector<std::array<int, 3>>& triangles) {
    const std::size_t holes = loops.size() - 1;
    EXPECT_EQ(triangles.size(), 4 + 3 * holes + 2 * holes - 2);
    const double face = loops[0][2].x() * loops[0][2].y();
    const double hole = 3 * hole_radius * hole_radius * std::sin(2 * pi / 3) / 2;
    const auto [area, counter_clockwise] = triangle_area(loops, triangles);
    EXPECT_TRUE(counter_clockwise);
    EXPECT_NEAR(area, face - static_cast<double>(holes) * hole, 1e-9 * face);
}

// The triangles cover the face once, outside the holes only, wherever the holes' bridges run.
TEST(ear_clipping, many_holes_are_cut_around_wherever_their_bridges_run) {
    const struct {
        const char* name;
        std::size_t columns;
        std::size_t rows;
        std::function<double(std::size_t, std::size_t)> turn;
    } cases[] = {
        // Every hole's rightmost corner at the same x: every bridge runs to the outline's right side.
        {"one column", 1, 150, [](std::size_t, std::size_t) { return 0.0; }},
        // Each hole's lower side lies along the ray from the next one's rightmost corner, but for
        // rounding.
        {"one row", 150, 1, [](std::size_t, std::size_t) { return pi / 2; }},
        {"a grid of turned holes", 12, 12, [](std::size_t i, std::size_t j) { return static_cast<double>(i * 7 + j * 13); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<loop2> loops = holed_face(c.columns, c.rows, c.turn);
        const auto triangles = ear_clip(loops);
        expect_cut_around_the_holes(loops, triangles);
        loop2 points;
        for (const auto& l : loops) {
            points.insert(points.end(), l.begin(), l.end());
        }
        for (std::size_t h = 1; h < loops.size(); ++h) {
            const Eigen::Vector2d centre = (loops[h][0] + loops[h][1] + loops[h][2]) / 3;
            ASSERT_EQ(covering(points, triangles, centre), 0) << h;
            ASSERT_EQ(covering(points, triangles, centre + Eigen::Vector2d(0.41, 0.43)), 1) << h;
        }
    }
}

TEST(ear_clipping, holes_in_an_outline_with_a_corner_not_a_number_are_joined_without_fault) {
    const double nan = std::nan("");
    const std::vector<loop2> loops{{{0, 0}, {nan, 0}, {2, 2}, {0, 2}}, triangle_around({1, 1}, 0.3, 0.0),
                                   triangle_around({0.5, 1.5}, 0.2, 1.0)};
    for (const auto& t : ear_clip(loops)) {
        for (const int corner : t) {
            EXPECT_LT(static_cast<std::size_t>(corner), 10u);
        }
    }
}

TEST(ear_clipping, ten_thousand_holes_in_one_face) {
    const std::vector<loop2> loops =
        holed_face(100, 100, [](std::size_t i, std::size_t j) { return static_cast<double>(i * 7 + j * 13); });
    expect_cut_around_the_holes(loops, ear_clip(loops));
}

TEST(ear_clipping, a_deep_star_cut_into_long_thin_ears) { expect_star_cut(200000, 100.0, 10.0); }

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
