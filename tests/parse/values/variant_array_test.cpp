/*
 * Exercises variant_array, a fixed-size row whose slots each hold one of 23 kinds of value, tagged
 * 0 to 22. The fixture supplies one sample per kind, bundled with functions that store, compare
 * and read it, so the same loops can cover all kinds and all ordered pairs of them. The remaining
 * tests pin single rules: bounds, emptied slots, mutable access, moves, and the release of handles
 * that are overwritten. Handles refer weakly to records, so the tests hold the records separately.
 */
#include "values/variant_array_impl.h"

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/instance_data.h"
#include "support/same_value.h"

namespace {

using kestrum::impl::reference_aggregate;
using kestrum::impl::reference_aggregate_of_aggregates;
using kestrum::impl::reference_element;
using kestrum::impl::storage_type_mismatch;

using kestrum::test::same;

// One value of one row alternative, with what the row must report for it.
struct kind_sample {
    // Must equal the row's own number for the kind, which index() reports and get_type_name()
    // accepts.
    unsigned tag;
    std::string name;
    // What size_visitor returns: -1 for a single value, otherwise the number of outer elements.
    // The nested {{1.5, 2.5}} therefore counts 1, not 2.
    int count;
    std::function<void(variant_array&, std::size_t)> set;
    std::function<bool(const variant_array&, std::size_t)> holds;
    // Discards the result; it exists to provoke the exception when the slot holds another kind.
    std::function<void(const variant_array&, std::size_t)> read;
};

template <typename T>
kind_sample sample(unsigned tag, std::string name, int count, T value) {
    // The lambdas capture the value by copy and store it as a const lvalue, so one sample can fill
    // any number of rows without being used up.
    return {tag, std::move(name), count, [value](variant_array& row, std::size_t i) { row.set(i, value); },
            [value](const variant_array& row, std::size_t i) { return same(row.get<T>(i), value); },
            [](const variant_array& row, std::size_t i) { (void)row.get<T>(i); }};
}

class variant_array_test : public ::testing::Test {
protected:
    // The samples hold only handles to these two records. As fixture members they live until the
    // test ends, which keeps those handles valid throughout.
    std::shared_ptr<kestrum::instance_data> record =
        std::make_shared<kestrum::instance_data>(nullptr, nullptr, 7, std::nullopt);
    std::shared_ptr<kestrum::instance_data> other =
        std::make_shared<kestrum::instance_data>(nullptr, nullptr, 8, std::nullopt);

