/*
 * Checks how spf_header sets up its three entities, takes values into them, writes them and copies
 * them to another header. The tests fill values through handles that the header gives out, then
 * compare the exact text written to a string stream, so punctuation, encoding and order are
 * covered together. Most headers here have no file; one test ties them to files to show how a
 * file's storage decides whether an entity has a row. The later tests cover who owns a record and
 * which kinds of value assign() carries over.
 */
#include "kestrum/spf_header.h"

#include "values/variant_array_impl.h"

#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestrum::spf_header;

std::string spf_header_written(const spf_header& header) {
    std::ostringstream os;
    header.write(os);
    return os.str();
}

std::string spf_header_text_of(const express::base& instance) {
    std::ostringstream os;
    instance.to_string(os, true);
    return os.str();
}

// An unset value is written as $, so the $ signs show how many attributes each entity has: two,
// seven and one. The text opens the data section and does not close it.
TEST(spf_header_record, fresh_header_writes_the_seven_lines_of_an_empty_opening) {
    const spf_header header(nullptr, nullptr);
    EXPECT_EQ(spf_header_written(header), "ISO-10303-21;\n"
                               "HEADER;\n"
                               "FILE_DESCRIPTION($,$);\n"
                               "FILE_NAME($,$,$,$,$,$,$);\n"
                               "FILE_SCHEMA($);\n"
                               "ENDSEC;\n"
                               "DATA;\n");
    // A null logger makes the header fall back to the shared root logger. Addresses are compared,
    // so an equal copy would not pass.
    EXPECT_EQ(&header.logger(), &kestrum::logger::root());
}

TEST(spf_header_record, filled_header_writes_encoded_upper_case_entities) {
    kestrum::logger log;
    spf_header header(nullptr, &log);
    EXPECT_EQ(&header.logger(), &log);
    header.file_description().initialize({"ViewDefinition [ReferenceView]", "it's"}, "2;1");
    // Three encodings meet here: the single backslash is written twice, the UTF-8 bytes C3 AB
    // become one group holding 00EB, and empty strings come out as '' because $ is kept for unset
    // values.
    header.file_name().initialize("a\\b.ifc", "2024-05-01T13:45:09", {"Zo\xc3\xab"}, {"", "Org"}, "pre", "sys", "");
    header.file_schema().setschema_identifiers({"IFC4X3_ADD2"});
    EXPECT_EQ(spf_header_written(header), "ISO-10303-21;\n"
                               "HEADER;\n"
                               "FILE_DESCRIPTION(('ViewDefinition [ReferenceView]','it''s'),'2;1');\n"
                               "FILE_NAME('a\\\\b.ifc','2024-05-01T13:45:09',('Zo\\X2\\00EB\\X0\\'),('','Org'),"
                               "'pre','sys','');\n"
                               "FILE_SCHEMA(('IFC4X3_ADD2'));\n"
                               "ENDSEC;\n"
                               "DATA;\n");
}

TEST(spf_header_record, entities_have_a_row_only_when_their_values_live_in_memory) {
    kestrum::logger log;
    // Nothing is put into the storage of this file, so a header tied to it gets entities whose row
    // is null.
    kestrum::file without_storage(kestrum::uninitialized_tag{}, log);
    kestrum::file in_memory(kestrum::uninitialized_tag{}, log);
    in_memory.storage.emplace<kestrum::impl::in_memory_file_storage>(&in_memory, log);

    const spf_header detached(nullptr, &log);
    const spf_header memory(&in_memory, &log);
    const spf_header elsewhere(&without_storage, &log);
    // The casts bring three entity types to one handle type so that a single loop can visit them.
    for (const express::base& entity : {express::base(detached.file_description()), express::base(detached.file_name()),
                                        express::base(detached.file_schema())}) {
        ASSERT_NE(entity.data()->row(), nullptr);
        EXPECT_EQ(entity.file(), nullptr);
        EXPECT_EQ(entity.id(), 0u);
    }
    // The row has a slot for each of the seven FILE_NAME attributes even while none of them is
    // set.
    EXPECT_EQ(memory.file_name().data()->row()->size(), 7u);
    EXPECT_EQ(memory.file_name().file(), &in_memory);
    for (const express::base& entity : {express::base(elsewhere.file_description()),
                                        express::base(elsewhere.file_name()), express::base(elsewhere.file_schema())}) {
        EXPECT_EQ(entity.data()->row(), nullptr);
        EXPECT_EQ(entity.file(), &without_storage);
    }
    // Identities rise in the order description, name, schema, which is also the order of writing.
    EXPECT_LT(detached.file_description().identity(), detached.file_name().identity());
    EXPECT_LT(detached.file_name().identity(), detached.file_schema().identity());
}

