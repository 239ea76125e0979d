#pragma once

#include "kestrum/exception.h"
#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "support/product_schema.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrum::test {

// Stands in for the store's storage when values are decoded: it hands out the records it was given
// by store number and answers an unknown number or a wrong kind as the store does.
class test_value_storage {
public:
    enum class instance_ref { type_instance = 0, entity_instance = 1 };

    explicit test_value_storage(const schema_definition* schema) : schema_(schema) {}

    // A record of `decl` stored under `number`, which is also its id.
    express::base add(const declaration* decl, std::uint32_t number) {
        auto record = make_record(decl, number, 0);
        (decl->as_entity() != nullptr ? entities_ : typed_values_)[number] = record;
        return record;
    }

    express::base assert_existance(std::uint64_t number, instance_ref kind) {
        auto& wanted = kind == instance_ref::entity_instance ? entities_ : typed_values_;
        auto& other = kind == instance_ref::entity_instance ? typed_values_ : entities_;
        if (const auto found = wanted.find(number); found != wanted.end()) {
            return found->second;
        }
        if (other.contains(number)) {
            throw std::runtime_error("Incorrect reference");
        }
        throw kestrum::exception("Instance #" + std::to_string(number) + " not found");
    }

    const schema_definition* schema() const { return schema_; }

private:
    const schema_definition* schema_;
    std::map<std::uint64_t, std::shared_ptr<instance_data>> entities_;
    std::map<std::uint64_t, std::shared_ptr<instance_data>> typed_values_;
};

} // namespace kestrum::test
