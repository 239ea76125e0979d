// Lookups of a file by id, GlobalId, entity type and reference.

#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/library_call.h"
#include "kestrum/schema.h"
#include "model/storage_dispatch.h"

namespace kestrum {

namespace {


// Marks an entity and, depth first, all its subtypes.
void mark_with_subtypes(const entity& e, std::vector<bool>& marks) {
    const auto index = static_cast<std::size_t>(e.schema_index());
    // An index past the end of marks is skipped, yet the subtypes are still visited below. The
    // caller sizes marks to the schema's declarations, so that each entity has its own flag.
    if (index < marks.size()) {
        marks[index] = true;
    }
    // No visited entities are remembered: one reached through two supertypes is only marked twice,
    // which changes nothing.
    for (const entity* subtype : e.subtypes()) {
        mark_with_subtypes(*subtype, marks);
    }
}

} // namespace

// A lookup by id is a small step, often one of many: it holds cancellation off. The queries over
// the model below are calls of their own, which act on a cancellation at their entry.
express::base file::instance_by_id(int id) {
    const impl::held_cancellation held;
    return impl::dispatch_storage(
        *this, [&](impl::in_memory_file_storage& store) { return store.instance_by_id(id); },
        [&](impl::rocks_db_file_storage& store) { return store.instance_by_id(id); });
}

// Looks the text up in guid_view just as given and throws when it is absent, so a miss never comes
// back as an empty instance. Where instances share a GlobalId, attribute edits leave the entry
// with the one filed first, and that is the one returned.
express::base file::instance_by_guid(const std::string& guid) {
    const impl::library_call call;
    const auto found = guid_view.find(guid);
    if (found == guid_view.end()) {
        throw exception("Instance with GlobalId '" + guid + "' not found");
    }
    return (*found).second;
}

// Gives the instances listed under exactly this type. The result is a copy, so a caller may add or
// remove instances while looping over it. With a store the type must not be null, as it is asked
// for its entity.
std::vector<express::base> file::instances_by_type_excl_subtypes(const declaration* type) {
    const impl::library_call call;
    return impl::dispatch_storage(
        *this,
        [&](impl::in_memory_file_storage& store) {
            // A plain lookup leaves by_type as it was: a type without a list gets an empty answer,
            // not an empty list that types_begin would then show.
            const auto list = store.by_type.find(type);
            return list == store.by_type.end() ? std::vector<express::base>() : list->second;
        },
        [&](impl::rocks_db_file_storage& store) {
            // Only entities have type lists.
            return type->as_entity() ? store.instances_of_type(type) : std::vector<express::base>();
        });
}

std::vector<express::base> file::instances_by_type_excl_subtypes(const std::string& name) {
    const impl::library_call call;
    return instances_by_type_excl_subtypes(schema()->declaration_by_name(name));
}

// Strings together the lists of the entity and its subtypes: first the entity's own instances,
// then the whole subtree of its first subtype, then that of the next. A declaration that is no
// entity gives an empty result; a null type is not allowed, as it is asked for its entity at once.
std::vector<express::base> file::instances_by_type(const declaration* type) {
    const impl::library_call call;
    std::vector<express::base> result;
    const entity* root = type->as_entity();
    if (root == nullptr) {
        return result;
    }
    // Depth first with an explicit stack, so a deep subtype tree costs no recursion.
    std::vector<const entity*> pending{root};
    while (!pending.empty()) {
        const entity* current = pending.back();
        pending.pop_back();
        impl::dispatch_storage(
            *this,
            [&](impl::in_memory_file_storage& store) {
                // No list means no instances of this very type; the walk goes on, since a subtype
                // may still have some.
                if (const auto list = store.by_type.find(current); list != store.by_type.end()) {
                    result.insert(result.end(), list->second.begin(), list->second.end());
                }
            },
            [&](impl::rocks_db_file_storage& store) {
                std::vector<express::base> own = store.instances_of_type(current);
                // The store's answer is a temporary, so its elements can be moved out; the lists
                // in memory belong to the storage and are copied.
                result.insert(result.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
            });
        // Subtypes go on in reverse because the stack hands back the last one first. For subtypes
        // A and B it gets B, then A; A is popped next and its own subtypes are pushed above B, so
        // A's subtree is finished before B starts.
        const auto& subtypes = current->subtypes();
        pending.insert(pending.end(), subtypes.rbegin(), subtypes.rend());
    }
    return result;
}

std::vector<express::base> file::instances_by_type(const std::string& name) {
    const impl::library_call call;
    return instances_by_type(schema()->declaration_by_name(name));
}

// This and types_end must choose the same kind of iterator for a given storage, as the two are
// compared to end a loop. Without storage both give a default iterator.
file::type_iterator file::types_begin() const {
    const impl::held_cancellation held;
    if (const auto* store = std::get_if<impl::rocks_db_file_storage>(&storage)) {
        return type_iterator(type_iterator::store_iterator(store));
    }
    const auto* memory = std::get_if<impl::in_memory_file_storage>(&storage);
    return memory ? type_iterator(memory->by_type.begin()) : type_iterator();
}

file::type_iterator file::types_end() const {
    if (std::holds_alternative<impl::rocks_db_file_storage>(storage)) {
        // A store's walk is ended by a default store_iterator, so the end needs no pointer to the
        // store.
        return type_iterator(type_iterator::store_iterator());
    }
    const auto* memory = std::get_if<impl::in_memory_file_storage>(&storage);
    return memory ? type_iterator(memory->by_type.end()) : type_iterator();
}

void file::add_type_ref(const express::base& instance) {
    impl::dispatch_storage(
        *this, [&](impl::in_memory_file_storage& store) { store.add_type_ref(instance); },
        [&](impl::rocks_db_file_storage& store) { store.add_type_ref(instance); });
}

void file::remove_type_ref(const express::base& instance) {
    impl::dispatch_storage(
        *this, [&](impl::in_memory_file_storage& store) { store.remove_type_ref(instance); },
        [&](impl::rocks_db_file_storage& store) { store.remove_type_ref(instance); });
}

// Gives one entry per reference, not per instance: if #5 refers to #1 through attributes 2 and 4,
// asking for 1 gives #5 twice. get_inverse_indices_by_id relies on these repeats to line its
// positions up.
std::vector<express::base> file::instances_by_reference(int id) {
    const impl::library_call call;
    const auto referenced = static_cast<std::uint32_t>(id);
    return impl::dispatch_storage(
        *this,
        [&](impl::in_memory_file_storage& memory) {
            std::vector<express::base> result;
            result.reserve(memory.inverses.count(referenced));
            memory.inverses.for_each(referenced, [&](const impl::inverse_record& record) {
                result.push_back(memory.instance_by_id(static_cast<int>(record.referencing_id)));
            });
            return result;
        },
        [&](impl::rocks_db_file_storage& store) {
            std::vector<express::base> result;
            store.for_each_inverse(referenced, [&](std::uint64_t, std::uint64_t, std::uint32_t referencing) {
                result.push_back(store.instance_by_id(static_cast<int>(referencing)));
            });
            return result;
        });
}

// Narrows the references to id by referencing type, subtypes included, and by attribute position,
// where -1 stands for any. A null type means everything, but only together with -1: a null type
// with position 3 gives an empty result, as does a type that is no entity.
std::vector<express::entity> file::get_inverse(int id, const declaration* type, int attribute_index) {
    const impl::library_call call;
    std::vector<express::entity> result;
    if (type == nullptr && attribute_index == -1) {
        for (const express::base& instance : instances_by_reference(id)) {
            result.emplace_back(instance);
        }
        return result;
    }
    const entity* filter = type != nullptr ? type->as_entity() : nullptr;
    if (std::holds_alternative<std::monostate>(storage) || filter == nullptr) {
        return result;
    }
    // One flag per declaration tells whether a referencing type counts, instead of walking the
    // subtype tree for every record.
    std::vector<bool> wanted(schema()->declarations().size(), false);
    mark_with_subtypes(*filter, wanted);
    const auto counts = [&](std::size_t type_index, int index) {
        // The size test comes first because indexing the vector checks no bounds.
        return type_index < wanted.size() && wanted[type_index] && (attribute_index == -1 || index == attribute_index);
    };
    impl::dispatch_storage(
        *this,
        [&](impl::in_memory_file_storage& memory) {
            memory.inverses.for_each(static_cast<std::uint32_t>(id), [&](const impl::inverse_record& record) {
                if (counts(record.type_index, record.attribute_index)) {
                    result.emplace_back(memory.instance_by_id(static_cast<int>(record.referencing_id)));
                }
            });
        },
        [&](impl::rocks_db_file_storage& store) {
            // The store's records come by referencing type; they are answered in the order of a
            // walk of the entity tree, each entity before its subtypes.
            std::map<std::uint64_t, std::vector<std::pair<int, std::uint32_t>>> by_type;
            store.for_each_inverse(static_cast<std::uint32_t>(id), [&](std::uint64_t type_index,
                                                                       std::uint64_t index, std::uint32_t referencing) {
                if (counts(type_index, static_cast<int>(index))) {
                    by_type[type_index].emplace_back(static_cast<int>(index), referencing);
                }
            });
            std::vector<const entity*> walk{filter};
            std::set<const entity*> visited;
            while (!walk.empty()) {
                const entity* current = walk.back();
                walk.pop_back();
                // An entity with two supertypes in the tree is reached twice; without this test
                // its references would be answered twice.
                if (!visited.insert(current).second) {
                    continue;
                }
                if (const auto found = by_type.find(static_cast<std::uint64_t>(current->schema_index()));
                    found != by_type.end()) {
                    for (const auto& [index, referencing] : found->second) {
                        result.emplace_back(store.instance_by_id(static_cast<int>(referencing)));
                    }
                }
                const auto& subtypes = current->subtypes();
                walk.insert(walk.end(), subtypes.rbegin(), subtypes.rend());
            }
        });
    return result;
}

} // namespace kestrum
