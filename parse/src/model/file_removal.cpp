#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "base/invalid_data.h"
#include "schema/reference_reach.h"
#include "values/apply_individual_instance_visitor.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "model/storage_dispatch.h"
#include "kestrum/library_call.h"

namespace kestrum {

namespace impl {

// Recording order for unbatch, plus a logarithmic membership test for every referencing instance
// that deletion meets.
struct batch_deletion_list
    : boost::multi_index_container<
          int, boost::multi_index::indexed_by<boost::multi_index::sequenced<>,
                                              boost::multi_index::ordered_unique<boost::multi_index::identity<int>>>> {
};

void batch_deletion_list_deleter::operator()(batch_deletion_list* list) const noexcept { delete list; }

void in_memory_file_storage::process_deletion_inverse(const express::base& instance) {
    // References to the instance that deletion did not rewrite (those held by other members of a
    // batch) go with it.
    inverses.erase(static_cast<int>(instance.id()));
    const entity* ent = instance.declaration()->as_entity();
    if (!ent) {
        return;
    }
    const std::uint32_t id = instance.id();
    const auto type_index = static_cast<std::uint16_t>(ent->schema_index());
    for_each_entity_reference(instance, [&](const express::base& referenced, int attribute_index) {
        inverses.remove(referenced.id(), id, type_index, attribute_index);
    });
}

} // namespace impl

namespace {

bool recorded(const file& f, unsigned id) {
    return f.batch_deletion_ids && f.batch_deletion_ids->get<1>().count(static_cast<int>(id)) != 0;
}

// What taking a removed instance out of a typed value left of the typed value.
enum class pruned { unchanged, changed, emptied, gone };

bool is_typed_value(const express::base& value) { return !value.declaration()->as_entity(); }

// Typed values nest only as deep as the schema's types; deeper is a cycle a program built.
constexpr int max_typed_value_depth = 64;

// Takes `removed` out of the value a typed value wraps, in place, entering nested typed values:
// a typed value that wraps only the removed instance is gone; one that wraps a list loses every
// occurrence, and every typed value in it that is gone.
pruned prune_typed_value(express::base& typed, const express::base& removed, int depth) {
    const std::equal_to<express::base> same;
    const instance_data* record = typed.data();
    record->ensure_loaded();
    // A stored typed value holds no row; its value is read from its record.
    const bool has_value = record->row() != nullptr ? record->row()->size() != 0 : record->value_store() != nullptr;
    if (depth == max_typed_value_depth || !has_value) {
        return pruned::unchanged;
    }
    // Drops the removed instance and the typed values that are gone; true when it dropped any.
    bool nested_changed = false;
    auto prune_list = [&](std::vector<express::base>& list) {
        const auto kept = std::remove_if(list.begin(), list.end(), [&](express::base& element) {
            if (same(element, removed)) {
                return true;
            }
            if (element.expired() || !is_typed_value(element)) {
                return false;
            }
            const pruned inner = prune_typed_value(element, removed, depth + 1);
            nested_changed = nested_changed || inner != pruned::unchanged;
            return inner == pruned::gone;
        });
        const bool dropped = kept != list.end();
        list.erase(kept, list.end());
        return dropped;
    };
    const attribute_value value = typed.get_attribute_value(0);
    switch (value.type()) {
    case argument_type::entity_instance: {
        express::base wrapped = value;
        if (same(wrapped, removed)) {
            return pruned::gone;
        }
        return !wrapped.expired() && is_typed_value(wrapped) ? prune_typed_value(wrapped, removed, depth + 1)
                                                             : pruned::unchanged;
    }
    case argument_type::aggregate_of_entity_instance: {
        std::vector<express::base> list = value;
        if (!prune_list(list)) {
            return nested_changed ? pruned::changed : pruned::unchanged;
        }
        typed.set_attribute_value(0, list);
        return list.empty() ? pruned::emptied : pruned::changed;
    }
    case argument_type::aggregate_of_aggregate_of_entity_instance: {
        std::vector<std::vector<express::base>> lists = value;
        bool dropped = false;
        for (auto& inner : lists) {
            dropped = prune_list(inner) || dropped;
        }
        if (dropped) {
            typed.set_attribute_value(0, lists);
        }
        return dropped || nested_changed ? pruned::changed : pruned::unchanged;
    }
    default:
        return pruned::unchanged;
    }
}

// Rewrites the attributes of `referencing` that refer to `removed`: a single reference becomes
// NULL, lists lose every occurrence (an emptied optional list becomes NULL), nested lists keep
// their emptied inner lists. A typed value refers to what it wraps: it is pruned in place, and
// one left wrapping nothing goes like a reference to the removed instance.
void detach_references(express::base& referencing, const express::base& removed) {
    const entity* ent = referencing.declaration()->as_entity();
    if (!ent) {
        return;
    }
    const std::equal_to<express::base> same;
    // True for an element that leaves its list.
    auto leaves = [&](express::base& element) {
        if (same(element, removed)) {
            return true;
        }
        return !element.expired() && is_typed_value(element) &&
               prune_typed_value(element, removed, 0) == pruned::gone;
    };
    for (std::size_t i = 0; i < ent->attribute_count(); ++i) {
        const attribute_value value = referencing.get_attribute_value(i);
        if (value.isNull()) {
            continue;
        }
        const bool optional = ent->attribute_by_index(i)->optional();
        switch (value.type()) {
        case argument_type::entity_instance: {
            express::base held = value;
            if (same(held, removed)) {
                referencing.set_attribute_value(i, blank{});
            } else if (!held.expired() && is_typed_value(held)) {
                const pruned outcome = prune_typed_value(held, removed, 0);
                if (outcome == pruned::gone || (outcome == pruned::emptied && optional)) {
                    referencing.set_attribute_value(i, blank{});
                }
            }
            break;
        }
        case argument_type::aggregate_of_entity_instance: {
            std::vector<express::base> list = value;
            const auto kept = std::remove_if(list.begin(), list.end(), leaves);
            if (kept == list.end()) {
                break;
            }
            list.erase(kept, list.end());
            if (list.empty() && optional) {
                referencing.set_attribute_value(i, blank{});
            } else {
                referencing.set_attribute_value(i, list);
            }
            break;
        }
        case argument_type::aggregate_of_aggregate_of_entity_instance: {
            std::vector<std::vector<express::base>> lists = value;
            bool dropped = false;
            for (auto& inner : lists) {
                const auto kept = std::remove_if(inner.begin(), inner.end(), leaves);
                dropped = dropped || kept != inner.end();
                inner.erase(kept, inner.end());
            }
            if (dropped) {
                referencing.set_attribute_value(i, lists);
            }
            break;
        }
        default:
            break;
        }
    }
}

// The text the instance's GlobalId is filed under, or nothing for NULL. A value that is no text
// was never filed, and neither was a damaged stored record where no reference can be: both give
// a text no entry has, and neither stops the removal. Any other failure to read it does.
std::optional<std::string> filed_global_id(const express::base& instance) {
    try {
        const attribute_value global_id = instance.get_attribute_value(0);
        if (global_id.isNull()) {
            return std::nullopt;
        }
        return global_id.type() == argument_type::string ? static_cast<std::string>(global_id) : std::string();
    } catch (const impl::damaged_record&) {
        if (impl::may_refer_to_an_entity(*instance.declaration(), 0)) {
            throw;
        }
        return std::string();
    }
}

// Everything removal does before the type list and the copy map: references to the instance,
// its GlobalId entry and its inverse records.
void detach(file& f, const express::base& instance) {
    const std::uint32_t id = instance.id();
    for (express::base& referencing : f.instances_by_reference(static_cast<int>(id))) {
        if (recorded(f, referencing.id())) {
            continue;
        }
        detach_references(referencing, instance);
    }

    if (f.ifcroot_type && instance.declaration()->is(*f.ifcroot_type)) {
        if (const std::optional<std::string> text = filed_global_id(instance)) {
            const auto found = f.guid_view.find(*text);
            // An entry of another instance with the same GlobalId is that instance's and stays.
            if (found != f.guid_view.end() && std::equal_to<express::base>()((*found).second, instance)) {
                f.guid_view.erase(*text);
            } else {
                f.logger->message(kestrum::logger::warning, "GlobalId on rooted instance not encountered in map",
                                express::base());
            }
        }
    }

    f.process_deletion_inverse(instance);
}

// A later copy of the same source instance then makes a fresh copy.
void forget_copy(file& f, const express::base& instance) {
    const std::equal_to<express::base> same;
    std::erase_if(f.copied_instances, [&](const auto& entry) { return same(entry.second, instance); });
}

// Takes many instances out of their type lists with one pass over each list concerned, instead
// of shifting a long list once per instance.
void remove_type_refs(file& f, const std::vector<express::base>& instances) {
    auto* store = std::get_if<impl::in_memory_file_storage>(&f.storage);
    if (!store) {
        for (const express::base& instance : instances) {
            f.remove_type_ref(instance);
        }
        return;
    }
    std::unordered_map<const declaration*, std::unordered_set<express::base, std::hash<express::base>,
                                                              std::equal_to<express::base>>>
        by_type;
    for (const express::base& instance : instances) {
        by_type[instance.declaration()].insert(instance);
    }
    for (const auto& [type, removed] : by_type) {
        const auto& gone = removed;
        const auto list = store->by_type.find(type);
        if (list == store->by_type.end()) {
            continue;
        }
        std::erase_if(list->second, [&](const express::base& e) { return gone.count(e) != 0; });
        if (list->second.empty()) {
            store->by_type.erase(list);
        }
    }
}

} // namespace

void file::remove_entity(const express::base& instance) {
    const impl::library_call call;
    impl::as_one_edit(*this, [&] {
        const std::uint32_t id = instance.id();
        const express::base found = instance_by_id(static_cast<int>(id));
        if (!std::equal_to<express::base>()(found, instance)) {
            throw exception("Instance not part of this file");
        }
        if (batch_mode) {
            if (!batch_deletion_ids) {
                batch_deletion_ids.reset(new impl::batch_deletion_list());
            }
            batch_deletion_ids->push_back(static_cast<int>(id));
            return;
        }
        process_deletion_(instance);
        erase_instances_({id});
    });
}

void file::unbatch() {
    const impl::library_call call;
    impl::as_one_edit(*this, [&] {
        std::vector<unsigned int> ids;
        if (batch_deletion_ids) {
            // batch_mode stays on meanwhile, so references among the recorded instances are left for
            // the erase below instead of being rewritten one by one.
            std::vector<express::base> detached;
            try {
                for (int id : *batch_deletion_ids) {
                    express::base instance = instance_by_id(id);
                    detach(*this, instance);
                    forget_copy(*this, instance);
                    detached.push_back(std::move(instance));
                }
            } catch (...) {
                remove_type_refs(*this, detached);
                throw;
            }
            remove_type_refs(*this, detached);
            ids.assign(batch_deletion_ids->begin(), batch_deletion_ids->end());
        }
        erase_instances_(ids);
        batch_mode = false;
        batch_deletion_ids.reset();
    });
}

void file::process_deletion_(const express::base& instance) {
    detach(*this, instance);
    remove_type_ref(instance);
    forget_copy(*this, instance);
}

void file::erase_instances_(const std::vector<unsigned int>& ids) {
    impl::dispatch_storage(
        *this,
        [&](impl::in_memory_file_storage& store) {
            for (unsigned int id : ids) {
                store.erase_instance(id);
            }
        },
        [&](impl::rocks_db_file_storage& store) { store.erase_instances(ids); });
}

void file::process_deletion_inverse(const express::base& instance) {
    impl::dispatch_storage(
        *this, [&](impl::in_memory_file_storage& store) { store.process_deletion_inverse(instance); },
        [&](impl::rocks_db_file_storage& store) { store.process_deletion_inverse(instance); });
}

} // namespace kestrum
