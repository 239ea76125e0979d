// The data section of a store as exchange-file text, written straight from the attribute records.
// Writing a model reads each of its blocks once, so keeping them in the block cache would only
// push out the blocks that queries reuse; and materialising every instance would leave the
// session holding a record per instance long after the text is written.

#include "base/invalid_data.h"
#include "kestrum/character_encoder.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"
#include "store/guarded_database.h"
#include "store/little_endian.h"
#include "store/stored_attribute.h"
#include "store/stored_declaration.h"
#include "store/value_codec.h"
#include "text/instance_text.h"

#include <boost/dynamic_bitset.hpp>

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::impl {

namespace {

// Serves both for a record that is absent and for a number beyond 32 bits, which the writer cannot
// name.
[[noreturn]] void throw_not_found(std::uint64_t number) {
    throw exception("Instance #" + std::to_string(number) + " not found");
}

// A letter, 'i' or 't', and the 8-byte number after it.
constexpr std::size_t reference_size = 9;
// Enough hex digits for any 64-bit number. Keeping the leading zeros makes the byte order of the
// keys follow the order of the numbers.
constexpr std::size_t number_digits = 16;
const std::string entity_prefix = "i|";

// Uses the codec's overloads that need no storage, so no instance is materialised on the way to
// text.
template <typename T>
T decoded(std::string_view record) {
    T value{};
    if (!deserialize(record, value)) {
        throw_invalid_data();
    }
    return value;
}

// The attribute records of one entity, in index order.
using attribute_records = std::vector<std::pair<std::uint64_t, std::string>>;

// Formats stored values as the in-memory model writes the same values, with `upper` set.
class stored_text_writer {
public:
    // Only pointers are kept, so the database and the schema must outlive the writer.
    stored_text_writer(const guarded_database& db, const schema_definition& schema) : db_(&db), schema_(&schema) {
        reads_.fill_cache = false;
    }

    // The caller's iterator takes these same options, so the long pass and the writer's single
    // lookups treat the block cache alike.
    const rocksdb::ReadOptions& reads() const { return reads_; }

    // "#id=NAME(...)" of entity `number`, whose declaration record has been read.
    std::string entity_text(std::uint32_t number, const entity& ent, const attribute_records& records) {
        // Noted before the attributes are formatted, so that an entity referring to itself is
        // found by check_entity. Numbers must rise from call to call, because that list is
        // searched by halves.
        written_.push_back(number);
        text_.clear();
        text_ += '#';
        text_ += std::to_string(number);
        text_ += '=';
        text_ += ent.upper_name();
        text_ += '(';
        const std::vector<bool>& derived_flags = ent.derived_flags();
        auto record = records.begin();
        for (std::size_t i = 0; i < ent.attribute_count(); ++i) {
            if (i != 0) {
                text_ += ',';
            }
            // Records and attributes are walked together, which needs the records in index order.
            // With records for 0 and 2 of three attributes, attribute 1 finds record 2 waiting and
            // gets the null text. Records past the last attribute are never reached.
            while (record != records.end() && record->first < i) {
                ++record;
            }
            // The flags may be fewer than the attributes; an attribute without a flag counts as
            // not derived.
            const char null_text = i < derived_flags.size() && derived_flags[i] ? '*' : '$';
            if (record != records.end() && record->first == i) {
                value(record->second, null_text);
            } else {
                text_ += null_text;
            }
        }
        text_ += ')';
        // The moved-from buffer has no dependable content; the clear() at the start of the next
        // call makes it usable again.
        return std::move(text_);
    }

private:
    // Only "not found" becomes nullopt. Any other failure throws, so a read error is not mistaken
    // for a value that was never written.
    std::optional<std::string> get(const std::string& key) const {
        std::string value;
        const rocksdb::Status status = db_->get(reads_, key, &value);
        if (status.IsNotFound()) {
            return std::nullopt;
        }
        if (!status.ok()) {
            throw exception(status.ToString());
        }
        return value;
    }

    void integer(long long value) {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot
        // run out of room.
        char digits[24];
        text_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    }

    void string(const std::string& text) { text_ += static_cast<std::string>(character_encoder(text)); }

    // Commas go between elements only, and an empty list gives "()". A `write` that calls list
    // again nests: {1,2} and {} become "((1,2),())".
    template <typename T, typename Write>
    void list(const std::vector<T>& values, Write write) {
        text_ += '(';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) {
                text_ += ',';
            }
            write(values[i]);
        }
        text_ += ')';
    }

    void value(std::string_view record, char null_text) {
        // Checks the tag and the length before any case runs; the cases below rely on that when
        // they read record[1] or cut off the tag with substr(1).
        switch (stored_record_kind(record)) {
        case argument_type::null:
            text_ += null_text;
            break;
        case argument_type::derived:
            text_ += '*';
            break;
        case argument_type::integer:
            integer(decoded<long long>(record));
            break;
        case argument_type::boolean:
            // Tests the low bit alone, as read_stored does, so the text agrees with what a query
            // answers.
            text_ += (record[1] & 1) != 0 ? ".T." : ".F.";
            break;
        case argument_type::logical:
            // Every byte but the two its writer uses for true and unknown reads as false.
            text_ += record[1] == 2 ? ".U." : record[1] == 1 ? ".T." : ".F.";
            break;
        case argument_type::real:
            text_ += format_double(decoded<double>(record));
            break;
        case argument_type::string:
            string(decoded<std::string>(record));
            break;
        case argument_type::binary:
            text_ += format_binary(decoded<boost::dynamic_bitset<>>(record));
            break;
        case argument_type::enumeration: {
            enumeration_reference literal{};
            // The record holds only the index of the enumeration's type, so the schema is needed
            // to find the type and its literals.
            if (!deserialize(record, *schema_, literal)) {
                throw_invalid_data();
            }
            text_ += '.';
            text_ += literal.type->lookup_enum_value(literal.index);
            text_ += '.';
            break;
        }
        case argument_type::entity_instance:
            reference(record.substr(1));
            break;
        case argument_type::empty_aggregate:
        case argument_type::aggregate_of_empty_aggregate:
            text_ += "()";
            break;
        case argument_type::aggregate_of_integer:
            list(decoded<std::vector<long long>>(record), [this](long long x) { integer(x); });
            break;
        case argument_type::aggregate_of_real:
            list(decoded<std::vector<double>>(record), [this](double x) { text_ += format_double(x); });
            break;
        case argument_type::aggregate_of_string:
            list(decoded<std::vector<std::string>>(record), [this](const std::string& s) { string(s); });
            break;
        case argument_type::aggregate_of_binary:
            list(decoded<std::vector<boost::dynamic_bitset<>>>(record),
                 [this](const boost::dynamic_bitset<>& bits) { text_ += format_binary(bits); });
            break;
        case argument_type::aggregate_of_entity_instance:
            // References are written from their raw bytes. Decoding them as express::base would
            // call for the instances themselves.
            references(record.substr(1));
            break;
        case argument_type::aggregate_of_aggregate_of_integer:
            list(decoded<std::vector<std::vector<long long>>>(record), [this](const std::vector<long long>& inner) {
                list(inner, [this](long long x) { integer(x); });
            });
            break;
        case argument_type::aggregate_of_aggregate_of_real:
            list(decoded<std::vector<std::vector<double>>>(record), [this](const std::vector<double>& inner) {
                list(inner, [this](double x) { text_ += format_double(x); });
            });
            break;
        case argument_type::aggregate_of_aggregate_of_entity_instance:
            nested_references(record.substr(1));
            break;
        default:
            throw_invalid_data();
        }
    }

    // "(" + each 9-byte reference of `elements` + ")".
    void references(std::string_view elements) {
        // A plain list has passed this test in stored_record_kind already, but the inner lists of
        // nested_references arrive here unchecked.
        if (elements.size() % reference_size != 0) {
            throw_invalid_data();
        }
        text_ += '(';
        for (std::size_t at = 0; at < elements.size(); at += reference_size) {
            if (at != 0) {
                text_ += ',';
            }
            reference(elements.substr(at, reference_size));
        }
        text_ += ')';
    }

    // Inner lists of references, each an 8-byte byte length and its references.
    void nested_references(std::string_view rest) {
        // Two inner lists, one of two references and one empty, take 8 + 18 + 8 = 34 bytes and
        // give "((#1,#2),())" for entities 1 and 2.
        text_ += '(';
        for (bool first = true; !rest.empty(); first = false) {
            if (rest.size() < sizeof(std::uint64_t)) {
                throw_invalid_data();
            }
            const auto length = read_little_endian<std::uint64_t>(rest.data());
            rest.remove_prefix(sizeof(std::uint64_t));
            // Compared with what is left after the prefix, without adding to `length`, so a huge
            // damaged length cannot wrap round and pass.
            if (length > rest.size()) {
                throw_invalid_data();
            }
            if (!first) {
                text_ += ',';
            }
            references(rest.substr(0, length));
            rest.remove_prefix(length);
        }
        text_ += ')';
    }

    // An entity by its name; a typed value inline, as its type's name and its value.
    void reference(std::string_view element) {
        // Reads 8 bytes after the letter, so `element` must hold all 9; each caller has made sure
        // of that.
        const auto number = read_little_endian<std::uint64_t>(element.data() + 1);
        if (element[0] == 'i') {
            check_entity(number);
            text_ += '#';
            text_ += std::to_string(number);
        } else if (element[0] == 't') {
            typed_value(number);
        } else {
            throw_invalid_data();
        }
    }

    // Entities up to the one being written have been met in the pass; later ones are looked up.
    void check_entity(std::uint64_t number) const {
        // Has to come before the narrowing cast below: 4294967301 would turn into 5 and could
        // match an unrelated entity.
        if (number > std::numeric_limits<std::uint32_t>::max()) {
            throw_not_found(number);
        }
        // The pass runs in increasing order, so a number at or below the last one is either in the
        // list or not in the store. While #16 is written, a reference to #7 is searched in memory
        // and one to #20 costs a read.
        if (!written_.empty() && number <= written_.back()) {
            if (!std::binary_search(written_.begin(), written_.end(), static_cast<std::uint32_t>(number))) {
                throw_not_found(number);
            }
            return;
        }
        const std::optional<std::string> record = get(rocksdb_key::instance(true, number) + '_');
        if (!record) {
            throw_not_found(number);
        }
        // Called for its exceptions alone: the record must name a declaration, and that
        // declaration must be an entity.
        stored_declaration(*record, number, true, *schema_);
    }

    // Writes the type's name around the held value, so a typed value holding the integer 5 becomes
    // NAME(5). The value may itself refer to a typed value, which brings control back here through
    // value and reference.
    void typed_value(std::uint64_t number) {
        if (number > std::numeric_limits<std::uint32_t>::max()) {
            throw_not_found(number);
        }
        // A typed value that contains itself would never end.
        if (std::find(open_typed_values_.begin(), open_typed_values_.end(), number) != open_typed_values_.end()) {
            throw_invalid_data();
        }
        // `false` selects the keys of typed values, and "_" the declaration record among them.
        const std::optional<std::string> record = get(rocksdb_key::instance(false, number) + '_');
        if (!record) {
            throw_not_found(number);
        }
        const declaration& decl = stored_declaration(*record, number, false, *schema_);
        text_ += decl.upper_name();
        text_ += '(';
        // The number stays listed only while its value is being written. A chain that leads back
        // to it is caught, yet the same typed value may still appear twice side by side in a list.
        open_typed_values_.push_back(number);
        // A typed value keeps its content as attribute 0. A missing record and a stored null both
        // come out as "$".
        if (const std::optional<std::string> held = get(rocksdb_key::attribute(false, number, 0))) {
            value(*held, '$');
        } else {
            text_ += '$';
        }
        open_typed_values_.pop_back();
        text_ += ')';
    }

    const guarded_database* db_;
    const schema_definition* schema_;
    rocksdb::ReadOptions reads_;
    // Shared by all the private methods, which only append to it, so the order of their calls is
    // the order of the text.
    std::string text_;
    // The entities written so far, in increasing order, and the typed values being written.
    std::vector<std::uint32_t> written_;
    std::vector<std::uint64_t> open_typed_values_;
};

