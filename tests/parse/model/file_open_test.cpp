/*
 * Opens, fails to open and creates models, and checks the status, the messages and the state the
 * model is left in. open_text writes or hands over a text in the way the open_mode asks for; other
 * tests call the constructors, or build an uninitialized file, set its flags and call initialize.
 * Results are read from the status field, the captured log and the text the model writes. A failed
 * open through a path leaves an object that can still be asked for its status, while wrong use of
 * the constructors throws.
 */
#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/version.h"
#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

// The smallest body with a highest id above 1; the tests put it inside a header with spf_file.
const std::string two_points = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n";

// A folder counts as a RocksDB store when it holds a file CURRENT whose text starts with
// "MANIFEST-", the name RocksDB keeps there for its live manifest.
TEST(guess_file_type, by_what_the_path_holds) {
    temp_directory folder;
    folder.write("plain.ifc", "ISO-10303-21;");
    std::filesystem::create_directories(folder.path() / "empty");
    folder.write("store/CURRENT", "MANIFEST-000005\n");
    // From here on come near misses: a leading space, a missing hyphen, an empty CURRENT and a
    // CURRENT that is itself a folder. Each must be refused as a store.
    folder.write("indented/CURRENT", " MANIFEST-000005\n");
    folder.write("no_hyphen/CURRENT", "MANIFEST000005\n");
    folder.write("blank/CURRENT", "");
    std::filesystem::create_directories(folder.path() / "current_is_folder/CURRENT");
    const struct {
        const char* path;
        filetype expected;
    } cases[] = {
        {"missing.ifc", filetype::spf},          {"plain.ifc", filetype::spf},
        {"empty", filetype::unsupported_directory}, {"store", filetype::rocksdb},
        {"indented", filetype::unsupported_directory}, {"no_hyphen", filetype::unsupported_directory},
        {"blank", filetype::unsupported_directory}, {"current_is_folder", filetype::unsupported_directory},
    };
    // A path that does not exist is taken for SPF, so that opening it goes on to report the
    // missing file.
    for (const auto& c : cases) {
        EXPECT_EQ(guess_file_type((folder.path() / c.path).string()), c.expected) << c.path;
    }
}

TEST(file, opens_every_way_with_the_status_lines) {
    for (open_mode mode : {open_mode::full, open_mode::paged, open_mode::lazy, open_mode::memory, open_mode::stream}) {
        temp_directory folder;
        captured_log captured;
        const auto model = open_text(spf_file(two_points), mode, captured.log, folder);
        EXPECT_EQ(model->status, 0) << mode_name(mode);
        EXPECT_EQ(model->schema()->name(), "IFC4X3_TEST");
        EXPECT_EQ(model->max_id, 2u);
        // Compares pointers: the model must hold the schema's own IfcRoot declaration, not an
        // equal one.
        EXPECT_EQ(model->ifcroot_type, model->schema()->declaration_by_name("IfcRoot"));
        EXPECT_EQ(model->instance_by_id(2).declaration()->name(), "IfcCartesianPoint");
        EXPECT_TRUE(captured.messages().empty()) << mode_name(mode);
        // A lazy open reports no progress. The others write these lines to the status stream,
        // where the carriage return lets the second text overwrite the first on a terminal.
        const std::string expected_status =
            mode == open_mode::lazy ? "" : "Scanning file...\n\rDone scanning file   \nDone resolving references\n";
        EXPECT_EQ(captured.status.str(), expected_status) << mode_name(mode);
    }
}

