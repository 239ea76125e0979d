#include "kestrum/express.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "values/attribute_edit.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/library_call.h"
#include "values/variant_array_impl.h"

namespace express {

namespace {

[[noreturn]] void throw_expired() { throw std::runtime_error("Trying to access deleted instance reference"); }

bool is_finite(double v) { return std::isfinite(v); }
bool is_finite(const std::vector<double>& v) {
    for (double d : v) {
        if (!std::isfinite(d)) {
            return false;
        }
    }
    return true;
}
bool is_finite(const std::vector<std::vector<double>>& v) {
    for (const auto& inner : v) {
        if (!is_finite(inner)) {
            return false;
        }
    }
    return true;
}

// The same failure as reading an unknown name with entity::get.
std::size_t position_of(const base& instance, const std::string& name) {
    const kestrum::declaration* decl = instance.declaration();
    const kestrum::entity* ent = decl->as_entity();
    const std::ptrdiff_t position = ent ? ent->attribute_index(name) : -1;
    if (position < 0) {
        throw kestrum::exception(name + " not found on " + decl->name());
    }
    return static_cast<std::size_t>(position);
}

// The store step of every setter between the upkeep before and after it. Unsetting files no GlobalId.
template <typename T>
void store(base& instance, kestrum::instance_data& record, std::size_t i, const T& value, bool unset) {
    kestrum::impl::attribute_edit edit(instance, record, i);
    constexpr bool references = std::is_same_v<T, base> || std::is_same_v<T, std::vector<base>> ||
                                std::is_same_v<T, std::vector<std::vector<base>>>;
    if constexpr (std::is_same_v<T, std::vector<base>>) {
        edit.before(&value);
    } else {
        edit.before();
    }
    edit.row().set(edit.slot(), value);
    edit.after(references, !unset);
}

} // namespace

kestrum::instance_data* base::data() {
    // The record stays alive only as long as its owner keeps it; the handle never extends that.
    kestrum::instance_data* record = data_.lock().get();
    if (!record) {
        throw_expired();
    }
    return record;
}

const kestrum::instance_data* base::data() const { return const_cast<base*>(this)->data(); }

const kestrum::declaration* base::declaration() const { return data()->declaration(); }

std::uint32_t base::id() const { return data()->id(); }

std::uint32_t base::identity() const { return data()->identity(); }

kestrum::file* base::file() const { return data()->file(); }

kestrum::attribute_value base::get_attribute_value(std::size_t i) const { return data()->get_attribute_value(i); }

template <typename T>
    requires attribute_value_type<T>
void base::set_attribute_value(std::size_t i, const T& value) {
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::vector<double>> ||
                  std::is_same_v<T, std::vector<std::vector<double>>>) {
        if (!is_finite(value)) {
            throw kestrum::exception("Only finite values are allowed");
        }
    }
    if constexpr (std::is_same_v<T, base>) {
        // A reference to an instance that is gone (or to none) is stored as NULL.
        if (value.data_.expired()) {
            set_attribute_value<kestrum::blank>(i, kestrum::blank{});
            return;
        }
    }
    // An edit runs whole: the instances it loads or the store calls it makes are no place to end it.
    const kestrum::impl::library_call call;
    kestrum::instance_data* record = data();
    record->ensure_loaded();
    store(*this, *record, i, value, false);
}

// Each way of setting a value is a call's entry of its own; the setting it passes on to then holds.
void base::set_attribute_value(std::size_t i, const base& value) {
    const kestrum::impl::library_call call;
    set_attribute_value<base>(i, value);
}

void base::set_attribute_value(std::size_t i, const char* value) {
    const kestrum::impl::library_call call;
    if (value == nullptr) {
        throw kestrum::exception("No text given");
    }
    set_attribute_value<std::string>(i, std::string(value));
}

template <typename T>
    requires attribute_value_type<T>
void base::set_attribute_value(const std::string& name, const T& value) {
    const kestrum::impl::library_call call;
    set_attribute_value<T>(position_of(*this, name), value);
}

void base::set_attribute_value(const std::string& name, const base& value) {
    const kestrum::impl::library_call call;
    set_attribute_value<base>(position_of(*this, name), value);
}

void base::set_attribute_value(const std::string& name, const char* value) {
    const kestrum::impl::library_call call;
    set_attribute_value(position_of(*this, name), value);
}

// NULL takes the value's inverse records and GlobalId entry with it, so that nothing is left that
// refers to a value the instance no longer holds.
void base::unset_attribute_value(std::size_t i) {
    const kestrum::impl::library_call call;
    kestrum::instance_data* record = data();
    record->ensure_loaded();
    store(*this, *record, i, kestrum::blank{}, true);
}

