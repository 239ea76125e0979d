/*
 * Checks the SPF text written for numbers, attribute values and whole instances. The tests build
 * records with make_record, fill the slots of their row and call to_string, either on the record,
 * which gives the bare attribute list, or on a handle, which adds the type name and, where there
 * is one, the "#n=" prefix. Reals are checked against a table, by reading them back and against a
 * printf-based reference. The last tests look at the stream: its locale after writing and what it
 * holds after a failure.
 */
#include "text/instance_text.h"

#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "support/product_schema.h"
#include "values/variant_array_impl.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <variant>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using kestrum::impl::format_binary;
using kestrum::impl::format_double;
using kestrum::test::make_record;
using kestrum::test::product_schema;

// The flag upper does more than capitalise type names: a string standing alone in a slot is
// encoded only when it is set, giving 'It''s' with it and 'It's' without.
std::string attributes_of(const kestrum::instance_data& record, bool upper) {
    std::ostringstream os;
    record.to_string(os, upper);
    return os.str();
}

std::string instance_text_text_of(const express::base& handle, bool upper) {
    std::ostringstream os;
    handle.to_string(os, upper);
    return os.str();
}

// Groups digits in threes with a '\'', to show that numbers never take the stream's locale.
struct grouping_punct : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    // The character value 3 is a group size that repeats, so 1000000 would come out as 1'000'000.
    std::string do_grouping() const override { return "\3"; }
};

// Read back with the C library, independently of the writer's own conversion.
double read_back(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

} // namespace

TEST(instance_text, reals) {
    struct row {
        double value;
        const char* text;
    };
    // The shorter of the fixed and exponent layouts is used, measured before a missing point is
    // added, and a tie goes to fixed. 10000 and 1e+04 are equally long, giving 10000.; 100000 is
    // longer than 1e+05, giving 1.E+05; 150000 is shorter than 1.5e+05 and stays fixed.
    const row rows[] = {
        {1.0, "1."},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.0, "0."},
        {-0.0, "-0."},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.001, "0.001"},
        {0.0001, "1.E-04"},
        {1.0e-7, "1.E-07"},
        {1.25e-6, "1.25E-06"},
        {10000.0, "10000."},
        {100000.0, "1.E+05"},
        {150000.0, "150000."},
        {1500000.0, "1500000."},
        {15000000.0, "1.5E+07"},
        {123456789012.0, "123456789012."},
        {1.0e15, "1.E+15"},
        {9007199254740992.0, "9007199254740992."},
        {1.0e100, "1.E+100"},
        {std::numeric_limits<double>::denorm_min(), "5.E-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157E+308"},
        {-1234.5678, "-1234.5678"},
        {0.012, "0.012"},
        // Fixed-form digits are printed from the double itself, not padded from the significant ones.
        {1152921504606846976.0, "1152921504606846976."},
        // No reader takes an infinity or NaN: such a value is written as unset.
        {std::numeric_limits<double>::infinity(), "$"},
        {-std::numeric_limits<double>::infinity(), "$"},
        {std::numeric_limits<double>::quiet_NaN(), "$"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(format_double(r.value), r.text) << r.text;
    }
}

TEST(instance_text, reals_read_back_bit_for_bit) {
    std::mt19937_64 engine(20240611);
    std::uniform_real_distribution<double> ordinary(-1e6, 1e6);
    for (int i = 0; i < 100000; ++i) {
        // Half arbitrary bit patterns (every exponent, subnormals included), half everyday values.
        double x = i % 2 == 0 ? std::bit_cast<double>(engine()) : ordinary(engine);
        // Arbitrary bits also produce infinities and NaN, which are written as $ and cannot be
        // read back.
        if (!std::isfinite(x)) {
            continue;
        }
        const std::string text = format_double(x);
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        // Comparing bits instead of values tells -0.0 from 0.0, which == treats as equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(read_back(text)), std::bit_cast<std::uint64_t>(x)) << text;
    }
}

