#pragma once

// Models, loggers and search folders for the kernel and mapping tests.

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::geom::test {

// A schema of that name with the entities IfcRoot and IfcWall (a subtype), made once per name.
inline const schema_definition& schema_named(const std::string& name) {
    static std::map<std::string, std::unique_ptr<schema_definition>> schemas;
    auto& s = schemas[name];
    if (!s) {
        auto* root = new entity("IfcRoot", 0, true, nullptr);
        root->set_attributes({}, {});
        auto* wall = new entity("IfcWall", 1, false, root);
        wall->set_attributes({}, {});
        s = std::make_unique<schema_definition>(name, std::vector<const declaration*>{root, wall});
    }
    return *s;
}

// A logger keeping its plain-text lines in its own buffer, read with messages().
class buffered_logger : public kestrum::logger {
public:
    buffered_logger() { set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr)); }
};

// An empty model of a schema with that name.
class model {
public:
    explicit model(const std::string& schema) : file(&schema_named(schema), filetype::spf, "", log) {}

    express::base add(const std::string& entity, int id) {
        return file.create(file.schema()->declaration_by_name(entity), id);
    }

    buffered_logger log;
    kestrum::file file;
};

// The process-wide plug-in folders, replaced for the guard's lifetime.
class search_folders {
public:
    explicit search_folders(const std::vector<std::string>& folders) : saved_(plugin::search_paths()) {
        plugin::set_search_paths(folders);
    }
    ~search_folders() {
        if (saved_.empty()) {
            plugin::clear_search_paths();
        } else {
            plugin::set_search_paths(saved_);
        }
    }

private:
    std::vector<std::string> saved_;
};

inline std::string test_plugins(const std::string& folder) {
    std::string path = KESTRUM_TEST_PLUGIN_DIR;
    path += '/';
    path += folder;
    return path;
}

} // namespace kestrum::geom::test

namespace kestrum::geom::test {

// One logged message of a plain-text log: its code, its text and the instance line after it.
struct logged {
    std::string code;
    std::string text;
    std::string instance;
};

// The messages of a logger writing plain text into its own buffer.
inline std::vector<logged> messages(const kestrum::logger& log) {
    std::vector<logged> found;
    const std::string all = log.get_log();
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end - at);
        at = end == std::string::npos ? all.size() : end + 1;
        if (line.rfind("[", 0) != 0) {
            if (!found.empty()) {
                found.back().instance = line;
            }
            continue;
        }
        // "[Severity] [CODE] [time] text"
        const std::size_t code_start = line.find("] [") + 3;
        const std::size_t code_end = line.find(']', code_start);
        const std::size_t text_start = line.find("] ", code_end + 1) + 2;
        found.push_back({line.substr(code_start, code_end - code_start), line.substr(text_start), ""});
    }
    return found;
}

// Expects exactly one message with that code and text, or none when the code is empty; returns
// what was logged.
inline std::vector<logged> expect_reported(const kestrum::logger& log, const std::string& code,
                                           const std::string& text) {
    const auto found = messages(log);
    if (code.empty()) {
        EXPECT_TRUE(found.empty()) << log.get_log();
        return found;
    }
    EXPECT_EQ(found.size(), 1u) << log.get_log();
    if (!found.empty()) {
        EXPECT_EQ(found[0].code, code);
        EXPECT_EQ(found[0].text, text);
    }
    return found;
}

} // namespace kestrum::geom::test