// "i|" + 16 hex digits + "|" + what the record is: an attribute's 16 hex digits or "_".
struct entity_key {
    std::uint64_t number;
    // Points into the iterator's key, so it must be used before the iterator moves on.
    std::string_view rest;
};

// Does not look at the prefix itself, which the caller's loop has tested. For example
// "i|0000000000000010|0000000000000002" gives number 16 and leaves the digits of attribute 2 in
// `rest`.
std::optional<entity_key> parse_entity_key(std::string_view key) {
    const std::size_t digits_at = entity_prefix.size();
    // The size test guarantees that the separator's position exists before it is read.
    if (key.size() <= digits_at + number_digits || key[digits_at + number_digits] != '|') {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    const char* digits = key.data() + digits_at;
    const auto [end, error] = std::from_chars(digits, digits + number_digits, number, 16);
    // from_chars stops quietly at the first character that is no hex digit, so the end is compared
    // too; otherwise a partly numeric key would pass with a shortened number.
    if (error != std::errc() || end != digits + number_digits) {
        return std::nullopt;
    }
    return entity_key{number, key.substr(digits_at + number_digits + 1)};
}

std::optional<std::uint64_t> attribute_index(std::string_view rest) {
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), index, 16);
    // A shorter run of digits would still parse, so the length is part of the test.
    if (rest.size() != number_digits || error != std::errc() || end != rest.data() + rest.size()) {
        return std::nullopt;
    }
    return index;
}

} // namespace