TEST(file, failed_opens) {
    temp_directory folder;
    std::filesystem::create_directories(folder.path() / "folder");
    {
        captured_log captured;
        const std::string missing = (folder.path() / "missing.ifc").string();
        // With filetype::guess the missing path is treated as SPF, and the failure is reported
        // through status and log instead of an exception.
        file model(missing, filetype::guess, false, captured.log);
        EXPECT_EQ(model.status, 1);
        EXPECT_EQ(captured.messages(), std::vector<std::string>{"error SYS404: Failed to open file \"" + missing +
                                                                "\": No such file or directory"});
        // No storage was made, but the header exists, which is why the model can still be written,
        // with an unset schema list.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(model.storage));
        ASSERT_TRUE(model.header);
        EXPECT_NE(written(model).find("FILE_SCHEMA($);"), std::string::npos) << "a header still writes";
    }
    {
        captured_log captured;
        file model(uninitialized_tag{}, captured.log);
        // The guess finds an unsupported directory, so initialize gives up before trying to read
        // anything and logs no message.
        EXPECT_FALSE(model.initialize((folder.path() / "folder").string(), filetype::guess, false));
        EXPECT_EQ(model.status, 1);
        EXPECT_TRUE(captured.messages().empty());
        // Creating a model from a schema has no status to fall back on here: the same folder makes
        // the constructor throw.
        EXPECT_THROW(file(&streamer_schema(), filetype::guess, (folder.path() / "folder").string(), captured.log),
                     std::runtime_error);
    }
    // An empty text fails in each of these modes with status 1 and before any progress line is
    // written.
    for (open_mode mode : {open_mode::full, open_mode::lazy, open_mode::paged, open_mode::memory}) {
        captured_log captured;
        const auto model = open_text("", mode, captured.log, folder);
        EXPECT_EQ(model->status, 1) << mode_name(mode);
        // A text handed over in memory has no name to report.
        const std::vector<std::string> expected =
            mode == open_mode::memory ? std::vector<std::string>{}
                                      : std::vector<std::string>{"error SYS404: Failed to open file \"" +
                                                                 (folder.path() / "model.ifc").string() +
                                                                 "\": it is empty"};
        EXPECT_EQ(captured.messages(), expected) << mode_name(mode);
        EXPECT_EQ(captured.status.str(), "");
    }
    std::istringstream in("x");
    logger log;
    // The length given for the stream is negative, which is refused with an exception before a
    // model exists.
    EXPECT_THROW(file(in, -1, log), exception);
}

TEST(file, a_text_that_cannot_be_opened_is_named_with_the_reason) {
    temp_directory folder;
    std::filesystem::create_directories(folder.path() / "folder");
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {(folder.path() / "missing.ifc").string(), "No such file or directory"},
        {(folder.path() / "folder").string(), "Is a directory"},
        // Readable by nobody, the superuser included.
        {"/proc/sys/vm/drop_caches", "Permission denied"},
    };
    // The reason must be the same whichever reader is chosen, so each path is tried with all four
    // pairings of lazy and paged.
    for (const auto& c : cases) {
        for (const bool lazy : {false, true}) {
            for (const bool paged : {false, true}) {
                captured_log captured;
                file model(uninitialized_tag{}, captured.log);
                // The flags choose the reader, so they have to be set before initialize. That is
                // why the model starts out uninitialized.
                model.lazy_indexing = lazy;
                model.paged_reading = paged;
                // SPF is named outright, so the folder is not sorted out by the guess but reaches
                // the opening step, which gives "Is a directory".
                EXPECT_FALSE(model.initialize(c.path, filetype::spf, false));
                EXPECT_EQ(model.status, 1);
                EXPECT_EQ(captured.messages(), std::vector<std::string>{"error SYS404: Failed to open file \"" +
                                                                        c.path + "\": " + c.reason})
                    << c.path << (lazy ? " lazy" : "") << (paged ? " paged" : "");
            }
        }
    }
}

