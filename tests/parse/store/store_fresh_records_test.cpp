// Records of instances numbered above everything a store held when the session began to edit it
// are answered from what the session wrote, without reading the database; every other record is
// read as before, so what a read returns never changes.

#include "parse/store/store_fixture.h"

#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::test {
namespace {

namespace key = rocksdb_key;

using store_fresh_records = store_fixture;

// Point reads that reached RocksDB's write buffer on this thread while `reads` ran.
std::uint64_t memtable_reads_during(const std::function<void()>& reads) {
    // The counters stay still unless the perf level enables them. Level and context both belong to
    // the calling thread, so background work of RocksDB is not counted.
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
    rocksdb::get_perf_context()->Reset();
    reads();
    const std::uint64_t count = rocksdb::get_perf_context()->get_from_memtable_count;
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    return count;
}

TEST_F(store_fresh_records, new_instances_are_made_and_filled_without_reading_the_database) {
    store->create(schema.wall, 1);
    store->write_attribute(*schema.wall, 1, 2, "Gkept");
    // Instance 1 is made before the measured span, so whatever the session's first edit looks up
    // is not counted.
    const std::uint64_t reads = memtable_reads_during([&] {
        for (const int id : {2, 3, 4}) {
            const express::base wall = store->create(schema.wall, id);
            EXPECT_EQ(store->read_attribute(*schema.wall, wall.id(), 0), std::nullopt);
            store->write_attribute(*schema.wall, wall.id(), 0, "Gwall");
            EXPECT_EQ(store->read_attribute(*schema.wall, wall.id(), 1), std::nullopt);
        }
        // The id -1 leaves the number to the storage, so the reads below ask the handle for it.
        const express::base label = store->create(schema.label, -1);
        EXPECT_EQ(store->read_attribute(*schema.label, label.id(), 0), std::nullopt);
    });
    EXPECT_EQ(reads, 0u);
    for (const int id : {2, 3, 4}) {
        EXPECT_EQ(store->read_attribute(*schema.wall, static_cast<std::uint64_t>(id), 0), "Gwall");
    }
    // Records of instances the store held before the session are read from it.
    reopen();
    // This create begins the new session's editing while the store holds instances up to 4, so 4
    // is not fresh. The attribute read is absent, yet it counts, because a point read consults the
    // write buffer first whether or not it finds anything there.
    store->create(schema.wall, 5);
    EXPECT_GT(memtable_reads_during([&] { EXPECT_EQ(store->read_attribute(*schema.wall, 4, 1), std::nullopt); }), 0u);
    EXPECT_EQ(store->read_attribute(*schema.wall, 1, 2), "Gkept");
}

struct fresh_record_case {
    const char* name;
    // Writes around instance #20 (an entity) or typed value 20 and leaves attribute 3 as `expected`.
    std::function<void(impl::rocks_db_file_storage&, const std::function<void(const std::string&, const std::string&)>&)>
        setup;
    bool entity;
    // No value means that the record must read as absent.
    std::optional<std::string> expected;
};

TEST_F(store_fresh_records, records_read_as_the_store_and_the_session_left_them) {
    // For an entity the key is i|0000000000000014|0000000000000003, as 20 is 0x14; for a typed
    // value it starts with t instead.
    const auto attribute = [](bool entity) { return key::attribute(entity, 20, 3); };
    const auto fail = [] { throw std::runtime_error("abandoned"); };
    const std::vector<fresh_record_case> cases = {
        {"planted in the database before the first edit",
         [&](impl::rocks_db_file_storage& s, const auto& plant_record) {
             // Planting closes the storage and opens it again. The reference `s` still names it,
             // because the new one is built in the same optional.
             plant_record(attribute(true), "Gplanted");
             s.create(schema.wall, 20);
         },
         true, "Gplanted"},
        {"planted below a key whose digits are not written as the store writes them",
         [&](impl::rocks_db_file_storage& s, const auto& plant_record) {
             plant_record(attribute(true), "Gbelow");
             // The letter g sorts after the hex digits, so this key follows the one of instance
             // 20, whose record must still be found.
             plant_record("i|00000000000000g0|0000000000000000", "Gstray");
             s.create(schema.wall, 20);
         },
         true, "Gbelow"},
        {"planted for a typed value before the first edit",
         [&](impl::rocks_db_file_storage& s, const auto& plant_record) {
             plant_record(attribute(false), "Gtyped");
             // The number 21 follows from the planted record at 20, since the loop set the owner's
             // counter to 0.
             EXPECT_EQ(s.create(schema.label, -1).id(), 21u);
         },
         false, "Gtyped"},
        {"written by the session before the instance was made",
         [&](impl::rocks_db_file_storage& s, const auto&) {
             s.create(schema.wall, 1);
             // Attribute 3 is written while instance 20 does not exist yet; making the instance
             // afterwards must not hide it.
             s.write_attribute(*schema.wall, 20, 3, "Gearly");
             s.create(schema.wall, 20);
         },
         true, "Gearly"},
        {"written in an edit that was abandoned",
         [&](impl::rocks_db_file_storage& s, const auto&) {
             s.create(schema.wall, 20);
             // The create before this is an edit of its own and stands. Only the attribute write
             // is abandoned, so the session must forget it too.
             EXPECT_THROW(s.edit([&] {
                 s.write_attribute(*schema.wall, 20, 3, "Glost");
                 fail();
             }),
                          std::runtime_error);
         },
         true, std::nullopt},
        {"written and then erased with the instance",
         [&](impl::rocks_db_file_storage& s, const auto&) {
             s.create(schema.wall, 20);
             s.write_attribute(*schema.wall, 20, 3, "Ggone");
             s.erase_instances({20});
             // The number is used again, and the new instance must not show the erased one's
             // attribute.
             s.create(schema.wall, 20);
         },
         true, std::nullopt},
        {"rewritten within one edit",
         [&](impl::rocks_db_file_storage& s, const auto&) {
             s.edit([&] {
                 s.create(schema.wall, 20);
                 s.write_attribute(*schema.wall, 20, 3, "Gfirst");
                 s.write_attribute(*schema.wall, 20, 3, "Gsecond");
             });
         },
         true, "Gsecond"},
    };
    for (const fresh_record_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The database has to be closed before its directory is removed.
        store.reset();
        std::filesystem::remove_all(directory.path());
        store.emplace(impl::create_store(directory.path().string(), *owner->schema(), kestrum::store_creation::beside),
                      owner.get(), false);
        // The owner outlives each case's store, so a counter left by an earlier case would shift
        // the numbers handed out in the next one.
        owner->max_id = 0;
        c.setup(*store, [&](const std::string& k, const std::string& v) { plant(k, v); });
        const declaration& decl = c.entity ? static_cast<const declaration&>(*schema.wall) : *schema.label;
        EXPECT_EQ(store->read_attribute(decl, 20, 3), c.expected);
        // Reopening drops what the session remembered, so the second read shows what was really
        // written.
        reopen();
        EXPECT_EQ(store->read_attribute(decl, 20, 3), c.expected);
    }
}

TEST_F(store_fresh_records, attributes_beyond_the_noted_ones_are_read_from_the_store) {
    // Each index gets its own text, such as G62, so a mix-up between attributes shows.
    const auto value = [](std::uint64_t index) { return std::string("G").append(std::to_string(index)); };
    store->create(schema.bag, 1);
    for (const std::uint64_t index : {62u, 63u, 70u}) {
        store->write_attribute(*schema.bag, 1, index, value(index));
    }
    for (const std::uint64_t index : {62u, 63u, 70u}) {
        EXPECT_EQ(store->read_attribute(*schema.bag, 1, index), value(index));
    }
    // Index 64 was skipped between 63 and 70, so it must read as absent and not as a neighbour's
    // value.
    EXPECT_EQ(store->read_attribute(*schema.bag, 1, 64), std::nullopt);
}

} // namespace
} // namespace kestrum::test
