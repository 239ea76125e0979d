// Typed values (instances of defined types written inside attributes) have no name, so nothing
// finds them but the slots that hold them. The storage owns them and frees each one once no slot
// holds it, so that a model edited and pruned for a long time does not keep the typed values of
// every instance it ever held.

#include <vector>

#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "values/apply_individual_instance_visitor.h"

namespace kestrum::impl {

namespace {

// The typed values that one row holds itself, in every slot.
void typed_values_of_row(const variant_array& row, std::vector<express::base>& out) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        typed_values_in_slot(row, i, out);
    }
}

} // namespace

void in_memory_file_storage::hold_typed_value(const express::base& value) {
    const std::uint32_t identity = value.identity();
    // No entry means one holder, so a second holder makes an entry and a first one removes it.
    const auto [entry, made] = typed_value_holders.try_emplace(identity, 1);
    if (!made && ++entry->second == 0) {
        typed_value_holders.erase(entry);
    }
}

void in_memory_file_storage::release_typed_value(const express::base& value) {
    std::vector<express::base> pending{value};
    bool freed = false;
    while (!pending.empty()) {
        const express::base current = std::move(pending.back());
        pending.pop_back();
        if (current.expired()) {
            continue;
        }
        const std::uint32_t identity = current.identity();
        if (const auto entry = typed_value_holders.find(identity); entry != typed_value_holders.end()) {
            // Held by other slots still, or by none already (made and never stored): nothing to free.
            if (entry->second > 0 && --entry->second == 0) {
                typed_value_holders.erase(entry);
            }
            continue;
        }
        if (const variant_array* row = current.data()->row()) {
            typed_values_of_row(*row, pending);
        }
        // The values made while reading sit in a list that cannot give one up cheaply; they join
        // the map the first time any typed value is freed.
        if (!instances.empty()) {
            for (auto& record : instances) {
                by_identity.emplace(record->identity(), std::move(record));
            }
            instances.clear();
            instances.shrink_to_fit();
        }
        by_identity.erase(identity);
        freed = true;
    }
    // A copy map entry of a freed typed value would hand out an expired handle.
    if (freed && owner != nullptr) {
        std::erase_if(owner->copied_instances, [](const auto& entry) { return entry.second.expired(); });
    }
}

void in_memory_file_storage::erase_instance(unsigned id) {
    const auto found = by_id.find(id);
    if (found == by_id.end()) {
        return;
    }
    std::vector<express::base> held;
    if (const variant_array* row = found->second->row()) {
        typed_values_of_row(*row, held);
    }
    by_id.erase(found);
    for (const express::base& value : held) {
        release_typed_value(value);
    }
}

} // namespace kestrum::impl
