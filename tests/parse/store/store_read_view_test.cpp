// The read view of an instance kept in a store: each conversion reads the attribute's record when
// it is asked, so a record changed under it is read as it is now; missing records, records of
// another kind and damaged records read as the store's column of the view says.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>
#include <rocksdb/db.h>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_attribute_storage.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"
#include "support/imported_store.h"
#include "support/store_records.h"

namespace {

using kestrum::test::stored_number;

const char* const store_read_view_data = "#1=IFCCARTESIANPOINT((1.,2.,3.));\n"
                         "#2=IFCPOLYLINE((#1,#1));\n"
                         "#3=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'Wall',$,$,$,$,$,$);\n";

constexpr int viewed_wall = 3;

class store_read_view : public kestrum::test::imported_store_test {
protected:
    store_read_view() : imported_store_test(store_read_view_data) {}

    // Replaces the record of attribute `index` of the wall with RocksDB itself, the model closed
    // for it and opened again; no value means no record at all.
    void plant(std::size_t index, const std::optional<std::string>& value) {
        f.reset();
        kestrum::test::change_records(path(), {{kestrum::rocksdb_key::attribute(true, viewed_wall, index), value}});
        f = std::make_unique<kestrum::file>(path(), kestrum::filetype::rocksdb, false, log);
    }

