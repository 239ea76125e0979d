/*
 * Reads one attribute through a small view that refers either to a slot of a row in memory or to a
 * record in a key-value store. storage_kind_ is set by the constructor and decides which member of
 * storage_ may be used, so every read branches on it first. The conversion operators all go
 * through dispatch_get_, which checks the index, applies a few conversions between kinds and turns
 * range and mismatch failures of a row into the library's exception. The view keeps plain
 * pointers, so the row or store must outlive it.
 */
#include "kestrum/attribute_value.h"

#include <stdexcept>

#include "kestrum/exception.h"
#include "kestrum/library_call.h"
#include "kestrum/schema.h"
#include "store/stored_attribute.h"
#include "values/variant_array_impl.h"

namespace kestrum {

// Nothing is checked here: a null row or an index past the end shows only when the value is read.
attribute_value::attribute_value(std::uint8_t index, const variant_array* row) noexcept
    : index_(index), storage_kind_(0), declaration_(nullptr), instance_number_(0), storage_{row} {}

attribute_value::attribute_value(std::uint8_t index, const declaration* decl, std::uint64_t number,
                                 impl::rocks_db_file_storage* store) noexcept
    : index_(index), storage_kind_(1), declaration_(decl), instance_number_(number) {
    storage_.store = store;
}

namespace {

constexpr std::uint8_t in_store = 1;

// A declaration that is no entity has a single slot, so only index 0 is valid for it.
std::size_t slot_count(const declaration& decl) {
    const entity* ent = decl.as_entity();
    return ent != nullptr ? ent->attribute_count() : 1;
}

std::string out_of_range_text(std::size_t index, std::size_t count) {
    return "Index " + std::to_string(index) + " is out of range for storage of size " + std::to_string(count);
}

// A view without a row reads as a row without slots.
const variant_array& row_or_empty(const variant_array* row) {
    // Static because a reference to it is returned.
    static const variant_array empty;
    return row ? *row : empty;
}

// Marked noreturn so that the catch handler calling it in dispatch_get_ needs no return value.
[[noreturn]] void throw_mismatch(const std::string& requested, const std::string& actual, std::uint8_t index) {
    throw exception("Requested type <" + requested + "> does not match actual type <" + actual + "> at index " +
                    std::to_string(index));
}

} // namespace

// For an entity with 5 attributes, indices 0 to 4 pass and 5 throws.
void attribute_value::check_stored_index() const {
    if (const std::size_t count = slot_count(*declaration_); index_ >= count) {
        throw std::out_of_range(out_of_range_text(index_, count));
    }
}

// A view of a store's record reads the store, with cancellation held off: reading a value is too
// small a step to act on one. A view of a row in memory reaches no system call and holds nothing.
template <typename T>
T attribute_value::dispatch_get_() const {
    if (storage_kind_ == in_store) {
        // Declared before the check so that it lasts until read_stored has returned.
        const impl::held_cancellation held;
        try {
            check_stored_index();
        } catch (const std::out_of_range& e) {
            // Only the index check is inside the try, so a range error thrown by read_stored
            // itself is not relabelled with this text.
            throw exception("On instance #" + std::to_string(instance_number_) + " of " + declaration_->name() +
                            ": " + e.what());
        }
        return impl::read_stored<T>({storage_.store, declaration_, instance_number_, index_});
    }
    const variant_array& row = row_or_empty(storage_.row);
    try {
        // Inside the try as well, so that a range error from looking up the kind is translated
        // like one from the read.
        const unsigned kind = row.index(index_);
        if constexpr (std::is_same_v<T, boost::logic::tribool>) {
            // Lets a slot holding a plain BOOL answer a request for a LOGICAL; the opposite
            // request gets no such help here.
            if (kind == static_cast<unsigned>(argument_type::boolean)) {
                return row.get<bool>(index_);
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (kind == static_cast<unsigned>(argument_type::enumeration)) {
                const enumeration_reference& literal = row.get<enumeration_reference>(index_);
                // An enumeration slot holds a type and a position, and the text is looked up from
                // them at each read.
                return literal.type->lookup_enum_value(literal.index);
            }
        } else if constexpr (std::is_same_v<T, double>) {
            // A REAL attribute written without a fraction ("0") is read as an INT.
            if (kind == static_cast<unsigned>(argument_type::integer)) {
                // Applies to a single number only: a request for a list of doubles goes straight
                // to the row's own get below.
                return static_cast<double>(row.get<long long>(index_));
            }
        }
        return row.get<T>(index_);
    } catch (const impl::storage_type_mismatch& e) {
        throw_mismatch(e.requested(), e.actual(), index_);
    } catch (const std::out_of_range& e) {
        // Unlike the store branch, no instance can be named here, as a view of a row has no
        // declaration and carries 0 as its number.
        throw exception(e.what());
    }
}

// These operators are what instantiate dispatch_get_, whose body is visible only in this source
// file, so a further result type needs its operator defined here too.
attribute_value::operator long long() const { return dispatch_get_<long long>(); }
attribute_value::operator bool() const { return dispatch_get_<bool>(); }
attribute_value::operator boost::logic::tribool() const { return dispatch_get_<boost::logic::tribool>(); }
attribute_value::operator double() const { return dispatch_get_<double>(); }
attribute_value::operator std::string() const { return dispatch_get_<std::string>(); }
attribute_value::operator boost::dynamic_bitset<>() const { return dispatch_get_<boost::dynamic_bitset<>>(); }
attribute_value::operator enumeration_reference() const { return dispatch_get_<enumeration_reference>(); }
attribute_value::operator express::base() const { return dispatch_get_<express::base>(); }
attribute_value::operator std::vector<long long>() const { return dispatch_get_<std::vector<long long>>(); }
attribute_value::operator std::vector<double>() const { return dispatch_get_<std::vector<double>>(); }
attribute_value::operator std::vector<std::string>() const { return dispatch_get_<std::vector<std::string>>(); }
attribute_value::operator std::vector<boost::dynamic_bitset<>>() const {
    return dispatch_get_<std::vector<boost::dynamic_bitset<>>>();
}
attribute_value::operator std::vector<express::base>() const { return dispatch_get_<std::vector<express::base>>(); }
attribute_value::operator std::vector<std::vector<long long>>() const {
    return dispatch_get_<std::vector<std::vector<long long>>>();
}
attribute_value::operator std::vector<std::vector<double>>() const {
    return dispatch_get_<std::vector<std::vector<double>>>();
}
attribute_value::operator std::vector<std::vector<express::base>>() const {
    return dispatch_get_<std::vector<std::vector<express::base>>>();
}

bool attribute_value::isNull() const {
    if (storage_kind_ == in_store) {
        const impl::held_cancellation held;
        // The range test comes first, so an index past the last slot answers false without reading
        // the store, where type() and size() throw.
        return index_ < slot_count(*declaration_) &&
               impl::stored_is_null({storage_.store, declaration_, instance_number_, index_});
    }
    const variant_array& row = row_or_empty(storage_.row);
    return index_ < row.size() && row.index(index_) == static_cast<unsigned>(argument_type::null);
}

std::size_t attribute_value::size() const {
    if (storage_kind_ == in_store) {
        const impl::held_cancellation held;
        // Here and in type() the std::out_of_range reaches the caller as it is; only the
        // conversions recast it.
        check_stored_index();
        return impl::stored_size({storage_.store, declaration_, instance_number_, index_});
    }
    return static_cast<std::size_t>(row_or_empty(storage_.row).apply_visitor(size_visitor{}, index_));
}

argument_type attribute_value::type() const {
    if (storage_kind_ == in_store) {
        const impl::held_cancellation held;
        check_stored_index();
        return impl::stored_kind({storage_.store, declaration_, instance_number_, index_});
    }
    // The cast relies on the row numbering its alternatives as argument_type does, and so do the
    // kind comparisons in dispatch_get_ and isNull.
    return static_cast<argument_type>(row_or_empty(storage_.row).index(index_));
}

} // namespace kestrum
