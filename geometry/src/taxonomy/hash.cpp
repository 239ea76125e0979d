// The structural hash recipes of every item class. Hashes are computed once per object (item::hash
// memoises them), so a container reads its children's remembered hashes and hashing a shared
// sub-tree costs one pass.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrum/taxonomy.h"
#include "taxonomy/hash_recipe.h"

namespace kestrum::geom::taxonomy {

using impl::flag_hash;
using impl::hash_or_zero;
using impl::hash_recipe;
using impl::placement_hash;

namespace {

// The children's hashes folded from 0 and cut to 32 bits; an empty child counts as 0.
template <typename T>
std::uint32_t children_hash(const std::vector<std::shared_ptr<T>>& children) {
    hash_recipe h;
    for (const auto& child : children) {
        // item::hash() never returns 0, so 0 stands for an empty child only. The empty child still
        // takes a step in the fold, and the order of the children matters.
        h.add_hash(child ? child->hash() : 0);
    }
    return static_cast<std::uint32_t>(h.value());
}

// Only the kind and the children enter. Containers with the same children under different
// placements share a hash, and equal_functor tells them apart by comparing the matrices.
template <typename T>
std::size_t collection_hash(const collection_base<T>& c) {
    return hash_recipe(c.kind()).add(children_hash(c.children)).value();
}

// Placed items whose only defining data is their placement.
std::size_t placement_only_hash(const geom_item& g) {
    return hash_recipe(g.kind()).add(placement_hash(g.matrix)).value();
}

// Function items all hash to one constant per kind.
std::size_t kind_only_hash(kinds kind) { return hash_recipe(kind).add_hash(0).value(); }

} // namespace

// Without components only the size step is hashed, so the result is a fixed value for each T.
template <typename T>
std::uint32_t eigen_base<T>::hash_components() const {
    return impl::components_hash<T>(components_.get());
}

// The template's body is in this source file, so other sources can link only to the types
// instantiated here; a further Eigen type needs its own line.
template std::uint32_t eigen_base<Eigen::Matrix4d>::hash_components() const;
template std::uint32_t eigen_base<Eigen::Vector3d>::hash_components() const;

std::size_t matrix4::calc_hash() const { return hash_recipe(kind()).add(hash_components()).value(); }

// The kind goes in first, which keeps a point3 and a direction3 with the same three numbers apart.
std::size_t point3::calc_hash() const { return hash_recipe(kind()).add(hash_components()).value(); }

std::size_t direction3::calc_hash() const { return hash_recipe(kind()).add(hash_components()).value(); }

std::size_t colour::calc_hash() const { return hash_recipe(kind()).add(hash_components()).value(); }

std::size_t style::calc_hash() const {
    // A tuple folded from 0, the kind its first element; use_surface takes no part.
    return hash_recipe()
        .add(static_cast<std::size_t>(kind()))
        .add(name)
        .add_hash(diffuse.hash())
        .add_hash(surface.hash())
        .add_hash(specular.hash())
        .add(specularity)
        .add(transparency)
        .value();
}

std::size_t line::calc_hash() const { return placement_only_hash(*this); }

std::size_t circle::calc_hash() const {
    return hash_recipe(kind()).add(placement_hash(matrix)).add(radius).value();
}

std::size_t ellipse::calc_hash() const {
    return hash_recipe(kind()).add(placement_hash(matrix)).add(radius).add(radius2).value();
}

// The lists are folded one after another with no lengths between them. Knots 0, 1 with the single
// weight 1 therefore feed the same numbers as knots 0, 1, 1 without weights; such curves share a
// hash and compare_bspline separates them by their knots.
std::size_t bspline_curve::calc_hash() const {
    hash_recipe h(kind());
    h.add(placement_hash(matrix)).add(degree);
    for (const int m : multiplicities) {
        h.add(m);
    }
    for (const double k : knots) {
        h.add(k);
    }
    if (weights) {
        for (const double w : *weights) {
            h.add(w);
        }
    }
    for (const auto& p : control_points) {
        h.add_hash(p ? p->hash() : 0);
    }
    return h.value();
}

// A missing reference enters as 0, whereas one without components enters as the hash of its size,
// so the two cases differ.
std::size_t offset_curve::calc_hash() const {
    return hash_recipe(kind())
        .add(placement_hash(matrix))
        .add(reference ? reference->hash_components() : 0u)
        .add(offset)
        .add_hash(hash_or_zero(basis))
        .value();
}

// The orientation and the matrix are left out, so edges that differ only there share a hash and
// are separated by compare_edge.
std::size_t edge::calc_hash() const {
    // A tuple folded from 0, the kind its first element; trims enter as variants.
    return hash_recipe()
        .add(static_cast<std::size_t>(kind()))
        .add_hash(impl::trim_hash(start))
        .add_hash(impl::trim_hash(end))
        .add_hash(hash_or_zero(basis))
        .add_hash(flag_hash(sense))
        .value();
}

// Each flag has its own step, so their positions count: exterior absent and closed true adds 0
// then 2, the reverse adds 2 then 0.
std::size_t loop::calc_hash() const {
    return hash_recipe(kind()).add(children_hash(children)).add_hash(flag_hash(exterior)).add_hash(flag_hash(closed)).value();
}

std::size_t face::calc_hash() const {
    return hash_recipe(kind()).add(children_hash(children)).add_hash(hash_or_zero(basis)).value();
}

std::size_t shell::calc_hash() const {
    return hash_recipe(kind()).add(children_hash(children)).add_hash(flag_hash(closed)).value();
}

std::size_t solid::calc_hash() const { return collection_hash(*this); }

std::size_t loft::calc_hash() const {
    return hash_recipe(kind()).add(children_hash(children)).add_hash(hash_or_zero(axis)).value();
}

std::size_t collection::calc_hash() const { return collection_hash(*this); }

std::size_t boolean_result::calc_hash() const { return collection_hash(*this); }

// Calling calc_hash() leaves no memo in the basis itself. If the basis is a container, its
// children still remember theirs, because children_hash() goes through hash(). A missing direction
// gives the same value as a direction without components.
std::size_t extrusion::calc_hash() const {
    // The basis is hashed afresh rather than through its memo.
    return hash_recipe(kind())
        .add(placement_hash(matrix))
        .add_hash(basis ? basis->calc_hash() : 0)
        .add(direction ? direction->hash_components() : impl::components_hash<Eigen::Vector3d>(nullptr))
        .add(depth)
        .value();
}

// An absent item still adds its 0, so the same item held as extra1 or as extra2 lands on a
// different step and gives a different hash.
std::size_t sweep_along_curve::calc_hash() const {
    return hash_recipe(kind())
        .add(placement_hash(matrix))
        .add_hash(hash_or_zero(basis))
        .add_hash(hash_or_zero(extra1))
        .add_hash(hash_or_zero(curve))
        .add_hash(hash_or_zero(extra2))
        .value();
}

std::size_t plane::calc_hash() const { return placement_only_hash(*this); }

// Surfaces of one kind with equal placements collide here; under a face, compare_surface then
// orders them by address.
std::size_t cylinder::calc_hash() const { return placement_only_hash(*this); }

std::size_t sphere::calc_hash() const { return placement_only_hash(*this); }

std::size_t torus::calc_hash() const { return placement_only_hash(*this); }

std::size_t bspline_surface::calc_hash() const { return placement_only_hash(*this); }

std::size_t revolve::calc_hash() const { return placement_only_hash(*this); }

std::size_t node::calc_hash() const { return placement_only_hash(*this); }

// The length, family and shape take no part, so the constant depends on the kind alone.
std::size_t functor_item::calc_hash() const { return kind_only_hash(kind()); }

std::size_t piecewise_function::calc_hash() const { return kind_only_hash(kind()); }

std::size_t gradient_function::calc_hash() const { return kind_only_hash(kind()); }

std::size_t cant_function::calc_hash() const { return kind_only_hash(kind()); }

std::size_t offset_function::calc_hash() const { return kind_only_hash(kind()); }

// The pointer must not be empty, as it is dereferenced untested. Going through hash() means a key
// is computed once and later lookups with it read the memo.
std::size_t hash_functor::operator()(const std::shared_ptr<const item>& a) const { return a->hash(); }

} // namespace kestrum::geom::taxonomy
