#pragma once

// Reading one text on one thread and on several, and comparing everything a caller can see of
// the two reads.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "parse/file_fixture.h"
#include "parse/reading_threads.h"

namespace kestrum::test {

// Everything a caller can see of one read.
struct observed {
    int status = 0;
    std::string text;
    std::vector<std::string> messages;
    std::string status_lines;
    // Per type, the ids in list order with each record's identity relative to the first record made.
    std::map<std::string, std::vector<std::pair<std::uint32_t, std::int64_t>>> type_lists;
    // Per instance, the ids of the instances that refer to it, in answer order.
    std::map<std::uint32_t, std::vector<std::uint32_t>> referrers;
    // Per GlobalId text of an instance, the id of the instance the model finds by it (0: none).
    std::map<std::string, std::uint32_t> global_ids;

    friend bool operator==(const observed&, const observed&) = default;
};

// Notes which instance the model finds by the GlobalId of `instance`, when its attribute 0 reads as
// text of a GlobalId's length.
inline void note_global_id(file& model, const express::base& instance, std::map<std::string, std::uint32_t>& found) {
    std::string text;
    try {
        text = static_cast<std::string>(instance.get_attribute_value(0));
    } catch (const std::exception&) {
        return;
    }
    if (text.size() != 22) {
        return;
    }
    try {
        found[text] = model.instance_by_guid(text).id();
    } catch (const std::exception&) {
        found[text] = 0;
    }
}

inline observed read(const std::string& text, open_mode mode) {
    temp_directory folder;
    captured_log captured;
    const std::uint32_t first_identity = instance_data::counter_.load();
    const auto model = open_text(text, mode, captured.log, folder);
    observed seen;
    seen.status = model->status;
    seen.messages = captured.messages();
    seen.status_lines = captured.status.str();
    if (model->status == 0 || model->status == 4) {
        seen.text = written(*model);
        for (auto type = model->types_begin(); !(type == model->types_end()); ++type) {
            auto& list = seen.type_lists[(*type)->name()];
            for (const express::base& instance : model->instances_by_type_excl_subtypes(*type)) {
                list.emplace_back(instance.id(),
                                  static_cast<std::int64_t>(instance.data()->identity()) - first_identity);
                note_global_id(*model, instance, seen.global_ids);
                if (model->status != 0) {
                    continue;
                }
                for (const express::base& referrer : model->instances_by_reference(static_cast<int>(instance.id()))) {
                    seen.referrers[instance.id()].push_back(referrer.id());
                }
            }
        }
    }
    return seen;
}

// Reads the text on one thread and on several, with chunks of `chunk_bytes` (1: a chunk boundary
// after every statement), and expects the same.
inline void expect_same_read(const std::string& what, const std::string& text, std::size_t chunk_bytes = 1,
                      std::initializer_list<open_mode> modes = {open_mode::full, open_mode::memory}) {
    for (open_mode mode : modes) {
        observed one;
        {
            const reading_threads single(1, std::size_t{1} << 20);
            one = read(text, mode);
        }
        const reading_threads many(4, chunk_bytes);
        const observed several = read(text, mode);
        EXPECT_EQ(several.status, one.status) << what << " " << mode_name(mode);
        EXPECT_EQ(several.messages, one.messages) << what << " " << mode_name(mode);
        EXPECT_EQ(several.status_lines, one.status_lines) << what << " " << mode_name(mode);
        EXPECT_EQ(several.text, one.text) << what << " " << mode_name(mode);
        EXPECT_TRUE(several == one) << what << " " << mode_name(mode);
    }
}

// Calls `check(name, text)` with each sample file of at most `largest` bytes; returns how many.
template <typename Check>
std::size_t for_each_sample(std::uintmax_t largest, Check&& check) {
    const std::filesystem::path samples = std::filesystem::path(KESTRUM_SHARED_DIR) / "samples";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(samples)) {
        if (entry.path().extension() != ".ifc" || entry.file_size() > largest) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        check(entry.path().filename().string(),
              std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
        ++files;
    }
    return files;
}

} // namespace kestrum::test