// Makes one ordered pass over the entity keys, gathering the records of one number and handing
// them to the writer when the number changes. Text goes out entity by entity, so a failure leaves
// the earlier entities in the stream.
void rocks_db_file_storage::write_instances(std::ostream& os) const {
    const library_call call;
    os.imbue(std::locale::classic());
    const guarded_database& db = database_in_use();
    stored_text_writer writer(db, *schema());
    // The records of one entity: its attribute records come before its declaration record ("_"
    // sorts after the digits), so an entity is written once the pass has left its keys.
    std::optional<std::uint64_t> current;
    std::optional<std::string> declaration_record;
    attribute_records records;
    const auto write_current = [&] {
        const std::uint64_t number = *current;
        try {
            // Both tests guard what follows: the record is dereferenced and the number is narrowed
            // to 32 bits.
            if (!declaration_record || number > std::numeric_limits<std::uint32_t>::max()) {
                throw_not_found(number);
            }
            // Asking for an entity makes a typed value's declaration throw, which is why
            // as_entity() can be dereferenced on the next line.
            const declaration& decl = stored_declaration(*declaration_record, number, true, *schema());
            os << writer.entity_text(static_cast<std::uint32_t>(number), *decl.as_entity(), records) << ";\n";
        } catch (const std::exception& e) {
            // A damaged record is never written as some default value: the instance it spoils is
            // named, and the file is not finished.
            file_->logger->message(logger::error,
                                   "Instance #" + std::to_string(number) + " cannot be written: " + e.what(),
                                   express::base());
            throw;
        }
        // Without this, the next entity would inherit these attributes, and one lacking a
        // declaration record would be written under this one's type.
        declaration_record.reset();
        records.clear();
    };
    const std::unique_ptr<rocksdb::Iterator> it = db.new_iterator(writer.reads());
    for (it->Seek(entity_prefix); it->Valid() && it->key().starts_with(entity_prefix); it->Next()) {
        const std::string_view key(it->key().data(), it->key().size());
        const std::optional<entity_key> parsed = parse_entity_key(key);
        if (!parsed) {
            continue;
        }
        // Must run before `current` is overwritten, since write_current takes the number from
        // there.
        if (current && *current != parsed->number) {
            write_current();
        }
        current = parsed->number;
        if (parsed->rest == "_") {
            declaration_record = it->value().ToString();
        } else if (const std::optional<std::uint64_t> index = attribute_index(parsed->rest)) {
            // Keys arrive in byte order, which for fixed-width digits is index order, as
            // entity_text requires. The value is copied because the iterator's own bytes last only
            // until it moves.
            records.emplace_back(*index, it->value().ToString());
        }
    }
    // The loop also ends when the iterator fails. Testing this before the last entity is written
    // keeps one with only part of its records from going out as complete.
    if (!it->status().ok()) {
        throw exception(it->status().ToString());
    }
    // No later key announces the end of the last entity. A store without entities writes nothing.
    if (current) {
        write_current();
    }
}

} // namespace kestrum::impl
