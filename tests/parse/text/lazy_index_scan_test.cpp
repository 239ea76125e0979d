/*
 * Checks the index that index_lazily builds from an IFC text against the index a full parse files,
 * and against hand-written expectations for small texts. A lazy_model runs the pass as it is
 * constructed, so a test then looks at its storage, schema, max_id and log. index_text turns a
 * storage into one string, which lets both ways of reading be compared with a single equality,
 * while offsets covers the positions that string leaves out. The later tests feed repeated names,
 * damaged text, absent data and unknown keywords, where the pass either files less, returns false
 * or throws.
 */
#include "kestrum/file.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/spf_header.h"
#include "kestrum/storage.h"
#include "parse/streamer_fixture.h"
#include "support/temp_directory.h"
#include "text/watched_file.h"
#include "values/text_offsets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kestrum {
namespace {

// A model whose storage is indexed lazily from a file.
struct lazy_model {
    // The pass runs in the constructor body, when schema, max_id and indexed already hold their
    // defaults. A failed pass therefore leaves an object that can still be examined, and callers
    // check indexed before they use schema.
    explicit lazy_model(const std::filesystem::path& path, const std::set<std::string>& bypass = {}) : model(uninitialized_tag{}, log) {
        test::keep_log(log);
        // The storage and the header are given the address of this object's own model, so both
        // must be built in place, after model exists.
        model.storage.emplace<impl::in_memory_file_storage>(&model, log);
        model.header = std::make_unique<spf_header>(&model, &log);
        // schema and max_id are filled in through references; the return value says whether an
        // index was made.
        indexed = storage().index_lazily(std::make_shared<impl::watched_file>(path.string()), schema, max_id, bypass);
    }
    impl::in_memory_file_storage& storage() { return std::get<impl::in_memory_file_storage>(model.storage); }

    // Declared before model, which is constructed with a reference to it, so the log is built
    // first and destroyed last.
    logger log;
    file model;
    const schema_definition* schema = nullptr;
    unsigned max_id = 0;
    bool indexed = false;
};

// Everything an index holds, as text: names with their types, type lists, GlobalIds, skipped names
// and inverse records.
std::string index_text(impl::in_memory_file_storage& storage) {
    std::string out = "ids";
    // Names go through an ordered map so that the text doesn't depend on the iteration order of
    // by_id. The types and the GlobalIds below are ordered in the same way.
    std::map<unsigned, std::string> ids;
    for (const auto& [id, record] : storage.by_id) {
        ids[id] = record->declaration()->name();
    }
    for (const auto& [id, name] : ids) {
        out += " " + std::to_string(id) + ":" + name;
    }
    std::map<std::string, std::string> types;
    for (const auto& [decl, list] : storage.by_type) {
        // Looking up the line creates it, so a type filed with an empty list still shows as a bare
        // name and differs from a type that was not filed.
        std::string& line = types[decl->name()];
        // The handles are written in the order the list holds them. Two indexes with the same
        // members in a different order give different texts, so the order of type lists is
        // compared too.
        for (const express::base& handle : list) {
            line += ' ';
            line += std::to_string(handle.id());
        }
    }
    for (const auto& [name, line] : types) {
        out += "\n" + name + line;
    }
    std::map<std::string, unsigned> guids;
    for (const auto& [key, handle] : storage.by_guid) {
        guids[std::string(key.data(), key.size())] = handle.id();
    }
    for (const auto& [key, id] : guids) {
        out += "\nguid " + key + " " + std::to_string(id);
    }
    out += "\nskipped";
    for (unsigned id : storage.skipped_ids) {
        out += " " + std::to_string(id);
    }
    // Sorts the records of the storage itself, which is why this function takes it by non-const
    // reference.
    storage.inverses.sort();
    out += "\ninverses";
    for (const impl::inverse_record& r : storage.inverses.records) {
        // Instance 7 referring to #3 from its attribute with index 2 is written as "3<7.2".
        out += " " + std::to_string(r.referenced_id) + "<" + std::to_string(r.referencing_id) + "." +
               std::to_string(r.attribute_index);
    }
    return out;
}

// Where each instance's attribute list begins, by name, as its record keeps it.
std::vector<std::pair<std::uint32_t, std::uint64_t>> offsets(const impl::in_memory_file_storage& storage) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (const auto& [name, record] : storage.by_id) {
        out.emplace_back(name, impl::text_offsets::of(*record));
    }
    // Pairs compare by name first, so front() is the instance with the lowest name.
    std::sort(out.begin(), out.end());
    return out;
}

