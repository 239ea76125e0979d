/*
 * Tests the index that answers which records refer to an id, mainly by running it beside a slow
 * model built from standard containers. Both go through the same states: records are collected
 * unsorted while filling, the first sort or query orders them, and later additions wait in per-id
 * buckets until a compaction merges them. Removed sorted records are counted as tombstones until
 * then. Seeded random edits are applied to both, and after every step the full state is compared.
 * The remaining tests pin single rules with small hand-worked numbers, such as the thresholds, the
 * record order and the state after a move.
 */
#include "kestrum/inverse_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace {

using kestrum::impl::inverse_index;
using kestrum::impl::inverse_record;

// The record order written out independently of the index.
struct by_fields {
    // The type and the attribute position are compared before the referencing id, which is not the
    // order in which rec takes them. The position compares as signed, the other fields as
    // unsigned.
    bool operator()(const inverse_record& a, const inverse_record& b) const {
        return std::tie(a.referenced_id, a.type_index, a.attribute_index, a.referencing_id) <
               std::tie(b.referenced_id, b.type_index, b.attribute_index, b.referencing_id);
    }
};

inverse_record rec(std::uint32_t referenced, std::uint32_t referencing, std::uint16_t type, std::int16_t attribute) {
    return {referenced, referencing, type, attribute};
}

void add(inverse_index& index, const inverse_record& r) {
    index.add(r.referenced_id, r.referencing_id, r.type_index, r.attribute_index);
}

bool remove(inverse_index& index, const inverse_record& r) {
    return index.remove(r.referenced_id, r.referencing_id, r.type_index, r.attribute_index);
}

std::vector<inverse_record> listed(const inverse_index& index, std::uint32_t id) {
    std::vector<inverse_record> out;
    index.for_each(id, [&out](const inverse_record& r) { out.push_back(r); });
    return out;
}

// The callback never asks to stop, so all_sources must report that it ran to the end. Sources come
// back in the order of the records.
std::vector<unsigned> inverse_index_sources(const inverse_index& index, std::uint32_t id) {
    std::vector<unsigned> out;
    EXPECT_TRUE(index.all_sources(id, [&out](unsigned s) {
        out.push_back(s);
        return true;
    }));
    return out;
}

// The observable behaviour kept with plain containers: live sorted records as a multiset, pending
// records per id in arrival order, and the two counters that drive compaction.
struct naive_index {
    // Goes from false to true once and stays there. Records sit in filling only before that point
    // and in tail only after it.
    bool sorted = false;
    std::vector<inverse_record> filling;
    // Holds live records only. The index leaves a removed record in place with a mark, while the
    // model erases it at once and merely counts it in tombstones.
    std::multiset<inverse_record, by_fields> base;
    std::map<std::uint32_t, std::vector<inverse_record>> tail;
    std::size_t tombstones = 0;
    std::size_t pending = 0;
    // These two count how often each threshold forced a compaction. An explicit call of compact
    // does not raise them.
    int pending_compactions = 0;
    int tombstone_compactions = 0;

    void sort() {
        if (!sorted) {
            base.insert(filling.begin(), filling.end());
            filling.clear();
            sorted = true;
        }
    }

    // Merging the buckets loses their arrival order, so answers for an id can change order after
    // this. The tombstone count returns to zero because a compaction drops the marked records.
    void compact() {
        sort();
        for (const auto& [id, records] : tail) {
            base.insert(records.begin(), records.end());
        }
        tail.clear();
        pending = 0;
        tombstones = 0;
    }

    void compact_when_tombstones_dominate() {
        // Strictly more, and against live records only. With 4 sorted records, two removals give 2
        // against 2 and nothing happens; the third gives 3 against 1 and compacts.
        if (tombstones > base.size()) {
            compact();
            ++tombstone_compactions;
        }
    }

    void add(const inverse_record& r) {
        if (!sorted) {
            filling.push_back(r);
            return;
        }
        tail[r.referenced_id].push_back(r);
        // Counts pending records of all ids together, the new one included. With 3 sorted records
        // the fourth pending one compacts; with none, the first does, as 1 exceeds 0. Beyond
        // 0x100000 sorted records the limit stops growing.
        if (++pending > std::min<std::size_t>(base.size(), 0x100000)) {
            compact();
            ++pending_compactions;
        }
    }

