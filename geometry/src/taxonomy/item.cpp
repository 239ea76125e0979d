#include "kestrum/taxonomy/item.h"

#include "kestrum/library_call.h"
#include "taxonomy/nesting.h"

#include <atomic>
#include <ostream>
#include <string>

namespace kestrum::geom::taxonomy {

topology_error::topology_error() : std::runtime_error("Generic topology error") {}

item::item() : identity(counter_.fetch_add(1)) {}

item::item(const express::base& instance) : identity(counter_.fetch_add(1)), instance(instance) {}

item::item(const item& other)
    : identity(other.identity), hash_(std::atomic_ref<std::size_t>(other.hash_).load(std::memory_order_relaxed)),
      instance(other.instance), orientation(other.orientation) {}

item::~item() = default;

void item::print(std::ostream& out, int indent) const {
    const kestrum::impl::held_cancellation held;
    out << std::string(indent, ' ') << kind_to_string(kind()) << std::endl;
}

void item::reverse() { throw topology_error(); }

std::size_t item::hash() const {
    // Items shared between threads are hashed by several of them at once; all compute the same
    // value, so the memo only has to be read and written whole.
    const std::atomic_ref<std::size_t> memo(hash_);
    std::size_t h = memo.load(std::memory_order_relaxed);
    if (h == 0) {
        impl::remember_nested_hashes(*this);
        h = calc_hash();
        h = h == 0 ? 1 : h;
        memo.store(h, std::memory_order_relaxed);
    }
    return h;
}

} // namespace kestrum::geom::taxonomy