TEST(spf_header_record, set_entity_replaces_the_record_without_owning_it_alone) {
    auto header = std::make_unique<spf_header>(nullptr, nullptr);
    // This handle does not keep its record alive. Once the header lets go of the record, data()
    // throws instead of reaching freed memory.
    const express::base old_schema = header->file_schema();
    // One slot is enough because FILE_SCHEMA has a single attribute.
    auto record = std::make_shared<kestrum::instance_data>(nullptr, &Header_section_schema::file_schema::Class(), 0u,
                                                           std::optional<variant_array>(variant_array(1)));
    header->set_file_schema(record);
    EXPECT_THROW(old_schema.data(), std::runtime_error);
    // The value is set through the header but must show up in the caller's record, which proves
    // that the header shares the record and made no copy.
    header->file_schema().setschema_identifiers({"X"});
    EXPECT_EQ(spf_header_text_of(express::base(record)), "FILE_SCHEMA(('X'))");
    header.reset();
    // A count of one means that the destroyed header gave up its share, so the caller's pointer
    // alone keeps the record.
    EXPECT_EQ(record.use_count(), 1);
    EXPECT_EQ(spf_header_text_of(express::base(record)), "FILE_SCHEMA(('X'))");
}

TEST(spf_header_record, write_of_a_released_entity_throws_after_the_text_before_it) {
    spf_header header(nullptr, nullptr);
    // With a null record the entity is gone, and write() fails on reaching it.
    header.set_file_name(nullptr);
    std::ostringstream os;
    try {
        header.write(os);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to access deleted instance reference");
    }
    // Output reaches the stream entity by entity: FILE_DESCRIPTION is complete, while not even the
    // keyword FILE_NAME was written. Whoever catches the exception is left with this partial text.
    EXPECT_EQ(os.str(), "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION($,$);\n");
}