    bool remove(const inverse_record& r) {
        // Pending records are searched first, so when one copy is sorted and an equal one is
        // pending, the pending copy goes and no tombstone arises.
        if (auto bucket = tail.find(r.referenced_id); bucket != tail.end()) {
            auto found = std::find(bucket->second.begin(), bucket->second.end(), r);
            if (found != bucket->second.end()) {
                bucket->second.erase(found);
                --pending;
                // An emptied bucket is dropped, because the state comparison also checks the
                // number of buckets.
                if (bucket->second.empty()) {
                    tail.erase(bucket);
                }
                return true;
            }
        }
        // Reached while filling too, since tail is then empty. A removal therefore ends the
        // filling state even if it finds nothing.
        sort();
        auto found = base.find(r);
        if (found == base.end()) {
            return false;
        }
        // Erasing by iterator takes one record. Erasing by value would take every equal copy.
        base.erase(found);
        ++tombstones;
        compact_when_tombstones_dominate();
        return true;
    }

    std::size_t erase(std::uint32_t id) {
        sort();
        std::size_t removed = 0;
        for (auto it = first_of(id); it != base.end() && it->referenced_id == id; ++removed) {
            it = base.erase(it);
        }
        // Taken before the pending records are added to removed, because only sorted records leave
        // tombstones.
        tombstones += removed;
        if (auto bucket = tail.find(id); bucket != tail.end()) {
            removed += bucket->second.size();
            pending -= bucket->second.size();
            tail.erase(bucket);
        }
        // Must follow the removal of the bucket: a compaction before it would merge the pending
        // records of this id into base, where they would survive the erase.
        compact_when_tombstones_dominate();
        return removed;
    }

    // Gives the sorted records in record order, then the pending ones in arrival order, which is
    // the order the index must answer in. It cannot be const, because a query sorts first.
    std::vector<inverse_record> live(std::uint32_t id) {
        sort();
        std::vector<inverse_record> out;
        for (auto it = first_of(id); it != base.end() && it->referenced_id == id; ++it) {
            out.push_back(*it);
        }
        if (auto bucket = tail.find(id); bucket != tail.end()) {
            out.insert(out.end(), bucket->second.begin(), bucket->second.end());
        }
        return out;
    }

    std::size_t size() const { return filling.size() + base.size() + pending; }

    // The k-th live record in some fixed order, to pick records that exist.
    inverse_record nth(std::size_t k) const {
        // Walks filling, base and the buckets in turn, reducing k by the size of each part passed.
        // With 3 records in base and 2 in the first bucket, k = 4 becomes 1 and picks the second
        // pending record.
        if (k < filling.size()) {
            return filling[k];
        }
        k -= filling.size();
        if (k < base.size()) {
            return *std::next(base.begin(), static_cast<std::ptrdiff_t>(k));
        }
        k -= base.size();
        for (const auto& [id, records] : tail) {
            if (k < records.size()) {
                return records[k];
            }
            k -= records.size();
        }
        throw std::logic_error("no such record");
    }

private:
    std::multiset<inverse_record, by_fields>::iterator first_of(std::uint32_t id) {
        // The smallest record this id can have, so lower_bound lands on the first of its run. A
        // position of 0 here would skip records of type 0 with negative positions.
        return base.lower_bound(rec(id, 0, 0, std::numeric_limits<std::int16_t>::min()));
    }
};

