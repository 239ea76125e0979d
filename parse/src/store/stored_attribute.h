#pragma once

// The read view's answers for an instance of a key-value store. Each answer reads the attribute's
// record anew (through the edit in progress, so an edit sees its own writes) and keeps nothing:
// the record is the only copy of the value, and readers on several threads share no state but the
// storage's materialisation of referenced instances.
//
// A missing record reads as the kind's empty value (0, false, 0.0, "", empty lists), as NULL and
// with size -1; a record of another kind reads the same, apart from the conversions across kinds
// the in-memory view also makes (LOGICAL from BOOL, text from ENUMERATION, a real from INT). A
// record that is damaged (no tag letter from 'A' to 'T', a payload of the wrong length, a list
// that does not decode) throws kestrum::exception "Invalid data encountered". Reading an
// enumeration or an instance where no sound record of that kind is throws std::runtime_error
// "Invalid data encountered", as the read view reports a reference that does not decode.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrum/argument_type.h"

namespace kestrum {
class declaration;
}

namespace kestrum::impl {

class rocks_db_file_storage;

// Where one attribute of a stored instance lives.
struct stored_attribute {
    rocks_db_file_storage* store;
    const declaration* decl;
    std::uint64_t number;
    std::size_t index;
};

// The kind of a present attribute record. A record this storage never writes (no tag letter from
// 'A' to 'T', a fixed-size kind of another length, a list of numbers or references with a partial
// element) throws kestrum::exception "Invalid data encountered".
argument_type stored_record_kind(std::string_view record);

template <typename T>
T read_stored(const stored_attribute& attribute);

bool stored_is_null(const stored_attribute& attribute);
argument_type stored_kind(const stored_attribute& attribute);
std::size_t stored_size(const stored_attribute& attribute);

} // namespace kestrum::impl
