#include "store/missing_file_failure.h"

#include <rocksdb/status.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrum::impl {

namespace {

namespace fs = std::filesystem;

// The text RocksDB gives for a file that is not there (the system's own message for ENOENT).
constexpr std::string_view no_such_file = "No such file or directory";

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::size_t digits_at(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end])) {
        ++end;
    }
    return end - at;
}

// The names under which the store file named right after a "/" at `slash` would be found: a table
// is opened under its own name or the older ".ldb" one, so both are given for either. Nothing when
// no store file is named there.
std::optional<std::vector<std::string>> store_file_at(std::string_view line, std::size_t slash) {
    const std::string_view rest = line.substr(slash + 1);
    const auto ends_name = [&](std::size_t length) {
        return length == rest.size() || std::isalnum(static_cast<unsigned char>(rest[length])) == 0;
    };
    constexpr std::string_view manifest = "MANIFEST-";
    if (rest.starts_with(manifest)) {
        const std::size_t length = manifest.size() + digits_at(rest, manifest.size());
        if (length > manifest.size() && ends_name(length)) {
            return std::vector<std::string>{std::string(rest.substr(0, length))};
        }
        return std::nullopt;
    }
    const std::size_t digits = digits_at(rest, 0);
    constexpr std::size_t extension = 4;
    if (digits == 0 || !ends_name(digits + extension)) {
        return std::nullopt;
    }
    const std::string number(rest.substr(0, digits));
    const std::string_view kind = rest.substr(digits, extension);
    if (kind == ".sst" || kind == ".ldb") {
        return std::vector<std::string>{number + ".sst", number + ".ldb"};
    }
    if (kind == ".log") {
        return std::vector<std::string>{number + ".log"};
    }
    return std::nullopt;
}

// The first store file a line names, by its possible names.
std::optional<std::vector<std::string>> first_store_file(std::string_view line) {
    for (std::size_t slash = line.find('/'); slash != std::string_view::npos; slash = line.find('/', slash + 1)) {
        if (auto names = store_file_at(line, slash)) {
            return names;
        }
    }
    return std::nullopt;
}

// Only an answer that the file is not there counts: a file that cannot be looked at may be there.
bool is_absent(const fs::path& directory, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        std::error_code error;
        return fs::symlink_status(directory / name, error).type() == fs::file_type::not_found;
    });
}

} // namespace

bool is_missing_file_failure(const rocksdb::Status& status, const std::string& directory) {
    if (!status.IsCorruption() && !status.IsPathNotFound()) {
        return false;
    }
    // The consistency check of an open gives one line for each table it cannot find.
    std::istringstream lines(status.ToString());
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        if (line.find(no_such_file) == std::string::npos) {
            return false;
        }
        const std::optional<std::vector<std::string>> names = first_store_file(line);
        if (!names || !is_absent(directory, *names)) {
            return false;
        }
        any = true;
    }
    return any;
}

} // namespace kestrum::impl
