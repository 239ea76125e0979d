#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/express.h"

namespace kestrum {

class declaration;
class file;
class instance_data;
class logger;

namespace impl {

// Keeps a whole model in process memory. Three containers own the records (by id, by identity
// and the unnamed typed values); everything else holds weak handles, so a record lives exactly
// while one of them holds it.
class in_memory_file_storage {
public:
    // Hashes the 22 characters of a GlobalId key as a string.
    struct guid_key_hash {
        std::size_t operator()(const std::array<char, 22>& key) const noexcept;
    };

    in_memory_file_storage(file* owner, kestrum::logger& logger);
    in_memory_file_storage(const in_memory_file_storage&) = delete;
    in_memory_file_storage& operator=(const in_memory_file_storage&) = delete;
    ~in_memory_file_storage();

    // Makes, files and returns a new record whose attributes are all NULL; id -1 takes the owner's
    // next free id. A declaration of a defined type gets id 0 whatever was asked.
    express::base create(const declaration* decl, int id);

    // The record with this id; throws kestrum::exception "Instance #<id> not found".
    express::base instance_by_id(int id);

    // Files an entity instance in its entity's type list, which stays in ascending id order.
    void add_type_ref(const express::base& instance);

    // The unnamed typed values made while reading, in order of creation.
    std::vector<std::shared_ptr<instance_data>> instances;
    kestrum::logger* logger;
    file* owner;
    // Every instance whose id is not 0.
    std::unordered_map<unsigned, std::shared_ptr<instance_data>> by_id;
    // The instances of type declarations made by `create`, keyed by identity.
    std::unordered_map<unsigned, std::shared_ptr<instance_data>> by_identity;
    // Per entity, the instances whose entity is exactly that entity, by ascending id.
    std::map<const declaration*, std::vector<express::base>> by_type;
    // GlobalId text to instance, for the instances of IfcRoot and its subtypes.
    std::unordered_map<std::array<char, 22>, express::base, guid_key_hash> by_guid;
    // Outcome of the last read into this storage.
    int status = 0;
};

} // namespace impl
} // namespace kestrum
