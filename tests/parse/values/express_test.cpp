/*
 * Exercises instance records and the handles that point at them: identity numbers, expiry,
 * comparison and hashing, access by attribute name, and the setters. A shared schema supplies the
 * declarations, and make() builds records that belong to no model. Handles do not own their
 * record, so the shared_ptr in each test decides how long a handle works; several tests drop it
 * deliberately and use expect_expired() to check the resulting error.
 */
#include "kestrum/express.h"

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>
#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"

namespace {

using kestrum::instance_data;

// A: (a INTEGER, b STRING), INVERSE ReferencedBy FOR B.a; B SUBTYPE OF A: (c REAL), with b derived
// in B; T = STRING.
struct express_test_schema {
    kestrum::entity* a = new kestrum::entity("A", 0, false, nullptr);
    // Members are initialised in declaration order, so A exists by the time B names it as its
    // supertype.
    kestrum::entity* b = new kestrum::entity("B", 1, false, a);
    kestrum::type_declaration* t = new kestrum::type_declaration("T", 2, new kestrum::simple_type(kestrum::simple_kind::string));
    std::unique_ptr<kestrum::schema_definition> schema;

    express_test_schema() {
        using kestrum::attribute;
        using kestrum::simple_kind;
        using kestrum::simple_type;
        a->set_attributes({new attribute("a", new simple_type(simple_kind::integer), false),
                           new attribute("b", new simple_type(simple_kind::string), false)},
                          {false, false});
        // The attribute list holds only what B adds, but the flags run over the full list
        // including inherited attributes: a, b, c. The true in the middle therefore marks A's b as
        // derived in B.
        b->set_attributes({new attribute("c", new simple_type(simple_kind::real), false)}, {false, true, false});
        // Needs A's attributes to be set already, because it takes the first of them as the one
        // being inverted.
        a->set_inverse_attributes({new kestrum::inverse_attribute("ReferencedBy", b, a->own_attributes()[0])});
        schema = std::make_unique<kestrum::schema_definition>("VALUES_TEST_SCHEMA",
                                                              std::vector<const kestrum::declaration*>{a, b, t});
    }
};

// Built on first use and then shared. Tests compare declarations by pointer, which works only
// because there is a single instance.
const express_test_schema& schema() {
    static const express_test_schema s;
    return s;
}

// The slot count has to cover inherited attributes as well: 2 for A, 3 for B. The record has no
// file, so anything that needs a model fails on it. For B, populate_derived_() puts the derived
// marker at position 1.
std::shared_ptr<instance_data> make(const kestrum::declaration* decl, std::uint32_t id, std::size_t slots) {
    auto record = std::make_shared<instance_data>(nullptr, decl, id, variant_array(slots));
    record->populate_derived_();
    return record;
}

// Only the exact message passes. An exception that is not a std::runtime_error escapes from here
// and fails the calling test.
void expect_expired(const std::function<void()>& access) {
    try {
        access();
        ADD_FAILURE() << "expired handle accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to access deleted instance reference");
    }
}

TEST(instance_record, identities_come_from_one_counter) {
    const std::uint32_t first = make(nullptr, 0, 0)->identity();
    // The record that gave `first` is already destroyed, so this also shows that a number is not
    // handed out again once its record is gone.
    EXPECT_EQ(make(nullptr, 0, 0)->identity(), first + 1);

    // Sized before any thread starts, so the inner vectors never move, and each thread appends to
    // its own without a lock.
    std::vector<std::vector<std::uint32_t>> seen(8);
    std::vector<std::thread> threads;
    for (auto& mine : seen) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < 2000; ++i) {
                mine.push_back(make(nullptr, 0, 0)->identity());
            }
        });
    }
    // The vectors may be read only after the joins, since the threads write to them
    // unsynchronised.
    for (auto& thread : threads) {
        thread.join();
    }
    std::unordered_set<std::uint32_t> distinct;
    for (const auto& mine : seen) {
        distinct.insert(mine.begin(), mine.end());
    }
    // Duplicates would collapse in the set, so 16000 distinct numbers prove that no two threads
    // got the same one.
    EXPECT_EQ(distinct.size(), 8u * 2000u);
}

// Kind 0 is blank and kind 1 is derived. Only the inherited b, at position 1 of B, is marked; the
// single slot of a T value stays blank.
TEST(instance_record, derived_positions_are_marked) {
    const auto of_b = make(schema().b, 1, 3);
    EXPECT_EQ(of_b->row()->index(0), 0u);
    EXPECT_EQ(of_b->row()->index(1), 1u);
    EXPECT_EQ(of_b->row()->index(2), 0u);
    const auto typed = make(schema().t, 0, 1);
    EXPECT_EQ(typed->row()->index(0), 0u);
}

