/*
 * Holds the attributes of schema entities and answers questions about them across the supertype
 * chain. Positions run from the topmost supertype down, so inherited attributes come before an
 * entity's own, and the lookups keep to that order. An entity owns its own attributes and inverse
 * attributes, and an attribute owns its type; supertypes and subtypes are only pointed to.
 */
#include "kestrum/schema.h"

#include "kestrum/exception.h"

namespace kestrum {

attribute::attribute(const std::string& name, const parameter_type* type, bool optional)
    : name_(name), type_(type), optional_(optional) {}

attribute::~attribute() { delete type_; }

inverse_attribute::inverse_attribute(const std::string& name, const entity* entity_reference,
                                     const attribute* attribute_reference)
    : name_(name), entity_reference_(entity_reference), attribute_reference_(attribute_reference) {}

entity::entity(const std::string& name, int index, bool creation_flag, const entity* supertype)
    : declaration(name, index), creation_flag_(creation_flag), supertype_(supertype) {}

entity::~entity() {
    for (const attribute* a : own_attributes_) {
        delete a;
    }
    for (const inverse_attribute* a : own_inverse_attributes_) {
        delete a;
    }
}

const entity* entity::as_entity() const { return this; }

std::size_t entity::attribute_count() const {
    return own_attributes_.size() + (supertype_ ? supertype_->attribute_count() : 0);
}

const std::vector<const attribute*>& entity::all_attributes() const {
    // The list is built on the first call and kept, as are those of the supertypes reached by the
    // recursion. Attributes therefore have to be set beforehand, here and in the supertypes.
    if (!all_attributes_) {
        std::vector<const attribute*> all;
        all.reserve(derived_flags_.size());
        if (supertype_) {
            const auto& inherited = supertype_->all_attributes();
            all.insert(all.end(), inherited.begin(), inherited.end());
        }
        all.insert(all.end(), own_attributes_.begin(), own_attributes_.end());
        all_attributes_ = std::move(all);
    }
    return *all_attributes_;
}

// Supertypes are searched first, and each level that fails subtracts its own count from `i`. With
// three inherited attributes, index 4 arrives here as 1 and picks the second own attribute.
const attribute* entity::attribute_by_index_(std::size_t& i) const {
    if (supertype_) {
        if (const attribute* a = supertype_->attribute_by_index_(i)) {
            return a;
        }
    }
    if (i < own_attributes_.size()) {
        return own_attributes_[i];
    }
    i -= own_attributes_.size();
    return nullptr;
}

const attribute* entity::attribute_by_index(std::size_t i) const {
    std::size_t remaining = i;
    if (const attribute* a = attribute_by_index_(remaining)) {
        return a;
    }
    throw exception("Attribute index out of bounds");
}

// Searches upwards from this entity, so the nearest match wins. From then on the sizes of the
// supertypes above are added: own position 1 below supertypes with 2 and 3 attributes gives 6. An
// unknown name gives -1.
std::ptrdiff_t entity::attribute_index(const std::string& name) const {
    std::ptrdiff_t position = -1;
    for (const entity* e = this; e; e = e->supertype_) {
        if (position >= 0) {
            position += static_cast<std::ptrdiff_t>(e->own_attributes_.size());
            continue;
        }
        for (std::size_t i = 0; i < e->own_attributes_.size(); ++i) {
            if (e->own_attributes_[i]->name() == name) {
                position = static_cast<std::ptrdiff_t>(i);
                break;
            }
        }
    }
    return position;
}

std::vector<const inverse_attribute*> entity::all_inverse_attributes() const {
    std::vector<const inverse_attribute*> all;
    if (supertype_) {
        all = supertype_->all_inverse_attributes();
    }
    all.insert(all.end(), own_inverse_attributes_.begin(), own_inverse_attributes_.end());
    return all;
}

// Takes ownership of the new attributes and deletes the previous ones, so the list must not
// contain any already held.
void entity::set_attributes(const std::vector<const attribute*>& attributes, const std::vector<bool>& derived) {
    for (const attribute* a : own_attributes_) {
        delete a;
    }
    own_attributes_ = attributes;
    derived_flags_ = derived;
}

void entity::set_subtypes(const std::vector<const entity*>& subtypes) { subtypes_ = subtypes; }

// Ownership passes here in the same way as in set_attributes.
void entity::set_inverse_attributes(const std::vector<const inverse_attribute*>& inverse_attributes) {
    for (const inverse_attribute* a : own_inverse_attributes_) {
        delete a;
    }
    own_inverse_attributes_ = inverse_attributes;
}

} // namespace kestrum
