// The bytes a model in a store leaves behind: attribute records written one at a time, type lists
// and inverse records as edits grow and shrink them.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <rocksdb/db.h>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/header_section_handles.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_attribute_storage.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "parse/model_fixture.h"
#include "store/little_endian.h"
#include "support/store_records.h"
#include "support/temp_directory.h"

namespace {

namespace key = kestrum::rocksdb_key;

// Checks the exact bytes a store on disk holds after edits of a model. The fixture makes a fresh
// store in a temporary folder; a test edits it through f, or writes a single attribute record with
// set, then compares what stored finds under a key with bytes put together by numbers and ids.
// Reads through an instance or through f show that the model agrees with the records. Steps within
// a test build on the same store, so their order matters.
class store_bytes : public ::testing::Test {
protected:
    store_bytes() {
        // Comes before the store is made, so that what its creation logs goes to messages too.
        log.set_output(nullptr, &messages);
        f = std::make_unique<kestrum::file>(&editing_test::test_schema(), kestrum::filetype::rocksdb,
                                            directory.path().string() + "/store", log);
    }

    // std::get throws if the model is not held in a store; the constructor's file type is what
    // makes this hold.
    kestrum::impl::rocks_db_file_storage& storage() { return std::get<kestrum::impl::rocks_db_file_storage>(f->storage); }
    const kestrum::declaration* type(const char* name) { return f->schema()->declaration_by_name(name); }
    std::uint64_t index_of(const char* name) { return static_cast<std::uint64_t>(type(name)->schema_index()); }

    // Looks the record up by the store's path, not through f, and gives std::nullopt for a missing
    // key, which differs from a record that is there but empty.
    std::optional<std::string> stored(const std::string& k) {
        return kestrum::test::stored_record(directory.path().string() + "/store", k);
    }

    // The element type sets the width: 8 bytes a number, lowest first, so 5 is the byte 05 and
    // seven zero bytes.
    static std::string numbers(const std::vector<std::uint64_t>& list) {
        std::string bytes;
        for (const std::uint64_t n : list) {
            kestrum::impl::append_little_endian(bytes, n);
        }
        return bytes;
    }
    // The same with 4 bytes a number, as inverse records hold instance ids; type lists hold theirs
    // in 8.
    static std::string ids(const std::vector<std::uint32_t>& list) {
        std::string bytes;
        for (const std::uint32_t n : list) {
            kestrum::impl::append_little_endian(bytes, n);
        }
        return bytes;
    }

    // Asks for a value of type T, not just for a record: another type stored there gives false.
    template <typename T>
    bool has(const kestrum::declaration* decl, unsigned long number, unsigned long index) {
        return kestrum::rocks_db_attribute_storage().has<T>(&storage(), decl, number, index);
    }
    template <typename T>
    void set(const kestrum::declaration* decl, unsigned long number, unsigned long index, const T& value) {
        kestrum::rocks_db_attribute_storage().set<T>(&storage(), decl, number, index, value);
    }

