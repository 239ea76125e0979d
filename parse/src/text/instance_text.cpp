#include "text/instance_text.h"

#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/character_encoder.h"
#include "kestrum/exception.h"
#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/library_call.h"
#include "kestrum/schema.h"
#include "values/variant_array_impl.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <locale>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum::impl {

namespace {

// std::to_chars with a precision prints exactly what printf's "%.*e" and "%.*f" print, without
// consulting the locale.
std::string_view print(char (&buffer)[64], double x, std::chars_format form, int precision) {
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, x, form, precision).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

bool reads_back(std::string_view text, double x) {
    double y = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), y);
    return ec == std::errc() && ptr == text.data() + text.size() && y == x;
}

// The digits of a "%.*e" text before its exponent.
int significant_digits(std::string_view scientific) {
    int digits = 0;
    for (char c : scientific.substr(0, scientific.find('e'))) {
        digits += c >= '0' && c <= '9';
    }
    return digits;
}

// The first "%.*e" text of x, precision 0 to 15, that reads back as x, or its text of precision 16
// when none does. No text shorter than the shortest round-tripping one can read back, so the search
// starts at that length instead of at one digit; a text equal to the shortest one reads back
// without being read.
std::string_view first_reading_back(char (&buffer)[64], double x) {
    char shortest_buffer[64];
    const char* end =
        std::to_chars(shortest_buffer, shortest_buffer + sizeof shortest_buffer, x, std::chars_format::scientific).ptr;
    const std::string_view shortest(shortest_buffer, static_cast<std::size_t>(end - shortest_buffer));
    for (int precision = std::max(significant_digits(shortest) - 1, 0); precision <= 15; ++precision) {
        const std::string_view text = print(buffer, x, std::chars_format::scientific, precision);
        if (text == shortest || reads_back(text, x)) {
            return text;
        }
    }
    return print(buffer, x, std::chars_format::scientific, 16);
}

// The "%.*f" text of x with max(0, -last) decimals, given its "%.*e" text whose last significant
// digit stands for 10^last. Rounded at that same digit, the fixed text has the same digits, so it is
// laid out from them; only an integer beyond 2^53, which need not be the digits padded with zeros,
// is printed again.
std::string fixed_text(double x, std::string_view scientific, int exponent, int last) {
    if (last > 0 && std::fabs(x) >= 0x1p53) {
        char buffer[64];
        return std::string(print(buffer, x, std::chars_format::fixed, 0));
    }
    std::string result;
    std::string digits;
    for (char c : scientific.substr(0, scientific.find('e'))) {
        if (c == '-') {
            result += c;
        } else if (c != '.') {
            digits += c;
        }
    }
    if (exponent < 0) {
        result += "0.";
        result.append(static_cast<std::size_t>(-exponent - 1), '0');
        result += digits;
    } else if (last > 0) {
        result += digits;
        result.append(static_cast<std::size_t>(last), '0');
    } else {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        result.append(digits, 0, whole);
        if (whole < digits.size()) {
            result += '.';
            result.append(digits, whole);
        }
    }
    return result;
}

} // namespace

std::string format_double(double x) {
    char buffer[64];
    if (!std::isfinite(x)) {
        // No reader takes an infinity or NaN for a real; the value is written as unset rather
        // than as text that cannot be read back.
        return "$";
    }
    const std::string_view scientific = first_reading_back(buffer, x);
    const std::size_t e = scientific.find('e');
    const int digits = significant_digits(scientific);
    int exponent = 0;
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'), scientific.data() + scientific.size(),
                    exponent);

    const int last = exponent - (digits - 1); // power of ten of the last significant digit
    const int single = digits == 1 ? 1 : 0;
    // The exponent form is taken exactly when it is strictly shorter than the fixed form.
    const bool exponent_form = last > 5 - single || last < single - digits - 3;
    std::string result = exponent_form ? std::string(scientific.substr(0, e)) : fixed_text(x, scientific, exponent, last);
    if (result.find('.') == std::string::npos) {
        result += '.';
    }
    if (exponent_form) {
        result += 'E';
        result.append(scientific.substr(e + 1));
    }
    return result;
}

