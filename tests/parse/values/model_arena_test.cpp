#include "values/model_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parse/model_fixture.h"
#include "kestrum/storage.h"
#include "values/variant_array_impl.h"

namespace {

using editing_test::model;
using kestrum::impl::arena_scope;
using kestrum::impl::model_arena;

const std::string relations = "#1=IFCPERSON($,'Doe',$,$,$,$,$,$);\n"
                              "#2=IFCACTORROLE(.ARCHITECT.,$,'first');\n"
                              "#3=IFCPERSONANDORGANIZATION(#1,$,(#2,#2));\n"
                              "#10=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,'whole',$,#11,(#11));\n"
                              "#11=IFCBUILDING('1ZIpmTDrP5KvFm5Hy8LfS6',$,'part',$,$,$,$,$,$,$,$,$);\n";

// An arena that the test closes however it leaves.
struct closing_arena {
    model_arena* arena = model_arena::make();
    ~closing_arena() { arena->close(); }
};

TEST(model_arena, handles_and_records_outlive_the_model_safely) {
    std::vector<express::base> handles;
    std::shared_ptr<kestrum::instance_data> kept;
    {
        model m(relations);
        for (int id : {1, 2, 3, 10, 11}) {
            handles.push_back(m[id]);
        }
        EXPECT_EQ(static_cast<std::string>(m[2].get_attribute_value(2)), "first");
        kept = std::get<kestrum::impl::in_memory_file_storage>(m->storage).by_id.at(11);
    }
    // The handles' bookkeeping and a record still held outlive the arena's values, not its records.
    for (const express::base& handle : handles) {
        const std::equal_to<express::base> same;
        EXPECT_EQ(handle.expired(), !same(handle, express::base(kept)));
        EXPECT_TRUE(same(handle, express::base(handle)));
        EXPECT_EQ(std::hash<express::base>()(handle), std::hash<express::base>()(express::base(handle)));
    }
    EXPECT_EQ(kept->id(), 11u);
    kept.reset();
    for (const express::base& handle : handles) {
        EXPECT_TRUE(handle.expired());
        EXPECT_THROW(handle.id(), std::runtime_error);
    }
}

TEST(model_arena, values_are_freed_whatever_arena_is_current) {
    closing_arena owner;
    variant_array outside(2);
    {
        const arena_scope in_arena(owner.arena);
        variant_array inside(2);
        inside.set(0, std::string("a text longer than a short string's room"));
        // A value made in the arena replaces one made outside it, and the other way round.
        outside.set(0, std::vector<double>{1.0, 2.0});
        inside.set(1, std::vector<long long>{1, 2, 3});
        {
            const arena_scope general(nullptr);
            inside.set(0, std::string("made outside any arena, in an arena row"));
            EXPECT_EQ(model_arena::current(), nullptr);
        }
        EXPECT_EQ(model_arena::current(), owner.arena);
        EXPECT_EQ(inside.get<std::string>(0), "made outside any arena, in an arena row");
        EXPECT_EQ(inside.get<std::vector<long long>>(1).size(), 3u);
    }
    EXPECT_EQ(model_arena::current(), nullptr);
    outside.set(0, std::string("made outside any arena"));
    EXPECT_EQ(outside.get<std::string>(0), "made outside any arena");
}

TEST(model_arena, records_of_many_blocks_are_given_back_to_their_arenas) {
    // Enough records for several blocks of records, from two arenas made current in turn, and
    // released in another order than they were made: each record finds its own arena.
    std::vector<std::shared_ptr<kestrum::instance_data>> records;
    std::vector<express::base> handles;
    {
        closing_arena first;
        closing_arena second;
        for (std::uint32_t id = 1; id <= 20000; ++id) {
            const arena_scope in_arena(id % 3 == 0 ? second.arena : first.arena);
            variant_array row(2);
            row.set(0, std::string("a value long enough to leave the string's own room"));
            records.push_back(kestrum::impl::make_record(nullptr, nullptr, id, std::move(row)));
        }
        for (std::size_t i = 0; i < records.size(); i += 2) {
            handles.emplace_back(records[i]);
            records[i].reset();
        }
    }
    // The arenas are closed; the records still held keep their values.
    for (std::size_t i = 1; i < records.size(); i += 2) {
        EXPECT_EQ(records[i]->id(), i + 1);
        EXPECT_EQ(records[i]->row()->get<std::string>(0).size(), 50u);
    }
    records.clear();
    for (const express::base& handle : handles) {
        EXPECT_TRUE(handle.expired());
    }
}

TEST(model_arena, erased_map_nodes_are_reused) {
    closing_arena owner;
    for (std::size_t bytes : {8u, 24u, 32u, 64u}) {
        void* first = kestrum::impl::take_node(owner.arena, bytes);
        kestrum::impl::give_node(owner.arena, first, bytes);
        EXPECT_EQ(kestrum::impl::take_node(owner.arena, bytes), first) << bytes;
    }
    // Larger blocks and maps without an arena use the general allocator.
    void* large = kestrum::impl::take_node(owner.arena, 4096);
    kestrum::impl::give_node(owner.arena, large, 4096);
    void* general = kestrum::impl::take_node(nullptr, 32);
    kestrum::impl::give_node(nullptr, general, 32);
}

TEST(model_arena, edits_of_a_read_model_replace_its_values_and_reuse_its_nodes) {
    model m(relations);
    auto& store = std::get<kestrum::impl::in_memory_file_storage>(m->storage);
    const kestrum::declaration* role = m.type("IfcActorRole");
    // Made, renamed and removed many times over: nodes are reused, values come and go.
    for (int round = 0; round < 200; ++round) {
        express::base made = m->create(role, 1000 + round % 3);
        made.set_attribute_value(2, "role " + std::to_string(round));
        m[11].set_attribute_value(2, "part " + std::to_string(round));
        m->remove_entity(made);
    }
    EXPECT_EQ(store.by_id.size(), 5u);
    EXPECT_EQ(static_cast<std::string>(m[11].get_attribute_value(2)), "part 199");
}

} // namespace

