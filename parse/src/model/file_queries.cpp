// Lookups of a file by id, GlobalId, entity type and reference.

#include <stdexcept>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"

namespace kestrum {

namespace {

[[noreturn]] void throw_no_storage() { throw std::runtime_error("Storage not initialized"); }

impl::in_memory_file_storage& memory_of(std::variant<std::monostate, impl::in_memory_file_storage>& storage) {
    auto* memory = std::get_if<impl::in_memory_file_storage>(&storage);
    if (memory == nullptr) {
        throw_no_storage();
    }
    return *memory;
}

// Marks an entity and, depth first, all its subtypes.
void mark_with_subtypes(const entity& e, std::vector<bool>& marks) {
    const auto index = static_cast<std::size_t>(e.schema_index());
    if (index < marks.size()) {
        marks[index] = true;
    }
    for (const entity* subtype : e.subtypes()) {
        mark_with_subtypes(*subtype, marks);
    }
}

} // namespace

express::base file::instance_by_id(int id) { return memory_of(storage).instance_by_id(id); }

express::base file::instance_by_guid(const std::string& guid) {
    const auto found = guid_view.find(guid);
    if (found == guid_view.end()) {
        throw exception("Instance with GlobalId '" + guid + "' not found");
    }
    return (*found).second;
}

std::vector<express::base> file::instances_by_type_excl_subtypes(const declaration* type) {
    const auto& by_type = memory_of(storage).by_type;
    const auto list = by_type.find(type);
    return list == by_type.end() ? std::vector<express::base>() : list->second;
}

std::vector<express::base> file::instances_by_type_excl_subtypes(const std::string& name) {
    return instances_by_type_excl_subtypes(schema()->declaration_by_name(name));
}

std::vector<express::base> file::instances_by_type(const declaration* type) {
    std::vector<express::base> result;
    const entity* root = type->as_entity();
    if (root == nullptr) {
        return result;
    }
    const auto& by_type = memory_of(storage).by_type;
    // Depth first with an explicit stack, so a deep subtype tree costs no recursion.
    std::vector<const entity*> pending{root};
    while (!pending.empty()) {
        const entity* current = pending.back();
        pending.pop_back();
        if (const auto list = by_type.find(current); list != by_type.end()) {
            result.insert(result.end(), list->second.begin(), list->second.end());
        }
        const auto& subtypes = current->subtypes();
        pending.insert(pending.end(), subtypes.rbegin(), subtypes.rend());
    }
    return result;
}

std::vector<express::base> file::instances_by_type(const std::string& name) {
    return instances_by_type(schema()->declaration_by_name(name));
}

file::type_iterator file::types_begin() const {
    const auto* memory = std::get_if<impl::in_memory_file_storage>(&storage);
    return memory ? type_iterator(memory->by_type.begin()) : type_iterator();
}

file::type_iterator file::types_end() const {
    const auto* memory = std::get_if<impl::in_memory_file_storage>(&storage);
    return memory ? type_iterator(memory->by_type.end()) : type_iterator();
}

void file::add_type_ref(const express::base& instance) { memory_of(storage).add_type_ref(instance); }

void file::remove_type_ref(const express::base& instance) { memory_of(storage).remove_type_ref(instance); }

std::vector<express::base> file::instances_by_reference(int id) {
    auto& memory = memory_of(storage);
    const auto referenced = static_cast<std::uint32_t>(id);
    std::vector<express::base> result;
    result.reserve(memory.inverses.count(referenced));
    memory.inverses.for_each(referenced, [&](const impl::inverse_record& record) {
        result.push_back(memory.instance_by_id(static_cast<int>(record.referencing_id)));
    });
    return result;
}

std::vector<express::entity> file::get_inverse(int id, const declaration* type, int attribute_index) {
    std::vector<express::entity> result;
    if (type == nullptr && attribute_index == -1) {
        for (const express::base& instance : instances_by_reference(id)) {
            result.emplace_back(instance);
        }
        return result;
    }
    auto* memory = std::get_if<impl::in_memory_file_storage>(&storage);
    const entity* filter = type != nullptr ? type->as_entity() : nullptr;
    if (memory == nullptr || filter == nullptr) {
        return result;
    }
    // One flag per declaration tells whether a referencing type counts, instead of walking the
    // subtype tree for every record.
    std::vector<bool> wanted(schema()->declarations().size(), false);
    mark_with_subtypes(*filter, wanted);
    memory->inverses.for_each(static_cast<std::uint32_t>(id), [&](const impl::inverse_record& record) {
        if (record.type_index < wanted.size() && wanted[record.type_index] &&
            (attribute_index == -1 || record.attribute_index == attribute_index)) {
            result.emplace_back(memory->instance_by_id(static_cast<int>(record.referencing_id)));
        }
    });
    return result;
}

} // namespace kestrum
