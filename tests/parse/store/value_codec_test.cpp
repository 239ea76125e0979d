/*
 * Decodes stored attribute values that are cut short, too long, wrongly tagged or at the edge of
 * what is allowed, and checks what impl::deserialize returns and what it leaves in its output. The
 * fixture keeps a small storage with two walls, numbered 1 and 2, that references in the values
 * resolve to. Each case of the table pairs a byte string with an output filled beforehand, decodes
 * into it and compares it afterwards. References that are well formed but name a missing record or
 * one of the wrong kind are tested apart, since there the storage throws instead of the decoder
 * returning false.
 */
#include "parse/store/store_golden_table.h"
#include "parse/store/test_value_storage.h"

#include "kestrum/exception.h"
#include "store/value_codec.h"
#include "support/product_schema.h"

#include <gtest/gtest.h>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kestrum::test {
namespace {

using bits = boost::dynamic_bitset<>;
using references = std::vector<express::base>;

// The check is held as a function without arguments, so that cases with outputs of different types
// fit in one vector.
struct read_case {
    std::string name;
    // Reads the value into an output holding the case's starting content; whether the result and
    // the output afterwards are the case's.
    std::function<bool()> holds;
};

class value_codec : public ::testing::Test {
protected:
    // T is deduced from both `start` and `after`, which must therefore have exactly the same type;
    // it also selects the deserialize overload under test.
    template <typename T>
    read_case reads(std::string name, std::string value, T start, bool result, T after) {
        // The arguments are captured by copy because they are gone when the case runs, while the
        // storage is reached through `this`, so a case must not outlive the fixture. && decodes
        // first and compares second; a wrong result ends the check without looking at the output.
        return {std::move(name), [this, value, start, result, after] {
                    T out = start;
                    return impl::deserialize(&store, value, out) == result && same(out, after);
                }};
    }

