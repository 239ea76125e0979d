/*
 * Checks the in-memory storage from two sides: the per-type lists it keeps, and the map-like views
 * laid over its containers. The storage tests create instances under chosen ids and read back
 * by_type, by_identity and by_id, so they see whether a creation or removal reached each of them.
 * The view tests drive variant_map, which is handed a pointer to one of two alternative containers
 * and forwards begin, find, insert and erase to it. Erasing through a view changes the container
 * underneath, which is how those tests confirm the forwarding.
 */
#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "kestrum/variant_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrum::impl {
namespace {

// The search path is set before the lookup by name and again on each call, so no test relies on
// another having run first.
const schema_definition& in_memory_file_storage_test_schema() {
    plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    return *schema_by_name("IFC4X3_TEST");
}

// Stands in for the other storage's view.
using numbers_view = set_to_map_transformer<std::set<unsigned long>, std::function<express::base(unsigned long)>>;
using named_numbers_view =
    map_transformer<std::map<std::string, unsigned long>, std::function<express::base(unsigned long)>,
                    std::function<unsigned long(const express::base&)>>;

// Keeps the order of the list, so a comparison with the result checks order as well as content.
std::vector<std::uint32_t> in_memory_file_storage_ids(const std::vector<express::base>& list) {
    std::vector<std::uint32_t> result;
    for (const express::base& handle : list) {
        result.push_back(handle.id());
    }
    return result;
}

TEST(in_memory_file_storage, type_lists_stay_in_id_order) {
    logger log;
    in_memory_file_storage storage(nullptr, log);
    const declaration* wall = in_memory_file_storage_test_schema().declaration_by_name("IfcWall");
    // Created out of order on purpose: arrival order would read 5, 3, 9, while the list must read
    // 3, 5, 9.
    for (int id : {5, 3, 9}) {
        storage.create(wall, id);
    }
    EXPECT_EQ(in_memory_file_storage_ids(storage.by_type[wall]), (std::vector<std::uint32_t>{3, 5, 9}));

    // The middle entry goes first, so the two left over show that a removal keeps the rest in
    // order.
    storage.remove_type_ref(storage.instance_by_id(5));
    EXPECT_EQ(in_memory_file_storage_ids(storage.by_type[wall]), (std::vector<std::uint32_t>{3, 9}));
    storage.remove_type_ref(storage.instance_by_id(3));
    storage.remove_type_ref(storage.instance_by_id(9));
    EXPECT_EQ(storage.by_type.count(wall), 0u) << "an entity without instances loses its list";

    // An instance of a type that is not an entity does not take the requested id 4: it reports id
    // 0 and is found by its identity instead.
    const express::base label = storage.create(in_memory_file_storage_test_schema().declaration_by_name("IfcLabel"), 4);
    EXPECT_EQ(label.id(), 0u);
    EXPECT_EQ(storage.by_identity.count(label.identity()), 1u);
    storage.remove_type_ref(label);  // not an entity: nothing to do
    // Id 0 means "no id", so the label created above must not become reachable through it.
    EXPECT_THROW(storage.instance_by_id(0), kestrum::exception);
}

TEST(in_memory_file_storage, remove_type_ref_takes_out_the_very_record) {
    logger log;
    in_memory_file_storage storage(nullptr, log);
    const declaration* wall = in_memory_file_storage_test_schema().declaration_by_name("IfcWall");
    const express::base kept = storage.create(wall, 2);
    // A second record under the same id, as a duplicate in the text leaves it, kept alive here.
    auto twin = std::make_shared<instance_data>(nullptr, wall, 2, variant_array(9));
    // Both records now share type and id 2, so only identity tells them apart. A removal that
    // matched by id could take out the kept one.
    storage.add_type_ref(express::base(twin));
    storage.remove_type_ref(express::base(twin));
    ASSERT_EQ(storage.by_type[wall].size(), 1u);
    EXPECT_EQ(storage.by_type[wall][0].identity(), kept.identity());
}

TEST(in_memory_file_storage, sort_type_list_is_stable_by_id) {
    logger log;
    in_memory_file_storage storage(nullptr, log);
    const declaration* wall = in_memory_file_storage_test_schema().declaration_by_name("IfcWall");
    std::vector<std::shared_ptr<instance_data>> records;
    std::vector<express::base> list;
    // The two 7s are the equal keys. The vector of shared pointers owns the records for the whole
    // test, so the handles in the list stay usable.
    for (std::uint32_t id : {7, 2, 7, 1}) {
        records.push_back(std::make_shared<instance_data>(nullptr, wall, id, variant_array(9)));
        list.emplace_back(records.back());
    }
    in_memory_file_storage::sort_type_list(list);
    EXPECT_EQ(in_memory_file_storage_ids(list), (std::vector<std::uint32_t>{1, 2, 7, 7}));
    // The ids cannot show which 7 came first, so identities are compared. This counts on a record
    // made earlier having the smaller identity.
    EXPECT_LT(list[2].identity(), list[3].identity()) << "equal ids keep their order";
}

TEST(in_memory_file_storage, id_view_gives_handles) {
    logger log;
    in_memory_file_storage storage(nullptr, log);
    const declaration* wall = in_memory_file_storage_test_schema().declaration_by_name("IfcWall");
    storage.create(wall, 11);
    // The view is given the address of the storage's own id_view, the first alternative, so the
    // erase below must empty by_id itself.
    variant_map<in_memory_file_storage::id_transformer, numbers_view> view(&storage.id_view);
    auto it = view.begin();
    ASSERT_FALSE(it == view.end());
    EXPECT_EQ((*it).first, 11u);
    EXPECT_EQ((*it).second.id(), 11u);
    EXPECT_TRUE(++it == view.end());
    EXPECT_EQ(view.erase(11u), 1u);
    EXPECT_TRUE(storage.by_id.empty());
}

TEST(variant_map, guid_view_takes_only_22_character_keys) {
    in_memory_file_storage::guid_map guids;
    using guid_view = variant_map<in_memory_file_storage::guid_map, named_numbers_view>;
    // A view bound to no container acts as an empty one: begin equals end, erase reports 0 and
    // insert reports failure rather than failing hard.
    guid_view unset;
    EXPECT_TRUE(unset.begin() == unset.end());
    EXPECT_EQ(unset.erase(std::string("x")), 0u);
    EXPECT_FALSE(unset.insert(std::pair<std::string, express::base>("x", {})).second);

    guid_view view(&guids);
    const std::string id(22, 'a');
    // No declaration and no attributes are needed here, since the ids 1 and 2 are enough to tell
    // the records apart.
    auto record = std::make_shared<instance_data>(nullptr, nullptr, 1, variant_array(0));
    auto other = std::make_shared<instance_data>(nullptr, nullptr, 2, variant_array(0));
    // Dropping one character leaves a key of 21, which insert refuses and find does not know.
    EXPECT_FALSE(view.insert(std::pair<std::string, express::base>(id.substr(1), record)).second);
    EXPECT_TRUE(view.find(id.substr(1)) == view.end());
    EXPECT_TRUE(view.insert(std::pair<std::string, express::base>(id, record)).second);
    // As with a standard map, a second insert under the same key returns the position of the
    // existing entry and false.
    const auto [existing, inserted] = view.insert(std::pair<std::string, express::base>(id, other));
    EXPECT_FALSE(inserted);
    auto found = view.find(id);
    EXPECT_TRUE(found == existing);
    EXPECT_EQ(found->first, id);
    EXPECT_EQ(found->second.id(), 1u) << "an entry present under the key is never replaced";
    EXPECT_EQ(view.erase(found), 1u);
    EXPECT_TRUE(guids.empty());
}

TEST(variant_map, dispatches_to_the_second_alternative) {
    std::set<unsigned long> numbers{3, 4};
    // The function returns an empty handle for each number because this test looks at keys alone.
    numbers_view store(&numbers, [](unsigned long) { return express::base(); });
    variant_map<in_memory_file_storage::id_transformer, numbers_view> view(&store);
    std::vector<unsigned> seen;
    for (auto it = view.begin(); !(it == view.end()); ++it) {
        seen.push_back((*it).first);
    }
    EXPECT_EQ(seen, (std::vector<unsigned>{3, 4}));
    // The erase has to reach the set behind the second alternative: 3 goes and 4 stays, leaving
    // one element.
    EXPECT_EQ(view.erase(3ul), 1u);
    EXPECT_EQ(numbers.size(), 1u);
}

} // namespace
} // namespace kestrum::impl
