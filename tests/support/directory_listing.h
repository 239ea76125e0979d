#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace kestrum::test {

// Every entry under `root`, with the bytes of each regular file: two listings are equal exactly
// when nothing under `root` was made, removed or changed between them.
inline std::map<std::string, std::string> listing(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string bytes;
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        entries.emplace(std::filesystem::relative(entry.path(), root).string(), bytes);
    }
    return entries;
}

} // namespace kestrum::test
