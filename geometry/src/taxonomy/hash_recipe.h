#pragma once

// The pieces every structural hash is made of. Combining is Boost's hash_combine (1.81 and later,
// 64-bit size_t); the values combined are hashed the way boost::hash does, with the few types
// boost::hash does not know (boost::blank, optional flags) given fixed values here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/blank.hpp>
#include <boost/container_hash/hash.hpp>

#include "kestrum/taxonomy/curves.h"
#include "kestrum/taxonomy/values.h"

namespace kestrum::geom::taxonomy::impl {

// A running seed; each add() is one hash_combine.
class hash_recipe {
public:
    hash_recipe() = default;
    // Every item recipe starts from its kind.
    explicit hash_recipe(kinds kind) { add(static_cast<std::size_t>(kind)); }

    template <typename T>
    hash_recipe& add(const T& value) {
        boost::hash_combine(seed_, value);
        return *this;
    }

    // A value that is already a hash, combined as the integer it is.
    hash_recipe& add_hash(std::size_t h) { return add(h); }

    std::size_t value() const { return seed_; }

private:
    std::size_t seed_ = 0;
};

// An optional flag as an integer: 0 absent, 1 false, 2 true.
inline std::size_t flag_hash(const std::optional<bool>& flag) { return flag ? (*flag ? 2 : 1) : 0; }

// A trim as boost hashes a variant: the alternative's index, then the alternative. A point enters
// by its address, not its coordinates; nothing enters as 0.
inline std::size_t trim_hash(const trim& t) {
    hash_recipe h;
    h.add(t.index());
    if (const auto* point = std::get_if<std::shared_ptr<point3>>(&t)) {
        h.add(*point);
    } else if (const auto* parameter = std::get_if<double>(&t)) {
        h.add(*parameter);
    } else {
        h.add_hash(0);
    }
    return h.value();
}

// The hash of a referenced item, 0 when there is none.
inline std::size_t hash_or_zero(const std::shared_ptr<item>& referenced) { return referenced ? referenced->hash() : 0; }

// The components of a value item cut to 32 bits: the size (16 or 3 numbers), then each number in
// storage order when present.
template <typename T>
std::uint32_t components_hash(const T* components) {
    hash_recipe h;
    h.add(static_cast<std::size_t>(T::SizeAtCompileTime == 16 ? 8 : 4));
    if (components) {
        for (Eigen::Index i = 0; i < components->size(); ++i) {
            h.add((*components)(i));
        }
    }
    return static_cast<std::uint32_t>(h.value());
}

// The placement's components; an empty placement hashes like a matrix4 without components.
inline std::uint32_t placement_hash(const std::shared_ptr<matrix4>& placement) {
    return placement ? placement->hash_components() : components_hash<Eigen::Matrix4d>(nullptr);
}

} // namespace kestrum::geom::taxonomy::impl
