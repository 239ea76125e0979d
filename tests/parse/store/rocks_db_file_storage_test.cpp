/*
 * Takes a RocksDB-backed storage through creating, looking up, closing and reopening instances,
 * and checks both what callers get back and the raw records behind it. Some tests act through the
 * fixture's open store and then read records by key. Others plant a record by hand and watch how a
 * lookup reads or refuses it. A reopen between writing and looking up makes the storage start
 * again from what is on disk, with no instance left in memory. Refusals are compared as text that
 * fixes the exception's kind as well as its wording.
 */
#include "parse/store/store_fixture.h"

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "store/value_codec.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
namespace key = rocksdb_key;

using rocks_db_file_storage = store_fixture;

// The message of the exception `call` throws, prefixed by its kind.
std::string failure_of(const std::function<void()>& call) {
    // An exception of neither kind passes through and fails the calling test. The text for a call
    // that returns normally has no kind prefix, so it cannot equal an expected refusal.
    try {
        call();
    } catch (const kestrum::exception& error) {
        return std::string("kestrum: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime: ") + error.what();
    }
    return "nothing thrown";
}

// The numbers follow one another in the given order with no count or separator, so {5, 3, 9} and
// {3, 5, 9} give different values and a comparison also checks the order.
std::string ids_value(std::initializer_list<std::uint64_t> ids) {
    std::string value;
    for (const std::uint64_t id : ids) {
        impl::append_little_endian(value, id);
    }
    return value;
}

TEST_F(rocks_db_file_storage, a_new_store_is_made_at_a_missing_or_empty_directory_and_records_its_schema) {
    const fs::path missing = directory.path() / "new" / "store";
    // Just the parent is made, so the last directory of the path is left for the store's creation
    // to make.
    fs::create_directories(missing.parent_path());
    const fs::path empty = directory.path() / "empty";
    fs::create_directories(empty);
    for (const fs::path& path : {missing, empty}) {
        SCOPED_TRACE(path);
        {
            // The storage is destroyed at the end of this block, so the checks after it see what
            // was left on disk and not the state of a live writer.
            impl::rocks_db_file_storage created(
                impl::create_store(path.string(), *owner->schema(), kestrum::store_creation::beside), owner.get(), false);
            ASSERT_TRUE(created.is_open()) << created.failure();
            EXPECT_EQ(created.failure(), "");
        }
        EXPECT_EQ(guess_file_type(path.string()), filetype::rocksdb);
        impl::rocks_db_file_storage opened(path.string(), owner.get(), true);
        ASSERT_TRUE(opened.is_open()) << opened.failure();
        const std::optional<std::string> recorded =
            stored_record(path.string(), key::header_attribute("file_schema", 0));
        ASSERT_TRUE(recorded);
        std::vector<std::string> names;
        EXPECT_TRUE(impl::deserialize(*recorded, names));
        // The record is a list although it holds one name; read_schema refuses a list of any other
        // length tried below.
        EXPECT_EQ(names, std::vector<std::string>{schema.schema->name()});
    }
}

