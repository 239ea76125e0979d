#pragma once

// Kinds that only mapping plug-ins build and kernels consume. The library fixes nothing about them
// beyond their kind and the fields every shape item has (placement, style, instance, orientation);
// copies follow the leaf rule.

#include <iosfwd>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy {

class plane : public geom_item {
public:
    using geom_item::geom_item;

    item* clone_() const override;
    kinds kind() const override { return kinds::plane; }
    std::size_t calc_hash() const override;
};

class cylinder : public geom_item {
public:
    using geom_item::geom_item;

    item* clone_() const override;
    kinds kind() const override { return kinds::cylinder; }
    std::size_t calc_hash() const override;
};

class sphere : public geom_item {
public:
    using geom_item::geom_item;

    item* clone_() const override;
    kinds kind() const override { return kinds::sphere; }
    std::size_t calc_hash() const override;
};

class torus : public geom_item {
public:
    using geom_item::geom_item;

    item* clone_() const override;
    kinds kind() const override { return kinds::torus; }
    std::size_t calc_hash() const override;
};

class bspline_surface : public geom_item {
public:
    using geom_item::geom_item;

    item* clone_() const override;
    kinds kind() const override { return kinds::bspline_surface; }
    std::size_t calc_hash() const override;
};

class revolve : public geom_item {
public:
    using geom_item::geom_item;

    item* clone_() const override;
    kinds kind() const override { return kinds::revolve; }
    std::size_t calc_hash() const override;
};

class node : public geom_item {
public:
    using geom_item::geom_item;

    item* clone_() const override;
    kinds kind() const override { return kinds::node; }
    std::size_t calc_hash() const override;
};

} // namespace kestrum::geom::taxonomy
