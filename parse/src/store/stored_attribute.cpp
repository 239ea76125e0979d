/*
 * Answers questions about one stored attribute by fetching its record and judging the bytes. The
 * leading tag letter gives the kind, stored_record_kind checks that the length suits that kind,
 * and only then is the payload used. A sound record of a kind that cannot serve the request ends
 * as an empty value, while a damaged one throws. Instances and enumerations take a stricter path
 * through read_required, which checks tag and length itself.
 */
#include "store/stored_attribute.h"

#include "base/invalid_data.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/schema.h"
#include "store/stored_kinds.h"
#include "store/value_codec.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kestrum::impl {

namespace {

// Tag letters run in the order of argument_type, so a kind is its letter's distance from
// first_tag: 'C' - 'A' is 2, an integer.
constexpr char first_tag = 'A';
constexpr char last_tag = 'T';

// The length of a record of a fixed-size kind, or 0 for a kind whose length varies.
std::size_t fixed_length(argument_type kind) {
    // Lengths include the tag: an integer is 1 + 8 bytes, a reference 1 + 1 + 8 (its letter, then
    // its number) and an enumeration 1 + 8 + 8 (the index of its type, then that of the literal).
    switch (kind) {
    case argument_type::null:
    case argument_type::derived:
    case argument_type::empty_aggregate:
    case argument_type::aggregate_of_empty_aggregate:
        return 1;
    case argument_type::boolean:
    case argument_type::logical:
        return 2;
    case argument_type::integer:
    case argument_type::real:
        return 9;
    case argument_type::entity_instance:
        return 10;
    case argument_type::enumeration:
        return 17;
    default:
        return 0;
    }
}

std::optional<std::string> fetch(const stored_attribute& attribute) {
    return attribute.store->read_attribute(*attribute.decl, attribute.number, attribute.index);
}

bool logical_truth(const std::string& record) {
    // The reader of LOGICAL takes every byte its writer never writes as false.
    return record[1] == 1;
}

template <typename T>
T decoded(rocks_db_file_storage& store, const std::string& record) {
    T value{};
    if (!deserialize(&store, record, value)) {
        throw_invalid_data();
    }
    return value;
}

// An instance or an enumeration literal has no empty value to give: a record that holds none
// (missing, of another kind or damaged) is refused as std::runtime_error, as a reference that
// does not decode is. The errors of materialising the instance a sound record names pass as
// they are.
template <typename T>
T read_required(rocks_db_file_storage& store, const std::optional<std::string>& record) {
    constexpr argument_type kind =
        std::is_same_v<T, express::base> ? argument_type::entity_instance : argument_type::enumeration;
    T value{};
    // The length is compared before the first byte is looked at, so an empty record is refused
    // without being indexed.
    if (!record || record->size() != fixed_length(kind) || (*record)[0] != tag_of<T>() ||
        !deserialize(&store, *record, value)) {
        throw_invalid_data(reported_as::runtime_error);
    }
    return value;
}

} // namespace

argument_type stored_record_kind(std::string_view record) {
    if (record.empty() || record[0] < first_tag || record[0] > last_tag) {
        throw_invalid_data();
    }
    const auto kind = static_cast<argument_type>(record[0] - first_tag);
    const std::size_t length = fixed_length(kind);
    // Once this has passed, callers may read the payload of a fixed-size kind without checking its
    // length again.
    if (length != 0 && record.size() != length) {
        throw_invalid_data();
    }
    // Lists of numbers and of references hold whole elements only.
    const std::size_t element = kind == argument_type::aggregate_of_integer || kind == argument_type::aggregate_of_real ? 8
                                : kind == argument_type::aggregate_of_entity_instance                            ? 9
                                                                                                                 : 1;
    // A bare tag passes as an empty list. Two integers make 17 bytes, and 16 % 8 is 0; with one
    // byte lost, 15 % 8 is 7 and the record is refused. An element of 1 refuses nothing, so damage
    // inside strings and nested lists shows only when they are decoded.
    if ((record.size() - 1) % element != 0) {
        throw_invalid_data();
    }
    return kind;
}