TEST(instance_handle, removed_and_empty_handles_throw) {
    auto record = make(schema().a, 4, 2);
    express::base handle(record);
    express::entity as_entity(handle);
    EXPECT_EQ(handle.id(), 4u);
    EXPECT_EQ(handle.declaration(), schema().a);
    EXPECT_EQ(handle.file(), nullptr);
    // Drops the only owner, which expires both handles at once. The empty handle in the loop below
    // must fail with the same message, so callers cannot tell never set from removed.
    record.reset();
    for (const express::base& h : {handle, static_cast<express::base>(as_entity), express::base()}) {
        expect_expired([&] { (void)h.id(); });
        expect_expired([&] { (void)h.identity(); });
        expect_expired([&] { (void)h.declaration(); });
        expect_expired([&] { (void)h.data(); });
        expect_expired([&] { (void)h.get_attribute_value(0); });
    }
    expect_expired([&] { handle.set_attribute_value(0, 1LL); });
    expect_expired([&] { handle.unset_attribute_value(0); });
}

TEST(instance_handle, order_equality_and_hash_follow_the_record) {
    // Both records have the same declaration and the same id 1, so the checks below show that
    // handles compare by record and not by id.
    const auto first = make(schema().a, 1, 2);
    const auto second = make(schema().a, 1, 2);
    const express::base h1(first);
    const express::base h1_again(first);
    const express::base h2(second);
    EXPECT_TRUE(std::equal_to<express::base>()(h1, h1_again));
    EXPECT_FALSE(std::equal_to<express::base>()(h1, h2));
    EXPECT_EQ(std::hash<express::base>()(h1), first->identity());
    EXPECT_EQ(std::hash<express::base>()(express::base()), 0u);
    const std::set<express::base> ordered{h1, h1_again, h2};
    EXPECT_EQ(ordered.size(), 2u);
    const std::unordered_set<express::base> hashed{h1, h1_again, h2};
    EXPECT_EQ(hashed.size(), 2u);

    // After its record dies, a handle hashes to 0 instead of the identity. A hash container keyed
    // by handles can therefore lose track of an entry whose record is gone.
    express::base expired;
    {
        const auto gone = make(schema().a, 1, 2);
        expired = express::base(gone);
    }
    EXPECT_EQ(std::hash<express::base>()(expired), 0u);
    // An expired handle and an empty one share the hash 0 and the error message, yet they are not
    // equal.
    EXPECT_FALSE(std::equal_to<express::base>()(expired, express::base()));
}

TEST(instance_handle, only_entity_instances_become_entity_handles) {
    // This record stays alive throughout, so the expired error comes from the conversion: an
    // entity handle made from a T value is empty.
    const auto typed = make(schema().t, 0, 1);
    expect_expired([&] { (void)express::entity(express::base(typed)).id(); });
    const auto of_a = make(schema().a, 3, 2);
    EXPECT_EQ(express::entity(express::base(of_a)).id(), 3u);
}

// Names resolve over inherited attributes too: a is position 0, from A, and c is position 2, from
// B itself. Matching is case sensitive, so C is not found, and the message names the instance's
// own type even where the supertype was searched.
TEST(access_by_name, finds_exact_names_in_the_full_attribute_list) {
    const auto of_b = make(schema().b, 9, 3);
    express::entity e{express::base(of_b)};
    e.set_attribute_value("a", 5LL);
    e.set_attribute_value("c", 1.25);
    EXPECT_EQ(e.get_value<long long>("a"), 5);
    EXPECT_EQ(e.get("c").type(), kestrum::argument_type::real);
    EXPECT_EQ(e.get_value<double>("c"), 1.25);
    for (const std::string name : {"C", "d", ""}) {
        try {
            (void)e.get(name);
            ADD_FAILURE() << name;
        } catch (const kestrum::exception& error) {
            EXPECT_EQ(std::string(error.what()), name + " not found on B");
        }
    }
}

// Inverse attributes are answered by a model's inverse records, which an instance outside a model has not.
TEST(access_by_name, inverse_attributes_of_an_instance_outside_a_file_throw) {
    const auto of_a = make(schema().a, 4, 2);
    const express::entity e{express::base(of_a)};
    try {
        (void)e.get_inverse("ReferencedBy");
        ADD_FAILURE();
    } catch (const kestrum::exception& error) {
        EXPECT_STREQ(error.what(), "Instance #4 belongs to no file");
    }
    // The same instance now fails on the name instead of the missing file, so the name is looked
    // up first.
    try {
        (void)e.get_inverse("Nope");
        ADD_FAILURE();
    } catch (const kestrum::exception& error) {
        EXPECT_STREQ(error.what(), "Nope not found on A");
    }
}

// The default answers only for a null attribute. Without one, reading a null throws, and once b
// holds a value the default is ignored.
TEST(access_by_name, get_value_with_a_default_answers_null_attributes) {
    const auto of_a = make(schema().a, 2, 2);
    express::entity e{express::base(of_a)};
    EXPECT_EQ(e.get_value<std::string>("b", "fallback"), "fallback");
    EXPECT_THROW((void)e.get_value<std::string>("b"), kestrum::exception);
    e.set_attribute_value(1, std::string("set"));
    EXPECT_EQ(e.get_value<std::string>("b", "fallback"), "set");
}

