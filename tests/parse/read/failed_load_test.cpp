// An instance of a lazily indexed model whose attribute list the index scan passes but the parse
// refuses: its load is tried once. The first access writes what the parse said and an Error that
// names the instance, and throws; every later access throws the same without parsing or writing
// anything, also when the instance is the logger's product, which every message reads.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "kestrum/instance_data.h"
#include "parse/failed_load_fixture.h"
#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

// Three accesses that each need the instance's row: its text, one attribute, the whole model's text.
const std::vector<std::function<void(const file&, const express::base&)>> accesses{
    [](const file&, const express::base& instance) { text_of(instance); },
    [](const file&, const express::base& instance) { instance.get_attribute_value(0); },
    [](const file& model, const express::base&) { written(model); },
};

TEST(failed_load, is_logged_once_and_throws_alike_ever_after) {
    for (const damage_kind& kind : damage_kinds()) {
        for (const open_mode mode : {open_mode::lazy, open_mode::lazy_paged}) {
            const std::string what = std::string(kind.name) + ", " + mode_name(mode);
            const std::string text = damaged_model(kind);
            temp_directory folder;
            captured_log captured;
            const auto model = open_text(text, mode, captured.log, folder);
            ASSERT_TRUE(model->lazy_indexing) << what << ": the index scan refused the text";
            std::vector<std::string> expected = captured.messages();
            const express::base damaged = model->instance_by_id(2);

            const failure first = failure_of([&] { text_of(damaged); });
            ASSERT_FALSE(first.type.empty()) << what << ": the load did not fail";
            add_failed_load(expected, kind, text, first.text);
            EXPECT_EQ(captured.messages(), expected) << what;

            for (int round = 0; round < 2; ++round) {
                for (const auto& access : accesses) {
                    EXPECT_EQ(failure_of([&] { access(*model, damaged); }), first) << what;
                }
            }
            EXPECT_EQ(damaged.data()->row(), nullptr) << what;
            EXPECT_EQ(captured.messages(), expected) << what << ": logged again";
            // The instances around it load as before.
            EXPECT_EQ(express::entity(model->instance_by_id(3)).get("Points").size(), 2) << what;
        }
    }
}

// Every message reads the logger's product, here one whose load fails: the first message's
// reading of it writes what its load says, and nothing writes it again.
TEST(failed_load, a_product_whose_load_failed_is_not_parsed_for_every_message) {
    for (const damage_kind& kind : damage_kinds()) {
        const std::string text = damaged_model(kind);
        temp_directory folder;
        captured_log captured;
        const auto model = open_text(text, open_mode::lazy, captured.log, folder);
        ASSERT_TRUE(model->lazy_indexing) << kind.name;
        std::vector<std::string> expected = captured.messages();
        captured.log.set_product(model->instance_by_id(2));
        for (const char* message : {"first", "second", "third"}) {
            captured.log.message(logger::warning, message, express::base());
        }
        const failure failed = failure_of([&] { text_of(model->instance_by_id(2)); });
        add_failed_load(expected, kind, text, failed.text);
        for (const char* message : {"first", "second", "third"}) {
            expected.push_back(std::string("warning: ") + message);
        }
        EXPECT_EQ(captured.messages(), expected) << kind.name;
    }
}

// The plain format reads the product's GlobalId for every line, the in-memory format its text.
TEST(failed_load, every_format_reads_a_failed_product_without_parsing_it_again) {
    const damage_kind& warned = damage_kinds().front();
    const std::string text = damaged_model(warned);
    const std::size_t warnings_of_the_parse = warned.parse_says(text).size();
    for (const logger::format format : {logger::plain, logger::in_memory}) {
        const std::string what = "format " + std::to_string(format);
        temp_directory folder;
        logger log;
        log.output_format(format);
        keep_log(log);
        const auto model = open_text(text, open_mode::lazy, log, folder);
        ASSERT_TRUE(model->lazy_indexing) << what;
        const std::size_t opening = format == logger::plain ? count_of("SYN003", log.get_log()) : log.count("SYN003");
        log.set_product(model->instance_by_id(2));
        for (const char* message : {"first", "second", "third"}) {
            log.message(logger::warning, message, express::base());
        }
        if (format == logger::plain) {
            EXPECT_EQ(count_of("SYN003", log.get_log()), opening + warnings_of_the_parse) << what;
            EXPECT_EQ(count_of("Instance #2 could not be loaded", log.get_log()), 1u) << what;
        } else {
            EXPECT_EQ(log.count("SYN003"), opening + warnings_of_the_parse) << what;
            EXPECT_EQ(log.count(""), 4u) << what << ": the three messages and the failure";
        }
    }
}

} // namespace
} // namespace kestrum::test