#define KESTRUM_SET_ATTRIBUTE_VALUE(T)                                                                       \
    template void base::set_attribute_value<T>(std::size_t, const T&);                                       \
    template void base::set_attribute_value<T>(const std::string&, const T&)

KESTRUM_SET_ATTRIBUTE_VALUE(kestrum::blank);
KESTRUM_SET_ATTRIBUTE_VALUE(kestrum::derived);
KESTRUM_SET_ATTRIBUTE_VALUE(long long);
KESTRUM_SET_ATTRIBUTE_VALUE(bool);
KESTRUM_SET_ATTRIBUTE_VALUE(boost::logic::tribool);
KESTRUM_SET_ATTRIBUTE_VALUE(double);
KESTRUM_SET_ATTRIBUTE_VALUE(std::string);
KESTRUM_SET_ATTRIBUTE_VALUE(boost::dynamic_bitset<>);
KESTRUM_SET_ATTRIBUTE_VALUE(kestrum::enumeration_reference);
KESTRUM_SET_ATTRIBUTE_VALUE(base);
KESTRUM_SET_ATTRIBUTE_VALUE(std::vector<long long>);
KESTRUM_SET_ATTRIBUTE_VALUE(std::vector<double>);
KESTRUM_SET_ATTRIBUTE_VALUE(std::vector<std::string>);
KESTRUM_SET_ATTRIBUTE_VALUE(std::vector<boost::dynamic_bitset<>>);
KESTRUM_SET_ATTRIBUTE_VALUE(std::vector<base>);
KESTRUM_SET_ATTRIBUTE_VALUE(std::vector<std::vector<long long>>);
KESTRUM_SET_ATTRIBUTE_VALUE(std::vector<std::vector<double>>);
KESTRUM_SET_ATTRIBUTE_VALUE(std::vector<std::vector<base>>);

#undef KESTRUM_SET_ATTRIBUTE_VALUE

entity::entity(const base& instance) {
    const std::shared_ptr<kestrum::instance_data> record = instance.data_.lock();
    if (record && record->declaration() && record->declaration()->as_entity()) {
        data_ = record;
    }
}

kestrum::attribute_value entity::get(const std::string& name) const {
    const kestrum::declaration* decl = declaration();
    const std::vector<const kestrum::attribute*>& attributes = decl->as_entity()->all_attributes();
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (attributes[i]->name() == name) {
            return get_attribute_value(i);
        }
    }
    throw kestrum::exception(name + " not found on " + decl->name());
}

std::string entity::get_value(const std::string& name, const char* default_value) const {
    if (default_value == nullptr) {
        throw kestrum::exception("No text given");
    }
    return get_value<std::string>(name, std::string(default_value));
}

// A query of the model's inverse records, as the file's own query is: a call of its own.
std::vector<entity> entity::get_inverse(const std::string& name) const {
    const kestrum::impl::library_call call;
    const kestrum::declaration* decl = declaration();
    for (const kestrum::inverse_attribute* inverse : decl->as_entity()->all_inverse_attributes()) {
        if (inverse->name() != name) {
            continue;
        }
        // The referencing attribute's position in the full attribute list of the inverse
        // attribute's entity, which may inherit it.
        const kestrum::entity* referencing = inverse->entity_reference();
        int position = -1;
        for (const kestrum::entity* e = referencing; e != nullptr && position == -1; e = e->supertype()) {
            const auto& own = e->own_attributes();
            const auto found = std::find(own.begin(), own.end(), inverse->attribute_reference());
            if (found != own.end()) {
                const std::size_t above = e->supertype() != nullptr ? e->supertype()->attribute_count() : 0;
                position = static_cast<int>(above + static_cast<std::size_t>(found - own.begin()));
            }
        }
        kestrum::file* owner = file();
        // Inverse attributes are answered by the model's inverse records; outside a model there are none.
        if (owner == nullptr) {
            throw kestrum::exception("Instance #" + std::to_string(id()) + " belongs to no file");
        }
        return owner->get_inverse(static_cast<int>(id()), referencing, position);
    }
    throw kestrum::exception(name + " not found on " + decl->name());
}

} // namespace express

std::size_t std::hash<express::base>::operator()(const express::base& h) const noexcept {
    const std::shared_ptr<kestrum::instance_data> record = h.data_.lock();
    return record ? record->identity() : 0;
}
