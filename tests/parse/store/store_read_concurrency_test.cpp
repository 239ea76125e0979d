// A model in a store read from eight threads at once, starting on a freshly opened store whose
// caches are empty and with no preparation: every thread materialises instances the others are
// materialising too, and every answer (each instance's text, its inverse references, the
// instances of each type) equals the answer of one thread alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../programs/store_conversion.h"
#include "kestrum/express.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "support/temp_directory.h"

namespace {

constexpr std::size_t reader_count = 8;

// What one reader learns of the model.
struct store_read_concurrency_answers {
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint32_t>> inverses;
    std::vector<std::vector<std::uint32_t>> types;

    bool operator==(const store_read_concurrency_answers&) const = default;
};

std::vector<std::uint32_t> ids_of(const std::vector<express::base>& instances) {
    std::vector<std::uint32_t> ids;
    ids.reserve(instances.size());
    for (const express::base& instance : instances) {
        ids.push_back(instance.id());
    }
    return ids;
}

std::vector<std::uint32_t> ids_of(const std::vector<express::entity>& instances) {
    std::vector<std::uint32_t> ids;
    ids.reserve(instances.size());
    for (const express::entity& instance : instances) {
        ids.push_back(instance.id());
    }
    return ids;
}

// The answers about every instance, in the order of `ids`, so that readers meet at each instance.
store_read_concurrency_answers store_read_concurrency_ask(kestrum::file& f, const std::vector<std::uint32_t>& ids) {
    store_read_concurrency_answers result;
    result.texts.resize(ids.size());
    result.inverses.resize(ids.size());
    for (std::size_t at = 0; at < ids.size(); ++at) {
        const int id = static_cast<int>(ids[at]);
        std::ostringstream text;
        f.instance_by_id(id).to_string(text, true);
        result.texts[at] = text.str();
        result.inverses[at] = ids_of(f.get_inverse(id, nullptr, -1));
    }
    for (auto it = f.types_begin(); !(it == f.types_end()); ++it) {
        result.types.push_back(ids_of(f.instances_by_type(*it)));
    }
    return result;
}

class store_read_concurrency : public ::testing::Test {
protected:
    store_read_concurrency() {
        log.set_output(nullptr, &messages);
        kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    }

    static std::filesystem::path sample_path(const char* name) {
        return std::filesystem::path(KESTRUM_SHARED_DIR) / "samples/real" / name;
    }

    // The shared sample copied into a store, closed.
    void make_store(const char* name) {
        kestrum::file source(sample_path(name).string(), kestrum::filetype::guess, false, log);
        ASSERT_EQ(source.status, 0);
        kestrum::file target(source.schema(), kestrum::filetype::rocksdb, path(), log);
        kestrum_programs::model_copier(source, target).copy();
    }

    std::unique_ptr<kestrum::file> open() const {
        return std::make_unique<kestrum::file>(path(), kestrum::filetype::rocksdb, true, log);
    }

    std::string path() const { return directory.path().string() + "/store"; }

