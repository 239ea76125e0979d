#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>

#include "base/invalid_data.h"
#include "schema/reference_reach.h"
#include "values/apply_individual_instance_visitor.h"
#include "values/attribute_edit.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"

namespace kestrum::impl {

namespace {

// Both visitors meet entity instances only: typed values are entered by entity_references.
struct register_inverse_visitor {
    kestrum::file* file;
    const express::base* instance;
    const kestrum::entity* entity;

    void operator()(const express::base& referenced, int attribute_index) const {
        file->register_inverse(instance->id(), entity, static_cast<int>(referenced.id()), attribute_index);
    }
};

struct unregister_inverse_visitor {
    kestrum::file* file;
    const express::base* instance;
    const kestrum::entity* entity;

    void operator()(const express::base& referenced, int attribute_index) const {
        file->unregister_inverse(instance->id(), entity, referenced, attribute_index);
    }
};

bool holds_references(unsigned kind) {
    return kind == static_cast<unsigned>(argument_type::entity_instance) ||
           kind == static_cast<unsigned>(argument_type::aggregate_of_entity_instance) ||
           kind == static_cast<unsigned>(argument_type::aggregate_of_aggregate_of_entity_instance);
}

} // namespace

attribute_edit::attribute_edit(const express::base& instance, instance_data& record, std::size_t i)
    : instance_(instance), row_(record.row()), i_(i), slot_(i), file_(record.file()) {
    rocks_db_file_storage* const store = record.value_store();
    std::size_t slots = row_ ? row_->size() : 0;
    if (store != nullptr) {
        const entity* ent = record.declaration()->as_entity();
        slots = ent != nullptr ? ent->attribute_count() : 1;
    }
    if (i >= slots) {
        row::throw_out_of_range(i, slots);
    }
    if (store != nullptr) {
        // A setter changes one attribute: a row of the instance's width would only be built and
        // torn down again.
        scratch_.emplace(1);
        row_ = &*scratch_;
        slot_ = 0;
        read_replaced_value(*store, record);
    }
    if (!file_) {
        return;
    }
    memory_ = record.get_storage_of_type<in_memory_file_storage>();
    entity_ = record.declaration()->as_entity();
    guid_upkeep_ = i == 0 && file_->ifcroot_type && record.declaration()->is(*file_->ifcroot_type);
    if (store != nullptr) {
        store->begin_edit();
        store_ = store;
    }
}

void attribute_edit::read_replaced_value(rocks_db_file_storage& store, const instance_data& record) {
    try {
        store.read_slot(record, i_, *row_);
    } catch (const damaged_record&) {
        // The upkeep needs the old value only for the references it held. Where the schema allows
        // none, a damaged record held none either, and the edit replaces it: damage there never
        // locks the instance. Elsewhere its references cannot be told, so the edit is refused. A
        // read that fails for any other reason refuses the edit everywhere.
        if (may_refer_to_an_entity(*record.declaration(), i_)) {
            throw;
        }
    }
}

attribute_edit::~attribute_edit() {
    if (store_) {
        store_->abandon_edit();
    }
}

template <class Visitor>
void attribute_edit::walk_value(Visitor& visitor) const {
    entity_references<Visitor> adapter(visitor);
    apply_individual_instance_visitor::apply_slot_(adapter, *row_, slot_, static_cast<int>(i_));
}

std::optional<attribute_edit::difference>
attribute_edit::compute_difference(const std::vector<express::base>& new_list) const {
    const auto& old_list = row_->get<std::vector<express::base>>(slot_);
    const std::size_t shorter = std::min(old_list.size(), new_list.size());
    const std::size_t longer = std::max(old_list.size(), new_list.size());
    // Lists of very different lengths are rewritten as cheaply as they are compared.
    if (longer > 3 * shorter) {
        return std::nullopt;
    }
    const std::equal_to<express::base> same;
    difference result;
    std::size_t common = 0;
    // Lists that agree at both ends differ only in the middle, which is the common edit (an element
    // pruned, inserted or exchanged) and needs no counting.
    const std::size_t prefix = static_cast<std::size_t>(
        std::mismatch(old_list.begin(), old_list.begin() + static_cast<std::ptrdiff_t>(shorter), new_list.begin(), same)
            .first -
        old_list.begin());
    std::size_t suffix = 0;
    while (suffix < shorter - prefix &&
           same(old_list[old_list.size() - 1 - suffix], new_list[new_list.size() - 1 - suffix])) {
        ++suffix;
    }
    const std::size_t unmatched = std::min(old_list.size(), new_list.size()) - prefix - suffix;
    if (prefix == shorter || unmatched <= 1) {
        common = prefix + suffix;
        result.removed.assign(old_list.begin() + static_cast<std::ptrdiff_t>(prefix),
                              old_list.end() - static_cast<std::ptrdiff_t>(suffix));
        result.added.assign(new_list.begin() + static_cast<std::ptrdiff_t>(prefix),
                            new_list.end() - static_cast<std::ptrdiff_t>(suffix));
    } else {
        std::unordered_map<express::base, std::size_t, std::hash<express::base>, std::equal_to<express::base>> counts;
        for (const express::base& element : old_list) {
            ++counts[element];
        }
        for (const express::base& element : new_list) {
            auto found = counts.find(element);
            if (found != counts.end() && found->second > 0) {
                --found->second;
                ++common;
            } else {
                result.added.push_back(element);
            }
        }
        for (const express::base& element : old_list) {
            auto found = counts.find(element);
            if (found->second > 0) {
                --found->second;
                result.removed.push_back(element);
            }
        }
    }
    if (common == 0 || result.removed.size() + result.added.size() > 2 * common) {
        return std::nullopt;
    }
    return result;
}

void attribute_edit::before(const std::vector<express::base>* new_list) {
    const unsigned old_kind = row_->index(slot_);
    if (memory_ && holds_references(old_kind)) {
        typed_values_in_slot(*row_, slot_, old_typed_values_);
    }
    if (new_list && entity_ && old_kind == static_cast<unsigned>(argument_type::aggregate_of_entity_instance)) {
        difference_ = compute_difference(*new_list);
    }
    // A NULL attribute 0 has no GlobalId to take out; reading it as text would only log an error.
    if (guid_upkeep_ && old_kind != static_cast<unsigned>(argument_type::null)) {
        remove_guid();
    }
    // Every setter takes the old value's records out, whatever it writes: a reference overwritten
    // by a plain value no longer refers.
    if (entity_ && holds_references(old_kind)) {
        unregister_inverse_visitor visitor{file_, &instance_, entity_};
        if (difference_) {
            entity_references<unregister_inverse_visitor> adapter(visitor);
            for (const express::base& element : difference_->removed) {
                if (!element.expired()) {
                    adapter(element, static_cast<int>(i_));
                }
            }
        } else {
            walk_value(visitor);
        }
    }
}

void attribute_edit::after(bool references, bool file_null_global_id) {
    if (references && entity_) {
        register_inverse_visitor visitor{file_, &instance_, entity_};
        if (difference_) {
            entity_references<register_inverse_visitor> adapter(visitor);
            for (const express::base& element : difference_->added) {
                if (!element.expired()) {
                    adapter(element, static_cast<int>(i_));
                }
            }
        } else {
            walk_value(visitor);
        }
    }
    // Filing a NULL GlobalId fails to read it as text, which is logged; unsetting files nothing.
    if (guid_upkeep_ && (file_null_global_id || row_->index(slot_) != static_cast<unsigned>(argument_type::null))) {
        insert_guid();
    }
    if (memory_) {
        // The new holders first, so that a typed value the slot keeps is never without one.
        if (holds_references(row_->index(slot_))) {
            std::vector<express::base> held;
            typed_values_in_slot(*row_, slot_, held);
            for (const express::base& value : held) {
                memory_->hold_typed_value(value);
            }
        }
        for (const express::base& value : old_typed_values_) {
            memory_->release_typed_value(value);
        }
    }
    if (store_) {
        store_->store_slot(*instance_.data(), *row_, i_);
        // Once committed (or failed to commit, which undoes the edit itself) nothing is left to abandon.
        rocks_db_file_storage* store = std::exchange(store_, nullptr);
        store->commit_edit();
    }
}

std::optional<std::string> attribute_edit::global_id_text() const {
    try {
        return static_cast<std::string>(attribute_value(static_cast<std::uint8_t>(slot_), row_));
    } catch (const exception& e) {
        file_->logger->message(logger::error, e, express::base());
        return std::nullopt;
    }
}

void attribute_edit::remove_guid() const {
    const std::optional<std::string> text = global_id_text();
    if (!text) {
        return;
    }
    const auto found = file_->guid_view.find(*text);
    // An entry of another instance with the same text is that instance's and stays.
    if (found != file_->guid_view.end() && std::equal_to<express::base>()((*found).second, instance_)) {
        file_->guid_view.erase(*text);
    }
}

void attribute_edit::insert_guid() const {
    const std::optional<std::string> text = global_id_text();
    if (!text) {
        return;
    }
    // The map keeps the instance that had the GlobalId first. A text that is no GlobalId at all is
    // refused without being found, and is no duplicate.
    const auto [found, inserted] = file_->guid_view.insert(std::pair<std::string, express::base>(*text, instance_));
    if (!inserted && found != file_->guid_view.end()) {
        file_->logger->message(logger::warning, "Duplicate guid " + *text, express::base());
    }
}

} // namespace kestrum::impl