// Conversions across kinds return early, each from its own branch; whatever gets past them must
// carry T's own tag to be decoded.
template <typename T>
T read_stored(const stored_attribute& attribute) {
    const std::optional<std::string> record = fetch(attribute);
    if constexpr (std::is_same_v<T, enumeration_reference> || std::is_same_v<T, express::base>) {
        return read_required<T>(*attribute.store, record);
    } else {
        if (!record) {
            return T{};
        }
        const argument_type kind = stored_record_kind(*record);
        if constexpr (std::is_same_v<T, bool>) {
            if (kind == argument_type::boolean) {
                // Only the low bit counts, so a payload byte of 3 reads as true and 2 as false.
                // The codec's own reader of BOOL would refuse both.
                return ((*record)[1] & 1) != 0;
            }
        } else if constexpr (std::is_same_v<T, boost::logic::tribool>) {
            if (kind == argument_type::boolean) {
                return boost::logic::tribool(((*record)[1] & 1) != 0);
            }
            if (kind == argument_type::logical) {
                if ((*record)[1] == 2) {
                    return boost::logic::indeterminate;
                }
                return boost::logic::tribool(logical_truth(*record));
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (kind == argument_type::enumeration) {
                const auto literal = decoded<enumeration_reference>(*attribute.store, *record);
                return literal.type->lookup_enum_value(literal.index);
            }
        } else if constexpr (std::is_same_v<T, double>) {
            // A REAL attribute written without a fraction ("0") is kept as an INT.
            if (kind == argument_type::integer) {
                return static_cast<double>(decoded<long long>(*attribute.store, *record));
            }
        }
        // Rebuilds the record's tag from its kind. An integer asked of a 'G' record gives 0 here,
        // and a list asked of a 'K' record gives an empty list.
        if (static_cast<char>(first_tag + static_cast<int>(kind)) != tag_of<T>()) {
            return T{};
        }
        return decoded<T>(*attribute.store, *record);
    }
}

bool stored_is_null(const stored_attribute& attribute) {
    // The kind is worked out even for this yes-or-no answer, so a damaged record throws and does
    // not pass for a value. A derived record ('B') is not null.
    const std::optional<std::string> record = fetch(attribute);
    return !record || stored_record_kind(*record) == argument_type::null;
}

argument_type stored_kind(const stored_attribute& attribute) {
    const std::optional<std::string> record = fetch(attribute);
    return record ? stored_record_kind(*record) : argument_type::null;
}

std::size_t stored_size(const stored_attribute& attribute) {
    const argument_type kind = stored_kind(attribute);
    if (kind == argument_type::empty_aggregate || kind == argument_type::aggregate_of_empty_aggregate) {
        return 0;
    }
    std::size_t size = static_cast<std::size_t>(-1);
    // Kinds are compared by their order: everything before 'K' is a single value, strings and
    // binaries included, and keeps the size -1.
    if (kind < argument_type::empty_aggregate) {
        return size;
    }
    with_kind(static_cast<unsigned>(kind), [&]<typename T>(std::type_identity<T>) {
        // The condition is settled at compile time for each stored type, because read_stored is
        // not instantiated for types without a list size. Strings and bitsets have size() too, but
        // theirs counts characters or bits, not elements.
        if constexpr (requires(const T& list) { list.size(); } && !std::is_same_v<T, std::string> &&
                      !std::is_same_v<T, boost::dynamic_bitset<>>) {
            // Fetches the record a second time and decodes the whole list to count it. For nested
            // lists the count is that of the outer list.
            size = read_stored<T>(attribute).size();
        }
    });
    return size;
}

// The body of read_stored is visible in this source file alone, so other callers can link only to
// the types instantiated here; a new value type needs its own line.
#define KESTRUM_READ_STORED(T) template T read_stored<T>(const stored_attribute&)

KESTRUM_READ_STORED(long long);
KESTRUM_READ_STORED(bool);
KESTRUM_READ_STORED(boost::logic::tribool);
KESTRUM_READ_STORED(double);
KESTRUM_READ_STORED(std::string);
KESTRUM_READ_STORED(boost::dynamic_bitset<>);
KESTRUM_READ_STORED(enumeration_reference);
KESTRUM_READ_STORED(express::base);
KESTRUM_READ_STORED(std::vector<long long>);
KESTRUM_READ_STORED(std::vector<double>);
KESTRUM_READ_STORED(std::vector<std::string>);
KESTRUM_READ_STORED(std::vector<boost::dynamic_bitset<>>);
KESTRUM_READ_STORED(std::vector<express::base>);
KESTRUM_READ_STORED(std::vector<std::vector<long long>>);
KESTRUM_READ_STORED(std::vector<std::vector<double>>);
KESTRUM_READ_STORED(std::vector<std::vector<express::base>>);

#undef KESTRUM_READ_STORED

} // namespace kestrum::impl