// A name that is no UTF-8 is shown as the bytes it is: in the message's text, and so in a plain
// log; the JSON log, which stays UTF-8, writes each such byte as its \u00XX escape.
TEST(file, a_file_name_in_a_message_is_its_bytes) {
    temp_directory folder;
    // The bytes FF and FE cannot occur in UTF-8, so no decoder can turn this name into characters.
    const std::string name = "miss\xff\xfe";
    // The doubled backslashes make this the literal escape text expected in the JSON log, not the
    // characters themselves.
    const std::string escaped = "miss\\u00FF\\u00FE";
    const std::string missing = (folder.path() / (name + ".ifc")).string();
    const std::string empty = folder.write(name + "-empty.ifc", "").string();
    const std::string store_folder = (folder.path() / (name + "-folder")).string();
    // The folder needs some content: it makes the folder no store for the cases below, and not
    // empty for the attempt to create a store at the end.
    folder.write(name + "-folder/notes.txt", "text\n");
    const struct {
        const char* what;
        std::function<void(logger&)> open;
        std::string said;
    } cases[] = {
        {"a missing file", [&](logger& log) { file(missing, filetype::spf, false, log); },
         "Failed to open file \"" + missing + "\": No such file or directory"},
        {"an empty file", [&](logger& log) { file(empty, filetype::spf, false, log); },
         "Failed to open file \"" + empty + "\": it is empty"},
        {"a folder that holds no store", [&](logger& log) { file(store_folder, filetype::rocksdb, true, log); },
         "Cannot open the store at " + store_folder + ": "},
    };
    for (const auto& c : cases) {
        for (const logger::format format : {logger::plain, logger::json}) {
            logger log;
            log.output_format(format);
            // No output streams are attached; the lines are fetched with get_log instead.
            log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
            c.open(log);
            const std::string lines = log.get_log();
            if (format == logger::plain) {
                EXPECT_NE(lines.find(c.said), std::string::npos) << c.what << ": " << lines;
            } else {
                EXPECT_NE(lines.find(escaped), std::string::npos) << c.what << ", JSON: " << lines;
                // The raw bytes must be absent as well, because a single one of them would make
                // the JSON log invalid UTF-8.
                EXPECT_EQ(lines.find(name), std::string::npos) << c.what << ", JSON: " << lines;
            }
        }
    }
    try {
        logger log;
        // Creating a store, unlike opening one, throws. The name appears in the exception as its
        // raw bytes, as it does in the plain log.
        file made(&streamer_schema(), filetype::rocksdb, store_folder, log);
        ADD_FAILURE() << "a store was made";
    } catch (const exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create a store at " + store_folder + ": the directory is not empty");
    }
}

// A wide log shows a UTF-8 name as its characters, in the plain format as in JSON.
TEST(file, a_utf8_file_name_reaches_a_wide_log_as_its_characters) {
    temp_directory folder;
    // C3 A9 is the UTF-8 form of U+00E9. Widening byte by byte would give two characters, U+00C3
    // and U+00A9, and the search below would fail.
    const std::string missing = (folder.path() / "caf\xc3\xa9.ifc").string();
    for (const logger::format format : {logger::plain, logger::json}) {
        std::wostringstream lines;
        logger log;
        log.output_format(format);
        log.set_output(static_cast<std::wostream*>(nullptr), &lines);
        file model(missing, filetype::spf, false, log);
        EXPECT_NE(lines.str().find(L"caf\u00E9.ifc"), std::wstring::npos) << format;
    }
}

TEST(file, schemas_that_cannot_be_used) {
    const struct {
        // Goes between the quotes of FILE_SCHEMA, so the "','" in the second case closes one name
        // and opens another. That makes a list of two schemas, which is refused although the first
        // one is known.
        std::string schemas;
        int status;
        std::vector<std::string> messages;
    } cases[] = {
        {"IFC9_NOPE", 3,
         {"error: No schema named IFC9_NOPE", "error: No support for file schema encountered (IFC9_NOPE)"}},
        {"IFC4X3_TEST','IFC9_NOPE", 3, {"error: No support for file schema encountered (IFC4X3_TEST, IFC9_NOPE)"}},
        // Longer than any plug-in file name can be.
        {std::string(300, 'X'), 3,
         {"error: No schema named " + std::string(300, 'X'),
          "error: No support for file schema encountered (" + std::string(300, 'X') + ")"}},
    };
    // Each case runs in full, lazy and memory mode, which must agree on the status and on the
    // closing messages.
    for (const auto& c : cases) {
        for (open_mode mode : {open_mode::full, open_mode::lazy, open_mode::memory}) {
            temp_directory folder;
            captured_log captured;
            const auto model = open_text(spf_file(two_points, c.schemas), mode, captured.log, folder);
            EXPECT_EQ(model->status, c.status) << c.schemas << " " << mode_name(mode);
            const auto messages = captured.messages();
            // The header parser may say more about the schema it rejected; the model's own
            // messages come last.
            ASSERT_GE(messages.size(), c.messages.size());
            // Compares the tail of the log with the expected messages. The size check above has to
            // come first and end the test, or the subtraction would step in front of the first
            // message.
            EXPECT_EQ(std::vector<std::string>(messages.end() - static_cast<std::ptrdiff_t>(c.messages.size()),
                                               messages.end()),
                      c.messages)
                << c.schemas << " " << mode_name(mode);
            // The failed open leaves no schema, and asking for it throws instead of returning a
            // null pointer.
            EXPECT_THROW(model->schema(), exception);
        }
    }
}