// What a full parse files, the way the model's full read files it.
std::string full_parse_index(const std::filesystem::path& path, const std::set<std::string>& bypass) {
    logger log;
    test::keep_log(log);
    file model(uninitialized_tag{}, log);
    impl::in_memory_file_storage& storage = model.storage.emplace<impl::in_memory_file_storage>(&model, log);
    instance_streamer<file_reader<full_buffer_impl>> streamer(path.string(), false, &model, log);
    // Without the header instances, what the loop below reads comes from the data section and can
    // be filed by name.
    streamer.yield_header_instances(false);
    streamer.resolve_references_in_place(true);
    streamer.bypass_types(bypass);
    const declaration* root = streamer.schema()->declaration_by_name("IfcRoot");
    while (auto instance = streamer.read_instance()) {
        const auto& [name, decl, record] = *instance;
        const express::base handle(record);
        // The first attribute is taken as a GlobalId for subtypes of IfcRoot alone; in other types
        // it means something else, such as the coordinates of a point.
        if (decl->is(*root) && !record->get_attribute_value(0).isNull()) {
            const std::string id = record->get_attribute_value(0);
            // The key is an array of 22 characters, so a longer text would be copied past its end
            // and a shorter one would leave part of it unset.
            if (id.size() == 22) {
                std::array<char, 22> key;
                std::copy(id.begin(), id.end(), key.begin());
                // Assignment lets a later instance with the same GlobalId replace the earlier one,
                // which is also what the lazy index is expected to do.
                storage.by_guid[key] = handle;
            }
        }
        storage.by_type[decl].push_back(handle);
        storage.by_id[static_cast<unsigned>(name)] = record;
    }
    // An ASSERT can't be used here, since it returns without a value and this function returns a
    // string.
    EXPECT_EQ(streamer.status(), 0) << path;
    storage.inverses = std::move(streamer.inverses());
    storage.skipped_ids = streamer.bypassed_instances();
    // index_text prints the skipped names in stored order, so they are sorted before the
    // comparison.
    std::sort(storage.skipped_ids.begin(), storage.skipped_ids.end());
    // References to no instance (undefined or passed over) keep no record, as in the full read.
    storage.schema = streamer.schema();
    storage.drop_unresolvable_records(storage.skipped_ids);
    for (auto& [decl, list] : storage.by_type) {
        impl::in_memory_file_storage::sort_type_list(list);
    }
    return index_text(storage);
}

// Each sample is indexed twice, once with no bypassed types and once with two, and each time
// compared with a full parse under the same set. The test is skipped when the schema can't be
// loaded.
TEST(lazy_index_scan, the_index_equals_what_a_full_parse_files_on_the_corpus) {
    plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    try {
        schema_by_name("IFC4X3_ADD2");
    } catch (const std::exception&) {
        GTEST_SKIP() << "the IFC4X3_ADD2 schema plug-in is built only when the shared schemas are present";
    }
    const std::set<std::string> bypass = {"IfcDirection", "IfcRepresentationItem"};
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(KESTRUM_SHARED_DIR) / "samples" / "ifc4x3")) {
        for (const auto& types : {std::set<std::string>{}, bypass}) {
            lazy_model lazy(entry.path(), types);
            // Must stop the test on failure, because the next line dereferences schema, which
            // starts out null.
            ASSERT_TRUE(lazy.indexed) << entry.path() << lazy.log.get_log();
            EXPECT_EQ(lazy.schema->name(), "IFC4X3_ADD2");
            EXPECT_EQ(index_text(lazy.storage()), full_parse_index(entry.path(), types)) << entry.path();
            for (const auto& [id, record] : lazy.storage().by_id) {
                // Checked after index_text has walked the storage, so neither building the index
                // nor printing it may have loaded a row.
                ASSERT_EQ(record->row(), nullptr) << "no attribute is read";
                EXPECT_LE(id, lazy.max_id);
            }
        }
        ++files;
    }
    // Without this an empty samples folder would pass with nothing compared.
    EXPECT_GT(files, 0);
}