// Which source values reach the target: everything but references and aggregates of unknown
// element kind, which leave the target's value as it was.
TEST(spf_header_record, assign_copies_values_by_kind) {
    boost::dynamic_bitset<> bits(5, 0b10110);
    // This header must outlive the cases below, since a handle to its schema does not own the
    // record.
    const spf_header other(nullptr, nullptr);
    const express::base elsewhere = other.file_schema();
    const std::vector<std::pair<std::string, std::function<void(express::base&)>>> cases = {
        {"NULL", [](express::base& e) { e.set_attribute_value(0, kestrum::blank{}); }},
        {"DERIVED", [](express::base& e) { e.set_attribute_value(0, kestrum::derived{}); }},
        {"INT", [](express::base& e) { e.set_attribute_value(0, -7LL); }},
        {"BOOL", [](express::base& e) { e.set_attribute_value(0, true); }},
        {"LOGICAL", [](express::base& e) { e.set_attribute_value(0, boost::logic::tribool(boost::logic::indeterminate)); }},
        {"DOUBLE", [](express::base& e) { e.set_attribute_value(0, 2.5); }},
        {"STRING", [](express::base& e) { e.set_attribute_value(0, std::string("it's")); }},
        {"BINARY", [&](express::base& e) { e.set_attribute_value(0, bits); }},
        {"AGGREGATE OF INT", [](express::base& e) { e.set_attribute_value(0, std::vector<long long>{1, 2}); }},
        {"AGGREGATE OF DOUBLE", [](express::base& e) { e.set_attribute_value(0, std::vector<double>{0.5}); }},
        {"AGGREGATE OF STRING", [](express::base& e) { e.set_attribute_value(0, std::vector<std::string>{"a", "b"}); }},
        {"empty AGGREGATE OF STRING", [](express::base& e) { e.set_attribute_value(0, std::vector<std::string>{}); }},
        {"AGGREGATE OF BINARY", [&](express::base& e) { e.set_attribute_value(0, std::vector<boost::dynamic_bitset<>>{bits}); }},
        {"AGGREGATE OF AGGREGATE OF INT",
         [](express::base& e) { e.set_attribute_value(0, std::vector<std::vector<long long>>{{1}, {2, 3}}); }},
        {"AGGREGATE OF AGGREGATE OF DOUBLE",
         [](express::base& e) { e.set_attribute_value(0, std::vector<std::vector<double>>{{1.5}}); }},
    };
    // Each case puts its value in slot 0 of FILE_NAME, whatever type that attribute is declared
    // with. The target starts with other values, so the NULL case also shows that an unset source
    // value clears a set one.
    for (const auto& [kind, set] : cases) {
        spf_header source(nullptr, nullptr);
        spf_header target(nullptr, nullptr);
        // The handle is a copy, yet it refers to the record inside the source header, so values
        // set through it are seen by assign().
        express::base from = source.file_name();
        set(from);
        source.file_name().settime_stamp("2024-05-01T13:45:09");
        source.file_description().setdescription({"d"});
        target.file_name().setname("keep");
        // The source leaves its schema unset, so this value has to turn back into $ for the texts
        // to match.
        target.file_schema().setschema_identifiers({"keep"});
        target.assign(source);
        EXPECT_EQ(spf_header_written(target), spf_header_written(source)) << kind;
    }

    // The two empty aggregates are set in the row directly, unlike the other values, which go
    // through set_attribute_value.
    const std::vector<std::pair<std::string, std::function<void(express::base&)>>> not_copied = {
        {"ENTITY INSTANCE", [&](express::base& e) { e.set_attribute_value(0, elsewhere); }},
        {"AGGREGATE OF ENTITY INSTANCE",
         [&](express::base& e) { e.set_attribute_value(0, std::vector<express::base>{elsewhere}); }},
        {"AGGREGATE OF AGGREGATE OF ENTITY INSTANCE",
         [&](express::base& e) { e.set_attribute_value(0, std::vector<std::vector<express::base>>{{elsewhere}}); }},
        {"EMPTY AGGREGATE", [](express::base& e) { e.data()->row()->set(0, kestrum::empty_aggregate{}); }},
        {"AGGREGATE OF EMPTY AGGREGATE",
         [](express::base& e) { e.data()->row()->set(0, kestrum::empty_aggregate_of_aggregate{}); }},
    };
    for (const auto& [kind, set] : not_copied) {
        spf_header source(nullptr, nullptr);
        spf_header target(nullptr, nullptr);
        express::base from = source.file_name();
        set(from);
        target.file_name().setname("keep");
        target.assign(source);
        // The name survives because the source value in that slot was skipped, not copied as
        // unset.
        EXPECT_EQ(spf_header_text_of(target.file_name()), "FILE_NAME('keep',$,$,$,$,$,$)") << kind;
    }
}

TEST(spf_header_record, assign_to_itself_changes_nothing) {
    spf_header header(nullptr, nullptr);
    header.file_name().initialize("n", "t", {"a"}, {"o"}, "p", "s", "z");
    const std::string before = spf_header_written(header);
    // If assign() cleared the target before reading the source, every value would be lost here.
    header.assign(header);
    EXPECT_EQ(spf_header_written(header), before);
}

} // namespace