    // Members go in reverse order, so f is destroyed first, while its folder, its logger and the
    // stream behind the logger still exist. Keep f last.
    std::ostringstream messages;
    kestrum::logger log;
    kestrum::test::temp_directory directory;
    std::unique_ptr<kestrum::file> f;
};

TEST_F(store_bytes, single_attribute_records) {
    const kestrum::declaration* surface = type("IfcBSplineSurfaceWithKnots");
    const express::base instance = f->create(surface, 10);
    // The type is spelled out because a plain 5 would deduce int and ask for another kind of
    // value.
    set<long long>(surface, 10, 2, 5);
    EXPECT_EQ(stored(key::attribute(true, 10, 2)), "C" + numbers({5}));
    EXPECT_TRUE(has<long long>(surface, 10, 2));
    EXPECT_FALSE(has<double>(surface, 10, 2));
    EXPECT_FALSE(has<kestrum::blank>(surface, 10, 2));
    // The cached instance reads the new record.
    EXPECT_EQ(static_cast<long long>(instance.get_attribute_value(2)), 5);

    // Nothing has set attribute 3 yet, and it counts as blank.
    EXPECT_TRUE(has<kestrum::blank>(surface, 10, 3));
    EXPECT_FALSE(has<std::string>(surface, 10, 3));
    set<std::string>(surface, 10, 3, "text");
    set<kestrum::blank>(surface, 10, 3, kestrum::blank{});
    // Blank replaces the whole record: one letter, with nothing of the earlier text after it.
    EXPECT_EQ(stored(key::attribute(true, 10, 3)), "A");
    EXPECT_FALSE(has<std::string>(surface, 10, 3));
    set<std::string>(surface, 10, 3, "");
    EXPECT_EQ(stored(key::attribute(true, 10, 3)), "G");
    EXPECT_TRUE(has<std::string>(surface, 10, 3));

    set<bool>(surface, 10, 4, true);
    // A stored bool is not a tribool to has, though the read below converts it to one.
    EXPECT_FALSE(has<boost::logic::tribool>(surface, 10, 4));
    EXPECT_TRUE(static_cast<boost::logic::tribool>(instance.get_attribute_value(4)));

    // The header's values are kept once per store.
    f->header->file_name().setname("named");
    EXPECT_EQ(stored(key::header_attribute("file_name", 0)), "Gnamed");
    // A list of strings puts a length before its text: 11 is the count of characters in
    // IFC4X3_TEST.
    EXPECT_EQ(stored(key::header_attribute("file_schema", 0)),
              "N" + numbers({11}) + "IFC4X3_TEST");

    // A typed value is keyed by its number, which is also its id.
    express::base label = f->create(type("IfcLabel"));
    label.set_attribute_value(0, std::string("x"));
    EXPECT_NE(label.id(), 0u);
    EXPECT_EQ(stored(key::attribute(false, label.id(), 0)), "Gx");
    EXPECT_EQ(stored(key::instance(false, label.id()) + "_"), numbers({index_of("IfcLabel")}));

    // Bits and nested references read back as written.
    express::base points[] = {f->create(type("IfcCartesianPoint")), f->create(type("IfcCartesianPoint"))};
    // The rows name the points against their order of creation and share one, so the read below
    // shows that order is kept.
    const std::vector<std::vector<express::base>> nested = {{points[1], points[0]}, {points[0]}};
    set(surface, 10, 2, nested);
    const std::vector<std::vector<express::base>> read = instance.get_attribute_value(2);
    EXPECT_EQ(read.size(), 2u);
    EXPECT_EQ(editing_test::ids(read.at(0)), (std::vector<std::uint32_t>{points[1].id(), points[0].id()}));
    set(surface, 10, 3, boost::dynamic_bitset<>(std::string("1011")));
    // The digits are stored highest bit first: 1011 has bits 3, 1 and 0 set.
    EXPECT_EQ(stored(key::attribute(true, 10, 3)), "H1011");
    EXPECT_EQ(static_cast<boost::dynamic_bitset<>>(instance.get_attribute_value(3)),
              boost::dynamic_bitset<>(std::string("1011")));
}

TEST_F(store_bytes, type_lists_and_inverse_records) {
    const kestrum::declaration* point = type("IfcCartesianPoint");
    const std::string points_list = key::type_list(index_of("IfcCartesianPoint"));
    // The ids are out of order on purpose: the list keeps the order of creation and is not sorted.
    for (const int id : {5, 3, 9}) {
        f->create(point, id);
    }
    EXPECT_EQ(stored(points_list), numbers({5, 3, 9}));

    express::base polyline = f->create(type("IfcPolyline"), 20);
    // The key names the instance referred to, the type that refers to it and the attribute it does
    // so through; the record holds the ids of the referring instances.
    const std::string record = key::inverse(3, index_of("IfcPolyline"), 0);
    polyline.set_attribute_value(0, std::vector<express::base>{f->instance_by_id(3), f->instance_by_id(3)});
    // An id stands once for each reference, so naming point 3 twice gives 20 twice. Replacing one
    // of the two below must take out just one 20.
    EXPECT_EQ(stored(record), ids({20, 20}));
    polyline.set_attribute_value(0, std::vector<express::base>{f->instance_by_id(3), f->instance_by_id(5)});
    EXPECT_EQ(stored(record), ids({20}));
    // Removing the polyline takes its id out of every record of what it referred to.
    f->remove_entity(polyline);
    // The record is emptied but still there: a missing one would be std::nullopt and fail the
    // comparison.
    EXPECT_EQ(stored(record), ids({}));
    EXPECT_EQ(stored(key::inverse(5, index_of("IfcPolyline"), 0)), ids({}));

    // A referenced instance that goes takes its own records with it.
    express::base other = f->create(type("IfcPolyline"), 21);
    other.set_attribute_value(0, std::vector<express::base>{f->instance_by_id(9), f->instance_by_id(5)});
    f->remove_entity(f->instance_by_id(9));
    // Here the key itself is gone, unlike the emptied records above, although polyline 21 still
    // exists.
    EXPECT_EQ(stored(key::inverse(9, index_of("IfcPolyline"), 0)), std::nullopt);
    EXPECT_EQ(stored(points_list), numbers({5, 3}));

    // An emptied list stays, and its type is still met.
    f->remove_entity(f->instance_by_id(5));
    f->remove_entity(f->instance_by_id(3));
    EXPECT_EQ(stored(points_list), "");
    bool met = false;
    for (auto it = f->types_begin(); !(it == f->types_end()); ++it) {
        // Comparing pointers is enough, as both declarations come from the schema of f.
        met = met || *it == point;
    }
    EXPECT_TRUE(met);
    // A type met in the walk can thus have no instances, which code that goes through the types
    // must allow for.
    EXPECT_TRUE(f->instances_by_type(point).empty());
}

TEST_F(store_bytes, a_store_without_type_lists_has_no_types) {
    EXPECT_TRUE(f->types_begin() == f->types_end());
    // A typed value has records of its own but enters no type list, so the walk over types stays
    // empty.
    express::base label = f->create(type("IfcLabel"));
    EXPECT_TRUE(f->types_begin() == f->types_end());
}

} // namespace
