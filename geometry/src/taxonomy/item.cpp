#include "kestrum/taxonomy/item.h"

#include "taxonomy/nesting.h"

#include <ostream>
#include <string>

namespace kestrum::geom::taxonomy {

std::atomic<std::uint32_t> item::counter_{0};

topology_error::topology_error() : std::runtime_error("Generic topology error") {}

item::item() : identity(counter_.fetch_add(1)) {}

item::item(const express::base& instance) : identity(counter_.fetch_add(1)), instance(instance) {}

item::~item() = default;

void item::print(std::ostream& out, int indent) const {
    out << std::string(indent, ' ') << kind_to_string(kind()) << std::endl;
}

void item::reverse() { throw topology_error(); }

std::size_t item::hash() const {
    if (hash_ == 0) {
        impl::remember_nested_hashes(*this);
        const std::size_t h = calc_hash();
        hash_ = h == 0 ? 1 : h;
    }
    return hash_;
}

} // namespace kestrum::geom::taxonomy