    // Members are initialised in the order declared: the storage needs the schema, and the walls
    // need the storage.
    const product_schema& schema = product_schema::get();
    test_value_storage store{schema.schema};
    express::base entity_1 = store.add(schema.wall, 1);
    express::base entity_2 = store.add(schema.wall, 2);
};

// Malformed values give false; a reader never reads past the value, and leaves its output as it
// was (fixed kinds, tag mismatch) or holding what it decoded before the fault (lists).
TEST_F(value_codec, boundary_and_malformed_values_give_their_result_and_output) {
    using strings = std::vector<std::string>;
    using integers = std::vector<std::vector<long long>>;
    using doubles = std::vector<std::vector<double>>;
    using nested = std::vector<references>;
    // Numbers are stored lowest byte first, so this is 2^64 - 8. Adding the 8 bytes of the length
    // prefix wraps to 0, which would get past a bounds check that adds before it compares.
    const std::string huge = bytes("\xf8\xff\xff\xff\xff\xff\xff\xff");
    const std::string record_1 = bytes("i\x01\0\0\0\0\0\0\0");
    const std::string record_2 = bytes("i\x02\0\0\0\0\0\0\0");
    const enumeration_reference literal_1{schema.kind, 1};
    const boost::logic::tribool yes(true);

    // A list keeps what was decoded before the fault: in "N prefix overruns" the 2 bytes "ab" are
    // read, then 5 are announced and 3 are there, so {"ab"} stays. Bytes left over are no fault in
    // R: of an inner length of 12 one integer is read, the reader moves on by 8 + 12 = 20 and
    // finds the 2. In T they are: 10 is not a multiple of the 9 bytes of a reference. N starts by
    // clearing its output, whereas P appends to it.
    const std::vector<read_case> cases = {
        reads("E with 3", bytes("E\x03"), yes, false, yes),
        reads("E alone", "E", yes, false, yes),
        reads("E with 7 in a longer value", bytes("E\x02\x07"), yes, false, yes),
        reads("D with 2", bytes("D\x02"), true, false, true),
        reads("C one byte short", bytes("C\x01\0\0\0\0\0\0"), 9LL, false, 9LL),
        reads("F one byte long", bytes("F\0\0\0\0\0\0\xf8\x3f\0"), 2.5, false, 2.5),
        reads("G read as C", "G12345678", 9LL, false, 9LL),
        reads("H of another tag", "G101", bits(std::string("1")), false, bits(std::string("1"))),
        reads("H with other characters", "H1x1", bits(), true, bits(std::string("101"))),
        reads("I of 16 bytes", bytes("I\x04\0\0\0\0\0\0\0\x02\0\0\0\0\0\0"), literal_1, false, literal_1),
        reads("I naming an entity", bytes("I\0\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0"), literal_1, false, literal_1),
        reads("I naming no literal", bytes("I\x04\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0"), literal_1, false, literal_1),
        reads("I with index -1", bytes("I\xff\xff\xff\xff\xff\xff\xff\xff\x02\0\0\0\0\0\0\0"), literal_1, false,
              literal_1),
        reads("J with a bad marker", bytes("Jx\x01\0\0\0\0\0\0\0"), entity_2, false, entity_2),
        reads("J one byte short", bytes("Ji\x01\0\0\0\0\0\0"), entity_2, false, entity_2),
        reads("L of 1 + 8n + 3 bytes", bytes("L\x01\0\0\0\0\0\0\0abc"), std::vector<long long>{7}, false,
              std::vector<long long>{7}),
        reads("N alone", "N", strings{"x"}, true, strings()),
        reads("N prefix overruns", bytes("N\x02\0\0\0\0\0\0\0ab\x05\0\0\0\0\0\0\0abc"), strings{"x"}, false,
              strings{"ab"}),
        reads("N length near 2^64", "N" + huge + "ab", strings{"x"}, false, strings()),
        reads("N prefix cut short", bytes("N\x01\0\0"), strings{"x"}, false, strings()),
        reads("G read as N", "Gab", strings{"x"}, false, strings{"x"}),
        reads("G read as R", "Gab", integers{{1}}, false, integers{{1}}),
        reads("G read as S", "Gab", doubles{{1.5}}, false, doubles{{1.5}}),
        reads("R inner length 12 moves on by 20", bytes("R\x0c\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0abcd"
                                                          "\x08\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0"),
              integers(), true, integers{{1}, {2}}),
        reads("R length near 2^64", "R" + huge, integers{{1}}, false, integers()),
        reads("O count overruns", bytes("O\x03\0\0\0\0\0\0\0" "10"), std::vector<bits>{bits(1)}, false,
              std::vector<bits>()),
        reads("O length near 2^64", "O" + huge + "1", std::vector<bits>{bits(1)}, false, std::vector<bits>()),
        reads("G read as O", "G", std::vector<bits>{bits(1)}, false, std::vector<bits>{bits(1)}),
        reads("P alone", "P", references(), true, references()),
        reads("P empty value", "", references(), false, references()),
        reads("P of 1 + 9*2 + 4 bytes", "P" + record_1 + record_2 + "abcd", references(), false, references()),
        reads("P of 5 bytes", bytes("Pi\x01\0\0"), references(), false, references()),
        reads("P bad marker after a good record", "P" + record_1 + bytes("x\x02\0\0\0\0\0\0\0"), references(),
              false, references{entity_1}),
        reads("P appends", "P" + record_2, references{entity_1}, true, references{entity_1, entity_2}),
        reads("T empty value", "", nested(), false, nested()),
        reads("T inner length 10", bytes("T\x0a\0\0\0\0\0\0\0") + record_1 + "z", nested(), false, nested()),
        reads("T prefix overruns", bytes("T\x12\0\0\0\0\0\0\0") + record_1, nested(), false, nested()),
        reads("T length near 2^64", "T" + huge + record_1, nested(), false, nested()),
        reads("T prefix cut short", bytes("T\x09\0\0"), nested(), false, nested()),
        reads("T bad marker", bytes("T\x12\0\0\0\0\0\0\0") + record_1 + bytes("x\x02\0\0\0\0\0\0\0"), nested(), false,
              nested{{entity_1}}),
        reads("T first list good, second overruns",
              bytes("T\x09\0\0\0\0\0\0\0") + record_1 + bytes("\x12\0\0\0\0\0\0\0") + record_2, nested(), false,
              nested{{entity_1}}),
    };
    for (const read_case& c : cases) {
        // A case yields only a bool, so its name has to be put into the failure message here.
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.holds());
    }
}

TEST_F(value_codec, resolving_errors_of_the_storage_reach_the_caller) {
    references out;
    try {
        // 0x63 is 99, a number the storage was never given.
        impl::deserialize(&store, bytes("Pi\x63\0\0\0\0\0\0\0"), out);
        FAIL() << "no exception";
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Instance #99 not found");
    }
    express::base one;
    // Number 1 exists, but as an entity, and the marker t asks for a typed value; the storage
    // throws for the wrong kind.
    EXPECT_THROW(impl::deserialize(&store, bytes("Jt\x01\0\0\0\0\0\0\0"), one), std::runtime_error);
}

} // namespace
} // namespace kestrum::test
