/*
 * Builds a schema from its declarations, sorts them into lists by kind and enters the result in
 * the process-wide registry. The constructor does all the filling in, and lookup by name later
 * searches the same ordered list. The destructor takes the schema out of the registries before it
 * frees the declarations.
 */
#include "kestrum/schema.h"

#include "base/ascii_case.h"
#include "kestrum/exception.h"
#include "schema/schema_registry_state.h"

#include <algorithm>

namespace kestrum {

namespace impl {
namespace {

bool declaration_by_index_sort(const declaration* a, const declaration* b) {
    return a->schema_index() < b->schema_index();
}

} // namespace
} // namespace impl

schema_definition::schema_definition(const std::string& name, const std::vector<const declaration*>& declarations)
    : name_(name), declarations_(declarations) {
    // The kind lists filled below inherit this order, and declaration_by_name searches by it.
    std::sort(declarations_.begin(), declarations_.end(), impl::declaration_by_index_sort);
    for (const declaration* d : declarations_) {
        const_cast<declaration*>(d)->owner_schema_ = this;
        if (const type_declaration* t = d->as_type_declaration()) {
            type_declarations_.push_back(t);
        }
        if (const select_type* s = d->as_select_type()) {
            select_types_.push_back(s);
        }
        if (const enumeration_type* e = d->as_enumeration_type()) {
            enumeration_types_.push_back(e);
        }
        if (const entity* e = d->as_entity()) {
            entities_.push_back(e);
        }
    }
    // Built now, while nothing else can see the schema, so that later readers on any thread only read.
    for (const entity* e : entities_) {
        e->all_attributes();
    }
    // Comes last, since other threads can find the schema from here on; a definition already bound
    // under the same name, in any letter case, is replaced.
    schema_registry_instance().bind(*this);
}

schema_definition::~schema_definition() {
    // An entry must never point at a destroyed schema.
    impl::unbind_everywhere(*this);
    // The schema owns the declarations it was given, so each must be listed once and freed nowhere
    // else.
    for (const declaration* d : declarations_) {
        delete d;
    }
}

const declaration* schema_definition::declaration_by_name(const std::string& name) const {
    // The binary search works only if schema indexes rise in the order of the upper-cased names.
    auto it = std::lower_bound(declarations_.begin(), declarations_.end(), name,
                               [](const declaration* d, const std::string& n) { return impl::upper_less(d->upper_name(), n); });
    if (it != declarations_.end() && impl::upper_equal((*it)->upper_name(), name)) {
        return *it;
    }
    throw exception("Entity with name '" + name + "' not found in schema '" + name_ + "'");
}

} // namespace kestrum
