// The polyhedral test kernel's ear clipping on faces whose holes touch the outline or one another,
// at a corner, with a corner on an edge or along an edge: the triangles cover every point of the
// face once and no point of a hole, and their area is the face's. Holes repeated many times, or
// meeting many at one point, are cut without work that grows with the square of their number.

#include "polyhedral/ear_clipping.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::geom::polyhedral::touching_holes {
namespace {

constexpr double pi = 3.141592653589793;

using loop2 = std::vector<Eigen::Vector2d>;
using triangles = std::vector<std::array<int, 3>>;

double cross(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& p) {
    const Eigen::Vector2d u = b - a;
    const Eigen::Vector2d v = p - a;
    return u.x() * v.y() - u.y() * v.x();
}

double loop_area(const loop2& l) {
    double twice = 0.0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        twice += cross(Eigen::Vector2d::Zero(), l[i], l[(i + 1) % l.size()]);
    }
    return std::abs(twice) / 2;
}

// Whether the point lies inside the loop, by the crossings of a ray to the right.
bool inside_loop(const loop2& l, const Eigen::Vector2d& p) {
    bool in = false;
    for (std::size_t i = 0, j = l.size() - 1; i < l.size(); j = i++) {
        if ((l[i].y() > p.y()) != (l[j].y() > p.y()) &&
            p.x() < (l[j].x() - l[i].x()) * (p.y() - l[i].y()) / (l[j].y() - l[i].y()) + l[i].x()) {
            in = !in;
        }
    }
    return in;
}

// Whether the counter-clockwise triangle holds the point. A point on a side counts for one of the
// two triangles that share the side, never for both.
bool holds(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c, const Eigen::Vector2d& p) {
    const auto on_inner_side = [&](const Eigen::Vector2d& from, const Eigen::Vector2d& to) {
        const double side = cross(from, to, p);
        const Eigen::Vector2d d = to - from;
        return side > 0 || (side == 0 && (d.y() > 0 || (d.y() == 0 && d.x() < 0)));
    };
    return on_inner_side(a, b) && on_inner_side(b, c) && on_inner_side(c, a);
}

// A face, and points spread over its box away from its corners: each should be covered once when
// it lies in the outline and in no hole, and not at all otherwise.
struct face {
    std::vector<loop2> loops;

    double area() const {
        double a = loop_area(loops.front());
        for (std::size_t h = 1; h < loops.size(); ++h) {
            a -= loop_area(loops[h]);
        }
        return a;
    }

    int expected_cover(const Eigen::Vector2d& p) const {
        if (!inside_loop(loops.front(), p)) {
            return 0;
        }
        for (std::size_t h = 1; h < loops.size(); ++h) {
            if (inside_loop(loops[h], p)) {
                return 0;
            }
        }
        return 1;
    }
};

