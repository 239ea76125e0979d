/*
 * Checks how conversion settings behave when unset, when copied and when read from text streams. A
 * setting holds an optional value, and get() returns that value or the default, or fails if there
 * is neither. The text tests run the stream operators for containers and enumerations, which
 * report bad input differently: containers throw boost::bad_lexical_cast, while enumerations set
 * the stream's fail bit.
 */
#include "kestrum/settings.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/turkish_locale.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <locale>
#include <sstream>

namespace kestrum::geom {
namespace {

using namespace settings_detail;

TEST(settings, new_settings_are_unset_and_readers_see_their_defaults) {
    const settings s;
    // value shows whether something was stored, get() what a reader sees. The settings are const,
    // so reading a default cannot store it.
    EXPECT_FALSE(s.get<MesherLinearDeflection>().value);
    EXPECT_FALSE(s.get<ContextIds>().value);
    EXPECT_EQ(s.get<MesherLinearDeflection>().get(), 0.001);
    EXPECT_EQ(s.get<MesherAngularDeflection>().get(), 0.5);
    EXPECT_EQ(s.get<LengthUnit>().get(), 1.0);
    EXPECT_EQ(s.get<Precision>().get(), 0.00001);
    EXPECT_EQ(s.get<IteratorOutput>().get(), TRIANGULATED);
    EXPECT_TRUE(s.get<WeldVertices>().get());
    EXPECT_TRUE(s.get<ApplyDefaultMaterials>().get());
    EXPECT_FALSE(s.get<UseWorldCoords>().get());
    EXPECT_FALSE(s.get<ConvertBackUnits>().get());
}

TEST(settings, reading_an_unset_setting_without_default_names_it) {
    const settings s;
    using test::error_text;
    EXPECT_EQ(error_text([&] { s.get<MaxOffset>().get(); }), "Setting 'max-offset' is not set and has no default");
    EXPECT_EQ(error_text([&] { s.get<ApplyOffset>().get(); }), "Setting 'apply-offset' is not set and has no default");
    EXPECT_EQ(error_text([&] { s.get<ForceSpaceTransparency>().get(); }),
              "Setting 'force-space-transparency' is not set and has no default");

    settings set;
    // A stored zero must count as set. The test is whether a value is present, not whether it is
    // non-zero.
    set.get<MaxOffset>().value = 0.0;
    EXPECT_EQ(set.get<MaxOffset>().get(), 0.0);
}

TEST(settings, assignment_copies_unset_settings_as_unset) {
    settings target;
    // The target holds ids that the source lacks, so the assignment has to clear them. Copying
    // only the values that are set would leave {1, 2} behind.
    target.get<ContextIds>().value = std::set<int>{1, 2};
    target.get<BaseUri>().value = std::string("old");
    settings source;
    source.get<BaseUri>().value = std::string("new");
    source.get<ModelOffset>().value = std::vector<double>{1, 2, 3};

    target = source;
    EXPECT_FALSE(target.get<ContextIds>().value);
    EXPECT_EQ(*target.get<BaseUri>().value, "new");
    EXPECT_EQ(*target.get<ModelOffset>().value, (std::vector<double>{1, 2, 3}));

    const settings copy(source);
    EXPECT_EQ(*copy.get<BaseUri>().value, "new");
    EXPECT_FALSE(copy.get<ContextIds>().value);
}

// One case of reading a token into a container: the values held afterwards, and whether a piece
// failed to convert (the values are those inserted before the failure).
template <class Container>
struct container_case {
    const char* token;
    Container expected;
    bool throws;
};

template <class Container>
void read_cases(const std::vector<container_case<Container>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        Container value;
        std::istringstream in(c.token);
        // A piece that cannot be converted makes the operator itself throw, and the elements
        // inserted before it stay in the container.
        if (c.throws) {
            EXPECT_THROW(in >> value, boost::bad_lexical_cast);
        } else {
            in >> value;
        }
        EXPECT_EQ(value, c.expected);
    }
}

TEST(settings_text_input, container_tokens) {
    // The token is split at each comma and empty pieces are kept. So "1,,2" inserts 1, fails on
    // the empty piece and never reaches 2, and an empty token is one empty piece, which is no
    // integer. The last case is too large for a 32-bit int.
    read_cases<std::set<int>>({
        {"1,2,2,-3", {-3, 1, 2}, false},
        {"1,,2", {1}, true},
        {"+7", {7}, false},
        {"", {}, true},
        {"5,x,6", {5}, true},
        {"99999999999", {}, true},
    });
    // A vector keeps order and duplicates, unlike the sets. The trailing comma in "1.5," leaves an
    // empty last piece, which fails after 1.5 has been stored.
    read_cases<std::vector<double>>({
        {"0.5,1e3", {0.5, 1000.0}, false},
        {"a", {}, true},
        {"2,2,1", {2.0, 2.0, 1.0}, false},
        {"1.5,", {1.5}, true},
    });
    // For strings an empty piece is a valid value, so the inputs that fail for numbers succeed
    // here and insert "".
    read_cases<std::set<std::string>>({
        {",x", {"", "x"}, false},
        {"", {""}, false},
        {"a,,b", {"", "a", "b"}, false},
    });
}

TEST(settings_text_input, values_are_added_to_what_the_container_holds) {
    std::set<int> ids;
    std::istringstream first("1,2,2,-3");
    first >> ids;
    std::istringstream second("4");
    second >> ids;
    EXPECT_EQ(ids, (std::set<int>{-3, 1, 2, 4}));

    // One extraction takes one blank-separated token. 7 is added and 8 stays in the stream.
    std::istringstream two_tokens("7 8");
    two_tokens >> ids;
    EXPECT_EQ(ids, (std::set<int>{-3, 1, 2, 4, 7}));
}

TEST(settings_text_input, enumeration_names) {
    struct enumeration_case {
        const char* text;
        IteratorOutputOptions expected;
        bool fails;
    };
    // Case and surrounding blanks do not matter, but the spelling must match: "Serialised" with an
    // s fails. Failing rows expect NATIVE, the value held before the read.
    const std::vector<enumeration_case> cases = {
        {"serialized", SERIALIZED, false},
        {"Serialised", NATIVE, true},
        {"  native  ", NATIVE, false},
        {"TRIANGULATED", TRIANGULATED, false},
        {"", NATIVE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IteratorOutputOptions value = NATIVE;
        std::istringstream in(c.text);
        in >> value;
        EXPECT_EQ(in.fail(), c.fails);
        EXPECT_EQ(value, c.expected);
    }

    // The start value differs from the expected one, so a read that did nothing would be noticed.
    TriangulationMethod method = POLYHEDRON_WITH_HOLES;
    std::istringstream blanks(" triangle_mesh ");
    blanks >> method;
    EXPECT_EQ(method, TRIANGLE_MESH);

    OutputDimensionalityTypes dimensionality = CURVES;
    std::istringstream surfaces("curves_surfaces_and_solids");
    surfaces >> dimensionality;
    EXPECT_EQ(dimensionality, CURVES_SURFACES_AND_SOLIDS);
}

TEST(settings_text_input, an_unknown_name_keeps_the_other_state_bits) {
    IteratorOutputOptions value = NATIVE;
    std::istringstream in("bogus");
    in >> value;
    EXPECT_TRUE(in.fail());
    // Reading "bogus" reaches the end of the input and sets the eof bit. Reporting the unknown
    // name must add the fail bit without clearing that one.
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.bad());
}

TEST(settings_text_input, names_and_numbers_do_not_follow_the_global_locale) {
    // Turkish upper-cases i to a dotted capital and writes decimals with a comma, so
    // locale-dependent code would miss "triangulated" and misread "0.5". The streams are created
    // after this object because a stream takes on the global locale when it is constructed.
    const test::turkish_global_locale turkish;
    IteratorOutputOptions value = NATIVE;
    std::istringstream in("triangulated");
    in >> value;
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(value, TRIANGULATED);

    std::vector<double> numbers;
    std::istringstream list("0.5,1e3");
    list >> numbers;
    EXPECT_EQ(numbers, (std::vector<double>{0.5, 1000.0}));
}

} // namespace
} // namespace kestrum::geom