// The literals are chosen for the GlobalId rules. In #3 the escape \X\48 decodes to "H", which
// makes its id equal to that of #1, so #3 takes over the entry. In #6 the doubled quote counts as
// one character, giving 10 + 1 + 11 = 22. #4 has its 22 characters in the third attribute and #5
// wraps them in a type, so neither is filed by GlobalId.
TEST(lazy_index_scan, files_names_offsets_types_guids_and_references) {
    test::streamer_schema();
    test::temp_directory dir;
    const std::string text = test::spf_file(
        "#1=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'w',$,$,$,$,$,$);\n"
        "/* c */ #7=IFCWALL( 'a' /* ) */,#2,(#3,IFCLABEL(#4)),'; )');\n"
        "#3=IFCSLAB('2O2Fr$t4X7Zf8NOew3FLO\\X\\48',$,$,$,$,$,$,$,$);\n"
        "#4=IFCSLAB($,$,'0123456789012345678901',$,$,$,$,$,$);\n"
        "#5=IFCSLAB(IFCLABEL('0123456789012345678901'),$,$,$,$,$,$,$,$);\n"
        "#6=IFCSLAB('0123456789''12345678901',$,$,$,$,$,$,$,$);\n"
        "#9=IFCCARTESIANPOINT((1.,2.));\n#2=IFCFOO(#1);\n#8=IFCFOO(#1);\n#10=IFCLABEL('x');\n");
    lazy_model lazy(dir.write("a.ifc", text), {"ifccartesianpoint"});
    ASSERT_TRUE(lazy.indexed);
    // The text goes up to #10, but #8 and #10 are no entity instances and #9 is bypassed, so the
    // highest filed name is 7. The bypassed type is given in lower case and still matches.
    EXPECT_EQ(lazy.max_id, 7u);
    EXPECT_EQ(index_text(lazy.storage()),
              "ids 1:IfcWall 3:IfcSlab 4:IfcSlab 5:IfcSlab 6:IfcSlab 7:IfcWall\n"
              "IfcSlab 3 4 5 6\nIfcWall 1 7\n"
              "guid 0123456789'12345678901 6\nguid 2O2Fr$t4X7Zf8NOew3FLOH 3\n"
              "skipped 9\ninverses 3<7.2 4<7.2"); // #2 is of a type the schema lacks: no instance
    // "IFCWALL(" is 8 characters long, so this is the offset just after the opening parenthesis.
    const std::size_t wall = text.find("IFCWALL(") + 8;
    EXPECT_EQ(offsets(lazy.storage()).front(), (std::pair<std::uint32_t, std::uint64_t>(1, wall)));
    EXPECT_EQ(offsets(lazy.storage()).size(), 6u);
    EXPECT_TRUE(lazy.storage().lazily_indexed);
    EXPECT_TRUE(lazy.storage().references_in_place);
    EXPECT_EQ(test::log_lines(lazy.log, 0),
              test::with_offsets("[warning] Instance encountered with non-unique GlobalId 2O2Fr$t4X7Zf8NOew3FLOH\n"
                                 "[error] Entity with name 'IFCFOO' not found in schema 'IFC4X3_TEST' at offset {IFCFOO}\n"
                                 "[error] Non-entity type IfcLabel at offset {IFCLABEL('x')}\n",
                                 text));
}

// #5 is first a wall and then a slab. The type list of the wall and its GlobalId must vanish, and
// "1<5.4" must appear once although both versions refer to #1 from attribute 4.
TEST(lazy_index_scan, a_repeated_name_leaves_nothing_of_the_earlier_instance) {
    test::streamer_schema();
    test::temp_directory dir;
    const std::string text = test::spf_file(
        "#5=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,$,$,#1,$,$,$,$);\n#1=IFCCARTESIANPOINT((0.));\n"
        "#5=IFCSLAB('0O2Fr$t4X7Zf8NOew3FLOH',$,$,$,#1,#2,$,$,$);\n#2=IFCCARTESIANPOINT((0.));\n");
    lazy_model lazy(dir.write("a.ifc", text));
    ASSERT_TRUE(lazy.indexed);
    EXPECT_EQ(index_text(lazy.storage()),
              "ids 1:IfcCartesianPoint 2:IfcCartesianPoint 5:IfcSlab\nIfcCartesianPoint 1 2\nIfcSlab 5\n"
              "guid 0O2Fr$t4X7Zf8NOew3FLOH 5\nskipped\ninverses 1<5.4 2<5.5");
    const auto filed = offsets(lazy.storage());
    ASSERT_EQ(filed.size(), 3u);
    EXPECT_EQ(filed[2], (std::pair<std::uint32_t, std::uint64_t>(5, text.find("IFCSLAB(") + 8)));
    EXPECT_EQ(test::log_lines(lazy.log, 0), "[warning] Overwriting instance with name #5\n");
}

// Names far beyond the number of instances, and names repeated before and after one: each name
// keeps the offset of its last instance.
TEST(lazy_index_scan, sparse_and_repeated_names_keep_the_offsets_of_their_last_instances) {
    test::streamer_schema();
    test::temp_directory dir;
    const std::string text = test::spf_file(
        "#2=IFCCARTESIANPOINT((0.));\n#1=IFCCARTESIANPOINT((1.));\n#9000000=IFCCARTESIANPOINT((2.));\n"
        "#3=IFCCARTESIANPOINT((3.));\n#1=IFCCARTESIANPOINT((4.));\n#9000000=IFCCARTESIANPOINT((5.));\n");
    lazy_model lazy(dir.write("a.ifc", text));
    ASSERT_TRUE(lazy.indexed);
    // The argument starts with the parenthesis that opens the attribute list, and adding 1 steps
    // past it. For #1, which comes twice, the expected position is that in "((4.))", not in
    // "((1.))".
    const auto at = [&](const char* list) { return static_cast<std::uint64_t>(text.find(list) + 1); };
    EXPECT_EQ(offsets(lazy.storage()), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                                           {1, at("((4.))")}, {2, at("((0.))")}, {3, at("((3.))")}, {9000000, at("((5.))")}}));
    EXPECT_EQ(lazy.max_id, 9000000u);
}