    std::vector<kind_sample> samples() const {
        const express::base a(record);
        const express::base b(other);
        // The fixture's address merely serves as a distinct non-null pointer. No enumeration_type
        // object lives there, so the pointer may be compared but must not be dereferenced.
        const auto* enumeration = reinterpret_cast<const kestrum::enumeration_type*>(this);
        return {
            sample(0, "null", -1, kestrum::blank{}),
            sample(1, "derived", -1, kestrum::derived{}),
            sample(2, "int", -1, 42LL),
            sample(3, "bool", -1, true),
            sample(4, "logical", -1, boost::logic::tribool(boost::logic::indeterminate)),
            sample(5, "real", -1, 2.5),
            sample(6, "string", -1, std::string(40, 'x')),
            sample(7, "binary", -1, boost::dynamic_bitset<>(std::string("10110"))),
            sample(8, "enumeration", -1, kestrum::enumeration_reference{enumeration, 2}),
            sample(9, "instance", -1, a),
            sample(10, "aggregate", 0, kestrum::empty_aggregate{}),
            sample(11, "aggregate of int", 3, std::vector<long long>{1, 2, 3}),
            sample(12, "aggregate of real", 2, std::vector<double>{0.5, -1.0}),
            sample(13, "aggregate of string", 2, std::vector<std::string>{"a", std::string(50, 'b')}),
            sample(14, "aggregate of binary", 1, std::vector<boost::dynamic_bitset<>>{boost::dynamic_bitset<>(70)}),
            sample(15, "aggregate of instance", 2, std::vector<express::base>{a, b}),
            sample(16, "aggregate of aggregate", 0, kestrum::empty_aggregate_of_aggregate{}),
            sample(17, "aggregate of aggregate of int", 3, std::vector<std::vector<long long>>{{1}, {}, {2, 3}}),
            sample(18, "aggregate of aggregate of real", 1, std::vector<std::vector<double>>{{1.5, 2.5}}),
            sample(19, "aggregate of aggregate of instance", 2, std::vector<std::vector<express::base>>{{a}, {a, b}}),
            sample(20, "unresolved reference", -1, kestrum::instance_reference{12, 345}),
            sample(21, "unresolved reference aggregate", 2, reference_aggregate{kestrum::instance_reference{3, 4}, a}),
            sample(22, "unresolved reference aggregate of aggregates", 1,
                   reference_aggregate_of_aggregates{{kestrum::instance_reference{5, 6}, b}}),
        };
    }
};

TEST_F(variant_array_test, every_kind_is_stored_read_counted_and_named) {
    for (const kind_sample& k : samples()) {
        SCOPED_TRACE(k.name);
        // Only the middle of three slots is written, so a write that spills to either side changes
        // a neighbour's tag from 0.
        variant_array row(3);
        k.set(row, 1);
        EXPECT_EQ(row.index(1), k.tag);
        EXPECT_TRUE(k.holds(row, 1));
        EXPECT_EQ(row.apply_visitor(size_visitor{}, 1), k.count);
        EXPECT_EQ(row.get_type_name(k.tag), k.name);
        EXPECT_EQ(row.index(0), 0u);
        EXPECT_EQ(row.index(2), 0u);
    }
}

// Runs 23 x 23 = 529 ordered pairs. The 506 pairs of different kinds also attempt a read of the
// old kind, which must throw.
TEST_F(variant_array_test, every_kind_overwrites_every_other_and_wrong_reads_name_both_kinds) {
    const std::vector<kind_sample> all = samples();
    for (const kind_sample& before : all) {
        for (const kind_sample& after : all) {
            SCOPED_TRACE(before.name + " then " + after.name);
            variant_array row(2);
            // Slot 0 keeps its own copy of the earlier value as a witness: releasing the one in
            // slot 1 must not damage it.
            before.set(row, 0);
            before.set(row, 1);
            after.set(row, 1);
            EXPECT_EQ(row.index(1), after.tag);
            EXPECT_TRUE(after.holds(row, 1));
            EXPECT_TRUE(before.holds(row, 0));
            // With equal kinds the read would rightly succeed, so only the overwrite is checked.
            if (before.tag == after.tag) {
                continue;
            }
            try {
                before.read(row, 1);
                ADD_FAILURE() << "reading the wrong kind succeeded";
            } catch (const storage_type_mismatch& e) {
                // For int overwritten by real this expects "Requested type int does not match
                // actual type real".
                EXPECT_EQ(std::string(e.what()),
                          "Requested type " + before.name + " does not match actual type " + after.name);
            }
        }
    }
}

TEST_F(variant_array_test, positions_beyond_the_row_are_refused_by_every_operation) {
    struct probe {
        std::size_t slots;
        std::size_t position;
    };
    // Covers an empty row, the first position past the end, and a position above the 255 slots a
    // row can have. For the second the text is "Index 3 is out of range for storage of size 3".
    for (const probe p : {probe{0, 0}, probe{3, 3}, probe{3, 300}}) {
        variant_array row(p.slots);
        const std::string text = "Index " + std::to_string(p.position) + " is out of range for storage of size " +
                                 std::to_string(p.slots);
        // The const get and the mutable get for references are listed separately because they are
        // different overloads, and both must check the position. The lambdas capture row and p by
        // reference, so they may run only within this iteration.
        const std::vector<std::function<void()>> operations = {
            [&] { (void)row.index(p.position); },
            [&] { (void)std::as_const(row).get<long long>(p.position); },
            [&] { (void)row.get<kestrum::instance_reference>(p.position); },
            [&] { row.set(p.position, 1LL); },
            [&] { (void)row.apply_visitor(size_visitor{}, p.position); },
            [&] { row.destroy_type_at_index(p.position); },
        };
        for (const auto& operation : operations) {
            try {
                operation();
                ADD_FAILURE() << "position " << p.position << " accepted";
            } catch (const std::out_of_range& e) {
                EXPECT_EQ(std::string(e.what()), text);
            }
        }
        EXPECT_EQ(row.size(), p.slots);
    }
}

TEST(variant_array, holds_at_most_255_slots) {
    EXPECT_EQ(variant_array(255).size(), 255u);
    EXPECT_THROW(variant_array(256), std::out_of_range);
}

// An emptied slot differs from a null one: null is kind 0 and can be read, while an emptied slot
// reports 23, one past the last kind, and refuses reads and visitors.
TEST(variant_array, an_emptied_slot_has_no_kind) {
    variant_array row(1);
    row.set(0, std::string("text"));
    row.destroy_type_at_index(0);
    // Emptying twice must be harmless; a second release of the same string would be a double free.
    row.destroy_type_at_index(0);
    EXPECT_EQ(row.index(0), 23u);
    EXPECT_EQ(row.get_type_name(23), "");
    try {
        (void)row.get<std::string>(0);
        ADD_FAILURE();
    } catch (const storage_type_mismatch& e) {
        EXPECT_STREQ(e.what(), "Requested type string does not match actual type ");
    }
    try {
        (void)row.apply_visitor(size_visitor{}, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // A visitor fails with a plain runtime_error here, whereas a typed read reports a
        // storage_type_mismatch.
        EXPECT_STREQ(e.what(), "Invalid variant index");
    }
}

TEST(variant_array, mutable_access_to_references_refuses_other_kinds) {
    variant_array row(2);
    row.set(0, kestrum::instance_reference{9, 100});
    // The mutable get returns a reference into the slot, so assigning to name changes the stored
    // value, as the const read below confirms.
    row.get<kestrum::instance_reference>(0).name = 10;
    EXPECT_EQ(std::as_const(row).get<kestrum::instance_reference>(0).name, 10u);
    row.set(1, reference_aggregate{kestrum::instance_reference{1, 2}});
    // Moves the contents out but leaves the slot's kind as it was, so the failing reads below
    // still meet a reference aggregate.
    reference_aggregate moved = std::move(row.get<reference_aggregate>(1));
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_THROW((void)row.get<reference_aggregate_of_aggregates>(1), std::bad_cast);
    EXPECT_THROW((void)row.get<kestrum::instance_reference>(1), std::bad_cast);
}

TEST(variant_array, a_value_taken_from_its_own_slot_can_be_stored_back) {
    variant_array row(1);
    row.set(0, std::vector<std::string>{"a", "b"});
    // The argument may refer to the very slot being overwritten. If set released the old value
    // before taking the new one, it would copy from freed memory.
    row.set(0, std::as_const(row).get<std::vector<std::string>>(0));
    EXPECT_EQ(std::as_const(row).get<std::vector<std::string>>(0), (std::vector<std::string>{"a", "b"}));
}

TEST(variant_array, moving_hands_the_block_over) {
    variant_array source(2);
    source.set(1, std::string("kept"));
    variant_array target(std::move(source));
    // The source must drop to size 0, since keeping its old size would leave two rows claiming the
    // same block.
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(target.get<std::string>(1), "kept");
    variant_array assigned(1);
    assigned.set(0, std::vector<double>{1.0});
    // The target already owns a value and has another size, so assignment must take over the size
    // as well as the contents.
    assigned = std::move(target);
    EXPECT_EQ(assigned.size(), 2u);
    EXPECT_EQ(assigned.get<std::string>(1), "kept");
}

TEST(variant_array, a_moved_in_handle_empties_its_source) {
    auto record = std::make_shared<kestrum::instance_data>(nullptr, nullptr, 1, std::nullopt);
    express::base handle(record);
    variant_array row(1);
    row.set(0, std::move(handle));
    // The record is still alive, so this throw shows that the handle itself was emptied, not that
    // its record expired.
    EXPECT_THROW((void)handle.id(), std::runtime_error);
    EXPECT_EQ(row.get<express::base>(0).id(), 1u);
}

// Counts the live allocations made for records, so a test can tell when a control block is freed.
template <typename T>
struct counting_allocator {
    using value_type = T;
    // A pointer, so that copies and rebound allocators all update the test's one counter.
    int* live;
    explicit counting_allocator(int* counter) : live(counter) {}
    // std::allocate_shared rebinds the allocator to its internal block type, which needs this
    // conversion between element types.
    template <typename U>
    counting_allocator(const counting_allocator<U>& other) : live(other.live) {}
    T* allocate(std::size_t n) {
        ++*live;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        --*live;
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const counting_allocator<U>& other) const {
        // Allocators compare equal when they share a counter, whatever their element type.
        return live == other.live;
    }
};

TEST(variant_array, overwriting_a_handle_releases_its_weak_reference) {
    for (const bool in_aggregate : {false, true}) {
        int live = 0;
        // Declared outside the inner block so that it outlives the record. If it died first, its
        // destructor could release a handle that set had left behind and hide the leak.
        variant_array row(1);
        {
            // allocate_shared puts the record and its control block in one allocation, which is
            // freed only when the last weak reference is gone. A leaked handle would therefore
            // keep live at 1.
            auto record = std::allocate_shared<kestrum::instance_data>(counting_allocator<kestrum::instance_data>(&live),
                                                                       nullptr, nullptr, 1, std::nullopt);
            if (in_aggregate) {
                // Two handles to one record, so releasing just the first element of the aggregate
                // is not enough.
                row.set(0, std::vector<express::base>{express::base(record), express::base(record)});
            } else {
                row.set(0, express::base(record));
            }
            row.set(0, kestrum::blank{});
        }
        EXPECT_EQ(live, 0);
    }
}

} // namespace
