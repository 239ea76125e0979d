#pragma once

// Small models of the test schema for the file model's editing tests: read from STEP text held in
// memory, or made empty, with their messages collected as plain text.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"

namespace editing_test {

inline const kestrum::schema_definition& test_schema() {
    kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    return *kestrum::schema_by_name("IFC4X3_TEST");
}

inline std::string step_text(const std::string& data, const std::string& schema = "IFC4X3_TEST") {
    return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
           "FILE_SCHEMA(('" +
           schema + "'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

struct model {
    std::ostringstream messages;
    kestrum::logger log;
    std::unique_ptr<kestrum::file> f;

    // The data section lines of a model of the test schema, or with `whole_file` a complete STEP text.
    explicit model(const std::string& data, bool whole_file = false) {
        log.set_output(nullptr, &messages);
        test_schema();
        std::string text = whole_file ? data : step_text(data);
        f = std::make_unique<kestrum::file>(text.data(), static_cast<int>(text.size()), log);
    }
    // A new empty model of `schema`.
    explicit model(const kestrum::schema_definition& schema) {
        log.set_output(nullptr, &messages);
        f = std::make_unique<kestrum::file>(&schema, kestrum::filetype::spf, "", log);
    }

    kestrum::file* operator->() { return f.get(); }
    express::base operator[](int id) { return f->instance_by_id(id); }
    const kestrum::declaration* type(const std::string& name) const { return f->schema()->declaration_by_name(name); }
    // How many logged lines contain `text`.
    std::size_t logged(const std::string& text) const {
        std::size_t count = 0;
        std::istringstream lines(messages.str());
        for (std::string line; std::getline(lines, line);) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }
};

// A model read from a file on disk, in full or indexed lazily, passing over the instances of
// `bypassed` (an entity type name, or none), with its messages collected as plain text.
struct file_model {
    std::ostringstream messages;
    kestrum::logger log;
    kestrum::file f{kestrum::uninitialized_tag{}, log};

    file_model(const std::string& path, const std::string& bypassed, bool lazy) {
        log.set_output(nullptr, &messages);
        test_schema();
        if (!bypassed.empty()) {
            f.bypass_type(bypassed);
        }
        f.lazy_indexing = lazy;
        f.initialize(path, kestrum::filetype::guess, false);
    }
};

// The whole model as the writer writes it.
inline std::string written(const kestrum::file& f) {
    std::ostringstream out;
    out << f;
    return out.str();
}

// What the writer puts after "DATA;".
inline std::string data_section(const kestrum::file& f) {
    const std::string text = written(f);
    return text.substr(text.find("DATA;\n") + 6);
}

// The line of instance #id in a data section, or "".
inline std::string line_of(const std::string& data, int id) {
    std::istringstream lines(data);
    // Appended: a literal put in front of a fresh string draws a false -Wrestrict from GCC 12.
    std::string prefix = "#";
    prefix += std::to_string(id);
    prefix += '=';
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return "";
}

inline std::vector<std::uint32_t> ids(const std::vector<express::base>& list) {
    std::vector<std::uint32_t> result;
    for (const express::base& h : list) {
        result.push_back(h.id());
    }
    return result;
}

template <class Handle>
std::vector<std::uint32_t> ids(const std::vector<Handle>& list) {
    return ids(std::vector<express::base>(list.begin(), list.end()));
}

} // namespace editing_test