TEST(file, new_model_with_its_default_header) {
    logger log;
    file model(&streamer_schema(), filetype::spf, "", log);
    EXPECT_EQ(model.status, 0);
    // An empty model starts at id 0, and counting again over no instances gives 0 too.
    EXPECT_EQ(model.max_id, 0u);
    EXPECT_EQ(model.recalculate_id_counter(), 0u);
    EXPECT_TRUE(model.types_begin() == model.types_end());
    // The time differs on each run, so its shape is checked by itself and the actual value is then
    // put into the expected text.
    const auto name = model.header->file_name();
    EXPECT_TRUE(std::regex_match(name.time_stamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    const std::string kestrum = std::string("Kestrum ") + KESTRUM_VERSION;
    const std::string expected = "ISO-10303-21;\nHEADER;\n"
                                 "FILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
                                 "FILE_NAME('','" +
                                 name.time_stamp() + "',(''),(''),'" + kestrum + "','" + kestrum +
                                 "','');\n"
                                 "FILE_SCHEMA(('IFC4X3_TEST'));\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n";
    EXPECT_EQ(written(model), expected);

    const declaration* wall = model.schema()->declaration_by_name("IfcWall");
    // An id given by the caller is used as it is and raises the counter: after 100 the next free
    // id is 101, which counting again confirms.
    EXPECT_EQ(model.create(wall, 100).id(), 100u);
    EXPECT_EQ(model.create(wall).id(), 101u);
    EXPECT_EQ(model.recalculate_id_counter(), 101u);

    file unopened(uninitialized_tag{}, log);
    // A model that was never opened has no schema to name in a header, so filling in the defaults
    // is refused.
    EXPECT_THROW(unopened.set_default_header_values(), exception);
}

TEST(file, without_storage_creates_and_finds_nothing_and_refuses_lookups) {
    logger log;
    file model(uninitialized_tag{}, log);
    const schema_definition& schema = streamer_schema();
    const declaration* wall = schema.declaration_by_name("IfcWall");
    // Creating without storage does not throw but returns a handle that is already expired, so
    // callers have to test it.
    EXPECT_TRUE(model.create(wall, -1).expired());
    EXPECT_TRUE(model.types_begin() == model.types_end());
    // With a type and an attribute index the answer is empty. The same function with a null type
    // and -1 throws further down, so the two forms must not be treated alike.
    EXPECT_TRUE(model.get_inverse(1, wall, 2).empty());
    // Runs a query that must throw std::runtime_error with exactly this message; a query that
    // returns is reported as a failure.
    const auto storage_not_initialized = [](const std::function<void()>& query) {
        try {
            query();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Storage not initialized");
        }
    };
    storage_not_initialized([&] { model.instance_by_id(1); });
    storage_not_initialized([&] { model.instances_by_type(wall); });
    storage_not_initialized([&] { model.instances_by_type_excl_subtypes(wall); });
    storage_not_initialized([&] { model.get_inverse(1, nullptr, -1); });
    storage_not_initialized([&] { model.recalculate_id_counter(); });
    try {
        // The look-up by GlobalId differs from the queries above: it reports the id as not found
        // instead of naming the storage.
        model.instance_by_guid("x");
        ADD_FAILURE();
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "Instance with GlobalId 'x' not found");
    }
    EXPECT_THROW(written(model), exception) << "nothing was ever opened, so there is no header";
}

TEST(file, opening_again_replaces_the_model) {
    temp_directory folder;
    logger log;
    const auto model = open_text(spf_file(two_points), open_mode::full, log, folder);
    // Kept across the second open to see what becomes of handles into the old model.
    const express::base first = model->instance_by_id(1);
    // The second open fails, yet the old content is let go: the handle expires, look-ups find
    // nothing and the data section is written empty. A failed initialize does not bring back the
    // earlier model.
    EXPECT_FALSE(model->initialize((folder.path() / "missing.ifc").string(), filetype::spf, false));
    EXPECT_TRUE(first.expired());
    // 22 characters is the length of a real GlobalId, so the look-up fails for want of an entry
    // and not because of the length.
    EXPECT_THROW(model->instance_by_guid(std::string(22, 'a')), exception);
    EXPECT_EQ(data_section(written(*model)), "DATA;\nENDSEC;\nEND-ISO-10303-21;\n");
}

} // namespace
} // namespace kestrum::test
