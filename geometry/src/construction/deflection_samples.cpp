#include "kestrum/deflection_samples.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <stdexcept>

#include <Eigen/Geometry>

#include "construction/segment_limit.h"

namespace kestrum::geom {

namespace {

double distance_to_segment(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    const Eigen::Vector3d d = b - a;
    const double length2 = d.squaredNorm();
    if (length2 == 0.0) {
        return (p - a).norm();
    }
    const double t = std::clamp((p - a).dot(d) / length2, 0.0, 1.0);
    return (p - (a + t * d)).norm();
}

class deflection_sampler {
public:
    deflection_sampler(const std::function<sampled_section(double)>& fn, double linear, double angular,
                       double stop_length, std::vector<double>& output)
        : fn_(fn), linear_(linear), angular_(angular), stop_length_(stop_length), output_(output) {}

    // Counts one more interval of the result; every breakpoint interval and every split adds one,
    // so the count bounds the work even where bisection cannot shrink an interval any more.
    void count_interval() {
        if (++intervals_ > impl::max_curve_segments) {
            impl::throw_too_many_segments();
        }
    }

    // Appends the parameters that bisection adds strictly between lo and hi, in increasing order,
    // and hands back the sample at hi. The intervals are visited depth first and left first, as a
    // recursion would visit them, but the pending upper ends wait on a stack of their own: deep
    // bisection cannot overflow the thread's stack, and each midpoint's sample is moved from the
    // interval it ends to the one it starts without being copied.
    sampled_section refine(double lo, sampled_section s_lo, double hi, sampled_section s_hi) {
        std::vector<std::pair<double, sampled_section>> upper;
        upper.emplace_back(hi, std::move(s_hi));
        while (true) {
            const double top = upper.back().first;
            if (stop_length_ < top - lo) {
                const double q = (top - lo) / 4;
                const sampled_section s1 = fn_(lo + q);
                sampled_section s2 = fn_(lo + 2 * q);
                const sampled_section s3 = fn_(lo + 3 * q);
                if (splits(s_lo, s1, s2, s3, upper.back().second)) {
                    count_interval();
                    upper.emplace_back(lo + 2 * q, std::move(s2));
                    continue;
                }
            }
            // The interval up to the top is done: its upper end starts the next one.
            s_lo = std::move(upper.back().second);
            upper.pop_back();
            if (upper.empty()) {
                return s_lo;
            }
            output_.push_back(top);
            lo = top;
        }
    }

private:
    bool splits(const sampled_section& lo, const sampled_section& s1, const sampled_section& s2,
                const sampled_section& s3, const sampled_section& hi) const {
        // Turn between the first and the last quarter chord.
        const Eigen::Vector3d v1 = s1.position - lo.position;
        const Eigen::Vector3d v2 = hi.position - s3.position;
        const double lengths = v1.norm() * v2.norm();
        const double angle = lengths > 0 ? std::acos(std::clamp(v1.dot(v2) / lengths, -1.0, 1.0)) : 0.0;
        if (angle > angular_) {
            return true;
        }
        const std::size_t count = std::min(lo.polylines.size(), hi.polylines.size());
        for (std::size_t i = 0; i < count; ++i) {
            const auto& a = lo.polylines[i];
            const auto& b = hi.polylines[i];
            const std::size_t j = std::min(a.size(), b.size());
            if (j == 0) {
                continue;
            }
            for (const sampled_section* m : {&s1, &s2, &s3}) {
                if (i >= m->polylines.size()) {
                    continue;
                }
                const auto& points = m->polylines[i];
                for (std::size_t k = 0; k < std::min(j, points.size()); ++k) {
                    if (distance_to_segment(points[k], a[k], b[k]) > linear_) {
                        return true;
                    }
                }
            }
            // The ruled quad between consecutive points bulges out of the plane of one of its
            // triangles by a quarter of its twist.
            for (std::size_t m = 0; m + 1 < j; ++m) {
                const Eigen::Vector3d n = (a[m + 1] - a[m]).cross(b[m] - a[m]);
                const double length = n.norm();
                if (length >= 1e-12) {
                    const Eigen::Vector3d twist = a[m] - a[m + 1] - b[m] + b[m + 1];
                    if (std::abs(n.dot(twist)) / length * 0.25 > linear_) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    const std::function<sampled_section(double)>& fn_;
    double linear_;
    double angular_;
    double stop_length_;
    std::vector<double>& output_;
    int intervals_ = 0;
};

} // namespace

std::vector<double> deflection_samples(std::vector<double> breakpoints,
                                       const std::function<sampled_section(double)>& fn, double linear,
                                       double angular, double min_step) {
    const double stop_length = std::max(min_step, linear);
    if (!(stop_length > 0)) {
        throw std::runtime_error("Deflection sampling requires a positive stop length");
    }
    // NaN sorts last, so the order stays strict and weak; a NaN after a number is then dropped.
    std::sort(breakpoints.begin(), breakpoints.end(),
              [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    std::vector<double> kept;
    for (const double b : breakpoints) {
        if (kept.empty() || b - kept.back() > min_step) {
            kept.push_back(b);
        }
    }
    if (kept.size() < 2) {
        return kept;
    }
    std::vector<double> output;
    deflection_sampler sampler(fn, linear, angular, stop_length, output);
    for (std::size_t i = 1; i < kept.size(); ++i) {
        sampler.count_interval();
    }
    output.push_back(kept.front());
    sampled_section previous = fn(kept.front());
    for (std::size_t i = 1; i < kept.size(); ++i) {
        previous = sampler.refine(kept[i - 1], std::move(previous), kept[i], fn(kept[i]));
        output.push_back(kept[i]);
    }
    return output;
}

} // namespace kestrum::geom
