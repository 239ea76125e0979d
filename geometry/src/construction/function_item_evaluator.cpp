/*
 * Picks the evaluator that matches a function item's kind and uses it to turn the item into
 * parameters, matrices or polylines. The choice is made once, in the constructor; an item without
 * a usable evaluator is only logged there, and the exception comes from initialized() when a value
 * is first needed. The adaptive parameter list is computed on first request and kept, while evenly
 * divided ranges are worked out anew on each call. Polylines are built from the origin column of
 * the evaluated matrices, and the single-parameter form returns the whole matrix after finished()
 * has settled its bottom row.
 */
#include "kestrum/function_item_evaluator.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "construction/segment_limit.h"
#include "kestrum/deflection_samples.h"
#include "kestrum/fn_evaluators.h"
#include "kestrum/logger.h"
#include "kestrum/profile_helpers.h"

namespace kestrum::geom {

namespace sd = settings_detail;
using namespace taxonomy;

namespace {

template <typename Evaluator, typename Item>
std::unique_ptr<fn_evaluator> make_for(const settings& s, const std::shared_ptr<const function_item>& item) {
    // The kind is trusted only when the class agrees with it.
    if (auto typed = std::dynamic_pointer_cast<const Item>(item)) {
        return std::make_unique<Evaluator>(s, std::move(typed));
    }
    return nullptr;
}

// The evaluator of the item's kind, or null for an item that cannot be evaluated.
std::unique_ptr<fn_evaluator> make_fn_evaluator(const settings& s, const std::shared_ptr<const function_item>& item) {
    if (!item) {
        return nullptr;
    }
    switch (item->kind()) {
    case kinds::functor_item: {
        // A span without its function cannot be evaluated at all.
        const auto functor = std::dynamic_pointer_cast<const functor_item>(item);
        if (!functor || !functor->span) {
            return nullptr;
        }
        return std::make_unique<functor_fn_evaluator>(s, functor);
    }
    case kinds::piecewise_function:
        return make_for<piecewise_fn_evaluator, piecewise_function>(s, item);
    case kinds::gradient_function:
        return make_for<gradient_fn_evaluator, gradient_function>(s, item);
    case kinds::cant_function:
        return make_for<cant_fn_evaluator, cant_function>(s, item);
    case kinds::offset_function:
        return make_for<offset_fn_evaluator, offset_function>(s, item);
    default:
        return nullptr;
    }
}

} // namespace

fn_evaluator::fn_evaluator(const settings& s) : settings_(s), logger_(&logger::root()) {}

fn_evaluator::~fn_evaluator() = default;

Eigen::Matrix4d fn_evaluator::finished(Eigen::Matrix4d m) const {
    // Without the curvature setting the bottom row is reset to 0 0 0 1, which makes the result a
    // plain affine matrix. With it, whatever the evaluator left in that row is passed on, so such
    // a matrix must not be used as a placement unchanged.
    if (!settings_.get<sd::ComputeCurvature>().get()) {
        m.row(3) << 0.0, 0.0, 0.0, 1.0;
    }
    return m;
}

function_item_evaluator::function_item_evaluator(const settings& s, std::shared_ptr<const function_item> item,
                                                 logger& log)
    : fn_(make_fn_evaluator(s, item)), logger_(&log) {
    if (!fn_) {
        log.message(logger::error, "GEO", 38, "Unexpected function type", express::base());
    }
}

// The copy gets its own clone of the evaluator and a copy of the kept parameters, so neither
// object depends on the other's lifetime. The logger is only pointed to and must outlive both. A
// failed evaluator stays null in the copy.
function_item_evaluator::function_item_evaluator(const function_item_evaluator& other)
    : fn_(other.fn_ ? other.fn_->clone() : nullptr),
      evaluation_points_(other.evaluation_points_),
      logger_(other.logger_) {}

function_item_evaluator::~function_item_evaluator() = default;

const fn_evaluator& function_item_evaluator::initialized() const {
    if (!fn_) {
        throw std::runtime_error("Function item not initialized");
    }
    return *fn_;
}

std::vector<double> function_item_evaluator::evaluation_points() const {
    if (evaluation_points_) {
        return *evaluation_points_;
    }
    const fn_evaluator& fn = initialized();
    const settings& s = fn.get_settings();
    // Each sample carries the origin as a one-point polyline too, so that the sampler measures the
    // quarter points' distance from the chord besides the turn of the curve.
    const std::function<sampled_section(double)> sample = [&fn](double u) {
        sampled_section section;
        section.position = fn.evaluate(u).block<3, 1>(0, 3);
        section.polylines.push_back({section.position});
        return section;
    };
    std::vector<double> points =
        deflection_samples(fn.boundaries(), sample, s.get<sd::MesherLinearDeflection>().get(),
                           s.get<sd::MesherAngularDeflection>().get(), s.get<sd::Precision>().get());
    // Kept although the method is const; later calls return this list without evaluating the curve
    // again.
    evaluation_points_ = points;
    return points;
}

std::vector<double> function_item_evaluator::evaluation_points(double a, double b, unsigned int n) const {
    const fn_evaluator& fn = initialized();
    // Zero segments count as one, which yields both ends of the range and avoids a division by
    // zero below.
    const unsigned int count = n == 0 ? 1 : n;
    // The list is count + 1 values long; a count past the ceiling is refused before it is made.
    if (count > static_cast<unsigned int>(impl::max_curve_segments)) {
        impl::throw_too_many_segments();
    }
    const double start = fn.start();
    // The requested range is cut to the function's domain. With a domain from 0 to 10, a = -5, b =
    // 4 and n = 4 give lo = 0 and hi = 4, hence the values 0, 1, 2, 3 and 4.
    const double lo = std::max(a, start);
    const double hi = std::min(b, start + (fn.end() - start));
    std::vector<double> points;
    points.reserve(count + 1);
    for (unsigned int i = 0; i <= count; ++i) {
        // Each value is derived from lo rather than from its predecessor, so rounding errors do
        // not add up along the list.
        points.push_back(lo + i * (hi - lo) / count);
    }
    return points;
}

std::vector<double> function_item_evaluator::boundaries() const { return initialized().boundaries(); }

std::shared_ptr<loop> function_item_evaluator::evaluate() const { return evaluate(evaluation_points()); }

std::shared_ptr<loop> function_item_evaluator::evaluate(double a, double b, unsigned int n) const {
    return evaluate(evaluation_points(a, b, n));
}

std::shared_ptr<loop> function_item_evaluator::evaluate(const std::vector<double>& us) const {
    std::vector<std::shared_ptr<point3>> points;
    points.reserve(us.size());
    for (const double u : us) {
        // Column 3 holds the origin. finished() is not needed here because it changes only the
        // bottom row, which this block leaves out.
        const Eigen::Vector3d origin = initialized().evaluate(u).block<3, 1>(0, 3);
        points.push_back(make<point3>(origin));
    }
    return polygon_from_points(points, true);
}

Eigen::Matrix4d function_item_evaluator::evaluate(double u) const {
    const fn_evaluator& fn = initialized();
    return fn.finished(fn.evaluate(u));
}

} // namespace kestrum::geom
