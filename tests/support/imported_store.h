#pragma once

// Models kept in a store, made as the conversion example makes them: a model read from STEP text is
// copied into a new store in a temporary folder, which is then opened.

#include "../../programs/store_conversion.h"
#include "kestrum/file.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum::test {

// A number as the store's records hold it: eight bytes, least significant first.
inline std::string stored_number(std::uint64_t n) {
    std::string bytes;
    for (int shift = 0; shift < 64; shift += 8) {
        bytes.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    return bytes;
}

// Copies `source` into a new store at `path`; the store is closed again on return.
inline void import_into_store(kestrum::file& source, const std::string& path, kestrum::logger& log) {
    kestrum::file target(source.schema(), kestrum::filetype::rocksdb, path, log);
    kestrum_programs::model_copier(source, target).copy();
}

// The model's text and its inverse references, as the session reads them (in memory or stored).
inline std::string session_text(kestrum::file& f) {
    std::ostringstream text;
    text << f;
    std::string out = text.str();
    std::vector<int> ids;
    for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
        ids.push_back(static_cast<int>((*it).first));
    }
    std::sort(ids.begin(), ids.end());
    for (const int id : ids) {
        out += "\n#" + std::to_string(id) + " <-";
        for (const express::entity& referencing : f.get_inverse(id, nullptr, -1)) {
            out += " #" + std::to_string(referencing.id());
        }
    }
    return out;
}

// The data-section lines `data` of a model of the test schema, kept in a store that is open for
// editing as `f`; messages go to `messages`.
class imported_store_test : public ::testing::Test {
protected:
    explicit imported_store_test(const std::string& data) {
        log.set_output(nullptr, &messages);
        {
            editing_test::model source(data);
            import_into_store(*source.f, path(), log);
        }
        f = std::make_unique<kestrum::file>(path(), kestrum::filetype::rocksdb, false, log);
    }

    std::string path() const { return directory.path().string() + "/store"; }

    temp_directory directory;
    std::ostringstream messages;
    kestrum::logger log;
    std::unique_ptr<kestrum::file> f;
};

} // namespace kestrum::test
