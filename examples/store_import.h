#pragma once

// Makes a new store at a folder all or nothing, placed as output_place.h describes: the folder is
// checked and a private hidden folder made beside it before any work; the store is made inside
// that hidden folder, filled, closed (every closing step checked), put on the disk, given the
// mode, owner and group of the empty folder it replaces, and moved into place with one rename. At
// every moment the folder is as it was (missing or empty) or holds the whole store; a killed run
// leaves at most a hidden folder ".<name>.importing-<numbers>" beside it, which no later run
// minds.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "output_place.h"

namespace kestrum_examples {

class store_import {
public:
    // Throws std::runtime_error "Cannot create a store at <directory>: <reason>" when no new store
    // can be moved into `directory`.
    explicit store_import(std::string directory)
        : directory_(std::move(directory)), place_(guarded(directory_, [&] {
              return std::make_unique<output_place>(directory_, entry_kind::folder);
          })) {}

    // Makes a store of `schema` and has `fill` fill it, then closes it and moves it into place.
    // What `fill` throws goes on as it is, the folder left as it was; a store that cannot be
    // closed or moved is thrown as "Cannot create a store at <directory>: <reason>".
    template <typename Fill>
    void make(const kestrum::schema_definition* schema, kestrum::logger& log, Fill fill) {
        {
            kestrum::file store(schema, kestrum::filetype::rocksdb, place_->making_path().string(), log);
            fill(store);
            guarded(directory_, [&] { std::get<kestrum::impl::rocks_db_file_storage>(store.storage).close(); });
        }
        guarded(directory_, [&] { place_->commit(); });
    }

private:
    template <typename Step>
    static std::invoke_result_t<Step> guarded(const std::string& directory, Step step) {
        try {
            return step();
        } catch (const std::exception& e) {
            throw std::runtime_error("Cannot create a store at " + directory + ": " + impl::reason_of(e));
        }
    }

    std::string directory_;
    std::unique_ptr<output_place> place_;
};

} // namespace kestrum_examples