std::string format_binary(const boost::dynamic_bitset<>& bits) {
    const std::size_t n = bits.size();
    const std::size_t pad = (4 - n % 4) % 4;
    std::string text = "\"";
    text += static_cast<char>('0' + pad);
    // Walk the padded value four bits at a time from the top; padding bits read as zero.
    for (std::size_t top = n + pad; top >= 4; top -= 4) {
        unsigned digit = 0;
        for (std::size_t k = top; k > top - 4; --k) {
            digit = digit << 1 | (k - 1 < n && bits[k - 1] ? 1u : 0u);
        }
        text += "0123456789ABCDEF"[digit];
    }
    text += '"';
    return text;
}

} // namespace kestrum::impl

namespace {

using kestrum::argument_type;
using kestrum::impl::format_binary;
using kestrum::impl::format_double;

// Writes values of one instance; keeps no state but the stream and the flag of the call.
class string_builder_visitor {
public:
    string_builder_visitor(std::ostream& os, bool upper) : os_(&os), upper_(upper) {}

    // Entity instances of a data section are referenced by name; typed values and header
    // entities have no name and are written inline.
    void operator()(const express::base& handle) {
        const kestrum::declaration* decl = handle.declaration();
        if (decl->as_entity() != nullptr && decl->owner_schema() != &Header_section_schema::get_schema()) {
            *os_ << '#' << std::to_string(handle.id());
        } else {
            kestrum::impl::write_instance(*os_, handle, upper_);
        }
    }

    void integer(long long value) {
        char digits[24];
        *os_ << std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 24, value).ptr - digits));
    }

    void operator()(const std::string& text, bool encoded) {
        if (encoded) {
            *os_ << static_cast<std::string>(kestrum::character_encoder(text));
        } else {
            *os_ << '\'' << text << '\'';
        }
    }

    // "(" + each element written by `write` + ")", without spaces.
    template <typename T, typename F>
    void list(const std::vector<T>& values, F write) {
        *os_ << '(';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) {
                *os_ << ',';
            }
            write(values[i]);
        }
        *os_ << ')';
    }

    template <typename T>
    void serialize(const std::vector<T>& values);

    void value(const kestrum::attribute_value& view);

    // A reference the reader has not resolved still names its instance, so it is written as
    // "#n" rather than lost as "$".
    void operator()(const kestrum::instance_reference& reference) { *os_ << '#' << std::to_string(reference.name); }
    void operator()(const std::variant<kestrum::instance_reference, express::base>& element) {
        std::visit([this](const auto& e) { (*this)(e); }, element);
    }
    void unresolved(const variant_array& row, std::size_t i);

private:
    std::ostream* os_;
    bool upper_;
};

template <>
void string_builder_visitor::serialize<double>(const std::vector<double>& values) {
    list(values, [this](double x) { *os_ << format_double(x); });
}

template <>
void string_builder_visitor::serialize<long long>(const std::vector<long long>& values) {
    list(values, [this](long long x) { integer(x); });
}

template <>
void string_builder_visitor::serialize<express::base>(const std::vector<express::base>& values) {
    list(values, [this](const express::base& h) { (*this)(h); });
}

void string_builder_visitor::unresolved(const variant_array& row, std::size_t i) {
    using element = std::variant<kestrum::instance_reference, express::base>;
    switch (static_cast<argument_type>(row.index(i))) {
    case argument_type::unknown:
        (*this)(row.get<kestrum::instance_reference>(i));
        break;
    case argument_type::unresolved_reference_aggregate:
        list(row.get<std::vector<element>>(i), [this](const element& e) { (*this)(e); });
        break;
    default:
        list(row.get<std::vector<std::vector<element>>>(i), [this](const std::vector<element>& inner) {
            list(inner, [this](const element& e) { (*this)(e); });
        });
        break;
    }
}

