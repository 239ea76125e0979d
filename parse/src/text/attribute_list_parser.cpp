/*
 * Supplies the non-template helpers that the attribute-list parser calls while it reacts to
 * tokens. A view built from a declaration tells each open list how many parameters it has and the
 * type of each. The type walkers then reduce a parameter type to the aggregate or enumeration it
 * stands for. Number words become an integer or a real by their text alone, and the remaining
 * functions log count mismatches and lists cut short without stopping the parse.
 */
#include "text/attribute_list_parser_impl.h"

#include "kestrum/Header_section_schema_schema.h"

namespace kestrum::impl {

parameter_type_view::parameter_type_view(const declaration* decl) : decl(decl) {
    if (!decl) {
        return;
    }
    if (const entity* e = decl->as_entity()) {
        // Borrowed from the entity, so the view must not outlive the schema's declarations.
        attributes = &e->all_attributes();
    } else if (decl->as_enumeration_type()) {
        // A typed enumeration value needs a parameter type that names the enumeration.
        wrapper = std::make_unique<named_type>(decl);
    }
}

std::size_t parameter_type_view::count() const {
    if (attributes) {
        return attributes->size();
    }
    // A null declaration has no parameters, so every value in its list counts as surplus.
    return decl ? 1 : 0;
}

const parameter_type* parameter_type_view::type(std::size_t i) const {
    if (attributes) {
        return i < attributes->size() ? (*attributes)[i]->type() : nullptr;
    }
    if (i != 0 || !decl) {
        return nullptr;
    }
    if (const type_declaration* defined = decl->as_type_declaration()) {
        return defined->underlying_type();
    }
    // Still null unless the declaration is an enumeration type; callers take that as an untyped
    // parameter.
    return wrapper.get();
}

// Stops at the first type that is not a name for a defined type, so a name for an entity or an
// enumeration comes back as the named type itself.
const parameter_type* walk_parameter_type(const parameter_type* type) {
    while (type) {
        const named_type* named = type->as_named_type();
        const type_declaration* defined = named ? named->referenced_declaration()->as_type_declaration() : nullptr;
        if (!defined) {
            break;
        }
        type = defined->underlying_type();
    }
    return type;
}

const aggregation_type* aggregate_type_of(const parameter_type* type) {
    const parameter_type* walked = walk_parameter_type(type);
    return walked ? walked->as_aggregation_type() : nullptr;
}

// Looks one name deep only: a defined type standing for an enumeration gives null unless it went
// through walk_parameter_type first.
const enumeration_type* enumeration_of(const parameter_type* type) {
    const named_type* named = type ? type->as_named_type() : nullptr;
    return named ? named->referenced_declaration()->as_enumeration_type() : nullptr;
}

void warn_attribute_count(const declaration* decl, std::optional<unsigned long> id, unsigned long expected,
                          unsigned long found, kestrum::logger& logger) {
    if (!decl || expected == found) {
        return;
    }
    const std::string counts =
        "Expected " + std::to_string(expected) + " attribute values, found " + std::to_string(found);
    // Compared by address, so only declarations of this one schema object count as header
    // entities.
    if (decl->owner_schema() == &Header_section_schema::get_schema()) {
        logger.message(kestrum::logger::warning, "VAL", 15, counts + " for header entity " + decl->name(),
                       express::base());
    } else {
        logger.message(kestrum::logger::warning, "VAL", 16,
                       id ? counts + " for instance #" + std::to_string(*id) : counts, express::base());
    }
}


namespace {

// The value of a number written plainly, when it takes no general conversion.
bool parse_plain_number(const char* begin, const char* end, number_value& out) {
    plain_number number{};
    // A scan that stops early, as at an exponent it does not take, must not pass off a prefix as
    // the whole number.
    if (scan_plain_number(begin, end, number) != end) {
        return false;
    }
    if (number.is_real) {
        out = number.real;
    } else {
        out = number.integer;
    }
    return true;
}

} // namespace

number_value parse_number(std::size_t offset, const std::string& word) {
    if (number_value plain; parse_plain_number(word.data(), word.data() + word.size(), plain)) {
        return plain;
    }
    const char* begin = word.c_str();
    const char* const end = begin + word.size();
    // std::from_chars accepts no leading plus sign.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    if (begin != end) {
        long long integer;
        const auto [stop, error] = std::from_chars(begin, end, integer);
        // "1.5E3" stops at the point and 99999999999999999999 is out of range, so both go on to be
        // read as reals.
        if (error == std::errc() && stop == end) {
            return integer;
        }
        // Not a whole 64-bit integer (a fraction, an exponent, too many digits): a real, when the
        // whole text reads as one.
        char* real_end = nullptr;
        const double real = parse_double_c(begin, &real_end);
        if (real_end == end) {
            return real;
        }
    }
    throw invalid_token_exception(offset, word, "valid token");
}

void report_semicolon_in_list(kestrum::logger& logger, std::size_t offset) {
    logger.message(kestrum::logger::error, "; inside an instance at offset " + std::to_string(offset),
                   express::base());
}

// The offset is where the list began, not where the input ended.
void report_input_ends_in_list(kestrum::logger& logger, std::size_t offset) {
    logger.message(kestrum::logger::error, "file ends inside an instance at offset " + std::to_string(offset),
                   express::base());
}

} // namespace kestrum::impl
