#pragma once

#include <charconv>
#include <sstream>
#include <string>
#include <vector>

// Boost.JSON compiled into the program that includes this header (each program is one source).
#include <boost/json/src.hpp>

// One error among a logger's JSON lines: its code (empty when it has none), its text and the
// exchange-file text of the instance it concerns (empty when it concerns none).
struct logged_error {
    std::string code;
    std::string message;
    std::string instance;
};

// The message followed by the instance it concerns, on one line.
inline std::string with_instance(const logged_error& error) {
    if (error.instance.empty()) {
        return error.message;
    }
    // Some messages end in ": " or ":" themselves, introducing the instance that follows.
    std::string line = error.message;
    line.erase(line.find_last_not_of(' ') + 1);
    return line + (line.ends_with(':') ? " " : ": ") + error.instance;
}

// The logger writes each byte of a message that is not UTF-8 (a file name's, say) as "\u00XX", which a JSON reader
// would turn into that character's UTF-8: such an escape is turned back into its byte first, and the line read as
// bytes, so that a name is shown as it was given. Other escapes are kept whole.
inline std::string with_raw_bytes(const std::string& line) {
    std::string raw;
    raw.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            raw += line[i];
            continue;
        }
        unsigned byte = 0;
        const char* digits = line.data() + i + 4;
        if (line.compare(i + 1, 3, "u00") == 0 && i + 6 <= line.size() &&
            std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2 && byte >= 0x80) {
            raw += static_cast<char>(byte);
            i += 5;
        } else {
            raw.append(line, i, 2);
            ++i;
        }
    }
    return raw;
}

// A line that cannot be read counts as an error of its own, so that nothing is lost and the
// program still ends with its report.
inline std::vector<logged_error> logged_errors(const std::string& json_lines) {
    std::vector<logged_error> errors;
    std::istringstream lines(json_lines);
    const boost::json::parse_options bytes{.allow_invalid_utf8 = true};
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        boost::json::error_code failure;
        const boost::json::value read = boost::json::parse(with_raw_bytes(line), failure, {}, bytes);
        const boost::json::object* message = failure ? nullptr : read.if_object();
        if (message == nullptr) {
            errors.push_back({"", "Cannot read a log line (" + (failure ? failure.message() : "not an object") + "): " + line, ""});
            continue;
        }
        const auto field = [&](const char* key) {
            const boost::json::value* value = message->if_contains(key);
            return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
        };
        if (field("level") == "error") {
            errors.push_back({field("code"), field("message"), field("instance")});
        }
    }
    return errors;
}
