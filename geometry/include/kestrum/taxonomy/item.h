#pragma once

// The root of the geometry vocabulary: item kinds, the abstract item with its identity, and the
// placed shape item. Items live on the heap behind std::shared_ptr and share what they refer to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kestrum/express.h"

namespace kestrum::geom {
class settings;
} // namespace kestrum::geom

namespace kestrum::geom::taxonomy {

// The 33 item kinds. Kernels dispatch on these numbers and the structural order sorts by them, so
// neither the order nor the values may change.
enum class kinds : int {
    matrix4,
    point3,
    direction3,
    line,
    circle,
    ellipse,
    bspline_curve,
    offset_curve,
    plane,
    cylinder,
    sphere,
    torus,
    bspline_surface,
    edge,
    loop,
    face,
    shell,
    solid,
    loft,
    extrusion,
    revolve,
    sweep_along_curve,
    node,
    collection,
    boolean_result,
    function_item,
    functor_item,
    piecewise_function,
    gradient_function,
    cant_function,
    offset_function,
    colour,
    style,
};

// The enumerator's own spelling; "unknown" for a value outside the enumeration.
const std::string& kind_to_string(kinds kind);

// The taxonomy's own failure: an item that cannot do what was asked of it.
class topology_error : public std::runtime_error {
public:
    topology_error();
};

class style;
class matrix4;

class item {
public:
    // Identifies one object, not a shape: taken from counter_ by every constructor; only the copy
    // of a leaf item keeps the identity of its source.
    std::uint32_t identity;
    // Memo of the structural hash; 0 until the first hash(). hash() reads and writes it atomically,
    // so threads may hash a shared item at the same time.
    mutable std::size_t hash_ = 0;
    // The model instance the item was made from; empty for synthesised items. Weak: it may expire.
    express::base instance;
    // Absent counts as true (same sense).
    std::optional<bool> orientation;

    // Shared by the host and every plug-in, so identities stay unique across the process.
    static std::atomic<std::uint32_t> counter_;

    item();
    explicit item(const express::base& instance);

    // A new copy that the caller owns; leaves copy themselves, containers make a fresh container
    // that shares the same children.
    virtual item* clone_() const = 0;
    virtual kinds kind() const = 0;
    // An indented tree of the item, for diagnostics; the default is one line with the kind name.
    virtual void print(std::ostream& out, int indent) const;
    // Reverses the item's direction in place; the default throws topology_error.
    virtual void reverse();
    virtual std::size_t calc_hash() const = 0;
    // The structural hash, computed once and remembered; containers nested to any depth are hashed
    // without recursion.
    virtual std::size_t hash() const;
    virtual ~item();

protected:
    // Member-wise: the copy keeps identity, memo, instance and orientation. The memo is read the way
    // hash() writes it, as another thread may be hashing the original.
    item(const item& other);
    item& operator=(const item&) = default;
};

// The base of every shape item and of the function items.
class geom_item : public item {
public:
    // Empty when the item carries no style of its own.
    std::shared_ptr<style> surface_style;
    // Empty means the identity placement, exactly like a matrix4 without components.
    std::shared_ptr<matrix4> matrix;

    geom_item() = default;
    explicit geom_item(const express::base& instance) : item(instance) {}

protected:
    geom_item(const geom_item&) = default;
    geom_item& operator=(const geom_item&) = default;
};

template <typename T, typename... Args>
std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

} // namespace kestrum::geom::taxonomy