// Compares every member of the index with the model without calling anything that sorts.
void expect_same_state(const inverse_index& index, const naive_index& model) {
    ASSERT_EQ(index.sorted, model.sorted);
    // While filling, the records must match in arrival order, which also proves that nothing has
    // sorted the index early.
    if (!model.sorted) {
        ASSERT_EQ(index.records, model.filling);
        ASSERT_TRUE(index.pending.empty());
        ASSERT_EQ(index.tombstones, 0u);
        ASSERT_EQ(index.pending_count, 0u);
        return;
    }
    ASSERT_EQ(index.tombstones, model.tombstones);
    ASSERT_EQ(index.pending_count, model.pending);
    std::vector<inverse_record> live;
    std::size_t marked = 0;
    for (std::size_t i = 0; i < index.records.size(); ++i) {
        const inverse_record& r = index.records[i];
        if (i > 0) {
            // Only the ids are checked across all records. A tombstone overwrites the position of
            // its record, so the full order need not hold around it, but the ids must still form
            // unbroken runs for lookups.
            ASSERT_LE(index.records[i - 1].referenced_id, r.referenced_id) << "ids must stay contiguous at " << i;
        }
        if (r.attribute_index == inverse_index::tombstone) {
            ++marked;
        } else {
            live.push_back(r);
        }
    }
    ASSERT_EQ(marked, index.tombstones);
    ASSERT_EQ(live, std::vector<inverse_record>(model.base.begin(), model.base.end()));
    // Equal sizes rule out extra buckets in the index, so looping over the model's buckets is
    // enough.
    ASSERT_EQ(index.pending.size(), model.tail.size());
    for (const auto& [id, records] : model.tail) {
        auto bucket = index.pending.find(id);
        ASSERT_NE(bucket, index.pending.end()) << "bucket " << id;
        ASSERT_EQ(bucket->second, records) << "bucket " << id;
    }
}

void expect_same_answers(const inverse_index& index, naive_index& model, std::uint32_t id, std::size_t stop_after) {
    // Sorts the model, and the query in the next line does the same to the index, so their states
    // still agree afterwards.
    const std::vector<inverse_record> expected = model.live(id);
    ASSERT_EQ(listed(index, id), expected) << "id " << id;
    ASSERT_EQ(index.count(id), expected.size());
    std::vector<unsigned> expected_sources;
    for (const inverse_record& r : expected) {
        expected_sources.push_back(r.referencing_id);
    }
    ASSERT_EQ(inverse_index_sources(index, id), expected_sources);
    // Stopping early: the function sees exactly the records up to the first false.
    std::size_t calls = 0;
    // True for the first stop_after calls, then false. With 5 records and stop_after 2, the third
    // call stops it: calls is 3 and completed is false. With exactly 2 records it completes after
    // 2 calls.
    const bool completed = index.all_sources(id, [&](unsigned) { return ++calls <= stop_after; });
    ASSERT_EQ(completed, expected.size() <= stop_after);
    ASSERT_EQ(calls, std::min(expected.size(), stop_after + 1));
}

// The order matters: each value is the position of its weight in a phase, and a drawn number is
// cast straight to this type.
enum class op { add_new, add_copy, remove_live, remove_absent, erase_id, query, sort, compact };

struct phase {
    int steps;
    std::vector<int> weights; // indexed by op
};

struct random_case {
    const char* name;
    std::size_t filled;       // records added while filling
    std::uint32_t id_pool;    // distinct referenced ids in use
    bool wide_ids;            // ids spread over 32 bits rather than 0..pool-1
    std::vector<phase> phases;
};

// Source of all random choices in a run. The fixed seed repeats a run, though only with the same
// standard library, since the results of the distributions are not fixed by the standard.
class random_sequence {
public:
    random_sequence(const random_case& c, std::uint32_t seed) : rng_(seed) {
        for (std::uint32_t i = 0; i < c.id_pool; ++i) {
            ids_.push_back(c.wide_ids ? static_cast<std::uint32_t>(rng_()) : i);
        }
        if (c.wide_ids) {
            // The extreme ids are added by hand, as random draws would hardly ever hit them.
            ids_.push_back(0);
            ids_.push_back(std::numeric_limits<std::uint32_t>::max());
        }
    }

    inverse_record fresh() {
        // Few types, positions and sources, so identical records and long runs of one id occur.
        static constexpr std::int16_t positions[] = {-1, 0, 1, 2, 3, 7, 12, 300, 32767, -32767};
        // Half the types are 0 to 3, the others 65534 or 65535, which would sort wrongly if
        // compared as signed. The positions go down to -32767 and leave out -32768, the index's
        // own marker.
        return rec(pick(ids_), static_cast<std::uint32_t>(below(50)), static_cast<std::uint16_t>(below(2) ? below(4) : 65535 - below(2)),
                   positions[below(std::size(positions))]);
    }

