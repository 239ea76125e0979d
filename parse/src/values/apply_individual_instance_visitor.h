#pragma once

// The one walk over the instance references an attribute or a whole instance holds. Traversal,
// inverse building and upkeep, and deletion all go through it, so they agree on what counts as a
// reference: an ENTITY INSTANCE value, each element of an AGGREGATE OF ENTITY INSTANCE and each
// element of each inner list of an AGGREGATE OF AGGREGATE OF ENTITY INSTANCE. References not
// resolved yet, and handles whose instance is gone, refer to no instance and are passed over.
// A typed value (an instance of a defined type written inside an attribute) is handed over as an
// instance of its own; entity_references below looks inside it instead.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/invalid_data.h"
#include "kestrum/argument_type.h"
#include "kestrum/attribute_value.h"
#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "schema/reference_reach.h"
#include "values/variant_array_impl.h"

namespace kestrum {

class apply_individual_instance_visitor {
public:
    // Whole-instance mode: every attribute of the instance.
    explicit apply_individual_instance_visitor(const express::base& instance) : instance_(instance) {}
    // Single-attribute mode: one value read at `attribute_index`.
    apply_individual_instance_visitor(const attribute_value& value, int attribute_index)
        : value_(value), attribute_index_(attribute_index) {}

    // Calls visitor(referenced instance, attribute index) for every reference met, in attribute
    // order and within an attribute in element order.
    template <class Visitor>
    void apply(Visitor& visitor) const {
        if (value_) {
            apply_attribute_(visitor, *value_, attribute_index_);
            return;
        }
        const instance_data* record = instance_.data();
        const declaration* decl = record->declaration();
        const entity* ent = decl->as_entity();
        const std::size_t count = ent ? ent->attribute_count() : 1;
        for (std::size_t i = 0; i < count; ++i) {
            record->ensure_loaded();
            if (const variant_array* row = record->row()) {
                // Reading the row in place spares copying every list of references.
                if (i >= row->size()) {
                    return;
                }
                apply_slot_(visitor, *row, i);
            } else {
                apply_stored_(visitor, *record, i);
            }
        }
    }

    template <class Visitor>
    static void apply_attribute_(Visitor& visitor, const attribute_value& value, int attribute_index) {
        switch (value.type()) {
        case argument_type::entity_instance:
            hand_over_(visitor, static_cast<express::base>(value), attribute_index);
            break;
        case argument_type::aggregate_of_entity_instance:
            for (const express::base& element : static_cast<std::vector<express::base>>(value)) {
                hand_over_(visitor, element, attribute_index);
            }
            break;
        case argument_type::aggregate_of_aggregate_of_entity_instance:
            for (const auto& inner : static_cast<std::vector<std::vector<express::base>>>(value)) {
                for (const express::base& element : inner) {
                    hand_over_(visitor, element, attribute_index);
                }
            }
            break;
        default:
            break;
        }
    }

    // The references slot i of a row holds, handed over under `index`.
    template <class Visitor>
    static void apply_slot_(Visitor& visitor, const variant_array& row, std::size_t i) {
        apply_slot_(visitor, row, i, static_cast<int>(i));
    }
    template <class Visitor>
    static void apply_slot_(Visitor& visitor, const variant_array& row, std::size_t i, int index) {
        switch (static_cast<argument_type>(row.index(i))) {
        case argument_type::entity_instance:
            hand_over_(visitor, row.get<express::base>(i), index);
            break;
        case argument_type::aggregate_of_entity_instance:
            for (const express::base& element : row.get<std::vector<express::base>>(i)) {
                hand_over_(visitor, element, index);
            }
            break;
        case argument_type::aggregate_of_aggregate_of_entity_instance:
            for (const auto& inner : row.get<std::vector<std::vector<express::base>>>(i)) {
                for (const express::base& element : inner) {
                    hand_over_(visitor, element, index);
                }
            }
            break;
        default:
            break;
        }
    }

private:
    // The references attribute i of a stored instance holds. A damaged record where the schema
    // allows no reference holds none, so walks that follow references (removal among them) pass
    // over damage that concerns no reference; elsewhere the damage stops the walk, and so does
    // every other failure to read the record.
    template <class Visitor>
    static void apply_stored_(Visitor& visitor, const instance_data& record, std::size_t i) {
        std::vector<express::base> held;
        auto collect = [&held](const express::base& referenced, int) { held.push_back(referenced); };
        try {
            apply_attribute_(collect, record.get_attribute_value(i), static_cast<int>(i));
        } catch (const impl::damaged_record&) {
            if (impl::may_refer_to_an_entity(*record.declaration(), i)) {
                throw;
            }
            return;
        }
        for (const express::base& referenced : held) {
            visitor(referenced, static_cast<int>(i));
        }
    }

    template <class Visitor>
    static void hand_over_(Visitor& visitor, const express::base& referenced, int attribute_index) {
        if (!referenced.expired()) {
            visitor(referenced, attribute_index);
        }
    }

    std::optional<attribute_value> value_;
    int attribute_index_ = -1;
    express::base instance_;
};

// Adapts a visitor of the walk above so that it meets the entity instances an attribute refers to
// and nothing else: a typed value is entered, nested ones too, and each entity instance it holds
// is handed over under the attribute that holds the typed value. A typed value refers to an
// instance exactly as the attribute holding it does, so inverse records, their upkeep and removal
// all see it through this adapter.
template <class Visitor>
class entity_references {
public:
    explicit entity_references(Visitor& visitor) : visitor_(visitor) {}

    void operator()(const express::base& referenced, int attribute_index) {
        const instance_data* record = referenced.data();
        if (record->declaration()->as_entity()) {
            visitor_(referenced, attribute_index);
            return;
        }
        // Typed values nest only as deep as the schema's types; a deeper chain is a cycle that
        // only a program can build, and it refers to nothing further.
        if (depth_ == max_depth) {
            return;
        }
        record->ensure_loaded();
        const variant_array* row = record->row();
        ++depth_;
        if (row != nullptr && row->size() != 0) {
            apply_individual_instance_visitor::apply_slot_(*this, *row, 0, attribute_index);
        } else if (row == nullptr && record->value_store() != nullptr) {
            apply_individual_instance_visitor::apply_attribute_(*this, record->get_attribute_value(0), attribute_index);
        }
        --depth_;
    }

private:
    static constexpr int max_depth = 64;
    Visitor& visitor_;
    int depth_ = 0;
};

// Appends the typed values slot i of a row holds itself (not those nested inside them, which their
// holder holds).
inline void typed_values_in_slot(const variant_array& row, std::size_t i, std::vector<express::base>& out) {
    auto collect = [&out](const express::base& value, int) {
        if (!value.declaration()->as_entity()) {
            out.push_back(value);
        }
    };
    apply_individual_instance_visitor::apply_slot_(collect, row, i);
}

// Calls visitor(entity instance, attribute index) for every entity instance the whole instance
// refers to, typed values entered.
template <class Visitor>
void for_each_entity_reference(const express::base& instance, Visitor&& visitor) {
    entity_references<std::remove_reference_t<Visitor>> adapter(visitor);
    apply_individual_instance_visitor(instance).apply(adapter);
}

} // namespace kestrum
