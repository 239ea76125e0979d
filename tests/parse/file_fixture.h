#pragma once

// Opening exchange-file texts as file models in every way a file can be opened, and reading what
// the open logged.

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/spf_header.h"
#include "parse/streamer_fixture.h"
#include "support/temp_directory.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum::test {

enum class open_mode { full, paged, lazy, lazy_paged, memory, stream };

inline const char* mode_name(open_mode mode) {
    switch (mode) {
    case open_mode::full:
        return "full";
    case open_mode::paged:
        return "paged";
    case open_mode::lazy:
        return "lazy";
    case open_mode::lazy_paged:
        return "lazy, paged";
    case open_mode::memory:
        return "memory";
    case open_mode::stream:
        return "stream";
    }
    return "";
}

// A logger writing JSON lines and status lines into strings.
struct captured_log {
    logger log;
    std::ostringstream lines;
    std::ostringstream status;

    captured_log() {
        log.output_format(logger::json);
        log.set_output(&status, &lines);
    }

    // "level: message" for each message, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        std::istringstream in(lines.str());
        for (std::string line; std::getline(in, line);) {
            boost::property_tree::ptree message;
            std::istringstream one(line);
            boost::property_tree::read_json(one, message);
            const std::string code = message.get<std::string>("code", "");
            result.push_back(message.get<std::string>("level") + (code.empty() ? "" : " " + code) + ": " +
                             message.get<std::string>("message"));
        }
        return result;
    }
};

// Opens `text` as a model; the file on disk (for the path modes) lives in `folder`.
inline std::unique_ptr<file> open_text(const std::string& text, open_mode mode, logger& log,
                                       const temp_directory& folder) {
    streamer_schema();
    if (mode == open_mode::memory) {
        std::string copy = text;
        return std::make_unique<file>(copy.data(), static_cast<int>(copy.size()), log);
    }
    if (mode == open_mode::stream) {
        std::istringstream in(text);
        return std::make_unique<file>(in, static_cast<int>(text.size()), log);
    }
    const std::string path = folder.write("model.ifc", text).string();
    auto model = std::make_unique<file>(uninitialized_tag{}, log);
    model->lazy_indexing = mode == open_mode::lazy || mode == open_mode::lazy_paged;
    model->paged_reading = mode == open_mode::paged || mode == open_mode::lazy_paged;
    model->initialize(path, filetype::guess, false);
    return model;
}

// The model as an exchange file.
inline std::string written(const file& model) {
    std::ostringstream os;
    os << model;
    return os.str();
}

// The data section of a written model: everything after the header.
inline std::string data_section(const std::string& text) { return text.substr(text.find("DATA;\n")); }

// The instance as exchange-file text.
inline std::string text_of(const express::base& instance) {
    std::ostringstream os;
    instance.to_string(os, true);
    return os.str();
}

} // namespace kestrum::test
