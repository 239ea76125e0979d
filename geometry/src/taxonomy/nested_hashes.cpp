#include "taxonomy/nesting.h"

#include <atomic>
#include <utility>
#include <vector>

namespace kestrum::geom::taxonomy::impl {

namespace {

bool remembered(const item& i) { return std::atomic_ref<std::size_t>(i.hash_).load(std::memory_order_relaxed) != 0; }

// Pushes the children of a container that still need a hash.
void push_unhashed_children(const item& i, std::vector<std::pair<const item*, bool>>& pending) {
    with_children(i, [&pending](const auto& children) {
        for (const auto& child : children) {
            if (child && !remembered(*child)) {
                pending.emplace_back(child.get(), false);
            }
        }
    });
}

} // namespace

void remember_nested_hashes(const item& i) {
    // Each entry is an item and whether its children have been pushed already; an item is hashed
    // once all of its children are.
    std::vector<std::pair<const item*, bool>> pending;
    push_unhashed_children(i, pending);
    while (!pending.empty()) {
        auto& [next, expanded] = pending.back();
        const item* current = next;
        if (remembered(*current)) {
            pending.pop_back();
        } else if (!expanded) {
            expanded = true;
            push_unhashed_children(*current, pending);
        } else {
            pending.pop_back();
            current->hash();
        }
    }
}

} // namespace kestrum::geom::taxonomy::impl
