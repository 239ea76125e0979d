#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "model/record_release.h"
#include "values/model_arena.h"
#include "values/variant_array_impl.h"

namespace kestrum::impl {

std::size_t in_memory_file_storage::guid_key_hash::operator()(const std::array<char, 22>& key) const noexcept {
    // GlobalIds are random already, so three overlapping words mixed by multiplication spread them
    // well; a general string hash costs several times as much on a lookup that every root instance
    // of a read makes.
    std::uint64_t words[3];
    std::memcpy(&words[0], key.data(), 8);
    std::memcpy(&words[1], key.data() + 8, 8);
    std::memcpy(&words[2], key.data() + 14, 8);
    std::uint64_t h = words[0] * 0x9e3779b97f4a7c15u;
    h = (h ^ (h >> 29) ^ words[1]) * 0xbf58476d1ce4e5b9u;
    h = (h ^ (h >> 31) ^ words[2]) * 0x94d049bb133111ebu;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

namespace {

// Empties a container at once by moving what it holds into one that goes right away, which costs
// less than clearing a map: that zeroes a bucket array the map's destructor frees anyway.
template <typename Container>
void let_go(Container& container) noexcept {
    const Container going(std::move(container));
}

} // namespace

in_memory_file_storage::in_memory_file_storage(file* owner, kestrum::logger& logger)
    : arena(model_arena::make()),
      logger(&logger),
      owner(owner),
      by_id(0, std::hash<unsigned>(), std::equal_to<unsigned>(), id_map::allocator_type(arena.get())),
      by_guid(0, guid_key_hash(), std::equal_to<std::array<char, 22>>(), guid_map::allocator_type(arena.get())),
      id_view(&by_id) {}

in_memory_file_storage::~in_memory_file_storage() {
    if (!arena) {
        return;
    }
    // The containers that hold records are emptied here, in the order the members would go, so
    // that the records' holds on their arenas are given back together.
    arena->start_closing();
    let_go(by_guid);
    let_go(by_type);
    let_go(by_identity);
    release_records(*arena, by_id, instances, !lazily_indexed);
    let_go(instances);
    arena->finish_closing();
}

express::base in_memory_file_storage::create(const declaration* decl, int id) {
    const entity* ent = decl->as_entity();
    if (!ent) {
        if (!decl->as_type_declaration()) {
            throw std::runtime_error("Requires and entity or type declaration");
        }
        id = 0;
    } else if (id == -1) {
        id = static_cast<int>(++owner->max_id);
    }
    // A second record under one id could not be owned by the by-id map, and a handle to it would
    // expire at once; the caller learns that the id is taken instead.
    if (id != 0 && by_id.count(static_cast<unsigned>(id))) {
        throw exception("An instance with id " + std::to_string(id) + " is already part of this file");
    }
    const std::size_t slots = ent ? ent->attribute_count() : 1;
    auto record = std::make_shared<instance_data>(owner, decl, static_cast<std::uint32_t>(id), variant_array(slots));
    record->populate_derived_();
    if (id != 0) {
        by_id.emplace(static_cast<unsigned>(id), record);
    } else {
        by_identity.emplace(record->identity(), record);
        typed_value_holders.emplace(record->identity(), -1);
    }
    express::base handle(record);
    add_type_ref(handle);
    return handle;
}

express::base in_memory_file_storage::instance_by_id(int id) {
    const auto it = by_id.find(static_cast<unsigned>(id));
    if (it == by_id.end()) {
        throw exception("Instance #" + std::to_string(id) + " not found");
    }
    return express::base(it->second);
}

void in_memory_file_storage::add_type_ref(const express::base& instance) {
    const declaration* decl = instance.declaration();
    if (!decl->as_entity()) {
        return;
    }
    std::vector<express::base>& list = by_type[decl];
    const std::uint32_t id = instance.id();
    // Instances mostly arrive in ascending id order, which makes filing an append.
    if (list.empty() || id > list.back().id()) {
        list.push_back(instance);
        return;
    }
    const auto position = std::upper_bound(list.begin(), list.end(), id,
                                           [](std::uint32_t value, const express::base& e) { return value < e.id(); });
    list.insert(position, instance);
}

void in_memory_file_storage::remove_type_ref(const express::base& instance) {
    const declaration* decl = instance.declaration();
    if (!decl->as_entity()) {
        return;
    }
    const auto entry = by_type.find(decl);
    if (entry == by_type.end()) {
        return;
    }
    std::vector<express::base>& list = entry->second;
    const std::uint32_t id = instance.id();
    auto it = std::lower_bound(list.begin(), list.end(), id,
                               [](const express::base& e, std::uint32_t value) { return e.id() < value; });
    // Records are told apart by identity, not by id: a list may hold several records of one id.
    const std::equal_to<express::base> same_record;
    for (; it != list.end() && it->id() == id; ++it) {
        if (same_record(*it, instance)) {
            list.erase(it);
            break;
        }
    }
    if (list.empty()) {
        by_type.erase(entry);
    }
}

void in_memory_file_storage::sort_type_list(std::vector<express::base>& list) {
    std::vector<std::pair<std::uint32_t, std::size_t>> order;
    order.reserve(list.size());
    bool sorted = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
        order.emplace_back(list[i].id(), i);
        sorted = sorted && (i == 0 || order[i - 1].first <= order[i].first);
    }
    if (sorted) {
        return;
    }
    // Pairs of id and position sort stably by id, and each id is read only once.
    std::sort(order.begin(), order.end());
    std::vector<express::base> reordered;
    reordered.reserve(list.size());
    for (const auto& [id, position] : order) {
        reordered.push_back(std::move(list[position]));
    }
    list = std::move(reordered);
}

const schema_definition* in_memory_file_storage::parsing_schema() const {
    if (schema) {
        return schema;
    }
    if (!owner) {
        throw exception("No schema loaded");
    }
    return owner->schema();
}

} // namespace kestrum::impl