    kestrum::attribute_value view(std::size_t index) { return f->instance_by_id(viewed_wall).get_attribute_value(index); }
};

TEST_F(store_read_view, a_missing_record_reads_as_empty_values_and_null) {
    plant(4, std::nullopt);
    const kestrum::attribute_value v = view(4);
    EXPECT_EQ(static_cast<long long>(v), 0);
    EXPECT_FALSE(static_cast<bool>(v));
    EXPECT_FALSE(static_cast<bool>(static_cast<boost::logic::tribool>(v)));
    EXPECT_EQ(static_cast<double>(v), 0.0);
    EXPECT_EQ(static_cast<std::string>(v), "");
    EXPECT_TRUE(static_cast<boost::dynamic_bitset<>>(v).empty());
    EXPECT_TRUE(static_cast<std::vector<long long>>(v).empty());
    EXPECT_TRUE(static_cast<std::vector<double>>(v).empty());
    EXPECT_TRUE(static_cast<std::vector<std::string>>(v).empty());
    EXPECT_TRUE(static_cast<std::vector<boost::dynamic_bitset<>>>(v).empty());
    EXPECT_TRUE(static_cast<std::vector<express::base>>(v).empty());
    EXPECT_TRUE(static_cast<std::vector<std::vector<long long>>>(v).empty());
    EXPECT_TRUE(static_cast<std::vector<std::vector<double>>>(v).empty());
    EXPECT_TRUE(static_cast<std::vector<std::vector<express::base>>>(v).empty());
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ(v.type(), kestrum::argument_type::null);
    EXPECT_EQ(v.size(), static_cast<std::size_t>(-1));
    for (const std::function<void()>& read :
         std::vector<std::function<void()>>{[&] { static_cast<void>(static_cast<express::base>(v)); },
                                            [&] { static_cast<void>(static_cast<kestrum::enumeration_reference>(v)); }}) {
        try {
            read();
            ADD_FAILURE() << "a missing record was read as an instance or an enumeration";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid data encountered");
        }
    }
}

TEST_F(store_read_view, instance_and_enumeration_reads_fail_with_the_types_of_the_store_column) {
    enum class thrown { runtime_error, kestrum_exception };
    const auto as_instance = [](const kestrum::attribute_value& v) { static_cast<void>(static_cast<express::base>(v)); };
    const auto as_enumeration = [](const kestrum::attribute_value& v) {
        static_cast<void>(static_cast<kestrum::enumeration_reference>(v));
    };
    const struct {
        const char* what;
        std::optional<std::string> record;
        std::function<void(const kestrum::attribute_value&)> read;
        thrown type;
        const char* message;
    } rows[] = {
        {"no record, as an instance", std::nullopt, as_instance, thrown::runtime_error, "Invalid data encountered"},
        {"no record, as an enumeration", std::nullopt, as_enumeration, thrown::runtime_error, "Invalid data encountered"},
        {"a real, as an instance", "F" + stored_number(0), as_instance, thrown::runtime_error, "Invalid data encountered"},
        {"a real, as an enumeration", "F" + stored_number(0), as_enumeration, thrown::runtime_error,
         "Invalid data encountered"},
        {"a marker neither i nor t", "Jx" + stored_number(1), as_instance, thrown::runtime_error,
         "Invalid data encountered"},
        {"an instance the store does not hold", "Ji" + stored_number(99), as_instance, thrown::kestrum_exception,
         "Instance #99 not found"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        plant(5, r.record);
        try {
            r.read(view(5));
            ADD_FAILURE() << "read";
        } catch (const kestrum::exception& e) {
            EXPECT_EQ(r.type, thrown::kestrum_exception) << e.what();
            EXPECT_STREQ(e.what(), r.message);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(r.type, thrown::runtime_error) << e.what();
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

TEST_F(store_read_view, records_read_as_the_store_column_gives_them) {
    struct row {
        const char* what;
        std::string record;
        std::function<void(const kestrum::attribute_value&)> check;
    };
    const auto indeterminate = [](const kestrum::attribute_value& v) {
        EXPECT_TRUE(boost::logic::indeterminate(static_cast<boost::logic::tribool>(v)));
    };
    const std::vector<row> rows = {
        {"LOGICAL 2", std::string("E\x02", 2), indeterminate},
        {"LOGICAL 7", std::string("E\x07", 2),
         [](const kestrum::attribute_value& v) {
             const boost::logic::tribool value = v;
             EXPECT_FALSE(boost::logic::indeterminate(value));
             EXPECT_FALSE(static_cast<bool>(value));
         }},
        {"BOOL 3", std::string("D\x03", 2), [](const kestrum::attribute_value& v) { EXPECT_TRUE(static_cast<bool>(v)); }},
        {"BOOL 2 as LOGICAL", std::string("D\x02", 2),
         [](const kestrum::attribute_value& v) { EXPECT_FALSE(static_cast<bool>(static_cast<boost::logic::tribool>(v))); }},
        {"INT as real", "C" + stored_number(5), [](const kestrum::attribute_value& v) { EXPECT_EQ(static_cast<double>(v), 5.0); }},
        {"REAL as INT", "F" + stored_number(0x4014000000000000),
         [](const kestrum::attribute_value& v) { EXPECT_EQ(static_cast<long long>(v), 0); }},
        {"STRING as list", "Gabc",
         [](const kestrum::attribute_value& v) {
             EXPECT_TRUE(static_cast<std::vector<std::string>>(v).empty());
             EXPECT_EQ(v.size(), static_cast<std::size_t>(-1));
             EXPECT_FALSE(v.isNull());
         }},
        {"list of two references", "Pi" + stored_number(1) + "i" + stored_number(2),
         [](const kestrum::attribute_value& v) {
             EXPECT_EQ(v.size(), 2u);
             EXPECT_EQ(v.type(), kestrum::argument_type::aggregate_of_entity_instance);
         }},
    };
    for (const row& r : rows) {
        plant(5, r.record);
        r.check(view(5));
    }
}

TEST_F(store_read_view, a_damaged_record_spoils_only_its_own_attribute) {
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"INT of 4 bytes", "C" + std::string(4, '\0')},
        {"BOOL of no byte", "D"},
        {"instance of 9 bytes", "Ji" + std::string(7, '\0')},
        {"tag outside A to T", "Z"},
        {"empty record", ""},
        {"torn list of integers", "L" + stored_number(1) + "ab"},
    };
    for (const auto& [what, record] : damaged) {
        plant(5, record);
        const kestrum::attribute_value v = view(5);
        for (const std::function<void()>& read : std::vector<std::function<void()>>{
                 [&] { static_cast<void>(v.type()); }, [&] { static_cast<void>(v.isNull()); },
                 [&] { static_cast<void>(static_cast<std::vector<long long>>(v)); }}) {
            try {
                read();
                ADD_FAILURE() << what << " was read";
            } catch (const kestrum::exception& e) {
                EXPECT_STREQ(e.what(), "Invalid data encountered") << what;
            }
        }
        EXPECT_EQ(static_cast<std::string>(view(2)), "Wall") << what;
        EXPECT_TRUE(view(4).isNull()) << what;
    }
}

TEST_F(store_read_view, a_position_beyond_the_attributes_throws_the_in_memory_text) {
    const kestrum::attribute_value v = view(9);
    EXPECT_FALSE(v.isNull());
    try {
        static_cast<void>(static_cast<std::string>(v));
        ADD_FAILURE() << "position 9 was read";
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "On instance #3 of IfcWall: Index 9 is out of range for storage of size 9");
    }
    try {
        static_cast<void>(v.type());
        ADD_FAILURE() << "the kind of position 9 was read";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index 9 is out of range for storage of size 9");
    }
}

TEST_F(store_read_view, each_conversion_reads_the_record_as_it_is_now) {
    const express::base instance = f->instance_by_id(viewed_wall);
    const kestrum::attribute_value v = instance.get_attribute_value(4);
    auto& store = std::get<kestrum::impl::rocks_db_file_storage>(f->storage);
    for (const long long value : {42LL, -7LL}) {
        kestrum::rocks_db_attribute_storage().set<long long>(&store, instance.declaration(), viewed_wall, 4, value);
        EXPECT_EQ(static_cast<long long>(v), value);
        EXPECT_EQ(static_cast<long long>(instance.get_attribute_value(4)), value);
    }
    std::ostringstream text;
    instance.to_string(text, true);
    EXPECT_EQ(text.str(), "#3=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'Wall',$,-7,$,$,$,$)");
}

TEST_F(store_read_view, the_writer_names_the_instance_of_a_damaged_record) {
    plant(5, "C" + std::string(4, '\0'));
    std::ostringstream text;
    EXPECT_THROW(text << *f, kestrum::exception);
    EXPECT_NE(messages.str().find("Instance #3 cannot be written: Invalid data encountered"), std::string::npos)
        << messages.str();
}

} // namespace
