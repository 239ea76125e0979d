#pragma once

// Copies a whole model into another model of the same schema, typically a new key-value store,
// keeping every entity's id, the header and every value. Typed values are made anew in the target,
// so their numbers may differ; what they hold does not.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include "kestrum/file.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"

namespace kestrum_programs {

class model_copier {
public:
    model_copier(kestrum::file& source, kestrum::file& target) : source_(source), target_(target) {}

    void copy() {
        // Sorted by the ids the view gives, rather than by asking each handle for its id again.
        std::vector<std::pair<std::uint32_t, express::base>> by_id;
        for (auto [id, entity] : source_.id_view) {
            by_id.emplace_back(static_cast<std::uint32_t>(id), std::move(entity));
        }
        std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Every entity exists before any value is copied, so references may point forwards.
        in_chunks(by_id, [&](const express::base& entity) {
            target_.create(entity.declaration(), static_cast<int>(entity.id()));
        });
        target_.header->assign(*source_.header);
        in_chunks(by_id, [&](const express::base& entity) {
            express::base copy = target_.instance_by_id(static_cast<int>(entity.id()));
            copy_values(entity, copy);
        });
    }

private:
    // A store writes each edit on its own; grouping the copy of many instances into one edit saves a write per value,
    // and the larger the group, the closer together its records land in the store's write buffer.
    template <typename Step>
    void in_chunks(const std::vector<std::pair<std::uint32_t, express::base>>& by_id, Step step) {
        constexpr std::size_t chunk = 10000;
        auto* store = std::get_if<kestrum::impl::rocks_db_file_storage>(&target_.storage);
        for (std::size_t begin = 0; begin < by_id.size(); begin += chunk) {
            const std::size_t end = std::min(by_id.size(), begin + chunk);
            const auto run = [&] {
                for (std::size_t i = begin; i < end; ++i) {
                    step(by_id[i].second);
                }
            };
            if (store != nullptr) {
                store->edit(run);
            } else {
                run();
            }
        }
    }

    void copy_values(const express::base& from, express::base& to) {
        const kestrum::entity* ent = from.declaration()->as_entity();
        const std::size_t count = ent != nullptr ? ent->attribute_count() : 1;
        for (std::size_t i = 0; i < count; ++i) {
            copy_value(from.get_attribute_value(i), to, i);
        }
    }

    // The instance of the target that stands for `instance` of the source.
    express::base counterpart(const express::base& instance) {
        if (instance.declaration()->as_entity() != nullptr) {
            return target_.instance_by_id(static_cast<int>(instance.id()));
        }
        express::base typed = target_.create(instance.declaration());
        copy_values(instance, typed);
        return typed;
    }

    std::vector<express::base> counterparts(const std::vector<express::base>& instances) {
        std::vector<express::base> result;
        for (const express::base& instance : instances) {
            result.push_back(counterpart(instance));
        }
        return result;
    }

    void copy_value(const kestrum::attribute_value& value, express::base& to, std::size_t i) {
        using kestrum::argument_type;
        switch (value.type()) {
        // A "*" stays a "*", also where the schema derives nothing.
        case argument_type::derived:
            return to.set_attribute_value(i, kestrum::derived{});
        case argument_type::integer:
            return to.set_attribute_value(i, static_cast<long long>(value));
        case argument_type::boolean:
            return to.set_attribute_value(i, static_cast<bool>(value));
        case argument_type::logical:
            return to.set_attribute_value(i, static_cast<boost::logic::tribool>(value));
        case argument_type::real:
            return to.set_attribute_value(i, static_cast<double>(value));
        case argument_type::string:
            return to.set_attribute_value(i, static_cast<std::string>(value));
        case argument_type::binary:
            return to.set_attribute_value(i, static_cast<boost::dynamic_bitset<>>(value));
        case argument_type::enumeration:
            return to.set_attribute_value(i, static_cast<kestrum::enumeration_reference>(value));
        case argument_type::entity_instance:
            return to.set_attribute_value(i, counterpart(static_cast<express::base>(value)));
        // An empty list is written "()" whatever its element kind.
        case argument_type::empty_aggregate:
            return to.set_attribute_value(i, std::vector<long long>());
        case argument_type::aggregate_of_integer:
            return to.set_attribute_value(i, static_cast<std::vector<long long>>(value));
        case argument_type::aggregate_of_real:
            return to.set_attribute_value(i, static_cast<std::vector<double>>(value));
        case argument_type::aggregate_of_string:
            return to.set_attribute_value(i, static_cast<std::vector<std::string>>(value));
        case argument_type::aggregate_of_binary:
            return to.set_attribute_value(i, static_cast<std::vector<boost::dynamic_bitset<>>>(value));
        case argument_type::aggregate_of_entity_instance:
            return to.set_attribute_value(i, counterparts(static_cast<std::vector<express::base>>(value)));
        case argument_type::aggregate_of_empty_aggregate:
            return to.set_attribute_value(i, std::vector<std::vector<long long>>(value.size()));
        case argument_type::aggregate_of_aggregate_of_integer:
            return to.set_attribute_value(i, static_cast<std::vector<std::vector<long long>>>(value));
        case argument_type::aggregate_of_aggregate_of_real:
            return to.set_attribute_value(i, static_cast<std::vector<std::vector<double>>>(value));
        case argument_type::aggregate_of_aggregate_of_entity_instance: {
            std::vector<std::vector<express::base>> lists;
            for (const std::vector<express::base>& inner : static_cast<std::vector<std::vector<express::base>>>(value)) {
                lists.push_back(counterparts(inner));
            }
            return to.set_attribute_value(i, lists);
        }
        default:
            // NULL stays unset.
            break;
        }
    }

    kestrum::file& source_;
    kestrum::file& target_;
};

} // namespace kestrum_programs
