/*
 * Keeps the records of which instance refers to which, and answers questions from them. A record
 * holds the referenced id, the referencing id, the referencing entity's place in the schema and
 * the attribute position. Edits add and take out single records, while a rebuild reads the
 * references afresh from the attribute values, for the whole model or for one instance. The
 * records live either in the in-memory index or in the RocksDB store, and dispatch_storage picks
 * the branch that fits the file. Since records stand for references, an instance can occur several
 * times under one id, and callers who want distinct instances must fold them.
 */
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "values/apply_individual_instance_visitor.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/library_call.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "model/inverse_sort.h"
#include "model/storage_dispatch.h"

namespace kestrum {

namespace impl {

// Records nothing while track_inverses is off. The type index is kept in 16 bits, so the entity's
// place in the schema must stay below 65536; removal narrows it the same way, so that both name
// the same record.
void in_memory_file_storage::register_inverse(unsigned referencing_id, const entity* referencing_entity,
                                              int referenced_id, int attribute_index) {
    if (track_inverses) {
        inverses.add(static_cast<std::uint32_t>(referenced_id), referencing_id,
                     static_cast<std::uint16_t>(referencing_entity->schema_index()), attribute_index);
    }
}

// Unlike registering, removal does not ask track_inverses, so records made while tracking was on
// can still be taken out once it is off.
bool in_memory_file_storage::unregister_inverse(unsigned referencing_id, const entity* referencing_entity,
                                                const express::base& referenced, int attribute_index) {
    return inverses.remove(referenced.id(), referencing_id,
                           static_cast<std::uint16_t>(referencing_entity->schema_index()), attribute_index);
}

// Takes out records whose referenced id was skipped or is not in by_id, and those whose attribute
// position the referencing entity does not have. The ids in skipped must be in ascending order, as
// binary_search relies on it.
void in_memory_file_storage::drop_unresolvable_records(const std::vector<unsigned>& skipped, unsigned threads) {
    const std::vector<const declaration*>& declarations = parsing_schema()->declarations();
    // The attributes of each referencing entity by its place in the schema, looked up once rather
    // than through the supertypes for each of millions of records; 0 for a declaration that is no
    // entity, whose records all go.
    std::vector<std::size_t> attributes(declarations.size(), 0);
    for (std::size_t i = 0; i < declarations.size(); ++i) {
        if (const entity* e = declarations[i]->as_entity()) {
            attributes[i] = e->attribute_count();
        }
    }
    // Records come sorted by referenced id, so each test looks an id up once for its records.
    const auto make_test = [&]() -> std::function<bool(const inverse_record&)> {
        // A test remembers its last answer and changes it as it runs, so threads must not share
        // one; that is why make_test builds a new one on each call. For records on ids 7, 7 and 9
        // a test does two lookups.
        return [&, last_id = std::uint32_t{0}, last_missing = false,
                looked_up = false](const inverse_record& record) mutable {
            // The flag covers the first record: last_id starts at 0, so a first record on id 0
            // would otherwise pass for already checked and present.
            if (!looked_up || record.referenced_id != last_id) {
                last_id = record.referenced_id;
                last_missing = std::binary_search(skipped.begin(), skipped.end(), last_id) || !by_id.count(last_id);
                looked_up = true;
            }
            // With 5 attributes, positions 0 to 4 stay and 5 goes. The 0 kept for a declaration
            // that is no entity makes every position fail. The type index is checked before it is
            // used to index the vector.
            return last_missing || record.attribute_index < 0 || record.type_index >= attributes.size() ||
                   static_cast<std::size_t>(record.attribute_index) >= attributes[record.type_index];
        };
    };
    if (threads > 1 && inverses.tombstones == 0 && inverses.pending.empty()) {
        // Right after a read: only sorted records, shared out among the threads.
        inverses.sort();
        remove_inverse_records(inverses.records, threads, make_test);
    } else {
        inverses.remove_if(make_test());
    }
}

} // namespace impl

namespace {

// The ids of the instances that refer to #id in a store, one per reference.
std::vector<std::uint32_t> referencing_ids(impl::rocks_db_file_storage& store, int id) {
    std::vector<std::uint32_t> ids;
    store.for_each_inverse(static_cast<std::uint32_t>(id),
                           [&](std::uint64_t, std::uint64_t, std::uint32_t referencing) { ids.push_back(referencing); });
    return ids;
}

} // namespace

bool file::all_referencing_instances(int id, const std::function<bool(unsigned int)>& visit) {
    return impl::dispatch_storage(
        *this,
        [&](impl::in_memory_file_storage& store) {
            return store.inverses.all_sources(static_cast<std::uint32_t>(id), visit);
        },
        [&](impl::rocks_db_file_storage& store) {
            // The ids are gathered before the first visit, so visit does not run in the middle of
            // the store's iteration. all_of stops at the first false and gives true when there are
            // no references; an instance that refers twice is visited twice.
            const std::vector<std::uint32_t> ids = referencing_ids(store, id);
            return std::all_of(ids.begin(), ids.end(), visit);
        });
}

// Gives the attribute position of each reference in the order in which instances_by_reference
// gives the instances, so the two results can be read side by side. If #5 refers to #1 through 2
// and 4, and #8 through 0, the instances #5, #5, #8 go with 2, 4, 0.
std::vector<int> file::get_inverse_indices_by_id(int id) {
    const impl::library_call call;
    return impl::dispatch_storage(
        *this,
        [&](impl::in_memory_file_storage& store) {
            std::vector<int> result;
            const auto referenced = static_cast<std::uint32_t>(id);
            result.reserve(store.inverses.count(referenced));
            store.inverses.for_each(
                referenced, [&](const impl::inverse_record& record) { result.push_back(record.attribute_index); });
            return result;
        },
        [&](impl::rocks_db_file_storage& store) {
            // The positions of each referencing instance, paired in order with the instances the
            // reference query gives; two readings of the records that disagree are a fault.
            std::map<std::uint32_t, std::deque<int>> positions;
            store.for_each_inverse(static_cast<std::uint32_t>(id),
                                   [&](std::uint64_t, std::uint64_t attribute_index, std::uint32_t referencing) {
                                       positions[referencing].push_back(static_cast<int>(attribute_index));
                                   });
            std::vector<int> result;
            for (const express::base& instance : instances_by_reference(id)) {
                const auto found = positions.find(instance.id());
                if (found == positions.end()) {
                    throw exception("Internal error");
                }
                result.push_back(found->second.front());
                found->second.pop_front();
                // Dropping an emptied queue makes a surplus entry for the same instance fail the
                // lookup above instead of reading the front of an empty queue. It also lets the
                // check after the loop find leftovers by a plain empty test.
                if (found->second.empty()) {
                    positions.erase(found);
                }
            }
            if (!positions.empty()) {
                throw exception("Internal error");
            }
            return result;
        });
}

// Counts distinct referencing instances, not references: one that refers to id through two
// attributes counts once, where instances_by_reference lists it twice. A file without storage
// gives 0.
std::size_t file::get_total_inverses(int id) {
    const impl::library_call call;
    return impl::dispatch_storage(
        *this, [] { return std::size_t{0}; },
        [&](impl::in_memory_file_storage& store) {
            std::set<std::uint32_t> referencing;
            store.inverses.for_each(static_cast<std::uint32_t>(id), [&](const impl::inverse_record& record) {
                referencing.insert(record.referencing_id);
            });
            return referencing.size();
        },
        [&](impl::rocks_db_file_storage& store) {
            const std::vector<std::uint32_t> ids = referencing_ids(store, id);
            return std::set<std::uint32_t>(ids.begin(), ids.end()).size();
        });
}

// An attribute edit calls this for the references of the new value after taking the old ones out;
// with a store, its begin_edit has run by then.
void file::register_inverse(unsigned int referencing_id, const kestrum::entity* referencing_entity, int referenced_id,
                            int attribute_index) {
    impl::dispatch_storage(
        *this,
        [&](impl::in_memory_file_storage& store) {
            store.register_inverse(referencing_id, referencing_entity, referenced_id, attribute_index);
        },
        [&](impl::rocks_db_file_storage& store) {
            store.register_inverse(referencing_id, referencing_entity, referenced_id, attribute_index);
        });
}

void file::unregister_inverse(unsigned int referencing_id, const kestrum::entity* referencing_entity,
                              const express::base& referenced, int attribute_index) {
    // A step of an edit, one per reference it drops: it holds cancellation off.
    const impl::held_cancellation held;
    impl::dispatch_storage(
        *this,
        [&](impl::in_memory_file_storage& store) {
            // The bool this returns is ignored, so the caller is not told how the removal went.
            store.unregister_inverse(referencing_id, referencing_entity, referenced, attribute_index);
        },
        [&](impl::rocks_db_file_storage& store) {
            store.unregister_inverse(referencing_id, referencing_entity, referenced, attribute_index);
        });
}

void file::build_inverses() {
    const impl::library_call call;
    impl::dispatch_storage(
        *this, [] {},
        [&](impl::in_memory_file_storage& store) {
            // Starting from an empty index is what keeps a rebuild from doubling every record.
            store.inverses = impl::inverse_index();
            for (const auto& entry : store.by_id) {
                const std::uint32_t id = entry.first;
                const auto& record = entry.second;
                const express::base instance(record);
                const kestrum::entity* ent = record->declaration()->as_entity();
                if (!ent) {
                    continue;
                }
                const auto type_index = static_cast<std::uint16_t>(ent->schema_index());
                // Adds straight to the index, past the track_inverses test in register_inverse, so
                // a rebuild fills it even while tracking is off.
                for_each_entity_reference(instance, [&](const express::base& referenced, int attribute_index) {
                    store.inverses.add(referenced.id(), id, type_index, attribute_index);
                });
            }
            store.inverses.sort();
        },
        [&](impl::rocks_db_file_storage& store) {
            // Clearing and refilling belong in one edit: split in two, a failure between them
            // would leave the store with its old records gone and no new ones.
            store.edit([&] {
                store.clear_inverses();
                for (auto it = id_view.begin(); !(it == id_view.end()); ++it) {
                    const express::base instance = (*it).second;
                    const kestrum::entity* ent = instance.declaration()->as_entity();
                    for_each_entity_reference(instance, [&](const express::base& referenced, int attribute_index) {
                        store.register_inverse(instance.id(), ent, static_cast<int>(referenced.id()), attribute_index);
                    });
                }
            });
        });
}

// Brings the records of one instance in line with its present attribute values. References it no
// longer holds are not looked for, so their records must be unregistered when the value is
// replaced.
void file::build_inverses_(const express::base& instance) {
    impl::dispatch_storage(
        *this, [] {},
        [&](impl::in_memory_file_storage& store) {
            const kestrum::entity* ent = instance.declaration()->as_entity();
            if (!ent) {
                return;
            }
            const std::uint32_t id = instance.id();
            const auto type_index = static_cast<std::uint16_t>(ent->schema_index());
            std::vector<std::pair<std::uint32_t, int>> references;
            for_each_entity_reference(instance, [&](const express::base& referenced, int attribute_index) {
                references.emplace_back(referenced.id(), attribute_index);
            });
            // Records the index already holds are taken out first, so that each reference ends up
            // recorded exactly once whether it was recorded before or not.
            for (const auto& [referenced, attribute_index] : references) {
                store.inverses.remove(referenced, id, type_index, attribute_index);
            }
            // The additions wait until all removals are done. If an instance without records names
            // #7 twice in attribute 3, two passes leave two records; removing and adding by turns
            // would take the first one out again and leave one.
            for (const auto& [referenced, attribute_index] : references) {
                store.inverses.add(referenced, id, type_index, attribute_index);
            }
        },
        [&](impl::rocks_db_file_storage& store) {
            const kestrum::entity* ent = instance.declaration()->as_entity();
            if (!ent) {
                return;
            }
            std::vector<std::pair<express::base, int>> references;
            for_each_entity_reference(instance, [&](const express::base& referenced, int attribute_index) {
                references.emplace_back(referenced, attribute_index);
            });
            // The references were read before the edit opens, so it spans only the changes to the
            // records.
            store.edit([&] {
                for (const auto& [referenced, attribute_index] : references) {
                    store.unregister_inverse(instance.id(), ent, referenced, attribute_index, false);
                }
                for (const auto& [referenced, attribute_index] : references) {
                    store.register_inverse(instance.id(), ent, static_cast<int>(referenced.id()), attribute_index);
                }
            });
        });
}

// Acts on a store only; with the model in memory, or with no storage, the call does nothing.
void file::reset_identity_cache() {
    if (auto* store = std::get_if<impl::rocks_db_file_storage>(&storage)) {
        store->reset_identity_cache();
    }
}

} // namespace kestrum