// The triangles' area, all counter-clockwise (but for flat ones), equals the face's, and every sample point is covered
// as often as it should be.
void expect_covered_once(const face& f, const triangles& cut, int samples_per_side = 41) {
    loop2 points;
    for (const auto& l : f.loops) {
        points.insert(points.end(), l.begin(), l.end());
    }
    const double expected = f.area();
    double area = 0.0;
    for (const auto& t : cut) {
        // A triangle along a straight run of corners may wind either way by rounding.
        const double twice = cross(points[t[0]], points[t[1]], points[t[2]]);
        ASSERT_GE(twice, -1e-12 * expected) << "a triangle winds clockwise";
        area += twice / 2;
    }
    EXPECT_NEAR(area, expected, 1e-9 * expected);
    Eigen::AlignedBox2d box;
    for (const auto& p : f.loops.front()) {
        box.extend(p);
    }
    int wrong = 0;
    for (int i = 0; i < samples_per_side; ++i) {
        for (int j = 0; j < samples_per_side; ++j) {
            // Offsets no corner of a test face shares.
            const Eigen::Vector2d t((i + 0.3183) / samples_per_side, (j + 0.5772) / samples_per_side);
            const Eigen::Vector2d p = box.min() + box.sizes().cwiseProduct(t);
            int covered = 0;
            for (const auto& tri : cut) {
                covered += holds(points[tri[0]], points[tri[1]], points[tri[2]], p) ? 1 : 0;
            }
            if (covered != f.expected_cover(p) && ++wrong <= 3) {
                ADD_FAILURE() << "(" << p.x() << ", " << p.y() << ") covered " << covered << " times";
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

loop2 square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// `count` triangles with a corner at the origin and two on a circle of radius 10, in a square of
// side 40: each over half its slice of the full turn, or, when `closed`, over all of it, so that
// each shares its sides with its neighbours.
face fan(int count, bool closed) {
    face f{{square(-20, -20, 20, 20)}};
    loop2 circle;
    for (int k = 0; k < 2 * count; ++k) {
        const double a = pi * k / count;
        circle.emplace_back(10 * std::cos(a), 10 * std::sin(a));
    }
    for (int k = 0; k < count; ++k) {
        f.loops.push_back({{0, 0}, circle[2 * k], circle[(2 * k + (closed ? 2 : 1)) % circle.size()]});
    }
    return f;
}

face turned(face f, double angle) {
    const Eigen::Rotation2Dd r(angle);
    for (auto& l : f.loops) {
        for (auto& p : l) {
            p = r * p + Eigen::Vector2d(3.25, -7.5);
        }
    }
    return f;
}

TEST(hole_joining, holes_that_touch_are_covered_around_once) {
    const struct {
        const char* name;
        face f;
    } cases[] = {
        {"two holes sharing a corner, the right one lower", {{square(0, 0, 12, 10), square(2, 4, 6, 8), square(6, 1, 10, 4)}}},
        {"two holes sharing a corner, the right one higher", {{square(0, 0, 12, 10), square(2, 1, 6, 4), square(6, 4, 10, 8)}}},
        {"two holes sharing an edge side by side", {{square(0, 0, 12, 10), square(2, 2, 6, 8), square(6, 2, 10, 8)}}},
        {"two holes sharing an edge one above the other", {{square(0, 0, 12, 10), square(2, 1, 8, 5), square(2, 5, 8, 9)}}},
        {"a hole with a corner on another's edge", {{square(0, 0, 12, 10), square(2, 2, 6, 8), {{6, 5}, {9, 3}, {9, 7}}}}},
        {"holes sharing part of an edge", {{square(0, 0, 12, 10), square(2, 1, 6, 9), square(6, 3, 9, 6)}}},
        {"a fan of 12 holes meeting at one point", fan(12, false)},
        {"a fan of 12 holes closing round one point", fan(12, true)},
        {"a hole with a corner at an outline corner", {{square(0, 0, 10, 10), {{10, 10}, {4, 6}, {6, 4}}}}},
        {"a hole with a corner at the outline's rightmost corner", {{square(0, 0, 10, 10), {{10, 0}, {5, 2}, {6, 5}}}}},
        {"a hole with a corner on an outline edge", {{square(0, 0, 10, 10), {{10, 5}, {4, 3}, {4, 7}}}}},
        {"a hole along an outline edge", {{square(0, 0, 10, 10), square(0, 3, 4, 6)}}},
        {"a hole in an outline corner", {{square(0, 0, 10, 10), square(6, 6, 10, 10)}}},
        {"an outline corner on a hole's edge",
         {{{{0, 0}, {10, 0}, {10, 10}, {5, 6}, {0, 10}}, square(2, 4, 8, 6)}}},
        {"holes closing off an island of the face",
         {{square(0, 0, 10, 10), square(2, 2, 4, 8), square(6, 2, 8, 8), square(4, 2, 6, 4), square(4, 6, 6, 8)}}},
        {"a chain of holes from one side of the outline to the other",
         {{square(0, 0, 10, 10), square(0, 4, 3, 6), square(3, 4, 7, 6), square(7, 4, 10, 6)}}},
        {"a checkerboard of holes", {{square(0, 0, 8, 8), square(1, 1, 2, 2), square(2, 2, 3, 3), square(3, 1, 4, 2),
                                      square(1, 3, 2, 4), square(3, 3, 4, 4), square(4, 4, 5, 5), square(5, 5, 6, 6),
                                      square(4, 2, 5, 3), square(6, 4, 7, 5), square(5, 3, 6, 4)}}},
    };
    for (const auto& c : cases) {
        for (const double angle : {0.0, 0.7}) {
            SCOPED_TRACE(std::string(c.name) + (angle == 0.0 ? "" : ", turned"));
            const face f = turned(c.f, angle);
            expect_covered_once(f, ear_clip(f.loops));
        }
    }
}

// Faces of unit cells, each cut out, or halved or quartered into triangles cut out at random, or
// cut out with a neighbour: holes meeting at corners, along edges and on the outline in every way.
face random_cells(int mode, std::uint64_t seed, int side) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    const double share = 0.2 + 0.6 * next();
    face f{{square(0, 0, side, side)}};
    std::vector<bool> taken(static_cast<std::size_t>(side * side), false);
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            const Eigen::Vector2d a(i, j);
            const Eigen::Vector2d b(i + 1, j);
            const Eigen::Vector2d c(i + 1, j + 1);
            const Eigen::Vector2d d(i, j + 1);
            const Eigen::Vector2d centre(i + 0.5, j + 0.5);
            const auto maybe = [&](loop2 hole) {
                if (next() < share) {
                    f.loops.push_back(std::move(hole));
                }
            };
            if (mode == 0) {
                maybe({a, d, c, b});
            } else if (mode == 1) {
                if (next() < 0.5) {
                    maybe({a, c, b});
                    maybe({a, d, c});
                } else {
                    maybe({a, d, b});
                    maybe({b, d, c});
                }
            } else if (mode == 2) {
                maybe({a, centre, b});
                maybe({b, centre, c});
                maybe({c, centre, d});
                maybe({d, centre, a});
            } else if (!taken[i * side + j] && next() < share) {
                // One cell, or two side by side: their corners fall on the sides of neighbours.
                const bool wide = i + 1 < side && !taken[(i + 1) * side + j] && next() < 0.5;
                taken[i * side + j] = true;
                if (wide) {
                    taken[(i + 1) * side + j] = true;
                }
                f.loops.push_back(square(i, j, wide ? i + 2 : i + 1, j + 1));
            }
        }
    }
    return f;
}

TEST(hole_joining, cells_cut_out_at_random_are_covered_around_once) {
    const char* const modes[] = {"squares", "halved cells", "quartered cells", "single and double cells"};
    for (int mode = 0; mode < 4; ++mode) {
        for (std::uint64_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(std::string(modes[mode]) + ", seed " + std::to_string(seed));
            const face f = turned(random_cells(mode, seed, 8), seed % 2 == 0 ? 0.0 : 0.3);
            expect_covered_once(f, ear_clip(f.loops), 16);
        }
    }
}

TEST(hole_joining, a_repeated_hole_is_cut_out_once) {
    const loop2 hole{{2, 2}, {3, 6}, {5, 3}};
    face once{{square(0, 0, 10, 10), hole}};
    face repeated{{square(0, 0, 10, 10)}};
    for (int k = 0; k < 2000; ++k) {
        // The same corners, from another start or the other way round.
        loop2 copy = hole;
        std::rotate(copy.begin(), copy.begin() + k % 3, copy.end());
        if (k % 2 == 1) {
            std::reverse(copy.begin(), copy.end());
        }
        repeated.loops.push_back(copy);
    }
    const auto cut = ear_clip(repeated.loops);
    // Only the first copy's corners are cut around: the copies' points come after them.
    for (const auto& t : cut) {
        for (const int corner : t) {
            EXPECT_LT(corner, 7);
        }
    }
    expect_covered_once(once, cut);
}

TEST(hole_joining, thousands_of_holes_meeting_at_one_point) {
    const face f = fan(2000, false);
    expect_covered_once(f, ear_clip(f.loops), 20);
}

} // namespace
} // namespace kestrum::geom::polyhedral::touching_holes
