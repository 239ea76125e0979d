#pragma once

// A wall kept in a store, for the tests of edits that meet a record they cannot take as it is:
// the wall #4 refers to its placement #3 and is referred to by #5. The tests write the records
// they need straight into the store with RocksDB, past the model's own checks.

#include <cstddef>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/rocksdb_key.h"
#include "parse/model_fixture.h"
#include "parse/store/model_probes.h"
#include "support/imported_store.h"
#include "support/store_records.h"

namespace kestrum::test::wall_store {

inline const char* const data = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
                                "#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
                                "#3=IFCLOCALPLACEMENT($,#2);\n"
                                "#4=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'Wall','Old',$,#3,$,$,$);\n"
                                "#5=IFCRELAGGREGATES('1DWgwt6o1FOx7466fPk$jl',$,$,$,#3,(#4));\n";

constexpr int wall = 4;
constexpr std::size_t global_id = 0;
constexpr std::size_t name = 2;
constexpr std::size_t description = 3;
constexpr std::size_t placement = 5;
inline const std::string wall_global_id = "0DWgwt6o1FOx7466fPk$jl";

// The data imported into a new store at `path`, each of `planted` then written over its records
// while no model has the store, open for editing.
inline std::unique_ptr<kestrum::file>
open(const std::string& path, kestrum::logger& log,
     const std::vector<std::pair<std::string, std::optional<std::string>>>& planted = {}) {
    {
        editing_test::model source(data);
        import_into_store(*source.f, path, log);
    }
    if (!planted.empty()) {
        change_records(path, planted);
    }
    return std::make_unique<kestrum::file>(path, kestrum::filetype::rocksdb, false, log);
}

// The store made at `path` as `open` makes it, its messages kept quiet: "<n> instances".
inline std::string made_quietly(const std::string& path) {
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    const std::unique_ptr<kestrum::file> f = open(path, log);
    return std::to_string(count_instances(*f)) + " instances";
}

inline std::string attribute_key(std::size_t index) { return kestrum::rocksdb_key::attribute(true, wall, index); }

inline std::string global_id_entry_key(const std::string& text) { return "g|" + text; }

} // namespace kestrum::test::wall_store