// The real text as the C library's printf makes it: the first precision whose "%.*e" text reads back,
// then the shorter of the exponent and fixed layouts. The writer must match it byte for byte.
std::string printf_reference(double x) {
    char text[64];
    int digits = 17;
    // Precision p prints p + 1 significant digits, so this tries 1 to 16 digits and stops at the
    // shortest text that reads back. Seventeen are enough for every finite double and need no
    // trial.
    for (int p = 0; p <= 15; ++p) {
        std::snprintf(text, sizeof text, "%.*e", p, x);
        if (std::strtod(text, nullptr) == x) {
            digits = p + 1;
            break;
        }
    }
    // No attempt read back, and text still holds the one with 16 digits, so it has to be printed
    // again.
    if (digits == 17) {
        std::snprintf(text, sizeof text, "%.*e", 16, x);
    }
    const char* e = std::strchr(text, 'e');
    const int exponent = e != nullptr ? std::atoi(e + 1) : 0;
    // The decimal place of the last significant digit. 1234.5678 has 8 digits and exponent 3, so
    // last is 3 - 7 = -4 and the fixed layout needs 4 decimals.
    const int last = exponent - (digits - 1);
    const int single = digits == 1 ? 1 : 0;
    // True when the exponent layout is strictly shorter. It takes digits + 5 characters, or 5 for
    // a single digit, which has no point. A whole number takes digits + last: 100000 has last 5,
    // takes 6 and gets the exponent. A fraction below 1 takes 2 - last: 0.001 takes 5 and stays
    // fixed, 0.0001 takes 6 and does not.
    if (last > 5 - single || last < single - digits - 3) {
        std::snprintf(text, sizeof text, "%.*e", digits - 1, x);
    } else {
        // printf takes a negative precision as none given and would print six decimals, so whole
        // numbers are held at 0. That prints every integer digit of the double, as in
        // 1152921504606846976.
        std::snprintf(text, sizeof text, "%.*f", std::max(0, -last), x);
    }
    std::string printed(text);
    const std::size_t mark = printed.find('e');
    std::string result = printed.substr(0, mark);
    // Only the part before the exponent is searched: 1e+05 is cut to 1, becomes 1. and then gets
    // E+05 appended.
    if (result.find('.') == std::string::npos) {
        result += '.';
    }
    if (mark != std::string::npos) {
        result += 'E' + printed.substr(mark + 1);
    }
    return result;
}

TEST(instance_text, reals_match_the_c_library_layout) {
    std::mt19937_64 engine(7);
    std::uniform_real_distribution<double> ordinary(-1e7, 1e7);
    for (int i = 0; i < 100000; ++i) {
        double x = i % 2 == 0 ? std::bit_cast<double>(engine()) : ordinary(engine);
        // A third of the values are multiples of powers of two from -70 to 69, a third are rounded
        // and scaled by a power of ten, and the rest keep x as drawn. The cast precedes the
        // subtraction because the engine's result is unsigned.
        if (i % 3 == 0) {
            x = std::ldexp(1.0, static_cast<int>(engine() % 140) - 70) * static_cast<double>(engine() % 1000);
        } else if (i % 3 == 1) {
            // Everyday values with a few decimals, or none, at every scale.
            x = std::round(x) / std::pow(10.0, static_cast<double>(engine() % 24) - 8);
        }
        // Checked after the scaling, because dividing a huge x by 1e-8 can overflow to infinity,
        // and printf_reference has no $ for such values.
        if (std::isfinite(x)) {
            ASSERT_EQ(format_double(x), printf_reference(x)) << std::bit_cast<std::uint64_t>(x);
        }
    }
}

