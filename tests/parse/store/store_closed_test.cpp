// A store closed on purpose while its model lives on: every read and edit through the model is
// refused with the reason, whether it would reach the database or a record cached before the close,
// and so is every use of an iterator or cursor taken before the close; closing it again does nothing.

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

// What a row does once the store is closed, with what it took before the close.
using use_after_close = std::function<void()>;

struct use_of_the_model {
    const char* name;
    // Takes what the row needs from the open model, and gives the use to make of it after the close.
    std::function<use_after_close(kestrum::file&, express::base& wall)> take;
};

// A use that takes nothing before the close.
template <typename Use>
std::function<use_after_close(kestrum::file&, express::base&)> after_the_close(Use use) {
    return [use](kestrum::file& f, express::base& wall) -> use_after_close {
        return [use, &f, &wall] { use(f, wall); };
    };
}

// A use of `taken`, which the row took before the close and keeps alive past it.
template <typename Taken, typename Use>
use_after_close keeping(Taken taken, Use use) {
    return [kept = std::make_shared<Taken>(std::move(taken)), use] { use(*kept); };
}

kestrum::impl::rocks_db_file_storage& storage_of(kestrum::file& f) {
    return std::get<kestrum::impl::rocks_db_file_storage>(f.storage);
}

const use_of_the_model uses[] = {
    {"an instance cached before the close",
     after_the_close([](kestrum::file& f, express::base&) { f.instance_by_id(4); })},
    {"an instance not read before", after_the_close([](kestrum::file& f, express::base&) { f.instance_by_id(1); })},
    {"a type list read before",
     after_the_close([](kestrum::file& f, express::base&) { f.instances_by_type_excl_subtypes("IfcWall"); })},
    {"a type list not read before",
     after_the_close([](kestrum::file& f, express::base&) { f.instances_by_type_excl_subtypes("IfcLocalPlacement"); })},
    {"the entity types", after_the_close([](kestrum::file& f, express::base&) { static_cast<void>(f.types_begin()); })},
    {"a GlobalId",
     after_the_close([](kestrum::file& f, express::base&) { f.instance_by_guid(wall_store::wall_global_id); })},
    {"the references to an instance",
     after_the_close([](kestrum::file& f, express::base&) { f.get_inverse(3, nullptr, -1); })},
    {"an attribute of a handle", after_the_close([](kestrum::file&, express::base& wall) {
         static_cast<void>(std::string(wall.get_attribute_value(2)));
     })},
    {"setting an attribute",
     after_the_close([](kestrum::file&, express::base& wall) { wall.set_attribute_value(2, std::string("New")); })},
    {"a new instance", after_the_close([](kestrum::file& f, express::base&) {
         f.create(f.schema()->declaration_by_name("IfcWall"));
     })},
    {"removing an instance", after_the_close([](kestrum::file& f, express::base& wall) { f.remove_entity(wall); })},
    {"the model's text", after_the_close([](kestrum::file& f, express::base&) { std::ostringstream() << f; })},
    {"an entity type iterator taken before, stepped",
     [](kestrum::file& f, express::base&) { return keeping(f.types_begin(), [](auto& it) { ++it; }); }},
    {"an entity type iterator taken before, read",
     [](kestrum::file& f, express::base&) {
         return keeping(f.types_begin(), [](auto& it) { static_cast<void>(*it); });
     }},
    {"an entity type iterator taken before, compared with the end",
     [](kestrum::file& f, express::base&) {
         return keeping(f.types_begin(), [&f](auto& it) { static_cast<void>(it == f.types_end()); });
     }},
    {"an entity type iterator taken before, copied",
     [](kestrum::file& f, express::base&) { return keeping(f.types_begin(), [](auto& it) { auto copy = it; }); }},
    {"an id iterator taken before, stepped",
     [](kestrum::file& f, express::base&) { return keeping(f.id_view.begin(), [](auto& it) { ++it; }); }},
    {"an id iterator taken at the end of the ids before",
     [](kestrum::file& f, express::base&) {
         auto it = f.id_view.begin();
         while (!(it == f.id_view.end())) {
             ++it;
         }
         return keeping(it, [&f](auto& end) { static_cast<void>(end == f.id_view.end()); });
     }},
    {"an inverse record iterator taken before, read",
     [](kestrum::file& f, express::base&) {
         // The wall refers to its placement, #3, by its attribute ObjectPlacement.
         const int wall_type = f.schema()->declaration_by_name("IfcWall")->schema_index();
         auto found = storage_of(f).inverses_.find({3, wall_type, static_cast<int>(wall_store::placement)});
         EXPECT_FALSE(found == storage_of(f).inverses_.end());
         return keeping(found, [](auto& it) { static_cast<void>(*it); });
     }},
    {"a cursor of the stored ids taken before, read",
     [](kestrum::file& f, express::base&) {
         return keeping(storage_of(f).instance_ids_.begin(), [](auto& it) { static_cast<void>(*it); });
     }},
    // Copies of the views, which a caller may keep past the close.
    {"a copy of the stored ids, walked",
     [](kestrum::file& f, express::base&) {
         return keeping(storage_of(f).instance_ids_, [](auto& ids) { static_cast<void>(ids.begin()); });
     }},
    {"a copy of the stored ids, searched",
     [](kestrum::file& f, express::base&) {
         return keeping(storage_of(f).instance_ids_, [](auto& ids) { static_cast<void>(ids.find(4)); });
     }},
    {"a copy of the instances by id, walked",
     [](kestrum::file& f, express::base&) {
         return keeping(storage_of(f).by_id_, [](auto& by_id) { static_cast<void>(by_id.begin()); });
     }},
    {"a copy of the type lists, searched",
     [](kestrum::file& f, express::base&) {
         return keeping(storage_of(f).type_lists_, [](auto& lists) { static_cast<void>(lists.find(0)); });
     }},
    {"a copy of the GlobalId records, searched",
     [](kestrum::file& f, express::base&) {
         return keeping(storage_of(f).guids_,
                        [](auto& guids) { static_cast<void>(guids.find(wall_store::wall_global_id)); });
     }},
    {"a copy of the inverse records, searched",
     [](kestrum::file& f, express::base&) {
         return keeping(storage_of(f).inverses_, [](auto& inverses) { static_cast<void>(inverses.find({3, 0, 5})); });
     }},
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
            const use_after_close later = use.take(f, wall);
            auto& storage = storage_of(f);
            storage.close();
            EXPECT_EQ(refusal_of(later), "The store is closed");
            EXPECT_NO_THROW(storage.close());
            EXPECT_FALSE(storage.is_open());
        }
    }
}

} // namespace
