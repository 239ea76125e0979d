#pragma once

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
        std::istringstream in(line);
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