void string_builder_visitor::value(const kestrum::attribute_value& view) {
    switch (view.type()) {
    case argument_type::derived:
        *os_ << '*';
        break;
    case argument_type::integer:
        integer(view);
        break;
    case argument_type::boolean:
        *os_ << (static_cast<bool>(view) ? ".T." : ".F.");
        break;
    case argument_type::logical: {
        const boost::logic::tribool value = view;
        *os_ << (boost::logic::indeterminate(value) ? ".U." : value ? ".T." : ".F.");
        break;
    }
    case argument_type::real:
        *os_ << format_double(view);
        break;
    case argument_type::string:
        (*this)(static_cast<std::string>(view), upper_);
        break;
    case argument_type::binary:
        *os_ << format_binary(view);
        break;
    case argument_type::enumeration: {
        const kestrum::enumeration_reference literal = view;
        *os_ << '.' << literal.type->lookup_enum_value(literal.index) << '.';
        break;
    }
    case argument_type::entity_instance:
        (*this)(static_cast<express::base>(view));
        break;
    case argument_type::empty_aggregate:
    case argument_type::aggregate_of_empty_aggregate:
        *os_ << "()";
        break;
    case argument_type::aggregate_of_integer:
        serialize<long long>(view);
        break;
    case argument_type::aggregate_of_real:
        serialize<double>(view);
        break;
    case argument_type::aggregate_of_string:
        // Elements of a list are always encoded, whatever the flag.
        list(static_cast<std::vector<std::string>>(view), [this](const std::string& s) { (*this)(s, true); });
        break;
    case argument_type::aggregate_of_binary:
        list(static_cast<std::vector<boost::dynamic_bitset<>>>(view),
             [this](const boost::dynamic_bitset<>& bits) { *os_ << format_binary(bits); });
        break;
    case argument_type::aggregate_of_entity_instance:
        serialize<express::base>(view);
        break;
    case argument_type::aggregate_of_aggregate_of_integer:
        list(static_cast<std::vector<std::vector<long long>>>(view),
             [this](const std::vector<long long>& inner) { serialize<long long>(inner); });
        break;
    case argument_type::aggregate_of_aggregate_of_real:
        list(static_cast<std::vector<std::vector<double>>>(view),
             [this](const std::vector<double>& inner) { serialize<double>(inner); });
        break;
    case argument_type::aggregate_of_aggregate_of_entity_instance:
        list(static_cast<std::vector<std::vector<express::base>>>(view),
             [this](const std::vector<express::base>& inner) { serialize<express::base>(inner); });
        break;
    default:
        // NULL and an emptied slot.
        *os_ << '$';
        break;
    }
}

} // namespace

namespace kestrum::impl {

std::ostream& write_attributes(std::ostream& os, const instance_data& record, bool upper) {
    // Numbers in exchange files never carry grouping or a local decimal mark. A stream already in
    // the classic locale is left alone: imbuing a file stream flushes it.
    const std::locale classic = std::locale::classic();
    if (os.getloc() != classic || (os.rdbuf() != nullptr && os.rdbuf()->getloc() != classic)) {
        os.imbue(classic);
    }
    os << '(';
    const entity* ent = record.declaration()->as_entity();
    std::size_t count = ent != nullptr ? ent->attribute_count() : 1;
    record.ensure_loaded();
    // A stored instance holds no row: each attribute is read from its record through its view.
    const bool stored = record.value_store() != nullptr;
    if (record.row() == nullptr && !stored) {
        throw exception("Instance #" + std::to_string(record.id()) + " has no attribute values to write");
    }
    if (!stored) {
        count = std::min(count, record.row()->size());
    }
    const auto null_text = [&](std::size_t i) {
        return ent != nullptr && i < ent->derived_flags().size() && ent->derived_flags()[i] ? '*' : '$';
    };
    string_builder_visitor visitor(os, upper);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            os << ',';
        }
        if (stored) {
            const attribute_value view = record.get_attribute_value(i);
            if (view.type() == argument_type::null) {
                os << null_text(i);
            } else {
                visitor.value(view);
            }
            continue;
        }
        record.ensure_loaded();
        const auto kind = static_cast<argument_type>(record.row()->index(i));
        if (kind == argument_type::null) {
            os << null_text(i);
        } else if (kind == argument_type::unknown || kind == argument_type::unresolved_reference_aggregate ||
                   kind == argument_type::unresolved_reference_aggregate_of_aggregates) {
            visitor.unresolved(*record.row(), i);
        } else {
            visitor.value(record.get_attribute_value(i));
        }
    }
    return os << ')';
}

std::ostream& write_instance(std::ostream& os, const express::base& handle, bool upper) {
    const instance_data* record = handle.data();
    const kestrum::declaration* decl = record->declaration();
    if (decl->as_entity() != nullptr && decl->owner_schema() != &Header_section_schema::get_schema()) {
        os << '#' << std::to_string(record->id()) << '=';
    }
    os << (upper ? decl->upper_name() : decl->name());
    return write_attributes(os, *record, upper);
}

} // namespace kestrum::impl

namespace kestrum {

std::ostream& instance_data::to_string(std::ostream& os, bool upper) const {
    const impl::library_call call;
    return impl::write_attributes(os, *this, upper);
}

} // namespace kestrum

namespace express {

std::ostream& base::to_string(std::ostream& os, bool upper) const {
    const kestrum::impl::library_call call;
    return kestrum::impl::write_instance(os, *this, upper);
}

} // namespace express
