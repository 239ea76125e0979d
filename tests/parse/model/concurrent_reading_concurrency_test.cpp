// A model is read from eight threads at once, each reading every instance's text and the
// instances that refer to it; every thread sees what one thread sees, whether the model was
// prepared first or still loads its instances and sorts its inverse records as the readers meet
// them.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kestrum/plugin.h"
#include "parse/file_fixture.h"
#include "support/at_once.h"

namespace kestrum::test {
namespace {

// Points and polylines through them: #i is a point for i in 1..n, #n + i a polyline through
// #i and #i % n + 1, so that every point is referred to twice.
std::string polylines(int n) {
    std::string data;
    // Built by appending: optimised, chains of string additions make GCC warn about overlapping
    // copies that cannot happen.
    for (int i = 1; i <= n; ++i) {
        data += '#';
        data += std::to_string(i);
        data += "=IFCCARTESIANPOINT((";
        data += std::to_string(i);
        data += ".,0.,0.));\n";
    }
    for (int i = 1; i <= n; ++i) {
        data += '#';
        data += std::to_string(n + i);
        data += "=IFCPOLYLINE((#";
        data += std::to_string(i);
        data += ",#";
        data += std::to_string(i % n + 1);
        data += "));\n";
    }
    return spf_file(data);
}

// " <id" for each instance that refers to #id.
std::string referring_to(file& model, int id) {
    std::string out;
    for (const express::base& referring : model.instances_by_reference(id)) {
        out += " <" + std::to_string(referring.id());
    }
    return out;
}

// Every instance's text and the ids of the instances that refer to it, in id order.
std::string read_all(file& model, int count) {
    std::string out;
    for (int id = 1; id <= count; ++id) {
        out += text_of(model.instance_by_id(id)) + referring_to(model, id) + "\n";
    }
    return out;
}

// What `read` gives on each of eight threads that start it at once.
template <typename Read>
auto on_eight_threads(const Read& read) {
    return on_threads_at_once(8, read);
}

TEST(concurrent_reading_concurrency, a_prepared_lazy_model_reads_alike_on_eight_threads) {
    constexpr int n = 300;
    temp_directory folder;
    logger log;
    const auto expected_model = open_text(polylines(n), open_mode::full, log, folder);
    const std::string expected = read_all(*expected_model, 2 * n);

    const auto model = open_text(polylines(n), open_mode::lazy, log, folder);
    ASSERT_EQ(model->status, 0);
    ASSERT_TRUE(model->lazy_indexing);
    model->prepare_for_concurrent_reading();
    for (const std::string& one : on_eight_threads([&] { return read_all(*model, 2 * n); })) {
        EXPECT_EQ(one, expected);
    }
}

// A model made by edits keeps its inverse records in the order they came until a query sorts
// them; readers that start at once sort them once and see what one reader sees.
TEST(concurrent_reading_concurrency, readers_of_a_model_made_by_edits_sort_its_inverses_once) {
    constexpr int n = 1000;
    temp_directory folder;
    logger log;
    const auto source = open_text(polylines(n), open_mode::full, log, folder);
    ASSERT_EQ(source->status, 0);
    const auto copy = [&] {
        auto made = std::make_unique<file>(&streamer_schema(), filetype::spf, "", log);
        for (int id = n + 1; id <= 2 * n; ++id) {
            made->add_entity(source->instance_by_id(id));
        }
        return made;
    };
    const auto referring_ids = [](file& model) {
        std::string out;
        for (int id = 1; id <= 2 * n; ++id) {
            out += referring_to(model, id) + "\n";
        }
        return out;
    };
    const std::string expected = referring_ids(*copy());
    const auto model = copy();
    ASSERT_FALSE(std::get<impl::in_memory_file_storage>(model->storage).inverses.sorted);
    for (const std::string& one : on_eight_threads([&] { return referring_ids(*model); })) {
        EXPECT_EQ(one, expected);
    }
}

// What one reader learns of a model: each instance's text and the instances that refer to it, in
// the order of `ids`, then the instances of each type; or what went wrong.
struct read_answers {
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint32_t>> referring;
    std::vector<std::vector<std::uint32_t>> by_type;
    std::string failure;

