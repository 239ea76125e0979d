#pragma once

// Makes a new store at a folder all or nothing, placed as output_place.h describes: the folder is
// checked and a private hidden folder made beside it before any work; the store is made inside
// that hidden folder, filled, closed (every closing step checked), put on the disk and given the
// access rights of the empty folder it replaces; the program may then read it where it is and, its
// run done, move it into place with one rename. At every moment the folder is as it was (missing
// or empty) or holds the whole store; a killed run leaves at most a hidden folder
// ".<name>.importing-<numbers>" beside it, which the next run placing an output in that folder
// removes. Every failure names the folder, never the hidden one.

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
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
    explicit store_import(std::string directory) : directory_(std::move(directory)) {
        try {
            place_ = std::make_unique<output_place>(directory_, entry_kind::folder);
        } catch (const std::exception& e) {
            throw std::runtime_error(prefix() + impl::reason_of(e));
        }
    }

    // Makes a store of `schema` and has `fill` fill it, then closes it and puts it on the disk,
    // ready to be read at `made_path` and moved into place. Whatever fails (`fill` included) is
    // thrown as "Cannot create a store at <directory>: <reason>", the folder left as it was.
    template <typename Fill>
    void make(const kestrum::schema_definition* schema, kestrum::logger& log, Fill fill) {
        guarded([&] {
            kestrum::file store = started(schema, log);
            fill(store);
            std::get<kestrum::impl::rocks_db_file_storage>(store.storage).close();
        });
        guarded([&] { place_->prepare(); });
    }

    // Where the store is made, until it is moved into place.
    std::string made_path() const { return place_->making_path().string(); }

    // `text` with the hidden folder named as the folder.
    std::string named(std::string text) const {
        for (const std::string& made : {made_path(), place_->making_real_path()}) {
            for (std::size_t at = text.find(made); at != std::string::npos;
                 at = text.find(made, at + directory_.size())) {
                text.replace(at, made.size(), directory_);
            }
        }
        return text;
    }

    // "Cannot create a store at <directory>: <reason>", the hidden folder named as the folder, and
    // the library's own "Cannot create a store at" said once.
    std::string failure(const std::string& reason) const {
        std::string text = named(reason);
        if (text.rfind(prefix(), 0) == 0) {
            text.erase(0, prefix().size());
        }
        return prefix() + text;
    }

    // Moves the store into place; thrown as "Cannot create a store at <directory>: <reason>".
    void commit() {
        guarded([&] { place_->commit(); });
    }

private:
    // The new store, whose opening starts the store's background threads. A thread that cannot
    // start is thrown by the standard library as a plain std::system_error "resource unavailable",
    // which is said as such; the failures of files and folders are std::filesystem_error or the
    // library's own.
    kestrum::file started(const kestrum::schema_definition* schema, kestrum::logger& log) const {
        try {
            return kestrum::file(schema, kestrum::filetype::rocksdb, made_path(), log);
        } catch (const std::filesystem::filesystem_error&) {
            throw;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::resource_unavailable_try_again) {
                throw;
            }
            throw std::runtime_error("Cannot start the store's background threads: " + e.code().message());
        }
    }

    template <typename Step>
    std::invoke_result_t<Step> guarded(Step step) {
        try {
            return step();
        } catch (const std::exception& e) {
            throw std::runtime_error(failure(impl::reason_of(e)));
        }
    }

    std::string prefix() const { return "Cannot create a store at " + directory_ + ": "; }

    std::string directory_;
    std::unique_ptr<output_place> place_;
};

} // namespace kestrum_examples
