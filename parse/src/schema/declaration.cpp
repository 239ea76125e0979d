/*
 * Tells what kind a declaration or parameter type is, and whether one declaration counts as
 * another. The kind queries return null in the base classes and the object itself in the class of
 * that kind, so callers test a pointer instead of casting. The `is` checks use them to climb from
 * an entity to its supertypes and from a type declaration to the named type under it. Type
 * declarations and aggregations own the parameter type they are given, while a named type only
 * points to its declaration.
 */
#include "kestrum/schema.h"

#include "base/ascii_case.h"
#include "kestrum/exception.h"

namespace kestrum {

// The upper-case name is made once here, for `is(name)` to compare with.
declaration::declaration(const std::string& name, int index)
    : name_(name), upper_name_(impl::to_upper_copy(name)), schema_index_(index) {}

declaration::~declaration() = default;

const type_declaration* declaration::as_type_declaration() const { return nullptr; }
const select_type* declaration::as_select_type() const { return nullptr; }
const enumeration_type* declaration::as_enumeration_type() const { return nullptr; }
const entity* declaration::as_entity() const { return nullptr; }

// Compares this name, then those up the chain, until one matches or the chain ends. Select members
// play no part here, unlike in the overload taking a declaration.
bool declaration::is(const std::string& name) const {
    if (impl::upper_equal(name, upper_name_)) {
        return true;
    }
    if (const entity* e = as_entity(); e && e->supertype()) {
        return e->supertype()->is(name);
    }
    if (const type_declaration* t = as_type_declaration()) {
        if (const named_type* n = t->underlying_type()->as_named_type()) {
            return n->is(name);
        }
    }
    return false;
}

bool declaration::is(const declaration& other) const {
    if (&other == this) {
        return true;
    }
    // Looked up once, since `other` stays the same while `self` climbs.
    const select_type* select = other.as_select_type();
    const declaration* self = this;
    for (;;) {
        if (select) {
            for (const declaration* member : select->members()) {
                // The recursion climbs the supertypes of `self` and opens members that are selects
                // themselves. For a select of a and b, a subtype of a is accepted here in the
                // first round.
                if (self->is(*member)) {
                    return true;
                }
            }
        }
        if (const entity* e = self->as_entity(); e && e->supertype()) {
            self = e->supertype();
            // Identity is tested after each step up because the test at the top saw only the
            // starting declaration.
            if (self == &other) {
                return true;
            }
            continue;
        }
        if (const type_declaration* t = self->as_type_declaration()) {
            // The named type passes the question to its declaration, which runs the whole check
            // again. Over a simple or aggregation type the answer is false.
            if (const named_type* n = t->underlying_type()->as_named_type()) {
                return n->is(other);
            }
        }
        return false;
    }
}

parameter_type::~parameter_type() = default;

const named_type* parameter_type::as_named_type() const { return nullptr; }
const simple_type* parameter_type::as_simple_type() const { return nullptr; }
const aggregation_type* parameter_type::as_aggregation_type() const { return nullptr; }
// An aggregation keeps this answer whatever its elements are: a list of x is not x.
bool parameter_type::is(const std::string&) const { return false; }
bool parameter_type::is(const declaration&) const { return false; }

// The pointer must not be null and must outlive this object, since both `is` functions go through
// it.
named_type::named_type(const declaration* referenced_declaration) : referenced_declaration_(referenced_declaration) {}

const named_type* named_type::as_named_type() const { return this; }
bool named_type::is(const std::string& name) const { return referenced_declaration_->is(name); }
bool named_type::is(const declaration& other) const { return referenced_declaration_->is(other); }

simple_type::simple_type(simple_kind kind) : kind_(kind) {}

const simple_type* simple_type::as_simple_type() const { return this; }

aggregation_type::aggregation_type(aggregation_kind kind, int lower_bound, int upper_bound,
                                   const parameter_type* element_type)
    : kind_(kind), lower_bound_(lower_bound), upper_bound_(upper_bound), element_type_(element_type) {}

// Frees nested aggregations in turn. Each element type must come from `new` and belong to one
// owner, or it would be deleted twice.
aggregation_type::~aggregation_type() { delete element_type_; }

const aggregation_type* aggregation_type::as_aggregation_type() const { return this; }

type_declaration::type_declaration(const std::string& name, int index, const parameter_type* underlying_type)
    : declaration(name, index), underlying_type_(underlying_type) {}

type_declaration::~type_declaration() { delete underlying_type_; }

const type_declaration* type_declaration::as_type_declaration() const { return this; }

select_type::select_type(const std::string& name, int index) : declaration(name, index) {}

const select_type* select_type::as_select_type() const { return this; }

// Replaces the whole list. Being apart from the constructor, it can name declarations built after
// the select.
void select_type::set_members(const std::vector<const declaration*>& members) { members_ = members; }

enumeration_type::enumeration_type(const std::string& name, int index, const std::vector<std::string>& items)
    : declaration(name, index), items_(items) {}

const enumeration_type* enumeration_type::as_enumeration_type() const { return this; }

// Valid indices run from 0 to one less than the item count. The returned text belongs to this type
// and lives no longer than it.
const char* enumeration_type::lookup_enum_value(std::size_t i) const {
    if (i >= items_.size()) {
        throw exception("Unable to find keyword in schema for index " + std::to_string(i));
    }
    return items_[i].c_str();
}

// The inverse of the lookup by index. The comparison is exact, case included, and the first of
// equal items wins.
std::size_t enumeration_type::lookup_enum_offset(const std::string& literal) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i] == literal) {
            return i;
        }
    }
    throw exception("Unable to find keyword in schema: " + literal);
}

} // namespace kestrum