TEST_F(rocks_db_file_storage, stores_that_cannot_be_opened_leave_the_storage_closed) {
    const temp_directory other;
    const fs::path empty = other.path() / "empty";
    fs::create_directories(empty);
    const fs::path damaged = other.path() / "damaged";
    {
        impl::rocks_db_file_storage made(
            impl::create_store(damaged.string(), *owner->schema(), kestrum::store_creation::beside), owner.get(), false);
        ASSERT_TRUE(made.is_open());
    }
    // CURRENT now names a manifest that does not exist, so the directory still looks like a store
    // but cannot be opened in either mode.
    std::ofstream(damaged / "CURRENT", std::ios::trunc) << "MANIFEST-999999\n";

    const struct {
        const char* name;
        std::string path;
        bool read_only;
    } cases[] = {
        {"read-only without a store", empty.string(), true},
        {"writable without a store", empty.string(), false},
        {"read-only at a missing path", (other.path() / "missing").string(), true},
        {"writable at a missing path", (other.path() / "missing").string(), false},
        {"locked by an open storage", directory.path().string(), false},
        {"locked, read-only open still works", "", true},
        {"damaged, writable", damaged.string(), false},
        {"damaged, read-only", damaged.string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case without a path stands for the fixture's own store, which is open for writing at
        // this moment. RocksDB's lock keeps out a second writer but not a read-only open, so this
        // is the one case that must succeed.
        if (c.path.empty()) {
            impl::rocks_db_file_storage reader(directory.path().string(), owner.get(), true);
            EXPECT_TRUE(reader.is_open()) << reader.failure();
            continue;
        }
        impl::rocks_db_file_storage failed(c.path, owner.get(), c.read_only);
        EXPECT_FALSE(failed.is_open());
        EXPECT_NE(failed.failure(), "");
    }
    // Checked after both modes have been tried: a failed open, even a writable one, must neither
    // create the missing directory nor leave files in the empty one.
    EXPECT_FALSE(fs::exists(other.path() / "missing"));
    EXPECT_TRUE(fs::is_empty(empty));
}

TEST_F(rocks_db_file_storage, creation_writes_the_declaration_record_type_list_and_derived_markers) {
    // The ids are out of order on purpose: the type list below must keep the order of creation, 5,
    // 3, 9, while the automatic id that follows must be one past the largest, 10.
    for (const int id : {5, 3, 9}) {
        EXPECT_EQ(store->create(schema.wall, id).id(), static_cast<std::uint32_t>(id));
    }
    const express::base triple = store->create(schema.triple, -1);
    EXPECT_EQ(triple.id(), 10u);

    // The total of eight at the end is made up of four declaration records, two type lists, one
    // derived marker and the recorded schema.
    EXPECT_EQ(record(key::instance(true, 5) + "_"), declaration_value(1));
    EXPECT_EQ(record(key::type_list(1)), ids_value({5, 3, 9}));
    EXPECT_EQ(record(key::type_list(3)), ids_value({10}));
    EXPECT_EQ(record(key::attribute(true, 10, 1)), "B");
    // Attribute 0 is not derived and was never set, so it has no record at all, unlike attribute
    // 1, whose marker is written at creation.
    EXPECT_EQ(record(key::attribute(true, 10, 0)), "<absent>");

    // Nothing but these records and the schema recorded with the new store was written.
    EXPECT_EQ(contents().size(), 8u);
}

TEST_F(rocks_db_file_storage, records_survive_reopening_and_are_materialised_once) {
    const std::uint32_t identity = store->create(schema.wall, 7).identity();
    reopen(true);
    const express::base first = store->instance_by_id(7);
    // Identities belong to instances in memory and are not stored, so the same id comes back under
    // a new identity after a reopen. Later lookups must then return that same instance.
    EXPECT_NE(first.identity(), identity);
    EXPECT_EQ(first.id(), 7u);
    EXPECT_EQ(first.declaration(), schema.wall);
    const std::uint32_t materialised = first.identity();
    EXPECT_EQ(store->instance_by_id(7).identity(), materialised);

    store->reset_identity_cache();
    // Resetting the cache expires handles already given out, and the next lookup builds a new
    // instance instead of reviving the old one.
    EXPECT_TRUE(first.expired());
    EXPECT_NE(store->instance_by_id(7).identity(), materialised);
}

// A store closed on purpose has every edit in its tables, none left only in its write-ahead log,
// and closing it again, or destroying it, does nothing more.
TEST_F(rocks_db_file_storage, close_flushes_every_edit_into_the_tables) {
    store->create(schema.wall, 7);
    store->close();
    EXPECT_FALSE(store->is_open());
    EXPECT_NO_THROW(store->close());
    std::uintmax_t logged = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory.path())) {
        // RocksDB's write-ahead logs end in .log; its information file LOG has no extension and is
        // not counted. A sum above zero would mean that an edit was still waiting in a log.
        if (entry.path().extension() == ".log") {
            logged += entry.file_size();
        }
    }
    EXPECT_EQ(logged, 0u);
    reopen(true);
    EXPECT_EQ(store->instance_by_id(7).declaration(), schema.wall);
}

