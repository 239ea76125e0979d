#pragma once

// Containers of shared children: the topology levels loop, face, shell and solid, and the general
// containers loft, collection and boolean_result.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/taxonomy/curves.h"
#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy {

class function_item;
class loop;
class face;
class shell;

template <typename T>
class collection_base : public geom_item {
public:
    // In order; shared with every copy of the container.
    std::vector<std::shared_ptr<T>> children;

    collection_base() = default;
    explicit collection_base(const express::base& instance) : geom_item(instance) {}
    // A new container over the same children: fresh identity, no hash memo, instance,
    // orientation, style or placement.
    collection_base(const collection_base& other) : geom_item(), children(other.children) {}
    collection_base& operator=(const collection_base&) = delete;
    // Children that die with the container take their own children along through a work list, not
    // through nested destructors: containers nest as deep as the models they come from. The list is
    // made of the dying containers' own lists, so destruction allocates nothing, also while an
    // exception for exhausted memory unwinds.
    ~collection_base() override;

    void print(std::ostream& out, int indent) const override;
    // Reverses the order of the children, then each child. The children are shared, so every
    // container holding them sees the change. When a child cannot be reversed, everything the
    // call changed is put back before the exception leaves.
    void reverse() override;

    // Printed after the children; nothing by default.
    virtual void print_impl(std::ostream& out, int indent) const;
};

extern template class collection_base<edge>;
extern template class collection_base<loop>;
extern template class collection_base<face>;
extern template class collection_base<shell>;
extern template class collection_base<geom_item>;

class loop : public collection_base<edge> {
public:
    using ptr = std::shared_ptr<loop>;

    // Whether the loop is the outer boundary.
    std::optional<bool> exterior;
    std::optional<bool> closed;
    // The function item built from this loop by its first upgrade, kept for later calls.
    std::optional<std::shared_ptr<function_item>> function_item_cache;
    // One tag per vertex; lofts match sections by them.
    std::optional<std::vector<std::string>> vertex_tags;

    loop() = default;
    explicit loop(const express::base& instance) : collection_base(instance) {}
    // The container rule, then the flags; the cache is shared, the tags copied.
    loop(const loop&) = default;

    std::vector<point3> to_polygon(const settings& s) const;
    // u runs from 0 to the number of edges; edge k covers [k, k + 1].
    Eigen::Vector3d evaluate(int derivative, double u) const;

    item* clone_() const override;
    kinds kind() const override { return kinds::loop; }
    std::size_t calc_hash() const override;
};

class face : public collection_base<loop> {
public:
    using ptr = std::shared_ptr<face>;

    // The underlying surface; empty for a planar face bounded by its loops.
    std::shared_ptr<item> basis;

    face() = default;
    explicit face(const express::base& instance) : collection_base(instance) {}
    face(const face&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::face; }
    std::size_t calc_hash() const override;
    void print_impl(std::ostream& out, int indent) const override;
};

class shell : public collection_base<face> {
public:
    using ptr = std::shared_ptr<shell>;

    std::optional<bool> closed;

    shell() = default;
    explicit shell(const express::base& instance) : collection_base(instance) {}
    shell(const shell&) = default;

    // Every face planar (or without surface) and every edge straight (or without basis).
    bool is_polyhedral() const;
    // Every edge, taken between its trim points in world coordinates, used exactly once in each
    // direction. False for anything that cannot be evaluated.
    bool is_manifold() const;
    // Every edge end point within `tolerance` of the plane of the largest face's outer loop.
    bool is_coplanar(double tolerance) const;
    // A point where the shell lies: the mean of the points that end its edges (each edge end that
    // is a point counts, once per edge); the origin for a shell without such points.
    std::shared_ptr<point3> centroid() const;

    item* clone_() const override;
    kinds kind() const override { return kinds::shell; }
    std::size_t calc_hash() const override;
    void print_impl(std::ostream& out, int indent) const override;
};

class solid : public collection_base<shell> {
public:
    using ptr = std::shared_ptr<solid>;

    solid() = default;
    explicit solid(const express::base& instance) : collection_base(instance) {}
    solid(const solid&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::solid; }
    std::size_t calc_hash() const override;
};

// Cross sections (the children, in order) placed along a directrix.
class loft : public collection_base<geom_item> {
public:
    using ptr = std::shared_ptr<loft>;

    // The directrix.
    std::shared_ptr<item> axis;

    loft() = default;
    explicit loft(const express::base& instance) : collection_base(instance) {}
    loft(const loft&) = default;

    // Directrix and every section bounded by straight edges only, with at least one section.
    bool is_polygonal() const;
    // A new loft whose sections correspond boundary by boundary (outer boundaries first) and edge
    // by edge, with the segment counts of the first section; curved edges that differ between
    // sections become straight segments. Throws std::runtime_error where sections cannot correspond.
    std::shared_ptr<loft> make_compatible_sections(const settings& s) const;
    // A new loft of the compatible sections with every boundary turned into straight edges.
    std::shared_ptr<loft> make_polygonal_sections(const settings& s) const;
    // The triangles between consecutive sections, capped for face sections; the sections must
    // already stand in place.
    std::shared_ptr<shell> to_polyhedron() const;

    item* clone_() const override;
    kinds kind() const override { return kinds::loft; }
    std::size_t calc_hash() const override;
    void print_impl(std::ostream& out, int indent) const override;
};

// A plain group.
class collection : public collection_base<geom_item> {
public:
    using ptr = std::shared_ptr<collection>;

    collection() = default;
    explicit collection(const express::base& instance) : collection_base(instance) {}
    collection(const collection&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::collection; }
    std::size_t calc_hash() const override;
};

// The operands of a boolean operation are its children; the operation itself is known only to
// mapping plug-ins and kernels. A field for it would have to enter hash, order and print.
class boolean_result : public collection_base<geom_item> {
public:
    using ptr = std::shared_ptr<boolean_result>;

    boolean_result() = default;
    explicit boolean_result(const express::base& instance) : collection_base(instance) {}
    boolean_result(const boolean_result&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::boolean_result; }
    std::size_t calc_hash() const override;
};

} // namespace kestrum::geom::taxonomy
