/*
 * Tests the file object at its lowest level, without parsing: how it behaves with no storage, and
 * how an in-memory storage files the instances it creates. A tiny hand-built schema supplies the
 * declarations. Tests construct an uninitialized file and, where they need one, emplace the
 * storage themselves before the first create. They then look straight into the storage's maps.
 */
#include "kestrum/file.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"

namespace {

// IfcLabel = STRING; IfcRoot (GlobalId); IfcWall SUBTYPE OF IfcRoot.
struct wall_schema {
    // Members are initialized in the order they are declared, so root has to stay above wall,
    // whose initializer reads it as the supertype.
    kestrum::entity* root = new kestrum::entity("IfcRoot", 1, false, nullptr);
    kestrum::entity* wall = new kestrum::entity("IfcWall", 2, false, root);
    kestrum::type_declaration* label =
        new kestrum::type_declaration("IfcLabel", 0, new kestrum::simple_type(kestrum::simple_kind::string));
    std::unique_ptr<kestrum::schema_definition> schema;

    // Attributes are set before the schema is built from the declarations. IfcWall adds no
    // attribute of its own but still passes one flag, matching the GlobalId it inherits.
    wall_schema() {
        root->set_attributes({new kestrum::attribute("GlobalId", new kestrum::simple_type(kestrum::simple_kind::string), false)},
                             {false});
        wall->set_attributes({}, {false});
        schema = std::make_unique<kestrum::schema_definition>("FILE_TEST_SCHEMA",
                                                              std::vector<const kestrum::declaration*>{label, root, wall});
    }
};

// The static is built on the first call and lives until the program ends, so the declaration
// pointers stay valid for every file made in the tests.
const wall_schema& file_schema() {
    static const wall_schema s;
    return s;
}

// Keeps the order of the list, so a comparison of the result also checks how the list is sorted.
std::vector<std::uint32_t> stored_ids(const std::vector<express::base>& list) {
    std::vector<std::uint32_t> result;
    for (const auto& h : list) {
        result.push_back(h.id());
    }
    return result;
}

TEST(file, without_storage) {
    kestrum::logger log;
    kestrum::file f(kestrum::uninitialized_tag{}, log);
    EXPECT_EQ(f.status, 5);
    EXPECT_EQ(f.logger, &log);
    EXPECT_THROW((void)f.create(file_schema().wall, 3).data(), std::runtime_error);
    try {
        f.instance_by_id(1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Storage not initialized");
    }
    try {
        // A missing schema is reported as kestrum::exception with its own message, apart from the
        // storage error above.
        f.schema();
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "No schema loaded");
    }
}

TEST(file, creates_and_files_instances_in_memory) {
    kestrum::logger log;
    kestrum::file f(kestrum::uninitialized_tag{}, log);
    f.storage.emplace<kestrum::impl::in_memory_file_storage>(&f, log);
    auto& store = std::get<kestrum::impl::in_memory_file_storage>(f.storage);

    // Ids are given out of order, 5, 3, 9, to show that the type list is kept sorted by id and not
    // by creation.
    const express::base five = f.create(file_schema().wall, 5);
    f.create(file_schema().wall, 3);
    f.create(file_schema().wall, 9);
    EXPECT_EQ(stored_ids(store.by_type.at(file_schema().wall)), (std::vector<std::uint32_t>{3, 5, 9}));
    EXPECT_EQ(f.max_id, 9u);
    // With no id given, the next one follows the highest in use: 9 + 1 = 10. The gaps at 4 and 6
    // are not filled.
    EXPECT_EQ(f.create(file_schema().wall).id(), 10u);
    EXPECT_EQ(five.file(), &f);
    EXPECT_EQ(five.data()->get_storage_of_type<kestrum::impl::in_memory_file_storage>(), &store);
    // The row has one slot, for the GlobalId inherited from IfcRoot.
    EXPECT_EQ(five.data()->row()->size(), 1u);
    EXPECT_TRUE(std::equal_to<express::base>()(f.instance_by_id(5), five));

    try {
        f.create(file_schema().label, 7);
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Assigning instance id during creation is only valid for entity declarations");
    }
    // A value of a declared type has no id of its own, so it reports 0, is kept by identity and
    // does not enter the type lists.
    const express::base label = f.create(file_schema().label);
    EXPECT_EQ(label.id(), 0u);
    EXPECT_EQ(store.by_identity.count(label.identity()), 1u);
    EXPECT_EQ(store.by_type.count(file_schema().label), 0u);
    // 0 is what the label reports as its id, yet it must not be found by it; 11 is one past the
    // highest id, 10.
    for (const int missing : {0, -1, 11}) {
        try {
            f.instance_by_id(missing);
            ADD_FAILURE();
        } catch (const kestrum::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Instance #" + std::to_string(missing) + " not found");
        }
    }
}

// The storage can own only one record per id, so a taken id is refused also with the duplicate-id
// check off; no type list gains a handle to a record that nothing owns.
TEST(file, create_refuses_an_id_in_use_whatever_the_duplicate_id_switch) {
    kestrum::logger log;
    kestrum::file f(kestrum::uninitialized_tag{}, log);
    f.storage.emplace<kestrum::impl::in_memory_file_storage>(&f, log);
    auto& store = std::get<kestrum::impl::in_memory_file_storage>(f.storage);
    f.create(file_schema().wall, 5);
    for (const bool refuse : {true, false}) {
        // The switch is flipped on the same file, so the second refusal also shows that the first
        // left it usable.
        f.refuse_duplicate_ids = refuse;
        try {
            f.create(file_schema().wall, 5);
            ADD_FAILURE() << refuse;
        } catch (const kestrum::exception& e) {
            EXPECT_STREQ(e.what(), "An instance with id 5 is already part of this file");
        }
    }
    // Checked after both refusals: a create that filed the handle first and refused later would
    // leave extra entries here.
    EXPECT_EQ(store.by_type.at(file_schema().wall).size(), 1u);
    EXPECT_EQ(store.by_id.size(), 1u);
}

TEST(file, removing_the_owner_expires_the_handles) {
    kestrum::logger log;
    // Declared outside the inner block so that the handle outlives the file owning its record.
    express::base wall;
    {
        kestrum::file f(kestrum::uninitialized_tag{}, log);
        f.storage.emplace<kestrum::impl::in_memory_file_storage>(&f, log);
        wall = f.create(file_schema().wall);
        EXPECT_EQ(wall.id(), 1u);
    }
    // The handle does not keep the record alive, but it notices the loss and throws.
    EXPECT_THROW((void)wall.id(), std::runtime_error);
}

} // namespace