    std::uint32_t some_id() { return pick(ids_); }
    // Needs n of at least 1, since n - 1 would wrap around for 0. Callers check that the model is
    // not empty before drawing from it.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // Draws each operation in proportion to its weight, so a weight of 0 rules it out. With
    // growing, whose weights add up to 25, add_new comes up 12 times in 25.
    op next(const std::vector<int>& weights) {
        return static_cast<op>(std::discrete_distribution<int>(weights.begin(), weights.end())(rng_));
    }

private:
    std::uint32_t pick(const std::vector<std::uint32_t>& from) { return from[below(from.size())]; }

    std::mt19937 rng_;
    std::vector<std::uint32_t> ids_;
};

// The model belongs to the caller, which reads its compaction counters afterwards.
void run(const random_case& c, naive_index& model) {
    inverse_index index;
    random_sequence random(c, 20240611u + static_cast<std::uint32_t>(c.filled + c.id_pool));
    for (std::size_t i = 0; i < c.filled; ++i) {
        const inverse_record r = random.fresh();
        add(index, r);
        model.add(r);
    }
    // Compared before any operation, while both sides are still filling.
    expect_same_state(index, model);
    int step = 0;
    for (const phase& p : c.phases) {
        for (int i = 0; i < p.steps; ++i, ++step) {
            SCOPED_TRACE(testing::Message() << c.name << " step " << step);
            const op o = random.next(p.weights);
            switch (o) {
            case op::add_new:
            case op::add_copy: {
                const inverse_record r =
                    (o == op::add_copy && model.size() != 0) ? model.nth(random.below(model.size())) : random.fresh();
                add(index, r);
                model.add(r);
                break;
            }
            case op::remove_live:
            case op::remove_absent: {
                // A fresh record may happen to exist, so the name of the operation promises
                // nothing. The check is only that both sides give the same answer.
                const inverse_record r =
                    (o == op::remove_live && model.size() != 0) ? model.nth(random.below(model.size())) : random.fresh();
                ASSERT_EQ(remove(index, r), model.remove(r));
                break;
            }
            case op::erase_id: {
                // Three times in four the id is taken from a live record, so most erasures remove
                // something. The rest use any id of the pool, which may have no records.
                const std::uint32_t id = model.size() != 0 && random.below(4) != 0
                                             ? model.nth(random.below(model.size())).referenced_id
                                             : random.some_id();
                // The index takes an int here, so ids above the int range travel as negative
                // numbers with the same 32 bits.
                ASSERT_EQ(index.erase(static_cast<int>(id)), model.erase(id));
                break;
            }
            case op::query: {
                const std::uint32_t id = model.size() != 0 && random.below(4) != 0
                                             ? model.nth(random.below(model.size())).referenced_id
                                             : random.some_id();
                // Stops after 0 to 3 accepted records, which covers both stopping early and
                // running to the end.
                expect_same_answers(index, model, id, random.below(4));
                break;
            }
            case op::sort:
                index.sort();
                model.sort();
                break;
            case op::compact:
                index.compact();
                model.compact();
                break;
            }
            expect_same_state(index, model);
            // A fatal assertion leaves only the function it is in. Without this check the run
            // would go on with two states that already differ.
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

//                                   add_new add_copy remove_live remove_absent erase query sort compact
const std::vector<int> growing = {12, 4, 2, 1, 1, 4, 1, 0};
// Removals and erasures outweigh additions by 13 to 3, which pushes the tombstones past the live
// records.
const std::vector<int> shrinking = {2, 1, 10, 1, 2, 4, 0, 0};
const std::vector<int> mixed = {6, 2, 5, 1, 1, 4, 1, 1};
// No explicit sort and no removal, so it is a query that ends the filling state.
const std::vector<int> queries_first = {4, 0, 0, 0, 0, 3, 0, 0};
// Mostly whole ids go at once, so one step can add several tombstones.
const std::vector<int> erasing = {1, 0, 2, 0, 10, 3, 0, 0};

TEST(inverse_index, agrees_with_a_naive_model_through_random_edits) {
    const random_case cases[] = {
        {"empty start", 0, 8, false, {{400, growing}, {400, shrinking}, {600, mixed}}},
        {"few ids", 40, 6, false, {{30, queries_first}, {1500, growing}, {1500, shrinking}, {1500, mixed}}},
        {"many ids", 600, 150, false, {{1500, growing}, {2000, shrinking}, {1000, mixed}}},
        {"radix sorted, wide ids", 4500, 900, true, {{250, mixed}, {1000, erasing}, {400, growing}}},
    };
    // Only its two counters are used, to add up the compactions of all cases.
    naive_index totals;
    for (const random_case& c : cases) {
        naive_index model;
        run(c, model);
        if (HasFatalFailure()) {
            return;
        }
        totals.pending_compactions += model.pending_compactions;
        totals.tombstone_compactions += model.tombstone_compactions;
    }
    // Both thresholds were crossed, so the runs above exercised compaction from both sides.
    EXPECT_GE(totals.pending_compactions, 10);
    EXPECT_GE(totals.tombstone_compactions, 10);
}

TEST(inverse_index, sort_records_gives_the_record_order_for_every_size_and_id_range) {
    struct sort_case {
        std::size_t size;
        std::uint32_t id_limit; // ids below this; 0 means every id is 0
    };
    // The sizes lie on both sides of 4096, and the id limits on both sides of 2048 (2^11) and
    // 0x400000 (2^22). Empty, single-record and all-zero-id inputs are included.
    const sort_case cases[] = {
        {0, 1},       {1, 1},          {4095, 0x400000}, {4096, 0},           {4096, 2048},
        {5000, 2049}, {9000, 0x400000}, {9000, 0x400001}, {20000, 0xffffffff}, {20000, 3},
    };
    std::mt19937 rng(7);
    for (const sort_case& c : cases) {
        std::vector<inverse_record> v;
        for (std::size_t i = 0; i < c.size; ++i) {
            // A limit of 0 is handled apart, because 0 - 1 would wrap to the largest 32-bit
            // number.
            const std::uint32_t id = c.id_limit == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, c.id_limit - 1)(rng);
            v.push_back(rec(id, rng() % 7, static_cast<std::uint16_t>(rng() % 3 == 0 ? 65000 : rng() % 3),
                            static_cast<std::int16_t>(static_cast<int>(rng() % 9) - 4)));
        }
        if (c.size > 2) {
            v.front().referenced_id = c.id_limit == 0 ? 0 : c.id_limit - 1; // the largest id picks the passes
        }
        std::vector<inverse_record> expected = v;
        // An unstable sort is good enough: by_fields compares every field, so records that tie are
        // identical.
        std::sort(expected.begin(), expected.end(), by_fields{});
        inverse_index::sort_records(v);
        EXPECT_EQ(v, expected) << "size " << c.size << ", ids below " << c.id_limit;
    }
}

TEST(inverse_index, record_order_compares_positions_signed_and_the_rest_unsigned) {
    const std::vector<inverse_record> ascending = {
        rec(0, 9, 0, 0),          rec(5, 9, 0, -32767),     rec(5, 9, 0, -1),        rec(5, 0, 0, 0),
        rec(5, 4294967295, 0, 0), rec(5, 1, 0, 32767),      rec(5, 1, 1, -5),        rec(5, 1, 65535, -5),
        rec(6, 0, 0, 0),          rec(4294967295, 0, 0, 0),
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            // Every pair is tried both ways and each record against itself, where neither may be
            // less.
            EXPECT_EQ(inverse_index::record_less(ascending[i], ascending[j]), i < j) << i << " vs " << j;
        }
    }
    inverse_index index;
    // Added from last to first, so the order found afterwards can only come from the sort.
    for (auto it = ascending.rbegin(); it != ascending.rend(); ++it) {
        add(index, *it);
    }
    index.sort();
    EXPECT_EQ(index.records, ascending);
    // Elements 1 to 7 are the seven records of id 5; the neighbours 0 and 6 must not leak into the
    // answer.
    EXPECT_EQ(listed(index, 5), std::vector<inverse_record>(ascending.begin() + 1, ascending.begin() + 8));
}

TEST(inverse_index, pending_records_come_last_until_a_compaction_places_them) {
    inverse_index index;
    for (std::uint32_t source : {30u, 10u, 20u}) {
        index.add(5, source, 1, 0);
    }
    index.sort();
    index.add(5, 25, 1, 0);
    index.add(5, 1, 0, 0);
    index.add(5, 15, 1, 0);
    // The sorted sources 10, 20, 30 come first, then the pending ones as they arrived: 25, 1, 15.
    EXPECT_EQ(inverse_index_sources(index, 5), (std::vector<unsigned>{10, 20, 30, 25, 1, 15}));
    EXPECT_EQ(index.pending_count, 3u);
    EXPECT_EQ(index.records.size(), 3u);

    index.add(9, 2, 0, 0); // 4 pending > 3 live sorted
    EXPECT_EQ(index.pending_count, 0u);
    EXPECT_TRUE(index.pending.empty());
    EXPECT_EQ(index.records.size(), 7u);
    EXPECT_TRUE(std::is_sorted(index.records.begin(), index.records.end(), inverse_index::record_less));
    // Source 1 leads because its type 0 sorts before type 1, not because it is the smallest
    // number.
    EXPECT_EQ(inverse_index_sources(index, 5), (std::vector<unsigned>{1, 10, 15, 20, 25, 30}));
}

TEST(inverse_index, an_empty_sorted_index_compacts_its_first_addition) {
    inverse_index index;
    EXPECT_EQ(index.count(3), 0u); // a query ends the filling state
    EXPECT_TRUE(index.sorted);
    // With no sorted records the limit for pending ones is 0, so this single record exceeds it and
    // is merged at once.
    index.add(3, 4, 0, 1);
    EXPECT_EQ(index.records, (std::vector<inverse_record>{rec(3, 4, 0, 1)}));
    EXPECT_EQ(index.pending_count, 0u);
}

TEST(inverse_index, a_query_while_filling_sorts_and_later_records_wait_pending) {
    inverse_index index;
    for (std::uint32_t i = 0; i < 10; ++i) {
        // Ids run down from 10 to 1, so the records arrive in reverse order and id 7 gets source
        // 3.
        index.add(10 - i, i, 0, 0);
    }
    EXPECT_FALSE(index.sorted);
    EXPECT_TRUE(index.all_sources(7, [](unsigned) { return true; }));
    EXPECT_TRUE(index.sorted);
    EXPECT_TRUE(std::is_sorted(index.records.begin(), index.records.end(), inverse_index::record_less));
    // One pending record against ten sorted ones stays below the limit, so it waits and is listed
    // last.
    index.add(7, 99, 0, 0);
    EXPECT_EQ(index.records.size(), 10u);
    EXPECT_EQ(index.pending_count, 1u);
    EXPECT_EQ(inverse_index_sources(index, 7), (std::vector<unsigned>{3, 99}));
}

TEST(inverse_index, removal_takes_one_record_at_a_time) {
    struct removal_case {
        const char* name;
        bool second_copy_pending;
    };
    for (const removal_case c : {removal_case{"both sorted", false}, removal_case{"one pending", true}}) {
        SCOPED_TRACE(c.name);
        inverse_index index;
        index.add(1, 2, 3, 4);
        // These two bystanders also keep the index from compacting: in the first case both
        // removals leave 2 tombstones against 2 live records, which is not more.
        index.add(8, 8, 8, 8);
        index.add(9, 9, 9, 9);
        if (!c.second_copy_pending) {
            index.add(1, 2, 3, 4);
        }
        // Ends the filling state. A copy added before this is sorted with the others, one added
        // after it goes to a pending bucket.
        index.sort();
        if (c.second_copy_pending) {
            index.add(1, 2, 3, 4);
        }
        EXPECT_EQ(index.count(1), 2u);
        EXPECT_TRUE(index.remove(1, 2, 3, 4));
        EXPECT_EQ(index.count(1), 1u);
        // A record found in its pending bucket leaves no tombstone behind.
        EXPECT_EQ(index.tombstones, c.second_copy_pending ? 0u : 1u);
        EXPECT_TRUE(index.remove(1, 2, 3, 4));
        EXPECT_EQ(index.count(1), 0u);
        EXPECT_FALSE(index.remove(1, 2, 3, 4));
        // Differs from the removed record in the position alone, so all four fields must take part
        // in the match.
        EXPECT_FALSE(index.remove(1, 2, 3, 5));
        EXPECT_FALSE(index.remove(77, 2, 3, 4));
        EXPECT_EQ(index.count(8) + index.count(9), 2u);
    }
}

TEST(inverse_index, erase_removes_sorted_and_pending_records_of_one_id) {
    inverse_index index;
    index.add(4, 1, 0, 0);
    index.add(4, 2, 0, 0);
    // Ten other records keep the 2 tombstones of the erase in the minority, so the count can still
    // be read below.
    for (std::uint32_t other = 10; other < 20; ++other) {
        index.add(other, 1, 0, 0);
    }
    index.sort();
    index.add(4, 3, 0, 1);
    // Two sorted records and one pending one. Only the sorted two become tombstones.
    EXPECT_EQ(index.erase(4), 3u);
    EXPECT_EQ(index.count(4), 0u);
    EXPECT_EQ(index.tombstones, 2u);
    EXPECT_EQ(index.pending_count, 0u);
    EXPECT_EQ(index.erase(4), 0u);
    EXPECT_EQ(index.erase(12345), 0u);
    EXPECT_EQ(index.count(15), 1u);
}

TEST(inverse_index, tombstones_outnumbering_the_live_records_compact_the_index) {
    inverse_index index;
    for (std::uint32_t source = 1; source <= 4; ++source) {
        index.add(6, source, 0, 0);
    }
    index.sort();
    index.add(6, 5, 0, 0);
    EXPECT_TRUE(index.remove(6, 1, 0, 0));
    EXPECT_TRUE(index.remove(6, 2, 0, 0));
    EXPECT_EQ(index.tombstones, 2u); // 2 is not more than the 2 live ones
    EXPECT_EQ(index.records.size(), 4u);
    // Now 3 tombstones stand against 1 live sorted record, so the index compacts. That drops the
    // marked records and also merges the pending source 5.
    EXPECT_TRUE(index.remove(6, 3, 0, 0));
    EXPECT_EQ(index.tombstones, 0u);
    EXPECT_EQ(index.pending_count, 0u);
    EXPECT_EQ(index.records, (std::vector<inverse_record>{rec(6, 4, 0, 0), rec(6, 5, 0, 0)}));
}

TEST(inverse_index, keeps_records_as_given) {
    inverse_index index;
    index.add(0xffffffffu, 1, 65535, 0); // dangling and extreme ids are nobody's business here
    index.add(0, 0xffffffffu, 0, -1);
    index.add(7, 1, 0, 70000); // positions keep 16 bits
    index.add(7, 1, 0, 5);
    index.add(7, 1, 0, 5);
    EXPECT_EQ(listed(index, 0xffffffffu), (std::vector<inverse_record>{rec(0xffffffffu, 1, 65535, 0)}));
    EXPECT_EQ(listed(index, 0), (std::vector<inverse_record>{rec(0, 0xffffffffu, 0, -1)}));
    // 70000 keeps its low 16 bits, 70000 - 65536 = 4464, so it sorts after the two records at
    // position 5.
    EXPECT_EQ(listed(index, 7), (std::vector<inverse_record>{rec(7, 1, 0, 5), rec(7, 1, 0, 5),
                                                             rec(7, 1, 0, static_cast<std::int16_t>(70000))}));
    // The removal cuts 70000 down in the same way as the addition did, so it finds the record.
    EXPECT_TRUE(index.remove(7, 1, 0, 70000));
    EXPECT_EQ(index.erase(-1), 1u); // the id is the 32-bit pattern of the int
    EXPECT_EQ(index.count(0xffffffffu), 0u);
}

TEST(inverse_index, a_removal_naming_the_marker_position_never_counts_a_tombstone_twice) {
    inverse_index index;
    // Six records, so one tombstone against five live ones cannot start a compaction that would
    // reset the count.
    for (std::uint32_t source = 0; source < 6; ++source) {
        index.add(2, source, 0, 0);
    }
    EXPECT_TRUE(index.remove(2, 0, 0, 0));
    EXPECT_EQ(index.tombstones, 1u);
    // The tombstone left above now equals this request in every field. It must not be taken for a
    // live record, or it would be counted again.
    EXPECT_FALSE(index.remove(2, 0, 0, -32768));
    EXPECT_FALSE(index.remove(2, 0, 0, 32768)); // the same 16 bits
    EXPECT_EQ(index.tombstones, 1u);
    EXPECT_EQ(index.count(2), 5u);
}

TEST(inverse_index, moving_hands_over_everything_and_leaves_an_empty_filling_index) {
    inverse_index source;
    for (std::uint32_t i = 0; i < 8; ++i) {
        source.add(i % 3, i, 0, 0);
    }
    source.sort();
    source.remove(0, 0, 0, 0);
    source.add(1, 50, 0, 0);
    // Recorded before the move: 1, 4, 7 from the sorted part and 50 from the pending one.
    const std::vector<unsigned> before = inverse_index_sources(source, 1);

    inverse_index constructed(std::move(source));
    inverse_index assigned;
    // Gives the target a record of its own, which the assignment has to discard.
    assigned.add(9, 9, 9, 9);
    assigned = std::move(constructed);
    // Moving a bool or a number merely copies it, so the flag and the counters of the source have
    // to be reset explicitly. A stale sorted flag would send the next addition to the pending
    // records.
    for (inverse_index* moved_from : {&source, &constructed}) {
        EXPECT_TRUE(moved_from->records.empty());
        EXPECT_TRUE(moved_from->pending.empty());
        EXPECT_FALSE(moved_from->sorted);
        EXPECT_EQ(moved_from->tombstones, 0u);
        EXPECT_EQ(moved_from->pending_count, 0u);
    }
    EXPECT_EQ(assigned.tombstones, 1u);
    EXPECT_EQ(assigned.pending_count, 1u);
    EXPECT_EQ(inverse_index_sources(assigned, 1), before);
    EXPECT_EQ(assigned.count(9), 0u);

    // The moved-from index works as a new one.
    source.add(3, 4, 0, 0);
    EXPECT_EQ(source.count(3), 1u);
    EXPECT_TRUE(source.remove(3, 4, 0, 0));
    EXPECT_EQ(source.count(3), 0u);
}

TEST(inverse_index, pending_records_are_capped_for_large_models) {
    inverse_index index;
    // Ten more sorted records than the cap, so the cap and not the number of sorted records sets
    // the limit. The random runs stay far too small to reach it.
    const std::uint32_t live = inverse_index::pending_limit + 10;
    index.records.reserve(live);
    for (std::uint32_t id = 0; id < live; ++id) {
        index.add(id, 1, 0, 0);
    }
    index.sort();
    for (std::size_t i = 0; i < inverse_index::pending_limit; ++i) {
        index.add(42, static_cast<std::uint32_t>(i), 0, 1);
    }
    // Exactly at the cap nothing is merged yet; the next addition, for another id, tips it over.
    EXPECT_EQ(index.pending_count, inverse_index::pending_limit);
    EXPECT_EQ(index.records.size(), live);
    index.add(43, 0, 0, 1);
    EXPECT_EQ(index.pending_count, 0u);
    EXPECT_EQ(index.records.size(), live + inverse_index::pending_limit + 1);
    // The one record from the filling loop plus all those added while pending.
    EXPECT_EQ(index.count(42), inverse_index::pending_limit + 1);
    EXPECT_TRUE(std::is_sorted(index.records.begin(), index.records.end(), inverse_index::record_less));
}

} // namespace
