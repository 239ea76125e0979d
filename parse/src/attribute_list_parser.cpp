#include "attribute_list_parser_impl.h"

#include "kestrum/Header_section_schema_schema.h"

namespace kestrum::impl {

parameter_type_view::parameter_type_view(const declaration* decl) : decl(decl) {
    if (!decl) {
        return;
    }
    if (const entity* e = decl->as_entity()) {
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
    return wrapper.get();
}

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
    if (decl->owner_schema() == &Header_section_schema::get_schema()) {
        logger.message(kestrum::logger::warning, "VAL", 15, counts + " for header entity " + decl->name(),
                       express::base());
    } else {
        logger.message(kestrum::logger::warning, "VAL", 16,
                       id ? counts + " for instance #" + std::to_string(*id) : counts, express::base());
    }
}

namespace {

// Powers of ten that a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of a number written plainly (an optional "-", digits with an optional fraction, an
// optional exponent) when it can be had exactly without the general conversions, which cost
// several times more and are met once per coordinate: a whole number of up to 18 digits, or a
// real whose digits make an integer up to 2^53 scaled by at most 10^22. The integer and the power
// are then exact doubles, so one multiplication or division rounds as the general conversion
// does. False for anything else, which the general path decides.
bool plain_number(const char* at, const char* end, number_value& out) {
    const bool negative = at != end && *at == '-';
    at += negative ? 1 : 0;
    std::uint64_t digits = 0;
    int digit_count = 0;
    int scale = 0;
    for (; at != end && static_cast<unsigned char>(*at - '0') < 10; ++at) {
        digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
        ++digit_count;
    }
    bool real = false;
    if (at != end && *at == '.') {
        real = true;
        for (++at; at != end && static_cast<unsigned char>(*at - '0') < 10; ++at) {
            digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
            ++digit_count;
            --scale;
        }
    }
    if (digit_count == 0 || digit_count > 18) {
        return false;
    }
    if (at != end && (*at == 'E' || *at == 'e')) {
        real = true;
        ++at;
        const bool negative_exponent = at != end && *at == '-';
        if (at != end && (*at == '-' || *at == '+')) {
            ++at;
        }
        const char* const exponent_start = at;
        int exponent = 0;
        for (; at != end && static_cast<unsigned char>(*at - '0') < 10 && at - exponent_start < 4; ++at) {
            exponent = exponent * 10 + (*at - '0');
        }
        if (at == exponent_start) {
            return false;
        }
        scale += negative_exponent ? -exponent : exponent;
    }
    if (at != end) {
        return false;
    }
    if (!real) {
        const auto value = static_cast<long long>(digits);
        out = negative ? -value : value;
        return true;
    }
    if (digits > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) {
        return false;
    }
    double value = static_cast<double>(digits);
    value = scale < 0 ? value / exact_powers_of_ten[-scale] : value * exact_powers_of_ten[scale];
    out = negative ? -value : value;
    return true;
}

} // namespace

bool parse_plain_number(const char* begin, const char* end, number_value& out) {
    if (begin != end && *begin == '+') {
        ++begin;
    }
    return plain_number(begin, end, out);
}

number_value parse_number(std::size_t offset, const std::string& word) {
    if (number_value plain; parse_plain_number(word.data(), word.data() + word.size(), plain)) {
        return plain;
    }
    const char* begin = word.c_str();
    const char* const end = begin + word.size();
    if (begin != end && *begin == '+') {
        ++begin;
    }
    if (begin != end) {
        long long integer;
        const auto [stop, error] = std::from_chars(begin, end, integer);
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

void report_input_ends_in_list(kestrum::logger& logger, std::size_t offset) {
    logger.message(kestrum::logger::error, "file ends inside an instance at offset " + std::to_string(offset),
                   express::base());
}

} // namespace kestrum::impl
