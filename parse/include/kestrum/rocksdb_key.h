#pragma once

// The keys of a model kept in a RocksDB directory. Every number inside a key is 16 lower-case
// hexadecimal digits, so the bytewise order of RocksDB is the numeric order within one family:
//   "i|" or "t|" + store number + "|"                 instance prefix (entity or typed value)
//   instance prefix + "_"                             declaration record
//   instance prefix + attribute index                 attribute record
//   "h|" + header entity name + "|" + attribute index  header attribute record
//   "t|" + declaration index (no closing "|")         type list
//   "v|" + referenced id + "|" + entity index + "|" + attribute index   inverse record
//   "g|" + 22-character GlobalId                      GlobalId record
// An instance id enters a key as an unsigned 32-bit number; declaration and attribute indices are
// sign-extended, so -1 is sixteen "f" digits. A store written by one build is read by another:
// every byte here is binding.

#include <string>
#include <tuple>

namespace kestrum {

// The 16 digits of n, most significant first.
std::string hex_key(unsigned long long n);

namespace rocksdb_key {

// "i|" (entity) or "t|" (typed value) + the store number + "|".
std::string instance(bool is_entity, unsigned long long number);
std::string attribute(bool is_entity, unsigned long long number, unsigned long long index);
std::string header_attribute(const std::string& name, unsigned long long index);
std::string type_list(unsigned long long declaration_index);
// "v|" + the referenced id + "|": every inverse record of one instance begins with it.
std::string inverse_prefix(unsigned long long referenced);
std::string inverse(unsigned long long referenced, unsigned long long entity_index, unsigned long long attribute_index);

} // namespace rocksdb_key

// The body of an inverse key (referenced id, entity index, attribute index): 50 bytes, three
// numbers joined by "|". The id is zero-extended from 32 bits, the two indices sign-extended.
std::string tuple_to_string_impl(const std::tuple<int, int, int>& key);

// The reverse: each piece is read as a hexadecimal number and cut to its low 32 bits. A trailing
// "|" is allowed. Not exactly three pieces throws std::runtime_error "Invalid tuple format"; a
// piece without digits throws std::invalid_argument, one beyond 64 bits std::out_of_range.
std::tuple<int, int, int> key_from_string(const std::string& text);

} // namespace kestrum