TEST(attribute_setters, store_every_value_type) {
    const auto other = make(schema().a, 2, 2);
    const express::base o(other);
    // Without a declaration there are no attribute types to match, so each of the 18 slots can
    // take a different kind.
    const auto record = make(nullptr, 1, 18);
    express::base h(record);
    h.set_attribute_value(0, kestrum::blank{});
    h.set_attribute_value(1, kestrum::derived{});
    h.set_attribute_value(2, 7LL);
    h.set_attribute_value(3, true);
    h.set_attribute_value(4, boost::logic::tribool(false));
    h.set_attribute_value(5, 0.5);
    h.set_attribute_value(6, std::string("s"));
    h.set_attribute_value(7, boost::dynamic_bitset<>(3));
    h.set_attribute_value(8, kestrum::enumeration_reference{nullptr, 1});
    h.set_attribute_value(9, express::entity(o));
    h.set_attribute_value(10, std::vector<long long>{1});
    h.set_attribute_value(11, std::vector<double>{1.0});
    h.set_attribute_value(12, std::vector<std::string>{"x"});
    // An empty vector keeps its element type: this slot must report kind 14 and not blank.
    h.set_attribute_value(13, std::vector<boost::dynamic_bitset<>>{});
    h.set_attribute_value(14, std::vector<express::base>{o});
    h.set_attribute_value(15, std::vector<std::vector<long long>>{{1}});
    h.set_attribute_value(16, std::vector<std::vector<double>>{{1.0}});
    h.set_attribute_value(17, std::vector<std::vector<express::base>>{{o}});
    // The numbers skip 10 and 16. Position and kind agree up to 9, then drift apart: position 10
    // has kind 11, and position 15 has kind 17.
    const unsigned kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19};
    for (std::size_t i = 0; i < 18; ++i) {
        EXPECT_EQ(record->row()->index(i), kinds[i]) << i;
    }
    EXPECT_EQ(static_cast<express::base>(h.get_attribute_value(9)).id(), 2u);
    h.unset_attribute_value(9);
    EXPECT_TRUE(h.get_attribute_value(9).isNull());
}

TEST(attribute_setters, refuse_values_that_are_not_finite) {
    const auto record = make(nullptr, 1, 3);
    express::base h(record);
    h.set_attribute_value(0, 1.0);
    h.set_attribute_value(1, std::vector<double>{1.0});
    h.set_attribute_value(2, std::vector<std::vector<double>>{{1.0}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One bad element is enough to refuse a whole list, at either nesting depth. The last write
    // goes through an empty handle and still gets the finite-value message, so the value is
    // checked before the handle.
    const std::vector<std::function<void()>> writes = {
        [&] { h.set_attribute_value(0, nan); },
        [&] { h.set_attribute_value(0, -inf); },
        [&] { h.set_attribute_value(1, std::vector<double>{2.0, inf}); },
        [&] { h.set_attribute_value(2, std::vector<std::vector<double>>{{2.0}, {nan}}); },
        [&] { express::base().set_attribute_value(0, nan); },
    };
    for (const auto& write : writes) {
        try {
            write();
            ADD_FAILURE();
        } catch (const kestrum::exception& e) {
            EXPECT_STREQ(e.what(), "Only finite values are allowed");
        }
    }
    // The refused writes left the old contents alone: position 1 is still {1.0}, without the 2.0
    // that preceded the infinity.
    EXPECT_EQ(static_cast<double>(h.get_attribute_value(0)), 1.0);
    EXPECT_EQ(static_cast<std::vector<double>>(h.get_attribute_value(1)), std::vector<double>{1.0});
}

TEST(attribute_setters, an_expired_handle_writes_null_once) {
    const auto record = make(nullptr, 1, 1);
    express::base h(record);
    express::base gone;
    {
        const auto target = make(schema().a, 5, 2);
        h.set_attribute_value(0, express::base(target));
        // Taken while the target lives, so that after the block this is an expired handle and not
        // an empty one.
        gone = express::base(target);
    }
    // Storing a dead handle is not an error: it replaces the earlier reference with null. An empty
    // handle does the same below.
    h.set_attribute_value(0, gone);
    EXPECT_TRUE(h.get_attribute_value(0).isNull());
    h.set_attribute_value(0, express::base());
    EXPECT_TRUE(h.get_attribute_value(0).isNull());
}

// The exception depends on how the attribute was addressed: a bad position throws
// std::out_of_range, an unknown name throws kestrum::exception. A record without a row counts as
// size 0, so position 0 is refused even though A declares two attributes.
TEST(attribute_setters, positions_outside_the_instance_change_nothing) {
    const auto of_a = make(schema().a, 1, 2);
    express::base h(of_a);
    EXPECT_THROW(h.set_attribute_value(2, 1LL), std::out_of_range);
    EXPECT_THROW(h.set_attribute_value("nope", 1LL), kestrum::exception);
    EXPECT_THROW(h.unset_attribute_value(5), std::out_of_range);
    const auto without_row = std::make_shared<instance_data>(nullptr, schema().a, 1, std::nullopt);
    try {
        express::base(without_row).set_attribute_value(0, 1LL);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index 0 is out of range for storage of size 0");
    }
}

} // namespace