TEST_F(rocks_db_file_storage, automatic_ids_continue_from_the_largest_stored_id) {
    store->create(schema.wall, 50);
    // The smaller id is written last, so continuing from the latest id instead of the largest
    // would give 21 and fail.
    store->create(schema.wall, 20);
    reopen();
    // The next id is one past the larger of the stored maximum and the owner's. With 50 stored and
    // 3 in the owner it is 51; once the owner says 60 it is 61, and the owner's maximum moves
    // along.
    owner->max_id = 3;
    EXPECT_EQ(store->create(schema.wall, -1).id(), 51u);
    owner->max_id = 60;
    EXPECT_EQ(store->create(schema.wall, -1).id(), 61u);
    EXPECT_EQ(owner->max_id, 61u);
}

TEST_F(rocks_db_file_storage, typed_values_are_numbered_past_every_stored_one) {
    const express::base first = store->create(schema.label, -1);
    // The requested 12 is not used: typed values have a numbering of their own, and the second one
    // becomes 2.
    const express::base second = store->create(schema.length, 12);
    EXPECT_EQ(first.id(), 1u);
    EXPECT_EQ(second.id(), 2u);
    EXPECT_EQ(record(key::instance(false, 2) + "_"), declaration_value(5));
    // A type list, which shares the prefix, is no typed value.
    store->create(schema.triple, 40);
    // Were this list's key taken for a typed value, the next number would be 91 instead of 3.
    plant(key::type_list(90), ids_value({1}));
    reopen();
    EXPECT_EQ(store->create(schema.label, -1).id(), 3u);
    const express::base stored = store->assert_existance(2, ref::type_instance);
    EXPECT_EQ(stored.id(), 2u);
    EXPECT_EQ(stored.declaration(), schema.length);
}

TEST_F(rocks_db_file_storage, creation_refusals_write_nothing) {
    store->create(schema.wall, 4);
    const auto before = contents();
    EXPECT_EQ(failure_of([&] { store->create(schema.wall, 4); }),
              "kestrum: An instance with id 4 is already part of this file");
    EXPECT_EQ(failure_of([&] { store->create(schema.kind, -1); }),
              "runtime: Requires and entity or type declaration");
    EXPECT_EQ(contents(), before);

    reopen(true);
    // An entity and a typed value are both tried, since each kind is numbered and recorded in its
    // own way.
    for (const declaration* decl : std::vector<const declaration*>{schema.wall, schema.label}) {
        EXPECT_EQ(failure_of([&] { store->create(decl, -1); }), "kestrum: Cannot write to a store opened read-only");
    }
    store->instance_by_id(4);
    // Reopening first closes the storage that refused the writes, so anything it wrote while
    // closing would show in the comparison too.
    reopen(true);
    EXPECT_EQ(contents(), before);
}

