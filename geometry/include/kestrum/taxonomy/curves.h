#pragma once

// Curves in the local frame of their placement, and trimmed curves (edges) over them.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/blank.hpp>

#include "kestrum/taxonomy/item.h"
#include "kestrum/taxonomy/values.h"

namespace kestrum::geom::taxonomy {

class curve : public geom_item {
public:
    using geom_item::geom_item;

    // Points from parameter u0 to u1; n or the settings decide how many.
    std::vector<point3> to_polygon(const settings& s, double u0, double u1, int n) const;
    // The point (derivative 0) or a derivative at parameter u.
    Eigen::Vector3d evaluate(int derivative, double u) const;

    void print_impl(std::ostream& out, const std::string& name, int indent) const;
};

// The local z axis of the placement, parametrised by distance.
class line : public curve {
public:
    using curve::curve;

    item* clone_() const override;
    kinds kind() const override { return kinds::line; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

// Centred on the local origin in the local xy plane; the parameter is the angle from local x.
class circle : public curve {
public:
    double radius = 0.0;

    using curve::curve;

    item* clone_() const override;
    kinds kind() const override { return kinds::circle; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

class ellipse : public curve {
public:
    // Along local x.
    double radius = 0.0;
    // Along local y.
    double radius2 = 0.0;

    using curve::curve;

    item* clone_() const override;
    kinds kind() const override { return kinds::ellipse; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

class bspline_curve : public curve {
public:
    std::vector<std::shared_ptr<point3>> control_points;
    // One per distinct knot.
    std::vector<int> multiplicities;
    // The distinct knot values.
    std::vector<double> knots;
    // Present for a rational curve: one weight per control point.
    std::optional<std::vector<double>> weights;
    int degree = 0;

    using curve::curve;

    item* clone_() const override;
    kinds kind() const override { return kinds::bspline_curve; }
    std::size_t calc_hash() const override;
};

class offset_curve : public curve {
public:
    // The reference direction of the offset.
    std::shared_ptr<direction3> reference;
    // Signed distance.
    double offset = 0.0;
    // The curve that is offset.
    std::shared_ptr<item> basis;

    using curve::curve;

    item* clone_() const override;
    kinds kind() const override { return kinds::offset_curve; }
    std::size_t calc_hash() const override;
};

// A trim: nothing, a point on the curve (never an empty pointer), or a curve parameter.
using trim = std::variant<boost::blank, std::shared_ptr<point3>, double>;

class trimmed_curve : public geom_item {
public:
    trim start;
    trim end;
    // The curve being trimmed; empty for a straight segment from the start point to the end point.
    std::shared_ptr<item> basis;
    // Whether the trimmed part runs along the basis's direction; absent counts as true.
    std::optional<bool> sense;
    // Requested number of polygon segments; 0 or less leaves it to the settings. Not part of the
    // structural hash, order or print.
    std::int32_t segments = 0;

    trimmed_curve() = default;
    explicit trimmed_curve(const express::base& instance) : geom_item(instance) {}
    // Every field, identity included; point trims and the basis are shared.
    trimmed_curve(const trimmed_curve&) = default;
    trimmed_curve& operator=(const trimmed_curve&) = default;

    // Flips the orientation only: absent becomes false, false true, true false.
    void reverse() override;
    void print(std::ostream& out, int indent) const override;

    std::vector<point3> to_polygon(const settings& s) const;
    // u runs from 0 at the start trim to 1 at the end trim.
    Eigen::Vector3d evaluate(int derivative, double u) const;
};

// The only concrete trimmed curve; its orientation says whether a loop uses it reversed.
class edge : public trimmed_curve {
public:
    using trimmed_curve::trimmed_curve;
    edge() = default;
    edge(const edge&) = default;
    edge& operator=(const edge&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::edge; }
    std::size_t calc_hash() const override;
};

} // namespace kestrum::geom::taxonomy
