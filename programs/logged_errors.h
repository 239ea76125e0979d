#pragma once

#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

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
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    const bool introduces = !line.empty() && line.back() == ':';
    return line + (introduces ? " " : ": ") + error.instance;
}

// The logger writes each byte of a message that is not UTF-8 (a file name's, say) as "\u00XX",
// which the JSON reader would turn into that character's UTF-8: such an escape is turned back into
// its byte first, so that a name is shown as it was given. Other escapes are kept whole.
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
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        boost::property_tree::ptree message;
        std::istringstream in(with_raw_bytes(line));
        try {
            boost::property_tree::read_json(in, message);
        } catch (const boost::property_tree::json_parser_error& e) {
            errors.push_back({"", "Cannot read a log line (" + e.message() + "): " + line, ""});
            continue;
        }
        if (message.get<std::string>("level", "") == "error") {
            errors.push_back({message.get<std::string>("code", ""), message.get<std::string>("message", ""),
                              message.get<std::string>("instance", "")});
        }
    }
    return errors;
}
