#include "duplicate_names.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"

namespace kestrum::impl {

void forget_replaced_record(in_memory_file_storage& storage, const std::shared_ptr<instance_data>& replaced) {
    const express::base handle(replaced);
    const std::equal_to<express::base> same_record;
    if (auto list = storage.by_type.find(replaced->declaration()); list != storage.by_type.end()) {
        // The replaced instance was filed shortly before, so it is looked for from the back.
        auto& handles = list->second;
        const auto found = std::find_if(handles.rbegin(), handles.rend(),
                                        [&](const express::base& h) { return same_record(h, handle); });
        if (found != handles.rend()) {
            handles.erase(std::next(found).base());
        }
        if (handles.empty()) {
            storage.by_type.erase(list);
        }
    }
    // Only a loaded record can tell its GlobalId without being parsed; an unloaded one is found
    // by its handle.
    if (replaced->row() != nullptr) {
        try {
            const std::string guid = handle.get_attribute_value(0);
            if (guid.size() == 22) {
                std::array<char, 22> key;
                guid.copy(key.data(), key.size());
                if (auto entry = storage.by_guid.find(key);
                    entry != storage.by_guid.end() && same_record(entry->second, handle)) {
                    storage.by_guid.erase(entry);
                }
            }
        } catch (const std::exception&) {
            // Attribute 0 is no GlobalId text, so the record was never filed by one.
        }
        return;
    }
    for (auto entry = storage.by_guid.begin(); entry != storage.by_guid.end(); ++entry) {
        if (same_record(entry->second, handle)) {
            storage.by_guid.erase(entry);
            return;
        }
    }
}

void drop_inverse_records_of_replaced(std::vector<inverse_record>& records, const replaced_names& replaced) {
    if (replaced.empty()) {
        return;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto found = replaced.find(records[i].referencing_id);
        if (found == replaced.end() || i >= found->second) {
            records[kept++] = records[i];
        }
    }
    records.resize(kept);
}

} // namespace kestrum::impl
