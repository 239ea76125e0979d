#pragma once

// A store of the product test schema in a temporary directory, owned by an empty in-memory model
// that supplies the schema and the id counter. The storage can be closed and opened again.

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocksdb_key.h"
#include "store/little_endian.h"
#include "kestrum/rocks_db_file_storage.h"
#include "store/store_opening.h"
#include "support/product_schema.h"
#include "support/store_records.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace kestrum::test {

class store_fixture : public ::testing::Test {
protected:
    using storage_type = impl::rocks_db_file_storage;
    using ref = storage_type::instance_ref;

    store_fixture() { log.set_output(nullptr, &messages); }

    // Closes the storage (flushing a writable one) and opens the directory again.
    storage_type& reopen(bool read_only = false) {
        store.reset();
        store.emplace(directory.path().string(), owner.get(), read_only);
        return *store;
    }

    // Writes a record straight into the database with RocksDB, past the storage, which is closed for
    // it and opened again, writable.
    void plant(const std::string& key, const std::string& value) {
        store.reset();
        change_records(directory.path().string(), {{key, value}});
        store.emplace(directory.path().string(), owner.get(), false);
    }

    // The declaration record naming declaration index `index`.
    static std::string declaration_value(std::uint64_t index) {
        std::string value;
        impl::append_little_endian(value, index);
        return value;
    }

    // Every key and value of the store, read beside the storage.
    std::map<std::string, std::string> contents() const { return stored_records(directory.path().string()); }

    std::string record(const std::string& key) const {
        return stored_record(directory.path().string(), key).value_or("<absent>");
    }

    const product_schema& schema = product_schema::get();
    temp_directory directory;
    std::ostringstream messages;
    logger log;
    std::unique_ptr<file> owner = std::make_unique<file>(schema.schema, filetype::spf, "", log);
    std::optional<storage_type> store{
        std::in_place, impl::create_store(directory.path().string(), *owner->schema(), kestrum::store_creation::beside),
        owner.get(), false};
};

} // namespace kestrum::test
