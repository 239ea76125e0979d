/*
 * Checks how an attribute_value, a view of one position in an instance's row, converts to C++
 * types, reports its kind and size, and fails. The fixture fills most of a twelve-slot record with
 * values of different kinds, and at() makes a new view of a position, so the tests name values by
 * index alone. On a position outside the row the conversions throw kestrum::exception, whereas
 * type() and size() throw std::out_of_range.
 */
#include "kestrum/attribute_value.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>
#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"

namespace {

using kestrum::attribute_value;

// Positions 0 and 11 are never written, and the tests use 0 as the null attribute. Changing an
// index in SetUp() means changing the expected messages too, since they quote it.
class attribute_value_test : public ::testing::Test {
protected:
    // The stored enumeration value keeps a pointer to this type. Being declared first, it is
    // destroyed last and so outlives the record.
    kestrum::enumeration_type kinds{"K", 0, {"NOTDEFINED", "USERDEFINED", "ELEMENT"}};
    // Handles do not keep their record alive, so the fixture has to own the target; otherwise the
    // references at 7 and 9 would be expired when read.
    std::shared_ptr<kestrum::instance_data> target =
        std::make_shared<kestrum::instance_data>(nullptr, nullptr, 3, std::nullopt);
    std::shared_ptr<kestrum::instance_data> record =
        std::make_shared<kestrum::instance_data>(nullptr, nullptr, 1, variant_array(12));

    void SetUp() override {
        express::base h(record);
        h.set_attribute_value(1, 42LL);
        h.set_attribute_value(2, true);
        h.set_attribute_value(3, kestrum::enumeration_reference{&kinds, 2});
        h.set_attribute_value(4, std::string("text"));
        h.set_attribute_value(5, 2.5);
        h.set_attribute_value(6, std::vector<std::vector<long long>>{{1}, {2}, {3}});
        h.set_attribute_value(7, express::base(target));
        h.set_attribute_value(8, boost::logic::tribool(boost::logic::indeterminate));
        h.set_attribute_value(9, std::vector<express::base>{express::base(target)});
        h.set_attribute_value(10, kestrum::derived{});
    }

    // The temporary handle is gone when this returns. The view stays readable because the fixture
    // still owns the record.
    attribute_value at(std::size_t i) const { return express::base(record).get_attribute_value(i); }
};

TEST_F(attribute_value_test, conversions_read_their_own_kind) {
    EXPECT_EQ(static_cast<long long>(at(1)), 42);
    EXPECT_TRUE(static_cast<bool>(at(2)));
    EXPECT_EQ(static_cast<std::string>(at(4)), "text");
    EXPECT_EQ(static_cast<double>(at(5)), 2.5);
    const kestrum::enumeration_reference literal = at(3);
    EXPECT_EQ(literal.type, &kinds);
    EXPECT_EQ(literal.index, 2u);
    EXPECT_EQ(static_cast<express::base>(at(7)).id(), 3u);
    EXPECT_TRUE(indeterminate(static_cast<boost::logic::tribool>(at(8))));
    const std::vector<std::vector<long long>> nested = at(6);
    EXPECT_EQ(nested.size(), 3u);
    const std::vector<express::base> handles = at(9);
    EXPECT_EQ(handles.at(0).id(), 3u);
}

// These conversions go one way only. A boolean reads as a logical, an enumeration value as its
// literal (index 2 is ELEMENT) and an integer as a real, but the next test shows a real refused as
// an integer and a logical refused as a boolean.
TEST_F(attribute_value_test, the_allowed_conversions_across_kinds) {
    EXPECT_TRUE(static_cast<bool>(static_cast<boost::logic::tribool>(at(2))));
    EXPECT_EQ(static_cast<std::string>(at(3)), "ELEMENT");
    EXPECT_EQ(static_cast<double>(at(1)), 42.0);
}

TEST_F(attribute_value_test, other_mismatches_name_both_kinds_and_the_index) {
    struct row {
        std::function<void(const attribute_value&)> read;
        std::size_t index;
        std::string message;
    };
    // The requested kind comes first in the message and the stored kind second. For index 15 there
    // is no stored kind, so the range error takes the place of the mismatch.
    const row rows[] = {
        {[](const attribute_value& v) { (void)static_cast<long long>(v); }, 5,
         "Requested type <int> does not match actual type <real> at index 5"},
        {[](const attribute_value& v) { (void)static_cast<std::string>(v); }, 0,
         "Requested type <string> does not match actual type <null> at index 0"},
        {[](const attribute_value& v) { (void)static_cast<bool>(v); }, 8,
         "Requested type <bool> does not match actual type <logical> at index 8"},
        {[](const attribute_value& v) { (void)static_cast<std::vector<double>>(v); }, 6,
         "Requested type <aggregate of real> does not match actual type <aggregate of aggregate of int> at index 6"},
        {[](const attribute_value& v) { (void)static_cast<double>(v); }, 10,
         "Requested type <real> does not match actual type <derived> at index 10"},
        {[](const attribute_value& v) { (void)static_cast<kestrum::enumeration_reference>(v); }, 4,
         "Requested type <enumeration> does not match actual type <string> at index 4"},
        {[](const attribute_value& v) { (void)static_cast<long long>(v); }, 15,
         "Index 15 is out of range for storage of size 12"},
    };
    for (const row& r : rows) {
        try {
            r.read(at(r.index));
            ADD_FAILURE() << r.message;
        } catch (const kestrum::exception& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

// A view of position 15 can be made and fails only when it is used, but position 257 is refused at
// once: cut down to one byte it would be 1, and the view would read the 42 stored there.
TEST_F(attribute_value_test, null_kind_and_size) {
    EXPECT_TRUE(at(0).isNull());
    EXPECT_FALSE(at(1).isNull());
    // Being out of range is not the same as being null. The answer is false without an exception,
    // so isNull() cannot serve as a bounds check.
    EXPECT_FALSE(at(15).isNull());
    EXPECT_EQ(at(0).type(), kestrum::argument_type::null);
    EXPECT_EQ(at(6).type(), kestrum::argument_type::aggregate_of_aggregate_of_integer);
    EXPECT_EQ(at(6).size(), 3u);
    EXPECT_EQ(at(9).size(), 1u);
    // A scalar has no size and answers the largest std::size_t, so a loop bounded by size() must
    // check the kind first.
    EXPECT_EQ(at(1).size(), static_cast<std::size_t>(-1));
    try {
        (void)at(15).type();
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index 15 is out of range for storage of size 12");
    }
    EXPECT_THROW((void)at(15).size(), std::out_of_range);
    // The view holds positions in one byte; a larger one must not read another attribute.
    EXPECT_THROW((void)at(257), std::out_of_range);
}

// Missing storage behaves like a row of size 0: even position 0 is out of range, hence not null,
// and fails on conversion and on type().
TEST(attribute_value, a_record_without_row_reads_as_a_row_without_slots) {
    const auto record = std::make_shared<kestrum::instance_data>(nullptr, nullptr, 1, std::nullopt);
    const attribute_value v = express::base(record).get_attribute_value(0);
    EXPECT_FALSE(v.isNull());
    EXPECT_THROW((void)static_cast<long long>(v), kestrum::exception);
    EXPECT_THROW((void)v.type(), std::out_of_range);
}

} // namespace
