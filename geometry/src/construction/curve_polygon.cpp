// Kernel-free polygons of curves, trimmed curves and loops. Every point made here is a new point3
// with its own identity; the closing point of a loop is a copy of its first point.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "construction/curve_trims.h"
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

} // namespace

std::vector<point3> curve::to_polygon(const settings& s, double u0, double u1, int n) const {
    const kinds k = kind();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (k != kinds::line && u0 == -infinity && u1 == infinity) {
        u0 = 0.0;
        u1 = two_pi;
    } else if (!std::isfinite(u0) || !std::isfinite(u1)) {
        throw std::runtime_error("Cannot represent infinite curve segment");
    }

    const Eigen::Matrix4d& m = matrix ? matrix->ccomponents() : eigen_defaults<Eigen::Matrix4d>();
    std::vector<point3> points;
    if (k == kinds::line) {
        const int count = n >= 2 ? impl::checked_segment_count(n) : 1;
        points.reserve(static_cast<std::size_t>(count) + 1);
        for (int i = 0; i <= count; ++i) {
            const double t = u0 + i * (u1 - u0) / count;
            points.emplace_back(impl::transform_point(m, Eigen::Vector3d(0.0, 0.0, t)));
        }
        return points;
    }
    if (k != kinds::circle && k != kinds::ellipse) {
        throw std::runtime_error("Polygonal approximation not implemented on this curve type");
    }

    double rx = 0.0;
    double ry = 0.0;
    if (k == kinds::circle) {
        rx = ry = static_cast<const circle&>(*this).radius;
    } else {
        rx = static_cast<const ellipse&>(*this).radius;
        ry = static_cast<const ellipse&>(*this).radius2;
    }
    // Remainders keep the sign of their dividend, so (-6, 6) sweeps more than a turn and equal
    // bounds sweep exactly one.
    const double start = std::fmod(u0, two_pi);
    const double end = std::fmod(u1, two_pi);
    const double sweep = end > start ? end - start : end + two_pi - start;
    const double wanted = n > 0 ? n : automatic_conic_count(s, sweep, std::max(rx, ry));
    const int count = std::max(1, impl::checked_segment_count(wanted));
    points.reserve(static_cast<std::size_t>(count) + 1);
    for (int i = 0; i <= count; ++i) {
        const double theta = start + i * sweep / count;
        points.emplace_back(impl::transform_point(m, Eigen::Vector3d(rx * std::cos(theta), ry * std::sin(theta), 0.0)));
    }
    return points;
}

std::vector<point3> trimmed_curve::to_polygon(const settings& s) const {
    std::vector<point3> points;
    if (impl::is_straight(*this)) {
        const Eigen::Vector3d& p0 = impl::trim_point(start)->ccomponents();
        const Eigen::Vector3d& p1 = impl::trim_point(end)->ccomponents();
        const int count = segments >= 2 ? impl::checked_segment_count(segments) : 1;
        points.reserve(static_cast<std::size_t>(count) + 1);
        points.emplace_back(p0);
        for (int i = 1; i < count; ++i) {
            points.emplace_back(Eigen::Vector3d(p0 + (p1 - p0) * (static_cast<double>(i) / count)));
        }
        points.emplace_back(p1);
    } else {
        const curve& c = impl::basis_curve(*this);
        double p0 = 0.0;
        double p1 = two_pi;
        const bool conic = c.kind() == kinds::circle || c.kind() == kinds::ellipse;
        const bool untrimmed = std::holds_alternative<boost::blank>(start) && std::holds_alternative<boost::blank>(end);
        if (!(conic && untrimmed)) {
            p0 = impl::curve_parameter(&c, start);
            p1 = impl::curve_parameter(&c, end);
        }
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
    std::vector<point3> points;
    for (const auto& e : children) {
        if (!e) {
            throw std::runtime_error("Unsupported curve basis");
        }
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