TEST(lazy_index_scan, damaged_text_makes_the_caller_read_in_full) {
    test::streamer_schema();
    test::temp_directory dir;
    struct damage {
        std::string data;
        std::string reason;
        std::string at;  // the offset reported is that of the first occurrence of this text
        // Characters to add to the position of the text found: "(2.);" with 4 gives the offset of
        // the ";", and "#2x" with 3 gives the one just past the malformed name.
        std::size_t after = 0;
    };
    const std::vector<damage> cases = {
        {"#1=IFCCARTESIANPOINT((1.))#2=IFCCARTESIANPOINT((2.));\n", "expected ; after )", "#2"},
        {"#1=IFCCARTESIANPOINT((1.));\n#2=IFCCARTESIANPOINT((2.);\n", "; inside an instance", "(2.);", 4},
        {"#1=IFCCARTESIANPOINT((1.)) 'zz';\n", "expected ; after )", "'zz'"},
        {"#1=IFCCARTESIANPOINT((1.,#2x));\n", "invalid token", "#2x", 3},
    };
    for (const damage& d : cases) {
        const std::string text = test::spf_file(d.data);
        lazy_model lazy(dir.write("a.ifc", text));
        EXPECT_FALSE(lazy.indexed) << d.data;
        EXPECT_EQ(test::log_lines(lazy.log, 0), "[notice] Lazy loading not possible (" + d.reason + " at offset " +
                                                    std::to_string(text.find(d.at) + d.after) + "), parsing the file in full\n")
            << d.data;
    }
    // Wherever the text stops, even after the closing parenthesis, the offset reported is where
    // the attribute list of the unfinished instance begins: "POINT(" is 6 characters long. A lone
    // "/" could still open a comment, so it doesn't end the instance either.
    for (const std::string cut : {"#1=IFCCARTESIANPOINT((1.,", "#1=IFCCARTESIANPOINT((1.))", "#1=IFCCARTESIANPOINT((1.)) /"}) {
        const std::string text = test::spf_header_text() + "DATA;\n" + cut;
        lazy_model lazy(dir.write("a.ifc", text));
        EXPECT_FALSE(lazy.indexed) << cut;
        EXPECT_EQ(test::log_lines(lazy.log, 0), "[notice] Lazy loading not possible (file ends inside an instance at offset " +
                                                    std::to_string(text.find("POINT(") + 6) + "), parsing the file in full\n")
            << cut;
    }
}

// An empty file and an unknown schema make the pass return false without logging, unlike damaged
// text, which leaves a notice. A file that doesn't exist throws instead.
TEST(lazy_index_scan, no_pass_without_data_or_schema) {
    test::streamer_schema();
    test::temp_directory dir;
    for (const std::string& text : {std::string(), test::spf_file("#1=IFCCARTESIANPOINT((1.));\n", "NOPE")}) {
        lazy_model lazy(dir.write("a.ifc", text));
        EXPECT_FALSE(lazy.indexed);
        EXPECT_EQ(lazy.log.get_log(), "");
        EXPECT_TRUE(lazy.storage().by_id.empty());
    }
    logger log;
    impl::in_memory_file_storage storage(nullptr, log);
    const schema_definition* schema = nullptr;
    unsigned max_id = 0;
    // The watched_file is created inside the checked expression, so the exception may come from
    // opening the file or from the pass.
    EXPECT_THROW(storage.index_lazily(std::make_shared<impl::watched_file>((dir.path() / "missing.ifc").string()), schema,
                                      max_id, {}),
                 std::runtime_error);
}

TEST(lazy_index_scan, an_unknown_keyword_is_reported_once_per_pass) {
    test::streamer_schema();
    test::temp_directory dir;
    std::string data;
    for (int i = 1; i <= 1000; ++i) {
        data += '#';
        data += std::to_string(i);
        data += "=IFCFOO(#1,";
        data += std::to_string(i);
        data += ");\n";
    }
    // The known instance at the end shows that the pass carries on after a thousand unknown ones.
    lazy_model lazy(dir.write("a.ifc", test::spf_file(data + "#1001=IFCCARTESIANPOINT((1.));\n")));
    ASSERT_TRUE(lazy.indexed);
    EXPECT_EQ(lazy.storage().by_id.size(), 1u);
    // The unknown instances refer to #1, but they are not filed themselves, so their references
    // leave no record.
    EXPECT_EQ(lazy.storage().inverses.records.size(), 0u);
    const std::string log = lazy.log.get_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

} // namespace
} // namespace kestrum