    kestrum::test::temp_directory directory;
    std::ostringstream messages;
    mutable kestrum::logger log;
};

TEST_F(store_read_concurrency, eight_readers_of_a_fresh_store_answer_as_one_does) {
    const char* const sample = "Sample_entities.ifc";
    if (!std::filesystem::exists(sample_path(sample))) {
        GTEST_SKIP() << "the shared sample " << sample << " is not present";
    }
    ASSERT_NO_FATAL_FAILURE(make_store(sample));
    std::vector<std::uint32_t> ids;
    store_read_concurrency_answers alone;
    {
        const std::unique_ptr<kestrum::file> f = open();
        ASSERT_EQ(f->status, 0);
        for (auto it = f->id_view.begin(); !(it == f->id_view.end()); ++it) {
            ids.push_back((*it).first);
        }
        alone = store_read_concurrency_ask(*f, ids);
    }
    ASSERT_FALSE(ids.empty());

    const std::unique_ptr<kestrum::file> f = open();
    ASSERT_EQ(f->status, 0);
    std::vector<store_read_concurrency_answers> together(reader_count);
    std::vector<std::string> failures(reader_count);
    {
        std::vector<std::jthread> readers;
        for (std::size_t r = 0; r < reader_count; ++r) {
            readers.emplace_back([&, r] {
                try {
                    together[r] = store_read_concurrency_ask(*f, ids);
                } catch (const std::exception& e) {
                    failures[r] = e.what();
                }
            });
        }
    }
    for (std::size_t r = 0; r < reader_count; ++r) {
        EXPECT_EQ(failures[r], "") << "reader " << r;
        EXPECT_TRUE(together[r] == alone) << "reader " << r;
    }
}

// Every reader asks for the same instances in the same order, all starting at once on a fresh
// store, so that several of them materialise one instance at the same moment: each instance still
// has one record, shared by every reader's handle and by a later look-up.
TEST_F(store_read_concurrency, readers_materialising_one_instance_at_once_share_its_record) {
    const char* const sample = "Sample_entities.ifc";
    if (!std::filesystem::exists(sample_path(sample))) {
        GTEST_SKIP() << "the shared sample " << sample << " is not present";
    }
    ASSERT_NO_FATAL_FAILURE(make_store(sample));
    std::vector<int> ids;
    {
        // Walking the ids materialises every instance, so the readers get a store opened afresh.
        const std::unique_ptr<kestrum::file> f = open();
        ASSERT_EQ(f->status, 0);
        for (auto it = f->id_view.begin(); !(it == f->id_view.end()); ++it) {
            ids.push_back(static_cast<int>((*it).first));
        }
    }
    ASSERT_FALSE(ids.empty());
    const std::unique_ptr<kestrum::file> fresh = open();
    ASSERT_EQ(fresh->status, 0);
    std::vector<std::vector<express::base>> handles(reader_count);
    std::vector<std::string> failures(reader_count);
    {
        std::latch start(static_cast<std::ptrdiff_t>(reader_count));
        std::vector<std::jthread> readers;
        for (std::size_t r = 0; r < reader_count; ++r) {
            readers.emplace_back([&, r] {
                start.arrive_and_wait();
                try {
                    for (const int id : ids) {
                        handles[r].push_back(fresh->instance_by_id(id));
                    }
                } catch (const std::exception& e) {
                    failures[r] = e.what();
                }
            });
        }
    }
    for (std::size_t r = 0; r < reader_count; ++r) {
        ASSERT_EQ(failures[r], "") << "reader " << r;
        ASSERT_EQ(handles[r].size(), ids.size()) << "reader " << r;
    }
    for (std::size_t at = 0; at < ids.size(); ++at) {
        const kestrum::instance_data* record = fresh->instance_by_id(ids[at]).data();
        ASSERT_NE(record, nullptr) << "#" << ids[at];
        for (std::size_t r = 0; r < reader_count; ++r) {
            EXPECT_EQ(handles[r][at].data(), record) << "#" << ids[at] << ", reader " << r;
        }
    }
}

// The handles are taken on one thread first; then every reader writes the text of the same
// instances at the same time.
TEST_F(store_read_concurrency, readers_of_handles_taken_on_one_thread_write_the_same_texts) {
    const char* const sample = "tested_sample_project.ifc";
    if (!std::filesystem::exists(sample_path(sample))) {
        GTEST_SKIP() << "the shared sample " << sample << " is not present";
    }
    ASSERT_NO_FATAL_FAILURE(make_store(sample));
    const std::unique_ptr<kestrum::file> f = open();
    ASSERT_EQ(f->status, 0);
    std::vector<express::base> instances;
    for (auto it = f->id_view.begin(); !(it == f->id_view.end()); ++it) {
        instances.push_back((*it).second);
    }
    const auto texts = [&] {
        std::vector<std::string> result;
        result.reserve(instances.size());
        for (const express::base& instance : instances) {
            std::ostringstream text;
            instance.to_string(text, true);
            result.push_back(text.str());
        }
        return result;
    };
    std::vector<std::vector<std::string>> together(reader_count);
    std::vector<std::string> failures(reader_count);
    {
        std::vector<std::jthread> readers;
        for (std::size_t r = 0; r < reader_count; ++r) {
            readers.emplace_back([&, r] {
                try {
                    together[r] = texts();
                } catch (const std::exception& e) {
                    failures[r] = e.what();
                }
            });
        }
    }
    const std::vector<std::string> alone = texts();
    for (std::size_t r = 0; r < reader_count; ++r) {
        EXPECT_EQ(failures[r], "") << "reader " << r;
        EXPECT_TRUE(together[r] == alone) << "reader " << r;
    }
}

} // namespace
