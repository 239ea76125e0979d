#include "read/instance_filing.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "kestrum/exception.h"
#include "kestrum/logger.h"

namespace kestrum::impl {

namespace {

// Takes a replaced record out of the GlobalId map when the map refers to it, before any later
// instance is filed by the same GlobalId.
void forget_global_id(in_memory_file_storage& storage, const std::shared_ptr<instance_data>& replaced) {
    const express::base handle(replaced);
    const std::equal_to<express::base> same_record;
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
}

} // namespace

instance_filing::instance_filing(in_memory_file_storage& storage, const schema_definition& schema,
                                 std::size_t text_bytes, unsigned& max_id)
    : storage_(storage),
      max_id_(max_id),
      order_(schema.declarations().size()),
      lists_(schema.declarations().size(), nullptr),
      room_(text_bytes) {}

void instance_filing::file(std::uint32_t name, const declaration* decl, std::shared_ptr<instance_data> record,
                           const global_id_key& global_id, std::size_t first_inverse) {
    express::base handle(record);
    if (global_id.kind == global_id_key::state::ready) {
        file_by_global_id(storage_, global_id.text, handle);
    } else if (global_id.kind == global_id_key::state::unread) {
        // The read view converts attribute 0 to text or tells why it cannot, as for any caller.
        try {
            const auto converted = static_cast<std::string>(handle.get_attribute_value(0));
            if (converted.size() == 22) {
                std::array<char, 22> key;
                converted.copy(key.data(), key.size());
                file_by_global_id(storage_, key, handle);
            }
        } catch (const exception& e) {
            storage_.logger->message(logger::error, e, {});
        }
    }
    // The record is moved into the map unless its name is taken, when it is kept for the entry.
    auto [entry, inserted] = storage_.by_id.try_emplace(name, std::move(record));
    if (!inserted) {
        storage_.logger->message(logger::warning, "Overwriting instance with name #" + std::to_string(name), {});
        forget_global_id(storage_, entry->second);
        replaced_records_.push_back(entry->second);
        replaced_[name] = first_inverse;
        entry->second = std::move(record);
    }
    max_id_ = std::max(max_id_, static_cast<unsigned>(name));
    order_.filed(decl, name);
    room_.keep_ahead();
}

void instance_filing::list_and_file(std::uint32_t name, const declaration* decl,
                                    std::shared_ptr<instance_data> record, const global_id_key& global_id,
                                    std::size_t first_inverse) {
    type_list(decl).emplace_back(record);
    file(name, decl, std::move(record), global_id, first_inverse);
}

std::vector<express::base>& instance_filing::type_list(const declaration* decl) {
    const auto index = static_cast<std::size_t>(decl->schema_index());
    if (index >= lists_.size()) {
        return storage_.by_type[decl];
    }
    if (lists_[index] == nullptr) {
        lists_[index] = &storage_.by_type[decl];
    }
    return *lists_[index];
}

void instance_filing::sort_type_lists() {
    for (auto& [type, list] : storage_.by_type) {
        if (order_.may_be_unordered(type)) {
            in_memory_file_storage::sort_type_list(list);
        }
    }
}

void instance_filing::unlist_replaced_records() {
    const std::equal_to<express::base> same_record;
    for (const std::shared_ptr<instance_data>& record : replaced_records_) {
        const express::base handle(record);
        if (auto list = storage_.by_type.find(record->declaration()); list != storage_.by_type.end()) {
            // A replaced instance is mostly filed shortly before its name is taken again.
            auto& handles = list->second;
            const auto found = std::find_if(handles.rbegin(), handles.rend(),
                                            [&](const express::base& h) { return same_record(h, handle); });
            if (found != handles.rend()) {
                handles.erase(std::next(found).base());
            }
            if (handles.empty()) {
                storage_.by_type.erase(list);
            }
        }
    }
}

} // namespace kestrum::impl
