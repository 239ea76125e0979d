#pragma once

// Runs one reading task over the same text through every reader kind, with pages small enough
// that page edges cut tokens, literals and escapes at every position.

#include "kestrum/file_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrum::test {

// `read(reader, base)` reads the text that starts at offset `base` of the reader and returns a
// transcript of what it saw, with offsets taken relative to `base`. Returns (reader kind,
// transcript) pairs; the first is the whole buffer's.
template <typename Read>
std::vector<std::pair<std::string, std::string>> read_through_every_kind(const std::string& text, Read read) {
    std::vector<std::pair<std::string, std::string>> transcripts;
    {
        file_reader<full_buffer_impl> reader(caller_fed_tag{});
        reader.source()->push_next_page(text);
        transcripts.emplace_back("whole buffer", read(reader, 0));
    }
    for (std::size_t page : {1, 3, 512}) {
        file_reader<pushed_sequential_impl> reader;
        for (std::size_t i = 0; i < text.size(); i += page) {
            reader.source()->push_next_page(std::string_view(text).substr(i, page));
        }
        transcripts.emplace_back("pushed pages of " + std::to_string(page), read(reader, 0));
    }
    // Paged sources have pages of at least 512 bytes: place the text so that a page edge falls
    // after each of its first bytes in turn.
    const auto path = std::filesystem::temp_directory_path() / ("kestrum_kinds_" + std::to_string(::getpid()));
    for (std::size_t before_edge = 1; before_edge <= std::min<std::size_t>(text.size(), 64); ++before_edge) {
        const std::size_t base = 512 - before_edge;
        std::ofstream(path, std::ios::binary) << std::string(base, ' ') << text;
        file_reader<paged_file_impl> reader(path.string(), 512, 2);
        reader.seek(base);
        transcripts.emplace_back("paged, edge after " + std::to_string(before_edge) + " bytes", read(reader, base));
    }
    std::filesystem::remove(path);
    return transcripts;
}

// A message with its "offset N" taken relative to base, so messages of padded texts compare equal.
inline std::string relative_offsets(std::string message, std::uint64_t base) {
    const std::string marker = "offset ";
    for (std::size_t at = message.find(marker); at != std::string::npos; at = message.find(marker, at + 1)) {
        const std::size_t digits = at + marker.size();
        std::size_t end = digits;
        while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) {
            ++end;
        }
        if (end != digits) {
            message.replace(digits, end - digits, std::to_string(std::stoull(message.substr(digits, end - digits)) - base));
        }
    }
    return message;
}

// Every reader kind must give the whole buffer's transcript; returns that transcript.
template <typename Read>
std::string same_through_every_kind(const std::string& text, Read read) {
    const auto transcripts = read_through_every_kind(text, read);
    for (const auto& [kind, transcript] : transcripts) {
        EXPECT_EQ(transcript, transcripts.front().second) << kind << ", text: " << text;
    }
    return transcripts.front().second;
}

} // namespace kestrum::test
