// Kernel-free polygons of curves, trimmed curves and loops. Every point made here is a new point3
// with its own identity; the closing point of a loop is a copy of its first point.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "construction/curve_trims.h"
#include "construction/polygon_counts.h"
#include "construction/segment_limit.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::taxonomy {

namespace {

using impl::two_pi;
namespace sd = settings_detail;

void place(std::vector<point3>& points, const geom_item& item) {
    if (const Eigen::Matrix4d* m = impl::placement_of(item)) {
        for (point3& p : points) {
            p.components() = impl::transform_point(*m, p.ccomponents());
        }
    }
}

bool reversed(const item& i) { return !i.orientation.value_or(true); }

// Segments of a conic arc of the given sweep when the caller asked for none.
double automatic_conic_count(const settings& s, double sweep, double radius) {
    const auto& circle_segments = s.get<sd::CircleSegments>().value;
    if (circle_segments && *circle_segments > 0) {
        return std::ceil(std::max(3, *circle_segments) * sweep / two_pi);
    }
    const double linear = s.get<sd::MesherLinearDeflection>().get();
    const double angular = s.get<sd::MesherAngularDeflection>().get();
    double largest = two_pi / 4;
    if (linear > 0 && radius > linear) {
        // The angle whose chord stays within the linear deflection of the arc.
        const double a = 2 * std::acos(1 - linear / radius);
        if (a > 0) {
            largest = std::min(a, two_pi / 4);
        }
    }
    const double step = (angular > 0 && angular < largest) ? angular : largest;
    return std::ceil(sweep / step);
}

// The bounds of a curve polygon: a conic without bounds is one full turn from angle 0.
std::pair<double, double> finite_bounds(kinds k, double u0, double u1) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (k != kinds::line && u0 == -infinity && u1 == infinity) {
        return {0.0, two_pi};
    }
    if (!std::isfinite(u0) || !std::isfinite(u1)) {
        throw std::runtime_error("Cannot represent infinite curve segment");
    }
    return {u0, u1};
}

int line_segments(int n) { return n >= 2 ? impl::checked_segment_count(n) : 1; }

// How a conic polygon runs: from `start`, turning by `sweep` in `count` segments.
struct conic_run {
    double start = 0.0;
    double sweep = 0.0;
    int count = 1;
};

conic_run conic_run_of(const settings& s, double u0, double u1, int n, double radius) {
    conic_run run;
    // Remainders keep the sign of their dividend, so (-6, 6) sweeps more than a turn and equal
    // bounds sweep exactly one.
    run.start = std::fmod(u0, two_pi);
    const double end = std::fmod(u1, two_pi);
    run.sweep = end > run.start ? end - run.start : end + two_pi - run.start;
    const double wanted = n > 0 ? n : automatic_conic_count(s, run.sweep, radius);
    run.count = std::max(1, impl::checked_segment_count(wanted));
    return run;
}

// The radii of a conic along its local x and y.
std::pair<double, double> conic_radii(const curve& c) {
    if (c.kind() == kinds::circle) {
        const double r = static_cast<const circle&>(c).radius;
        return {r, r};
    }
    const auto& e = static_cast<const ellipse&>(c);
    return {e.radius, e.radius2};
}

bool is_conic(kinds k) { return k == kinds::circle || k == kinds::ellipse; }

// The parameters a trimmed curve's polygon runs between on the curve under it, in the curve's
// own direction.
std::pair<double, double> trimmed_bounds(const trimmed_curve& t, const curve& c) {
    const bool untrimmed =
        std::holds_alternative<boost::blank>(t.start) && std::holds_alternative<boost::blank>(t.end);
    if (is_conic(c.kind()) && untrimmed) {
        return {0.0, two_pi};
    }
    return {impl::curve_parameter(&c, t.start), impl::curve_parameter(&c, t.end)};
}

std::size_t curve_point_count(const curve& c, const settings& s, double u0, double u1, int n) {
    const kinds k = c.kind();
    std::tie(u0, u1) = finite_bounds(k, u0, u1);
    if (k == kinds::line) {
        return static_cast<std::size_t>(line_segments(n)) + 1;
    }
    if (!is_conic(k)) {
        throw std::runtime_error("Polygonal approximation not implemented on this curve type");
    }
    const auto [rx, ry] = conic_radii(c);
    return static_cast<std::size_t>(conic_run_of(s, u0, u1, n, std::max(rx, ry)).count) + 1;
}

