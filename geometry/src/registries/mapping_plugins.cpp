#include "kestrum/mapping_registry.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::geom::impl {

void bind_mapping_entries(const mapping_registry& from, mapping_registry& to) {
    // Copied out first: holding both registries' locks at once could meet another copy the other way.
    std::vector<std::pair<std::string, mapping_registry::entry>> entries;
    {
        const std::lock_guard lock(from.mutex_);
        entries.assign(from.entries_.begin(), from.entries_.end());
    }
    for (auto& [schema, e] : entries) {
        to.bind(schema, std::move(e.factory), e.module);
    }
}

} // namespace kestrum::geom::impl