TEST_F(rocks_db_file_storage, damaged_or_missing_declaration_records_throw) {
    // The first record is too short to hold a declaration number, and 7 and the largest 64-bit
    // number name no declaration. The records with 6 and with 1 do name one, but of the wrong kind
    // for the key they are stored under, which gives a different message.
    plant(key::instance(true, 1) + "_", "\x01");
    plant(key::instance(true, 2) + "_", declaration_value(7));
    plant(key::instance(true, 3) + "_", declaration_value(~std::uint64_t{0}));
    plant(key::instance(true, 4) + "_", declaration_value(6));
    plant(key::instance(false, 5) + "_", declaration_value(1));
    // A record does exist under this number, but instance ids have 32 bits, so the lookup must
    // report it as not found instead of cutting it down to 0.
    plant(key::instance(true, std::uint64_t{1} << 32) + "_", declaration_value(1));

    const struct {
        std::uint64_t number;
        ref kind;
        const char* expected;
    } cases[] = {
        {1, ref::entity_instance, "runtime: Invalid declaration record of instance #1"},
        {2, ref::entity_instance, "runtime: Invalid declaration record of instance #2"},
        {3, ref::entity_instance, "runtime: Invalid declaration record of instance #3"},
        {4, ref::entity_instance, "runtime: Incorrect reference"},
        {5, ref::type_instance, "runtime: Incorrect reference"},
        {5, ref::entity_instance, "kestrum: Instance #5 not found"},
        {std::uint64_t{1} << 32, ref::entity_instance, "kestrum: Instance #4294967296 not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(failure_of([&] { store->assert_existance(c.number, c.kind); }), c.expected);
    }
    // The id -1 is read as an unsigned 32-bit number, hence 4294967295 in the message.
    EXPECT_EQ(failure_of([&] { store->instance_by_id(-1); }), "kestrum: Instance #4294967295 not found");
    // The number 2^32 is not the cached instance 0's alias either.
    plant(key::instance(true, 0) + "_", declaration_value(1));
    // This lookup puts instance 0 in the cache. 2^32 cut to 32 bits is 0, so a cache asked with
    // the shortened number would wrongly answer the next call.
    store->instance_by_id(0);
    EXPECT_EQ(failure_of([&] { store->assert_existance(std::uint64_t{1} << 32, ref::entity_instance); }),
              "kestrum: Instance #4294967296 not found");
}

TEST_F(rocks_db_file_storage, concurrent_lookups_of_one_number_share_one_record) {
    store->create(schema.wall, 3);
    // Without the reopen the instance would already be in memory, and the threads would not
    // compete to build it.
    reopen();
    std::vector<std::uint32_t> identities(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        // The index is captured by value because the loop changes it. The vector already has its
        // full size, so each thread writes to its own element and none of them moves.
        threads.emplace_back([&, i] { identities[i] = store->instance_by_id(3).identity(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::uint32_t identity : identities) {
        EXPECT_EQ(identity, identities.front());
    }
}

// The schema's name comes from the store, so it must never reach a plug-in outside the search
// directory: nested/kestrum_parse_schema_nested/kestrum_probe.so serves NESTED/KESTRUM_PROBE.
TEST_F(rocks_db_file_storage, the_schema_is_read_from_the_single_stored_name) {
    const fs::path nested = fs::path(KESTRUM_TEST_PLUGIN_DIR) / "schemas" / "nested";
    const fs::path probe = nested / "kestrum_parse_schema_nested" / "kestrum_probe.so";
    // The refusals below would prove nothing if there were no plug-in to reach.
    ASSERT_TRUE(fs::exists(probe));

    const auto names = [&](std::vector<std::string> list) {
        std::string value;
        impl::serialize(value, list);
        plant(key::header_attribute("file_schema", 0), value);
    };
    const schema_definition* found = nullptr;
    names({"HEADER_SECTION_SCHEMA"});
    EXPECT_TRUE(store->read_schema(found));
    EXPECT_EQ(found, schema_by_name("HEADER_SECTION_SCHEMA"));

    const struct {
        const char* name;
        std::vector<std::string> list;
    } refused[] = {
        {"two names", {"HEADER_SECTION_SCHEMA", "HEADER_SECTION_SCHEMA"}},
        {"no name", {}},
        {"unknown name", {"NO_SUCH_SCHEMA"}},
        {"a path into the search directory", {"nested/kestrum_probe"}},
        {"a path out of a folder", {"x/../kestrum_parse_schema_nested/kestrum_probe"}},
    };
    // With this directory searched, the file prefix kestrum_parse_schema_ followed by the name
    // nested/kestrum_probe would lead straight to the probe. The x/../ name tries to arrive at the
    // same file by stepping out of a folder.
    plugin::set_search_paths({nested.string()});
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        names(c.list);
        // Cleared before each case so that a pointer left from an earlier one cannot hide or fake
        // a result.
        found = nullptr;
        EXPECT_FALSE(store->read_schema(found));
        EXPECT_EQ(found, nullptr);
    }
    plant(key::header_attribute("file_schema", 0), "G");
    EXPECT_FALSE(store->read_schema(found));
    // The search paths are not part of this store, so they would otherwise stay set for later
    // tests.
    plugin::clear_search_paths();

    // RTLD_NOLOAD gives a handle just for a library that is already loaded and loads nothing
    // itself, so null shows that no refused name brought the probe in. A handle that is returned
    // holds a reference, which dlclose gives back.
    void* handle = dlopen(probe.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) {
        dlclose(handle);
    }
}

} // namespace
} // namespace kestrum::test
