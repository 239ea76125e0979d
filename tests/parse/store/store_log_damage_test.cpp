// A store whose edits live only in its write-ahead log (its process was killed before closing):
// damage inside the log refuses the open and changes nothing, while a log cut short, as a crash
// leaves it, opens to its last whole edit.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "parse/store/drivers/store_driver_process.h"
#include "parse/store/drivers/store_edit_script.h"
#include "parse/store/script_replay.h"
#include "support/directory_listing.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

// Where the payload of one record of a write-ahead log lies.
struct log_record {
    std::size_t begin;
    std::size_t end;
};

// The physical records of a RocksDB log: blocks of 32 KiB, each record a 7-byte header
// (checksum, 2-byte length, type) and its payload; a block's last bytes too few for a header are
// padding.
std::vector<log_record> log_records(const std::string& bytes) {
    constexpr std::size_t block = 32768;
    constexpr std::size_t header = 7;
    std::vector<log_record> records;
    std::size_t at = 0;
    while (at + header <= bytes.size()) {
        const std::size_t left_in_block = block - at % block;
        if (left_in_block < header) {
            at += left_in_block;
            continue;
        }
        const std::size_t length = static_cast<unsigned char>(bytes[at + 4]) |
                                   static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 5])) << 8;
        records.push_back({at + header, at + header + length});
        at += header + length;
    }
    return records;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class store_log_damage : public ::testing::Test {
protected:
    // A store that ran the whole edit script and was killed before it closed, so that every edit
    // lives in its one log.
    static void SetUpTestSuite() {
        editing_test::test_schema();
        killed_ = new kestrum::test::temp_directory();
        const std::string path = (killed_->path() / "store").string();
        kestrum::test::store_driver d("script", path);
        for (std::string line; d.next_line(line);) {
            if (line == "done " + std::to_string(store_script::step_count - 1)) {
                d.kill_now();
            } else if (line.rfind("done ", 0) == 0) {
                d.go_on();
            }
        }
        EXPECT_EQ(d.wait_for_exit(), -1);
    }
    static void TearDownTestSuite() { delete killed_; }

    store_log_damage() { log.set_output(nullptr, &messages); }

    // A copy of the killed store, its log changed by `damage`.
    std::string copy_with_log(const std::function<void(std::string&)>& damage) const {
        const fs::path copy = directory.path() / ("copy" + std::to_string(copies_++));
        fs::copy(killed_->path() / "store", copy, fs::copy_options::recursive);
        std::vector<fs::path> logs;
        for (const fs::directory_entry& entry : fs::directory_iterator(copy)) {
            if (entry.path().extension() == ".log" && entry.file_size() > 0) {
                logs.push_back(entry.path());
            }
        }
        EXPECT_EQ(logs.size(), 1u);
        std::string bytes = read_bytes(logs.at(0));
        damage(bytes);
        write_bytes(logs.at(0), bytes);
        return copy.string();
    }

    // The data section of the store at `path` opened read-only and then writable, which must agree.
    std::string opened_text(const std::string& path) {
        std::string texts[2];
        for (const bool read_only : {true, false}) {
            kestrum::file f(path, kestrum::filetype::rocksdb, read_only, log);
            EXPECT_EQ(f.status, 0) << messages.str();
            texts[read_only ? 0 : 1] = f.status == 0 ? editing_test::data_section(f) : std::string();
        }
        EXPECT_EQ(texts[0], texts[1]);
        return texts[0];
    }

    static kestrum::test::temp_directory* killed_;
    kestrum::test::temp_directory directory;
    mutable int copies_ = 0;
    std::ostringstream messages;
    kestrum::logger log;
};

kestrum::test::temp_directory* store_log_damage::killed_ = nullptr;

TEST_F(store_log_damage, an_undamaged_log_holds_every_edit_and_an_emptied_one_none) {
    EXPECT_EQ(opened_text(copy_with_log([](std::string&) {})), store_script::text_after(store_script::step_count));
    EXPECT_EQ(opened_text(copy_with_log([](std::string& bytes) { bytes.clear(); })), store_script::text_after(0));
    EXPECT_EQ(messages.str(), "");
}

TEST_F(store_log_damage, damage_before_the_end_of_the_log_refuses_the_open_and_changes_nothing) {
    const auto flip_in_record = [](double where) {
        return [where](std::string& bytes) {
            const std::vector<log_record> records = log_records(bytes);
            ASSERT_GT(records.size(), 8u);
            const log_record r = records[static_cast<std::size_t>(where * static_cast<double>(records.size() - 1))];
            bytes[(r.begin + r.end) / 2] ^= 0x10;
        };
    };
    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"a byte flipped in the first record", flip_in_record(0)},
        {"a byte flipped in a middle record", flip_in_record(0.5)},
        {"a byte flipped in the last record", flip_in_record(1)},
        {"4 KiB zeroed from inside a record",
         [](std::string& bytes) {
             const std::vector<log_record> records = log_records(bytes);
             const log_record r = records[records.size() / 3];
             const std::size_t from = (r.begin + r.end) / 2;
             std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), std::min<std::size_t>(4096, bytes.size() - from), '\0');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = copy_with_log(c.damage);
        const auto before = kestrum::test::listing(directory.path());
        for (const bool read_only : {true, false}) {
            messages.str("");
            kestrum::file f(path, kestrum::filetype::rocksdb, read_only, log);
            EXPECT_EQ(f.status, 1);
            EXPECT_NE(messages.str().find("Cannot open the store at " + path + ": Corruption: "), std::string::npos)
                << messages.str();
        }
        EXPECT_EQ(kestrum::test::listing(directory.path()), before);
    }
}

TEST_F(store_log_damage, a_log_cut_inside_its_last_record_opens_to_the_edit_before_it) {
    const std::string path = copy_with_log([](std::string& bytes) { bytes.resize(bytes.size() - 3); });
    // The last edit that wrote anything is the one lost (a last step with nothing to remove writes
    // nothing).
    const std::string whole = store_script::text_after(store_script::step_count);
    int steps = store_script::step_count - 1;
    while (store_script::text_after(steps) == whole) {
        --steps;
    }
    const std::string before_last = store_script::text_after(steps);
    EXPECT_EQ(opened_text(path), before_last);
    // The writable open kept what it recovered.
    EXPECT_EQ(opened_text(path), before_last);
    EXPECT_EQ(messages.str(), "");
}

} // namespace
