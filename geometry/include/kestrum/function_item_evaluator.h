#pragma once

// Alignment function items (spans, piecewise courses, gradients, cant and offsets) turned into
// numbers without a geometry kernel: the placement at a distance, breakpoints, sample distances
// and a polyline of the placement origins.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "kestrum/settings.h"
#include "kestrum/taxonomy/function_items.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum {
class logger;
}

namespace kestrum::geom {

// The evaluator of one kind of function item. Each keeps its own copy of the settings and logs on
// the root logger. Evaluators fill caches from const operations, so one evaluator must not be used
// by several threads at once; clones are independent.
class fn_evaluator {
public:
    virtual ~fn_evaluator();
    // A new evaluator of the same kind.
    virtual std::unique_ptr<fn_evaluator> clone() const = 0;
    // The placement at distance u: column-major, the tangent in the first column and the origin in
    // the last. The bottom row may carry values of the span functions.
    virtual Eigen::Matrix4d evaluate(double u) const = 0;
    virtual double start() const = 0;
    virtual double end() const = 0;
    // The item's breakpoints in increasing order.
    virtual std::vector<double> boundaries() const = 0;

    const settings& get_settings() const { return settings_; }
    // The placement with its bottom row reset to (0, 0, 0, 1), unless ComputeCurvature is on.
    Eigen::Matrix4d finished(Eigen::Matrix4d m) const;

protected:
    explicit fn_evaluator(const settings& s);
    fn_evaluator(const fn_evaluator&) = default;
    fn_evaluator& operator=(const fn_evaluator&) = default;

    settings settings_;
    logger* logger_;
};

// Evaluates one function item through the evaluator of its kind. An absent item, or one of another
// kind, is reported as "Unexpected function type" on the given logger when the evaluator is built;
// every later use then throws std::runtime_error "Function item not initialized".
class function_item_evaluator {
public:
    function_item_evaluator(const settings& s, std::shared_ptr<const taxonomy::function_item> item, logger& log);
    // Clones the function evaluator and carries the sample distances already computed.
    function_item_evaluator(const function_item_evaluator& other);
    function_item_evaluator& operator=(const function_item_evaluator&) = delete;
    ~function_item_evaluator();

    // Distances at which straight pieces stay within the mesher deflections; computed once.
    std::vector<double> evaluation_points() const;
    // n + 1 (2 when n is 0) evenly spaced distances from a to b, both limited to the item's domain.
    std::vector<double> evaluation_points(double a, double b, unsigned int n) const;
    std::vector<double> boundaries() const;

    // Loops of straight edges through the placement origins at the given distances.
    std::shared_ptr<taxonomy::loop> evaluate() const;
    std::shared_ptr<taxonomy::loop> evaluate(const std::vector<double>& us) const;
    std::shared_ptr<taxonomy::loop> evaluate(double a, double b, unsigned int n) const;
    // The placement at distance u; its bottom row is (0, 0, 0, 1) unless ComputeCurvature is on.
    Eigen::Matrix4d evaluate(double u) const;

    // The evaluator of the item's kind; null when the item could not be evaluated.
    const fn_evaluator* function() const { return fn_.get(); }

private:
    const fn_evaluator& initialized() const;

    std::unique_ptr<fn_evaluator> fn_;
    mutable std::optional<std::vector<double>> evaluation_points_;
    logger* logger_;
};

} // namespace kestrum::geom
