#pragma once

// The evaluators of the five kinds of function item. function_item_evaluator builds the one that
// fits its item; plug-ins may use them directly.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "kestrum/function_item_evaluator.h"

namespace kestrum::geom {

// One span: its span function at the span's own distance, without shift or clamping.
class functor_fn_evaluator : public fn_evaluator {
public:
    // The item must hold a span function.
    functor_fn_evaluator(const settings& s, std::shared_ptr<const taxonomy::functor_item> item);

    std::unique_ptr<fn_evaluator> clone() const override;
    Eigen::Matrix4d evaluate(double u) const override;
    double start() const override;
    double end() const override;
    std::vector<double> boundaries() const override;

private:
    std::shared_ptr<const taxonomy::functor_item> item_;
};

// Spans one after the other. The span last evaluated is kept with an evaluator of its own, so
// distances in increasing order build each span's evaluator once.
class piecewise_fn_evaluator : public fn_evaluator {
public:
    // Where a span lies within the piecewise function; no span when none holds the distance.
    struct span_range {
        double start = 0.0;
        double end = 0.0;
        std::shared_ptr<const taxonomy::function_item> span;
    };

    piecewise_fn_evaluator(const settings& s, std::shared_ptr<const taxonomy::piecewise_function> item);

    // A clone starts without a cached span.
    std::unique_ptr<fn_evaluator> clone() const override;
    // Distances outside the function are evaluated on its first or last span, past its ends.
    Eigen::Matrix4d evaluate(double u) const override;
    double start() const override;
    double end() const override;
    std::vector<double> boundaries() const override;

    // The span holding u, clamped to the function's domain; a span also holds distances up to
    // Precision past its end. Logs "piecewise span not found." when no span does.
    span_range get_span(double u) const;

private:
    std::shared_ptr<const taxonomy::piecewise_function> item_;
    mutable span_range cached_;
    mutable std::shared_ptr<function_item_evaluator> cached_evaluator_;
};

// Two function items evaluated at the same distance and combined. The domain is the item's own;
// the breakpoints are those of both, merged.
class composed_fn_evaluator : public fn_evaluator {
public:
    double start() const override;
    double end() const override;
    std::vector<double> boundaries() const override;

protected:
    composed_fn_evaluator(const settings& s, std::shared_ptr<const taxonomy::function_item> item,
                          std::shared_ptr<const taxonomy::function_item> first,
                          std::shared_ptr<const taxonomy::function_item> second);

    function_item_evaluator first_;
    function_item_evaluator second_;
    std::shared_ptr<const taxonomy::function_item> item_;
};

// A vertical profile, drawn in its own x-y plane, stood up in the x-z plane of the horizontal
// course.
class gradient_fn_evaluator : public composed_fn_evaluator {
public:
    gradient_fn_evaluator(const settings& s, std::shared_ptr<const taxonomy::gradient_function> item);

    std::unique_ptr<fn_evaluator> clone() const override;
    Eigen::Matrix4d evaluate(double u) const override;
};

// A gradient tilted and raised by a cant function: the slopes of both add up, and the cant's y
// translation raises the origin.
class cant_fn_evaluator : public composed_fn_evaluator {
public:
    cant_fn_evaluator(const settings& s, std::shared_ptr<const taxonomy::cant_function> item);

    std::unique_ptr<fn_evaluator> clone() const override;
    Eigen::Matrix4d evaluate(double u) const override;
};

// The offset function's placement taken in the frame of the basis.
class offset_fn_evaluator : public composed_fn_evaluator {
public:
    offset_fn_evaluator(const settings& s, std::shared_ptr<const taxonomy::offset_function> item);

    std::unique_ptr<fn_evaluator> clone() const override;
    Eigen::Matrix4d evaluate(double u) const override;
};

} // namespace kestrum::geom
