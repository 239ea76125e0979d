// An instance of a lazily indexed model is parsed when it is first used, and what the parse has to
// say goes to the model's logger, as messages of no product: they are the model's, whichever
// reader comes first. Any other message reads the logger's current product, which may be an
// instance not parsed yet itself: reading it parses it, on the same thread, and that parse logs
// too. Such reads return, on one thread and on eight, with every message written once.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/instance_data.h"
#include "parse/file_fixture.h"
#include "support/at_once.h"
#include "support/watchdog.h"

namespace kestrum::test {
namespace {

// Two walls placed by instances that do not exist.
const std::string walls_placed_nowhere =
    "ISO-10303-21;HEADER;FILE_DESCRIPTION((''),'2;1');FILE_NAME('x','2024-01-01T00:00:00',(''),(''),'','','');"
    "FILE_SCHEMA(('IFC4'));ENDSEC;\n"
    "DATA;\n"
    "#1=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'w1',$,$,#999,$,$,$);\n"
    "#2=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOI',$,'w2',$,$,#998,$,$,$);\n"
    "ENDSEC;END-ISO-10303-21;\n";
// The same, but the first wall's parse warns about its name, then fails on its description.
const std::string walls_with_a_broken_first =
    spf_file("#1=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'\\X\\e9',1x2,$,#999,$,$,$);\n"
             "#2=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOI',$,'w2',$,$,#998,$,$,$);\n",
             "IFC4");

std::string placement_not_found(const std::string& text, int referenced, int by) {
    return "error: Instance reference #" + std::to_string(referenced) + " used by instance #" + std::to_string(by) +
           " at attribute index 5 not found at offset " + std::to_string(text.find("#" + std::to_string(referenced)));
}

const std::string the_broken_wall_not_loaded = "error: Instance #1 could not be loaded: token 1x2 at offset " +
                                               std::to_string(walls_with_a_broken_first.find("1x2")) +
                                               " invalid valid token";

const std::string lowercase_hex_in_the_broken_wall =
    "warning SYN002: Lowercase hexadecimal character 'e' found at offset " +
    std::to_string(walls_with_a_broken_first.find("\\X\\e9") + 3) +
    ". It is recommended to use uppercase for hexadecimal.";

struct unparsed_product_case {
    const char* what;
    const std::string& text;
    // What the log says, in the order one thread writes it: the second wall's parse, which reads
    // no product; then, for the reader's own message, the product's parse and the message.
    std::vector<std::string> messages;
};

// The message a reader writes after it read the second wall.
const std::string reader_message = "read";

const unparsed_product_case unparsed_product_cases[] = {
    {"a product whose parse logs", walls_placed_nowhere,
     {placement_not_found(walls_placed_nowhere, 998, 2), placement_not_found(walls_placed_nowhere, 999, 1),
      "warning: " + reader_message}},
    // The open warns as its scan passes over the name, and the parse, which fails, does not warn
    // again; the failure is remembered, and the product is not parsed again for the message.
    {"a product whose parse logs, then fails", walls_with_a_broken_first,
     {lowercase_hex_in_the_broken_wall, placement_not_found(walls_with_a_broken_first, 998, 2),
      the_broken_wall_not_loaded, "warning: " + reader_message}},
};

const open_mode on_demand_modes[] = {open_mode::lazy, open_mode::lazy_paged};

std::unique_ptr<file> open_with_first_wall_as_product(const std::string& text, open_mode mode, logger& log,
                                                      const temp_directory& folder) {
    auto model = open_text(text, mode, log, folder);
    EXPECT_EQ(model->status, 0);
    EXPECT_TRUE(model->lazy_indexing);
    log.set_product(model->instance_by_id(1));
    return model;
}

std::string wall_name(file& model, int id) {
    return static_cast<std::string>(express::entity(model.instance_by_id(id)).get("Name"));
}

// The second wall's name, read, and then a message of the reader's own.
std::string second_wall_name_then_a_message(file& model, logger& log) {
    std::string name = wall_name(model, 2);
    log.message(logger::warning, reader_message, express::base());
    return name;
}

std::vector<std::string> sorted_messages(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(on_demand_loading_concurrency, messages_of_a_parse_are_written_with_a_product_not_parsed_yet) {
    for (const unparsed_product_case& c : unparsed_product_cases) {
        for (const open_mode mode : on_demand_modes) {
            const std::string what = std::string(c.what) + ", " + mode_name(mode);
            temp_directory folder;
            captured_log captured;
            const auto model = open_with_first_wall_as_product(c.text, mode, captured.log, folder);
            EXPECT_EQ(without_hanging(what, [&] { return second_wall_name_then_a_message(*model, captured.log); }),
                      "w2")
                << what;
            EXPECT_EQ(captured.messages(), c.messages) << what;
        }
    }
}

// Whatever a message shows of the product, its GlobalId in a plain line, its text in JSON or in a
// record kept in memory, the product is read for it.
TEST(on_demand_loading_concurrency, every_format_reads_the_product_not_parsed_yet) {
    for (const logger::format format : {logger::plain, logger::json, logger::in_memory}) {
        const std::string what = "format " + std::to_string(format);
        temp_directory folder;
        logger log;
        log.output_format(format);
        keep_log(log);
        const auto model = open_with_first_wall_as_product(walls_placed_nowhere, open_mode::lazy, log, folder);
        EXPECT_EQ(without_hanging(what, [&] { return second_wall_name_then_a_message(*model, log); }), "w2") << what;
        if (format == logger::in_memory) {
            EXPECT_EQ(log.count(""), 3u) << what;
        } else {
            const std::string text = log.get_log();
            EXPECT_NE(text.find("#999 used by instance #1"), std::string::npos) << what;
            EXPECT_NE(text.find("#998 used by instance #2"), std::string::npos) << what;
            const std::string product_shown =
                format == logger::plain ? "{2O2Fr$t4X7Zf8NOew3FLOH}" : "#1=IfcWall('2O2Fr$t4X7Zf8NOew3FLOH'";
            EXPECT_NE(text.find(product_shown), std::string::npos) << what << "\n" << text;
        }
    }
}

TEST(on_demand_loading_concurrency, eight_threads_reading_with_a_product_not_parsed_yet) {
    constexpr std::size_t threads = 8;
    for (const unparsed_product_case& c : unparsed_product_cases) {
        for (const open_mode mode : on_demand_modes) {
            const std::string what = std::string(c.what) + ", " + mode_name(mode) + ", eight threads";
            temp_directory folder;
            captured_log captured;
            const auto model = open_with_first_wall_as_product(c.text, mode, captured.log, folder);
            const std::vector<std::string> names = without_hanging(what, [&] {
                return on_threads_at_once(threads,
                                          [&] { return second_wall_name_then_a_message(*model, captured.log); });
            });
            EXPECT_EQ(names, std::vector<std::string>(threads, "w2")) << what;
            std::vector<std::string> expected = c.messages;
            expected.insert(expected.end(), threads - 1, "warning: " + reader_message);
            EXPECT_EQ(sorted_messages(captured.messages()), sorted_messages(expected)) << what;
        }
    }
}

} // namespace
} // namespace kestrum::test
