#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/dynamic_bitset_fwd.hpp>
#include <boost/logic/tribool_fwd.hpp>

#include "kestrum/argument_type.h"
#include "kestrum/value_types.h"
#include "kestrum/variant_array.h"

namespace express {
class base;
}

namespace kestrum {

class declaration;

namespace impl {
class rocks_db_file_storage;
}

// The read view of one attribute of one instance, handed out by value. It holds no reference of
// its own: it is valid while its instance and file live.
class attribute_value {
public:
    // What the view reads: the instance's row (storage kind 0) or the file's key-value storage (1).
    union pointer_type {
        const variant_array* row;
        impl::rocks_db_file_storage* store;
    };

    // The view of slot `index` of an in-memory row; a null row reads as a row without slots.
    attribute_value(std::uint8_t index, const variant_array* row) noexcept;
    // The view of attribute `index` of the instance with store number `number` (its id, or its
    // identity when the id is 0) in a key-value store. It reads the attribute's record each time
    // it is asked and keeps nothing.
    attribute_value(std::uint8_t index, const declaration* decl, std::uint64_t number,
                    impl::rocks_db_file_storage* store) noexcept;

    // Each conversion accepts exactly the kind of its type; the only conversions across kinds are
    // LOGICAL from BOOL, text from ENUMERATION (the literal) and a real from INT. Anything else
    // throws kestrum::exception naming the requested and the actual kind. A view of a stored
    // instance instead reads a missing record, or one of another kind, as the empty value of its
    // type (an enumeration and an instance excepted), and throws kestrum::exception "Invalid data
    // encountered" for a damaged record. Read as an enumeration or an instance, a stored attribute
    // without a sound record of that kind throws std::runtime_error "Invalid data encountered".
    operator long long() const;
    operator bool() const;
    operator boost::logic::tribool() const;
    operator double() const;
    operator std::string() const;
    operator boost::dynamic_bitset<>() const;
    operator enumeration_reference() const;
    operator express::base() const;
    operator std::vector<long long>() const;
    operator std::vector<double>() const;
    operator std::vector<std::string>() const;
    operator std::vector<boost::dynamic_bitset<>>() const;
    operator std::vector<express::base>() const;
    operator std::vector<std::vector<long long>>() const;
    operator std::vector<std::vector<double>>() const;
    operator std::vector<std::vector<express::base>>() const;

    // The attribute holds NULL ($); false for an index beyond the row.
    bool isNull() const;
    // The element count of an aggregate, or size_t(-1) when the value is not an aggregate.
    std::size_t size() const;
    // The kind of the stored value; an index beyond the row throws std::out_of_range.
    argument_type type() const;

private:
    template <typename T>
    T dispatch_get_() const;
    // The slot count of the stored instance's declaration; a position beyond it throws.
    void check_stored_index() const;

    std::uint8_t index_;
    std::uint8_t storage_kind_;
    const declaration* declaration_;
    std::uint64_t instance_number_;
    pointer_type storage_;
};

} // namespace kestrum