TEST(model_arena, values_survive_giving_back_the_unused_rest_and_new_ones_follow) {
    // Values in several blocks of an arena and of a companion, some made after the rest of the
    // current blocks was given back, which is touched again by them.
    closing_arena owner;
    model_arena* const companion = owner.arena->companion();
    std::vector<std::shared_ptr<kestrum::instance_data>> records;
    const auto make = [&](std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t id = first; id <= last; ++id) {
            const arena_scope in_arena(id % 2 == 0 ? companion : owner.arena);
            variant_array row(2);
            row.set(0, "value " + std::to_string(id) + " long enough to leave the string's own room");
            row.set(1, std::vector<long long>(id % 7, id));
            records.push_back(kestrum::impl::make_record(nullptr, nullptr, id, std::move(row)));
        }
    };
    make(1, 30000);
    owner.arena->release_unused();
    make(30001, 40000);
    owner.arena->release_unused();
    for (const auto& record : records) {
        const std::uint32_t id = record->id();
        EXPECT_EQ(record->row()->get<std::string>(0),
                  "value " + std::to_string(id) + " long enough to leave the string's own room");
        EXPECT_EQ(record->row()->get<std::vector<long long>>(1), std::vector<long long>(id % 7, id));
    }
}

// Values that a companion makes after it ends in small pages hold only the small pages they touch,
// though they lie in a block that was advised for huge pages and is mostly free; those made before
// keep their contents.
TEST(model_arena, values_made_after_ending_in_small_pages_hold_only_the_pages_they_touch) {
    closing_arena owner;
    model_arena* const companion = owner.arena->companion();
    auto* const before = static_cast<unsigned char*>(companion->allocate(64));
    std::memset(before, 1, 64);
    companion->end_in_small_pages();
    auto* const after = static_cast<unsigned char*>(companion->allocate(64));
    std::memset(after, 2, 64);

    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(after) + 64 + page - 1) / page * page;
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(after) / huge_page + 1) * huge_page;
    ASSERT_LT(first, last);
    std::vector<unsigned char> resident((last - first) / page);
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(first), last - first, resident.data()), 0);
    std::size_t count = 0;
    for (const unsigned char flag : resident) {
        count += flag & 1;
    }
    EXPECT_EQ(count, 0u) << "of " << resident.size() << " pages";
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(before[i], 1);
        ASSERT_EQ(after[i], 2);
    }
}