    bool operator==(const read_answers&) const = default;
};

template <typename Handles>
std::vector<std::uint32_t> ids_of(const Handles& instances) {
    std::vector<std::uint32_t> ids;
    ids.reserve(instances.size());
    for (const auto& instance : instances) {
        ids.push_back(instance.id());
    }
    return ids;
}

read_answers ask_everything(file& model, const std::vector<int>& ids) {
    read_answers answers;
    try {
        for (const int id : ids) {
            answers.texts.push_back(text_of(model.instance_by_id(id)));
            answers.referring.push_back(ids_of(model.get_inverse(id, nullptr, -1)));
        }
        for (auto type = model.types_begin(); !(type == model.types_end()); ++type) {
            answers.by_type.push_back(ids_of(model.instances_by_type(*type)));
        }
    } catch (const std::exception& e) {
        answers.failure = e.what();
    }
    return answers;
}

// How a model is opened from a path: lazily indexed, read in full through pages, or both switches
// on (a lazy open that keeps the paged switch for a fallback it does not need).
struct sample_opening {
    const char* name;
    bool lazy;
    bool paged;
};

std::unique_ptr<file> open_sample(const sample_opening& way, logger& log) {
    auto model = std::make_unique<file>(uninitialized_tag{}, log);
    model->lazy_indexing = way.lazy;
    model->paged_reading = way.paged;
    model->initialize((std::filesystem::path(KESTRUM_SHARED_DIR) / "samples/real/Sample_entities.ifc").string(),
                      filetype::guess, false);
    return model;
}

std::vector<std::string> sorted_lines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Unprepared, a lazy model loads each instance when a reader first needs it, while the other
// readers read the instances loaded before; all start at once and walk the instances in one order,
// so that they meet at the instances being loaded. Loading on several threads logs what loading on
// one thread logs, in whatever order.
TEST(concurrent_reading_concurrency, unprepared_models_read_alike_on_eight_threads) {
    plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    for (const sample_opening way : {sample_opening{"lazy", true, false}, sample_opening{"paged", false, true},
                                     sample_opening{"lazy and paged", true, true}}) {
        captured_log alone_log;
        const std::unique_ptr<file> alone_model = open_sample(way, alone_log.log);
        ASSERT_EQ(alone_model->status, 0) << way.name;
        ASSERT_EQ(alone_model->lazy_indexing, way.lazy) << way.name;
        std::vector<int> ids;
        for (auto it = alone_model->id_view.begin(); !(it == alone_model->id_view.end()); ++it) {
            ids.push_back(static_cast<int>((*it).first));
        }
        std::sort(ids.begin(), ids.end());
        const std::size_t messages_of_opening = alone_log.messages().size();
        const read_answers alone = ask_everything(*alone_model, ids);
        ASSERT_EQ(alone.failure, "") << way.name;
        const std::vector<std::string> alone_messages = alone_log.messages();

        captured_log together_log;
        const std::unique_ptr<file> model = open_sample(way, together_log.log);
        ASSERT_EQ(model->status, 0) << way.name;
        ASSERT_EQ(together_log.messages().size(), messages_of_opening) << way.name;
        const std::vector<read_answers> together = on_eight_threads([&] { return ask_everything(*model, ids); });
        for (std::size_t r = 0; r < together.size(); ++r) {
            EXPECT_EQ(together[r].failure, "") << way.name << ", reader " << r;
            EXPECT_TRUE(together[r] == alone) << way.name << ", reader " << r;
        }
        EXPECT_EQ(sorted_lines(together_log.messages()), sorted_lines(alone_messages)) << way.name;
    }
}

} // namespace
} // namespace kestrum::test
