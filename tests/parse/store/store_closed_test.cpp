// A store closed on purpose while its model lives on: every read and edit through the model is
// refused with the reason, whether it would reach the database or a record cached before the close,
// and closing it again does nothing.

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/store/wall_store.h"
#include "support/temp_directory.h"

namespace {

namespace wall_store = kestrum::test::wall_store;

struct use_of_the_model {
    const char* name;
    std::function<void(kestrum::file&, express::base& wall)> use;
};

const use_of_the_model uses[] = {
    {"an instance cached before the close", [](kestrum::file& f, express::base&) { f.instance_by_id(4); }},
    {"an instance not read before", [](kestrum::file& f, express::base&) { f.instance_by_id(1); }},
    {"a type list read before",
     [](kestrum::file& f, express::base&) { f.instances_by_type_excl_subtypes("IfcWall"); }},
    {"a type list not read before",
     [](kestrum::file& f, express::base&) { f.instances_by_type_excl_subtypes("IfcLocalPlacement"); }},
    {"the entity types", [](kestrum::file& f, express::base&) { static_cast<void>(f.types_begin()); }},
    {"a GlobalId", [](kestrum::file& f, express::base&) { f.instance_by_guid(wall_store::wall_global_id); }},
    {"the references to an instance", [](kestrum::file& f, express::base&) { f.get_inverse(3, nullptr, -1); }},
    {"an attribute of a handle",
     [](kestrum::file&, express::base& wall) { static_cast<void>(std::string(wall.get_attribute_value(2))); }},
    {"setting an attribute",
     [](kestrum::file&, express::base& wall) { wall.set_attribute_value(2, std::string("New")); }},
    {"a new instance",
     [](kestrum::file& f, express::base&) { f.create(f.schema()->declaration_by_name("IfcWall")); }},
    {"removing an instance", [](kestrum::file& f, express::base& wall) { f.remove_entity(wall); }},
    {"the model's text", [](kestrum::file& f, express::base&) { std::ostringstream() << f; }},
};

// What `use` throws, or "nothing thrown".
std::string refusal_of(const std::function<void()>& use) {
    try {
        use();
    } catch (const kestrum::exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not a kestrum::exception: ") + e.what();
    }
    return "nothing thrown";
}

TEST(store_closed, every_read_and_edit_after_close_is_refused_and_a_second_close_does_nothing) {
    kestrum::test::temp_directory directory;
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    // Every refused use changes nothing, so one store serves them all.
    const std::string path = (directory.path() / "store").string();
    wall_store::open(path, log);
    for (const bool read_only : {false, true}) {
        for (const use_of_the_model& use : uses) {
            SCOPED_TRACE(std::string(use.name) + (read_only ? ", read-only" : ", writable"));
            kestrum::file f(path, kestrum::filetype::rocksdb, read_only, log);
            ASSERT_EQ(f.status, 0) << messages.str();
            express::base wall = f.instance_by_id(wall_store::wall);
            f.instances_by_type_excl_subtypes("IfcWall");
            auto& storage = std::get<kestrum::impl::rocks_db_file_storage>(f.storage);
            storage.close();
            EXPECT_EQ(refusal_of([&] { use.use(f, wall); }), "The store is closed");
            EXPECT_NO_THROW(storage.close());
            EXPECT_FALSE(storage.is_open());
        }
    }
}

} // namespace
