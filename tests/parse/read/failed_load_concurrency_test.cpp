// A lazily indexed model with an instance whose load fails, read from eight threads: on demand,
// the threads that meet the instance at once all get what its load threw, and its messages are
// written once; made ready for concurrent reading first, the model loads every other instance and
// writes nothing until readers come, and then what one thread reading on demand writes.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "kestrum/instance_data.h"
#include "parse/failed_load_fixture.h"
#include "parse/file_fixture.h"
#include "support/at_once.h"
#include "support/watchdog.h"

namespace kestrum::test {
namespace {

constexpr std::size_t threads = 8;

// What `read` gives on each of eight threads that start it at once.
template <typename Read>
auto on_eight_threads(const std::string& what, const Read& read) {
    return without_hanging(what, [&] { return on_threads_at_once(threads, read); });
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(failed_load_concurrency, threads_that_meet_a_failing_load_at_once_all_fail_and_it_is_logged_once) {
    for (const damage_kind& kind : damage_kinds()) {
        const std::string text = damaged_model(kind);
        temp_directory folder;
        captured_log captured;
        const auto model = open_text(text, open_mode::lazy, captured.log, folder);
        ASSERT_TRUE(model->lazy_indexing) << kind.name;
        std::vector<std::string> expected = captured.messages();
        const express::base damaged = model->instance_by_id(2);
        const std::vector<failure> failures =
            on_eight_threads(kind.name, [&] { return failure_of([&] { text_of(damaged); }); });
        ASSERT_FALSE(failures[0].type.empty()) << kind.name;
        EXPECT_EQ(failures, std::vector<failure>(threads, failures[0])) << kind.name;
        add_failed_load(expected, kind, text, failures[0].text);
        EXPECT_EQ(captured.messages(), expected) << kind.name;
    }
}

// Each instance's text, or what reading it threw.
std::vector<std::string> read_all(file& model) {
    std::vector<std::string> answers;
    for (int id = 1; id <= 8; ++id) {
        const express::base instance = model.instance_by_id(id);
        const failure failed = failure_of([&] { answers.push_back(text_of(instance)); });
        if (!failed.type.empty()) {
            answers.push_back("failed: " + failed.text);
        }
    }
    return answers;
}

bool has_row(file& model, int id) { return model.instance_by_id(id).data()->row() != nullptr; }

TEST(failed_load_concurrency, a_prepared_model_logs_what_one_thread_reading_on_demand_logs) {
    for (const damage_kind& kind : damage_kinds()) {
        const std::string text = damaged_model(kind, loads_that_log);
        temp_directory folder;
        captured_log alone_log;
        const auto alone_model = open_text(text, open_mode::lazy, alone_log.log, folder);
        ASSERT_TRUE(alone_model->lazy_indexing) << kind.name;
        const std::vector<std::string> opening = alone_log.messages();
        const std::vector<std::string> alone = read_all(*alone_model);
        ASSERT_EQ(alone.size(), 8u) << kind.name;
        EXPECT_EQ(alone[1].rfind("failed: ", 0), 0u) << kind.name;
        for (std::size_t at = 3; at < alone.size(); ++at) {
            EXPECT_NE(alone[at].rfind("failed: ", 0), 0u) << kind.name << ", #" << at + 1 << " logs without failing";
        }

        captured_log together_log;
        const auto model = open_text(text, open_mode::lazy, together_log.log, folder);
        ASSERT_TRUE(model->lazy_indexing) << kind.name;
        EXPECT_NO_THROW(model->prepare_for_concurrent_reading()) << kind.name;
        // Preparing again finds nothing left to load.
        EXPECT_NO_THROW(model->prepare_for_concurrent_reading()) << kind.name;
        EXPECT_EQ(together_log.messages(), opening) << kind.name << ": preparing wrote what no reader asked for";
        EXPECT_TRUE(has_row(*model, 1) && has_row(*model, 3)) << kind.name;
        EXPECT_FALSE(has_row(*model, 2)) << kind.name;

        for (const std::vector<std::string>& answers : on_eight_threads(kind.name, [&] { return read_all(*model); })) {
            EXPECT_EQ(answers, alone) << kind.name;
        }
        EXPECT_EQ(sorted(together_log.messages()), sorted(alone_log.messages())) << kind.name;
    }
}

// Readers that never come to the damaged instance see no trace of it, as on one thread.
TEST(failed_load_concurrency, a_damaged_instance_no_reader_reaches_leaves_no_message) {
    for (const damage_kind& kind : damage_kinds()) {
        temp_directory folder;
        captured_log captured;
        const auto model = open_text(damaged_model(kind), open_mode::lazy, captured.log, folder);
        ASSERT_TRUE(model->lazy_indexing) << kind.name;
        const std::vector<std::string> opening = captured.messages();
        model->prepare_for_concurrent_reading();
        const auto points = on_eight_threads(kind.name, [&] { return text_of(model->instance_by_id(1)); });
        EXPECT_EQ(points, std::vector<std::string>(threads, "#1=IFCCARTESIANPOINT((0.,0.,0.))")) << kind.name;
        EXPECT_EQ(captured.messages(), opening) << kind.name;
    }
}

} // namespace
} // namespace kestrum::test