std::size_t trimmed_point_count(const trimmed_curve& t, const settings& s) {
    if (impl::is_straight(t)) {
        return static_cast<std::size_t>(line_segments(t.segments)) + 1;
    }
    const curve& c = impl::basis_curve(t);
    const auto [p0, p1] = trimmed_bounds(t, c);
    return t.sense.value_or(true) ? curve_point_count(c, s, p0, p1, t.segments)
                                  : curve_point_count(c, s, p1, p0, t.segments);
}

} // namespace

std::vector<point3> curve::to_polygon(const settings& s, double u0, double u1, int n) const {
    const kinds k = kind();
    std::tie(u0, u1) = finite_bounds(k, u0, u1);
    const Eigen::Matrix4d& m = matrix ? matrix->ccomponents() : eigen_defaults<Eigen::Matrix4d>();
    std::vector<point3> points;
    if (k == kinds::line) {
        const int count = line_segments(n);
        points.reserve(static_cast<std::size_t>(count) + 1);
        for (int i = 0; i <= count; ++i) {
            const double t = u0 + i * (u1 - u0) / count;
            points.emplace_back(impl::transform_point(m, Eigen::Vector3d(0.0, 0.0, t)));
        }
        return points;
    }
    if (!is_conic(k)) {
        throw std::runtime_error("Polygonal approximation not implemented on this curve type");
    }
    const auto [rx, ry] = conic_radii(*this);
    const conic_run run = conic_run_of(s, u0, u1, n, std::max(rx, ry));
    points.reserve(static_cast<std::size_t>(run.count) + 1);
    for (int i = 0; i <= run.count; ++i) {
        const double theta = run.start + i * run.sweep / run.count;
        points.emplace_back(impl::transform_point(m, Eigen::Vector3d(rx * std::cos(theta), ry * std::sin(theta), 0.0)));
    }
    return points;
}

std::vector<point3> trimmed_curve::to_polygon(const settings& s) const {
    std::vector<point3> points;
    if (impl::is_straight(*this)) {
        const Eigen::Vector3d& p0 = impl::trim_point(start)->ccomponents();
        const Eigen::Vector3d& p1 = impl::trim_point(end)->ccomponents();
        const int count = line_segments(segments);
        points.reserve(static_cast<std::size_t>(count) + 1);
        points.emplace_back(p0);
        for (int i = 1; i < count; ++i) {
            points.emplace_back(Eigen::Vector3d(p0 + (p1 - p0) * (static_cast<double>(i) / count)));
        }
        points.emplace_back(p1);
    } else {
        const curve& c = impl::basis_curve(*this);
        const auto [p0, p1] = trimmed_bounds(*this, c);
        if (!sense.value_or(true)) {
            points = c.to_polygon(s, p1, p0, segments);
            std::reverse(points.begin(), points.end());
        } else {
            points = c.to_polygon(s, p0, p1, segments);
        }
    }
    if (reversed(*this)) {
        std::reverse(points.begin(), points.end());
    }
    place(points, *this);
    return points;
}

std::vector<point3> loop::to_polygon(const settings& s) const {
    const double tolerance = s.get<sd::Precision>().get();
    // The points of all edges count against one ceiling, before any of them is made; an edge
    // that goes on from where the previous one ended shares its first point with it.
    std::size_t predicted = 1;
    for (const auto& e : children) {
        if (!e) {
            throw std::runtime_error("Unsupported curve basis");
        }
        predicted += trimmed_point_count(*e, s) - 1;
        impl::check_point_count(predicted);
    }
    std::vector<point3> points;
    for (const auto& e : children) {
        std::vector<point3> part = e->to_polygon(s);
        if (part.empty()) {
            continue;
        }
        auto first = part.begin();
        if (!points.empty() && (points.back().ccomponents() - first->ccomponents()).norm() < tolerance) {
            ++first;
        }
        points.insert(points.end(), std::make_move_iterator(first), std::make_move_iterator(part.end()));
    }
    if (closed.value_or(false) && points.size() >= 2 &&
        (points.front().ccomponents() - points.back().ccomponents()).norm() > tolerance) {
        points.push_back(points.front());
    }
    if (reversed(*this)) {
        std::reverse(points.begin(), points.end());
    }
    place(points, *this);
    return points;
}

} // namespace kestrum::geom::taxonomy

namespace kestrum::geom::impl {

std::size_t polygon_point_count(const taxonomy::curve& c, const settings& s, double u0, double u1, int n) {
    return taxonomy::curve_point_count(c, s, u0, u1, n);
}

} // namespace kestrum::geom::impl
