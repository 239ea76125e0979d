#pragma once

// Profiles moved through space: straight extrusions and sweeps along a directrix.

#include <iosfwd>
#include <memory>

#include "kestrum/taxonomy/item.h"
#include "kestrum/taxonomy/values.h"

namespace kestrum::geom::taxonomy {

class shell;

class sweep : public geom_item {
public:
    // The swept profile (a face for a sweep along a curve).
    std::shared_ptr<item> basis;

    using geom_item::geom_item;
};

// Needs both basis and direction.
class extrusion : public sweep {
public:
    std::shared_ptr<direction3> direction;
    // The extrusion length.
    double depth = 0.0;

    using sweep::sweep;

    item* clone_() const override;
    kinds kind() const override { return kinds::extrusion; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

class sweep_along_curve : public sweep {
public:
    // Optional; the polyhedral lowering refuses a sweep that has it.
    std::shared_ptr<item> extra1;
    // The directrix: a loop or a trimmed curve.
    std::shared_ptr<item> curve;
    // Optional; the polyhedral lowering refuses a sweep that has it.
    std::shared_ptr<item> extra2;

    using sweep::sweep;

    // The polyhedral shell of a swept disk; needs extra1 and extra2 empty.
    std::shared_ptr<shell> to_polyhedron(const settings& s) const;

    item* clone_() const override;
    kinds kind() const override { return kinds::sweep_along_curve; }
    std::size_t calc_hash() const override;
};

} // namespace kestrum::geom::taxonomy