TEST(instance_text, binaries) {
    struct row {
        const char* bits;
        const char* text;
    };
    // The first character is the number of zero bits put in front to fill up the leading hex
    // digit. 101 needs one, and 0101 is 5, giving 15; 10000 needs three and becomes 0001 0000,
    // giving 310. An empty value has no hex digits, only the 0.
    const row rows[] = {
        {"", "\"0\""},
        {"1", "\"31\""},
        {"0", "\"30\""},
        {"101", "\"15\""},
        {"1010", "\"0A\""},
        {"10000", "\"310\""},
        {"11110000", "\"0F0\""},
        {"110000000011", "\"0C03\""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(format_binary(boost::dynamic_bitset<>(std::string(r.bits))), r.text) << r.bits;
    }
}

TEST(instance_text, every_value_kind) {
    const auto& schema = product_schema::get();
    // These records must live until the end of the test, since handles do not keep them alive and
    // writing an expired one throws.
    auto referenced = make_record(schema.bag, 12, 0);
    auto other = make_record(schema.bag, 13, 0);
    auto measure = make_record(schema.length, 0, 1);
    measure->row()->set(0, 2.0);
    const express::base r12(referenced);
    const express::base r13(other);
    const express::base typed(measure);
    using element = std::variant<kestrum::instance_reference, express::base>;

    struct row {
        const char* name;
        std::function<void(variant_array&)> fill;
        std::string lower;
        std::string upper;
    };
    // The two texts differ only in the case of type names, inside lists too, and in the encoding
    // of a lone string. Of an unresolved reference only the name is written: {44, 100} gives #44.
    // Lists may mix such references with handles, and both print as #n.
    const row rows[] = {
        {"null", [](variant_array&) {}, "$", "$"},
        {"derived", [](variant_array& r) { r.set(0, kestrum::derived{}); }, "*", "*"},
        {"int", [](variant_array& r) { r.set(0, -1234567LL); }, "-1234567", "-1234567"},
        {"bool", [](variant_array& r) { r.set(0, false); }, ".F.", ".F."},
        {"logical", [](variant_array& r) { r.set(0, boost::logic::tribool(boost::logic::indeterminate)); }, ".U.", ".U."},
        {"logical true", [](variant_array& r) { r.set(0, boost::logic::tribool(true)); }, ".T.", ".T."},
        {"real", [](variant_array& r) { r.set(0, 0.0001); }, "1.E-04", "1.E-04"},
        {"string", [](variant_array& r) { r.set(0, std::string("It's")); }, "'It's'", "'It''s'"},
        {"binary", [](variant_array& r) { r.set(0, boost::dynamic_bitset<>(std::string("101"))); }, "\"15\"", "\"15\""},
        {"enumeration",
         [&](variant_array& r) { r.set(0, kestrum::enumeration_reference{schema.kind, 0}); },
         ".NOTDEFINED.", ".NOTDEFINED."},
        {"instance", [&](variant_array& r) { r.set(0, r12); }, "#12", "#12"},
        {"typed value", [&](variant_array& r) { r.set(0, typed); }, "IfcLengthMeasure(2.)", "IFCLENGTHMEASURE(2.)"},
        {"empty aggregate", [](variant_array& r) { r.set(0, kestrum::empty_aggregate{}); }, "()", "()"},
        {"ints", [](variant_array& r) { r.set(0, std::vector<long long>{1, -2, 3}); }, "(1,-2,3)", "(1,-2,3)"},
        {"reals", [](variant_array& r) { r.set(0, std::vector<double>{1.0, 0.5, 1e100}); }, "(1.,0.5,1.E+100)",
         "(1.,0.5,1.E+100)"},
        {"strings encoded whatever the flag",
         [](variant_array& r) { r.set(0, std::vector<std::string>{"a'b", "\xC3\xA9"}); }, "('a''b','\\X2\\00E9\\X0\\')",
         "('a''b','\\X2\\00E9\\X0\\')"},
        {"binaries",
         [](variant_array& r) {
             r.set(0, std::vector<boost::dynamic_bitset<>>{boost::dynamic_bitset<>(std::string("1")),
                                                           boost::dynamic_bitset<>()});
         },
         "(\"31\",\"0\")", "(\"31\",\"0\")"},
        {"instances", [&](variant_array& r) { r.set(0, std::vector<express::base>{r12, typed, r13}); },
         "(#12,IfcLengthMeasure(2.),#13)", "(#12,IFCLENGTHMEASURE(2.),#13)"},
        {"empty instances", [](variant_array& r) { r.set(0, std::vector<express::base>{}); }, "()", "()"},
        {"aggregate of empty aggregate", [](variant_array& r) { r.set(0, kestrum::empty_aggregate_of_aggregate{}); },
         "()", "()"},
        {"nested ints", [](variant_array& r) { r.set(0, std::vector<std::vector<long long>>{{1, 2}, {}, {3}}); },
         "((1,2),(),(3))", "((1,2),(),(3))"},
        {"nested reals", [](variant_array& r) { r.set(0, std::vector<std::vector<double>>{{0.1}, {2.0, 3.5}}); },
         "((0.1),(2.,3.5))", "((0.1),(2.,3.5))"},
        {"nested instances",
         [&](variant_array& r) { r.set(0, std::vector<std::vector<express::base>>{{r12}, {r13, r12}}); },
         "((#12),(#13,#12))", "((#12),(#13,#12))"},
        {"unresolved reference", [](variant_array& r) { r.set(0, kestrum::instance_reference{44, 100}); }, "#44", "#44"},
        {"unresolved list",
         [&](variant_array& r) { r.set(0, std::vector<element>{kestrum::instance_reference{7, 0}, r12}); }, "(#7,#12)",
         "(#7,#12)"},
        {"unresolved nested list",
         [&](variant_array& r) {
             r.set(0, std::vector<std::vector<element>>{{r13}, {kestrum::instance_reference{8, 0}}});
         },
         "((#13),(#8))", "((#13),(#8))"},
        {"emptied slot", [](variant_array& r) { r.destroy_type_at_index(0); }, "$", "$"},
    };
    for (const auto& r : rows) {
        // Each row gets a new record with one slot, so that no value carries over from the row
        // before.
        auto record = make_record(schema.bag, 5, 1);
        r.fill(*record->row());
        EXPECT_EQ(attributes_of(*record, false), "(" + r.lower + ")") << r.name;
        EXPECT_EQ(attributes_of(*record, true), "(" + r.upper + ")") << r.name;
    }
}

TEST(instance_text, attribute_lists) {
    const auto& schema = product_schema::get();
    auto referenced = make_record(schema.bag, 12, 0);
    auto wall = make_record(schema.wall, 3, 3);
    wall->row()->set(1, 3LL);
    wall->row()->set(2, express::base(referenced));
    EXPECT_EQ(attributes_of(*wall, false), "($,3,#12)");
    EXPECT_EQ(instance_text_text_of(wall, false), "#3=IfcWall($,3,#12)");
    EXPECT_EQ(instance_text_text_of(wall, true), "#3=IFCWALL($,3,#12)");

    // A derived position holding NULL is written "*", like a slot holding the derived marker.
    auto triple = make_record(schema.triple, 4, 3);
    EXPECT_EQ(attributes_of(*triple, false), "($,*,$)");
    // Setting the marker changes nothing in the text, as this position is derived in the schema
    // already.
    triple->row()->set(1, kestrum::derived{});
    triple->row()->set(2, 1.5);
    EXPECT_EQ(attributes_of(*triple, false), "($,*,1.5)");

    // Only the row's slots are written when it is shorter; a defined type has exactly one value.
    EXPECT_EQ(attributes_of(*make_record(schema.bag, 6, 2), false), "($,$)");
    // Of the three slots only the first is written, and with id 0 there is no "#n=" prefix.
    auto label = make_record(schema.label, 0, 3);
    label->row()->set(0, std::string("x"));
    EXPECT_EQ(instance_text_text_of(label, true), "IFCLABEL('x')");
    EXPECT_EQ(attributes_of(*make_record(schema.bag, 7, 0), false), "()");
}

TEST(instance_text, header_entities_are_written_inline) {
    const auto& header = Header_section_schema::get_schema();
    // The record has the name 1, yet no "#1=" is written, as header entities have no names in an
    // SPF file.
    auto schema_record = make_record(header.declaration_by_name("file_schema"), 1, 1);
    schema_record->row()->set(0, std::vector<std::string>{"IFC4"});
    EXPECT_EQ(instance_text_text_of(schema_record, false), "file_schema(('IFC4'))");
    EXPECT_EQ(instance_text_text_of(schema_record, true), "FILE_SCHEMA(('IFC4'))");

    auto holder = make_record(product_schema::get().bag, 9, 1);
    // A slot that refers to a header entity holds its full text, where another entity would give
    // #1.
    holder->row()->set(0, express::base(schema_record));
    EXPECT_EQ(attributes_of(*holder, true), "(FILE_SCHEMA(('IFC4')))");
}

TEST(instance_text, numbers_ignore_the_stream_locale) {
    auto record = make_record(product_schema::get().bag, 1, 2);
    record->row()->set(0, 1000000LL);
    record->row()->set(1, 1234567.5);
    std::ostringstream os;
    os.imbue(std::locale(std::locale::classic(), new grouping_punct));
    record->to_string(os, true);
    EXPECT_EQ(os.str(), "(1000000,1234567.5)");
    // to_string leaves the stream in the classic locale instead of restoring the former one, so
    // the number written next is ungrouped too. A caller who needs the old locale must set it
    // again.
    EXPECT_TRUE(os.getloc() == std::locale::classic());
    os << 1000000;
    EXPECT_EQ(os.str(), "(1000000,1234567.5)1000000");
}

// Imbuing a file stream flushes it, so a stream already in the classic locale is not imbued again.
TEST(instance_text, a_stream_in_the_classic_locale_keeps_its_locale) {
    struct locale_counting_buffer : std::stringbuf {
        int changes = 0;
        void imbue(const std::locale& locale) override {
            ++changes;
            std::stringbuf::imbue(locale);
        }
    };
    auto record = make_record(product_schema::get().bag, 1, 2);
    record->row()->set(0, 1000000LL);
    record->row()->set(1, 2.5);
    locale_counting_buffer buffer;
    std::ostream os(&buffer);
    os.imbue(std::locale::classic());
    record->to_string(os, true);
    record->to_string(os, true);
    EXPECT_EQ(buffer.changes, 1);
    os.imbue(std::locale(std::locale::classic(), new grouping_punct));
    record->to_string(os, true);
    // The grouping locale set by the test is the second change, and to_string going back to the
    // classic one is the third.
    EXPECT_EQ(buffer.changes, 3);
    EXPECT_TRUE(os.getloc() == std::locale::classic());
    EXPECT_EQ(buffer.str(), "(1000000,2.5)(1000000,2.5)(1000000,2.5)");
}

TEST(instance_text, expired_and_empty_handles_fail) {
    const auto& schema = product_schema::get();
    auto record = make_record(schema.bag, 1, 2);
    {
        // The record is destroyed at the end of this block, while the list in slot 1 still has a
        // handle to it.
        auto gone = make_record(schema.bag, 2, 0);
        record->row()->set(0, 5LL);
        record->row()->set(1, std::vector<express::base>{express::base(gone)});
    }
    std::ostringstream os;
    try {
        record->to_string(os, false);
        ADD_FAILURE() << "an expired reference was written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to access deleted instance reference");
    }
    // Values go to the stream as they are reached, so a failure leaves what came before it: the 5
    // and the opening parenthesis of the list.
    EXPECT_EQ(os.str(), "(5,(");
    EXPECT_THROW(instance_text_text_of(express::base(), false), std::runtime_error);
}
