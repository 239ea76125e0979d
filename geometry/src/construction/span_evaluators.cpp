/*
 * Evaluates functions of a distance u as 4x4 matrices. The functor evaluator passes u straight to
 * the item's callable, while the piecewise one finds the span that holds u, shifts u into that
 * span's own domain and delegates to an evaluator for it. The span last used and its evaluator are
 * cached together, so neighbouring calls skip the search. Evaluation changes that cache although
 * it is const, so threads need a clone each.
 */
#include <algorithm>
#include <utility>

#include "kestrum/fn_evaluators.h"
#include "kestrum/logger.h"

namespace kestrum::geom {

namespace sd = settings_detail;
using namespace taxonomy;

functor_fn_evaluator::functor_fn_evaluator(const settings& s, std::shared_ptr<const functor_item> item)
    : fn_evaluator(s), item_(std::move(item)) {}

std::unique_ptr<fn_evaluator> functor_fn_evaluator::clone() const {
    return std::make_unique<functor_fn_evaluator>(*this);
}

Eigen::Matrix4d functor_fn_evaluator::evaluate(double u) const { return (*item_->span)(u); }

double functor_fn_evaluator::start() const { return item_->start(); }

double functor_fn_evaluator::end() const { return item_->end(); }

std::vector<double> functor_fn_evaluator::boundaries() const { return {start(), end()}; }

piecewise_fn_evaluator::piecewise_fn_evaluator(const settings& s, std::shared_ptr<const piecewise_function> item)
    : fn_evaluator(s), item_(std::move(item)) {}

std::unique_ptr<fn_evaluator> piecewise_fn_evaluator::clone() const {
    // Built anew from the settings and the item, so the clone starts with no cached span.
    return std::make_unique<piecewise_fn_evaluator>(settings_, item_);
}

double piecewise_fn_evaluator::start() const { return item_->start(); }

double piecewise_fn_evaluator::end() const { return item_->end(); }

piecewise_fn_evaluator::span_range piecewise_fn_evaluator::get_span(double u) const {
    const double s = start();
    const double e = end();
    // Only the search is clamped: a u outside the domain selects the first or last span, but
    // evaluate passes it on unclamped.
    const double clamped = std::min(e, std::max(u, s));
    const double tolerance = settings_.get<sd::Precision>().get();
    double c = s;
    for (const auto& span : item_->spans()) {
        const double length = span->length();
        // The tolerance lets the very end of the domain fall into the last span. The first match
        // wins, so with spans of length 2 and 3 from 0, u = 2 gives the first span and u = 2.5 the
        // range 2 to 5.
        if (clamped >= c && clamped < c + length + tolerance) {
            return {c, c + length, span};
        }
        c += length;
    }
    logger_->message(logger::error, "GEO", 37, "piecewise span not found.", express::base());
    return {};
}

Eigen::Matrix4d piecewise_fn_evaluator::evaluate(double u) const {
    if (!cached_.span || u < cached_.start || u > cached_.end) {
        span_range found = get_span(u);
        // A missing span gives an empty evaluator, which reports itself and refuses to evaluate.
        cached_evaluator_ = std::make_shared<function_item_evaluator>(settings_, found.span, logger::root());
        // Comes after the evaluator is made, since the move empties `found`.
        cached_ = std::move(found);
    }
    // The span's own domain need not start at 0 (a nested piecewise function), so the distance
    // into the span is shifted onto it.
    const double offset = cached_.span ? cached_.span->start() : 0.0;
    // For a span cached from 4 to 6 whose own domain starts at 10, u = 5 is evaluated at 11.
    return finished(cached_evaluator_->evaluate(u - cached_.start + offset));
}

std::vector<double> piecewise_fn_evaluator::boundaries() const {
    std::vector<double> result{start()};
    double c = start();
    for (const auto& span : item_->spans()) {
        const function_item_evaluator evaluator(settings_, span, logger::root());
        const double shift = c - span->start();
        for (const double b : evaluator.boundaries()) {
            // Keeps the list strictly increasing, so a joint reported by both of its spans appears
            // once: lengths 2 and 3 from 0 give 0, 2, 5.
            if (b + shift > result.back()) {
                result.push_back(b + shift);
            }
        }
        c += span->length();
    }
    return result;
}

} // namespace kestrum::geom
