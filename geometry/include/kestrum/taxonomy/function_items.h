#pragma once

// Geometry as functions of the distance along an alignment: spans, piecewise courses, vertical
// profiles (gradients), superelevation (cant) and offsets. Referenced functions are shared, never
// copied; copies keep the identity of their source.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy {

class implicit_item : public geom_item {
public:
    using geom_item::geom_item;
};

// A function of the distance u over the domain [start(), end()].
class function_item : public implicit_item {
public:
    using implicit_item::implicit_item;

    virtual double start() const = 0;
    virtual double end() const = 0;
    // end() - start() unless a class knows better.
    virtual double length() const;
};

// The placement at distance u from the start of one span: column-major 4x4 with the x, y and z
// axes and the origin.
class span_function {
public:
    virtual ~span_function();
    virtual Eigen::Matrix4d operator()(double u) const = 0;
};

// One span over [0, length].
class functor_item : public function_item {
public:
    // The span length; length() of the function item gives the same value.
    double length;
    std::shared_ptr<span_function> span;
    // Two codes the producer keeps with the span; the upgrade from a loop writes family 5 and
    // shape 1 for a straight span, 2 for a circular one. The library reads neither.
    std::int32_t family;
    std::int32_t shape;

    functor_item(double length, std::shared_ptr<span_function> span, std::int32_t family, std::int32_t shape,
                 const express::base& instance = {});
    functor_item(const functor_item&) = default;
    functor_item& operator=(const functor_item&) = default;

    double start() const override;
    double end() const override;

    item* clone_() const override;
    kinds kind() const override { return kinds::functor_item; }
    std::size_t calc_hash() const override;
};

// Spans one after the other from start(); each span's own domain starts at 0.
class piecewise_function : public function_item {
public:
    using spans_type = std::vector<std::shared_ptr<const function_item>>;

    // Where the first span begins.
    double start_;
    // The spans in order.
    spans_type spans_;

    piecewise_function(double start, const spans_type& spans, const express::base& instance = {});
    // The parts' spans one after the other; the parts themselves, their starts and their instances
    // are not kept.
    piecewise_function(double start, const std::vector<std::shared_ptr<piecewise_function>>& parts,
                       const express::base& instance = {});
    piecewise_function(const piecewise_function&) = default;
    piecewise_function& operator=(const piecewise_function&) = default;

    const spans_type& spans() const { return spans_; }
    bool is_empty() const { return spans_.empty(); }

    double start() const override;
    double end() const override;
    // The sum of the spans' lengths, in order.
    double length() const override;

    item* clone_() const override;
    kinds kind() const override { return kinds::piecewise_function; }
    std::size_t calc_hash() const override;
};

// A vertical profile over a horizontal course; defined where both are.
class gradient_function : public function_item {
public:
    std::shared_ptr<const piecewise_function> horizontal;
    std::shared_ptr<const piecewise_function> vertical;

    // Both pointers must be non-empty.
    gradient_function(std::shared_ptr<const piecewise_function> horizontal,
                      std::shared_ptr<const piecewise_function> vertical, const express::base& instance = {});
    gradient_function(const gradient_function&) = default;
    gradient_function& operator=(const gradient_function&) = default;

    std::shared_ptr<const piecewise_function> get_horizontal() const { return horizontal; }
    std::shared_ptr<const piecewise_function> get_vertical() const { return vertical; }

    double start() const override;
    double end() const override;

    item* clone_() const override;
    kinds kind() const override { return kinds::gradient_function; }
    std::size_t calc_hash() const override;
};

// Superelevation over a gradient; defined where both are.
class cant_function : public function_item {
public:
    std::shared_ptr<const gradient_function> gradient;
    std::shared_ptr<const piecewise_function> cant;

    // Both pointers must be non-empty.
    cant_function(std::shared_ptr<const gradient_function> gradient, std::shared_ptr<const piecewise_function> cant,
                  const express::base& instance = {});
    cant_function(const cant_function&) = default;
    cant_function& operator=(const cant_function&) = default;

    std::shared_ptr<const gradient_function> get_gradient() const { return gradient; }
    std::shared_ptr<const piecewise_function> get_cant() const { return cant; }

    double start() const override;
    double end() const override;

    item* clone_() const override;
    kinds kind() const override { return kinds::cant_function; }
    std::size_t calc_hash() const override;
};

// An offset from any function item, over the basis's domain.
class offset_function : public function_item {
public:
    std::shared_ptr<const function_item> basis;
    std::shared_ptr<const piecewise_function> offset;

    // The basis must be non-empty.
    offset_function(std::shared_ptr<const function_item> basis, std::shared_ptr<const piecewise_function> offset,
                    const express::base& instance = {});
    offset_function(const offset_function&) = default;
    offset_function& operator=(const offset_function&) = default;

    std::shared_ptr<const function_item> get_basis() const { return basis; }
    std::shared_ptr<const piecewise_function> get_offset() const { return offset; }

    double start() const override;
    double end() const override;

    item* clone_() const override;
    kinds kind() const override { return kinds::offset_function; }
    std::size_t calc_hash() const override;
};

} // namespace kestrum::geom::taxonomy
