/*
 * Runs small SPF texts through instance_streamer and compares what it gives back with expected
 * text. The table-driven tests pass the callable from stream_with to test::same_through_every_kind
 * and compare one string of instances, final status, bypassed names and log lines. The other tests
 * build the streamer over a full_buffer_impl reader and check its accessors directly. Tests that
 * parse a file call test::streamer_schema() first, and options are set between construction and
 * the first read_instance.
 */
#include "kestrum/instance_streamer.h"

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/spf_header.h"
#include "parse/streamer_fixture.h"
#include "values/variant_array_impl.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace kestrum {
namespace {

// One table row: data is only the body of the DATA section, which test::spf_file wraps together
// with schema. A row that stops early bypasses nothing, yields header entities and uses the known
// schema.
struct stream_case {
    std::string name;
    std::string data;
    std::string expected;  // "{text}" stands for the offset of text in the whole file
    std::set<std::string> bypass = {};
    bool yield_header = true;
    std::string schema = "IFC4X3_TEST";
};

// Reads to the first empty result and describes every instance, then the status, the sorted
// bypassed names and the log.
auto stream_with(const stream_case& c) {
    // The case is captured by reference, so it must outlive the callable. The reader is a generic
    // parameter because the streamer type depends on the reader's type.
    return [&c](auto& reader, std::uint64_t base) {
        using reader_type = std::remove_reference_t<decltype(reader)>;
        logger log;
        test::keep_log(log);
        instance_streamer<reader_type> streamer(&reader, nullptr, log);
        streamer.yield_header_instances(c.yield_header);
        streamer.bypass_types(c.bypass);
        std::string out;
        while (auto instance = streamer.read_instance()) {
            out += test::instance_text(std::get<0>(*instance), std::get<2>(*instance)) + "\n";
            EXPECT_EQ(std::get<1>(*instance), std::get<2>(*instance)->declaration());
        }
        out += "status " + std::to_string(streamer.status());
        // Input order does not show here: in the bypass row the slab #5 precedes the wall #4, yet
        // the names come out as 4, then 5.
        for (std::uint32_t name : streamer.bypassed_instances()) {
            out += " bypassed " + std::to_string(name);
        }
        // The log goes last, so a row whose expected text ends with the status line also checks
        // that nothing was logged.
        return out + "\n" + test::log_lines(log, base);
    };
}

const std::string header_entities = "0 FILE_DESCRIPTION(('ViewDefinition'),'2;1')\n"
                                    "0 FILE_NAME('a.ifc','2024-05-01T13:45:09',('x'),('y'),'p','s','z')\n"
                                    "0 FILE_SCHEMA(('IFC4X3_TEST'))\n";

TEST(instance_streamer, reads_the_same_through_every_reader_kind) {
    test::streamer_schema();
    const std::string wall = "#4=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'w',$,$,$,$,$,$);\n";
    const std::string slab = "#5=IFCSLAB('0O2Fr$t4X7Zf8NOew3FLOH',$,'s',$,$,$,$,$,$);\n";
    const std::string points = "#1=IFCCARTESIANPOINT((0.,1.,2.));\n#2=IFCPROPERTYSINGLEVALUE('p',$,IFCLABEL('x'),$);\n";
    // An unknown keyword is logged once per read_instance call: #1 and #2 are skipped in the call
    // that returns #3 and give one message, at the first of them, while #4 falls into the next
    // call and gives a second. Errors that cost only a statement leave the status at 0. An unknown
    // schema gives 2, and a malformed token in an attribute list gives 4, after which the
    // following #3 is not read.
    const std::vector<stream_case> cases = {
        {"header entities first, then the data section",
         points + wall,
         header_entities + "1 #1=IFCCARTESIANPOINT((0.,1.,2.))\n2 #2=IFCPROPERTYSINGLEVALUE('p',$,IFCLABEL('x'),$)\n"
                           "4 #4=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'w',$,$,$,$,$,$)\nstatus 0\n"},
        {"header entities switched off", points, "1 #1=IFCCARTESIANPOINT((0.,1.,2.))\n"
                                                 "2 #2=IFCPROPERTYSINGLEVALUE('p',$,IFCLABEL('x'),$)\nstatus 0\n",
         {}, false},
        {"a schema nobody knows", points, "0 FILE_DESCRIPTION(('ViewDefinition'),'2;1')\n"
                                          "0 FILE_NAME('a.ifc','2024-05-01T13:45:09',('x'),('y'),'p','s','z')\n"
                                          "0 FILE_SCHEMA(('NOPE'))\nstatus 2\n",
         {}, true, "NOPE"},
        {"an empty data section", "", "status 0\n", {}, false},
        {"a bypassed entity and its subtypes, in any letter case",
         slab + points + wall + "#3=IFCCARTESIANPOINT((3.));\n",
         "1 #1=IFCCARTESIANPOINT((0.,1.,2.))\n2 #2=IFCPROPERTYSINGLEVALUE('p',$,IFCLABEL('x'),$)\n"
         "3 #3=IFCCARTESIANPOINT((3.))\nstatus 0 bypassed 4 bypassed 5\n",
         {"ifcBuiltElement", "NoSuchType"}, false},
        {"an unknown keyword, reported once per call",
         "#1=IFCFOO(1);\n#2=IFCFOO(2);\n#3=IFCCARTESIANPOINT((3.));\n#4=IFCFOO(4);\n",
         "3 #3=IFCCARTESIANPOINT((3.))\nstatus 0\n"
         "[error] Entity with name 'IFCFOO' not found in schema 'IFC4X3_TEST' at offset {IFCFOO}\n"
         "[error] Entity with name 'IFCFOO' not found in schema 'IFC4X3_TEST' at offset {IFCFOO(4)}\n",
         {}, false},
        {"a defined type as keyword", "#1=IFCLABEL('x');\n#2=IFCCARTESIANPOINT((3.));\n",
         "2 #2=IFCCARTESIANPOINT((3.))\nstatus 0\n[error] Non-entity type IfcLabel at offset {IFCLABEL}\n", {}, false},
        {"a missing statement end", "#1=IFCCARTESIANPOINT((1.))#2=IFCCARTESIANPOINT((2.));\n",
         "1 #1=IFCCARTESIANPOINT((1.))\n2 #2=IFCCARTESIANPOINT((2.))\nstatus 0\n", {}, false},
        {"a complex instance is reported, never dropped silently",
         "#10=(IFCCARTESIANPOINT((1.))IFCDIRECTION((1.)));\n#11=IFCCARTESIANPOINT((2.));\n",
         "11 #11=IFCCARTESIANPOINT((2.))\nstatus 0\n"
         "[error] Complex entity instance #10 at offset {(IFCCART} is not supported\n",
         {}, false},
        {"ENDSEC after a bypassed instance ends the call",
         "#1=IFCCARTESIANPOINT((1.));\n#4=IFCWALL('a',$,$,$,$,$,$,$,$);\nENDSEC;\nDATA;\n#2=IFCCARTESIANPOINT((2.));\n",
         "1 #1=IFCCARTESIANPOINT((1.))\nstatus 0 bypassed 4\n", {"IfcWall"}, false},
        {"a malformed instance name is skipped with its statement",
         "#1=IFCCARTESIANPOINT((1.));\n#2x=IFCCARTESIANPOINT((#2y));\n#3=IFCCARTESIANPOINT((3.));\n",
         "1 #1=IFCCARTESIANPOINT((1.))\n3 #3=IFCCARTESIANPOINT((3.))\nstatus 0\n"
         "[error] token 2x at offset {#2x} invalid instance name\n", {}, false},
        {"stray text is skipped to its statement end and never takes the next instance with it",
         "FOO;\n#1=IFCCARTESIANPOINT((1.));\nsome garbage line\n#10=IFCCARTESIANPOINT((10.));\n"
         "#11 IFCCARTESIANPOINT((11.));\n#12=IFCCARTESIANPOINT((12.));\n'a;b' #13=IFCCARTESIANPOINT((13.));\n"
         "#14=IFCCARTESIANPOINT((14.)) 5 #15=IFCCARTESIANPOINT((15.));\n",
         "1 #1=IFCCARTESIANPOINT((1.))\n10 #10=IFCCARTESIANPOINT((10.))\n12 #12=IFCCARTESIANPOINT((12.))\n"
         "13 #13=IFCCARTESIANPOINT((13.))\n14 #14=IFCCARTESIANPOINT((14.))\n15 #15=IFCCARTESIANPOINT((15.))\n"
         "status 0\n[error] text that is not an instance at offset {FOO}\n"
         "[error] text that is not an instance at offset {some}\n"
         "[error] token 11IFCCARTESIANPOINT at offset {#11} invalid instance name\n"
         "[error] text that is not an instance at offset {'a;b'}\n"
         "[error] text that is not an instance at offset {5 #15}\n",
         {}, false},
        {"a malformed token in an attribute list stops reading",
         "#1=IFCCARTESIANPOINT((1.,#));\n#3=IFCCARTESIANPOINT((3.));\n",
         "status 4\n[error] token  at offset {#)} invalid instance name\n", {}, false},
    };
    // In the stray-text row, skipping stops at a ';' or at the next instance, so #13 and #15 are
    // read although stray text stands before them on their lines. The ';' inside the string 'a;b'
    // is not a statement end, hence its single message.
    for (const stream_case& c : cases) {
        const std::string text = test::spf_file(c.data, c.schema);
        // A placeholder must be long enough to be found at the right place: {IFCFOO} gives the
        // offset of the first such keyword, {IFCFOO(4)} that of the statement #4.
        EXPECT_EQ(test::same_through_every_kind(text, stream_with(c)), test::with_offsets(c.expected, text)) << c.name;
    }
}

TEST(instance_streamer, input_that_ends_early) {
    test::streamer_schema();
    const std::string start = test::spf_header_text() + "DATA;\n#1=IFCCARTESIANPOINT((1.));\n";
    // stream_with uses only the bypass set and the header flag of a case, so the three strings can
    // stay empty.
    const stream_case cut_in_list{"", "", ""};
    // The input stops after "3." with both parentheses and the statement open. #2 is still
    // returned, as (2.,3.), and the status stays 0; the two errors point at the inner "(2." and at
    // the end of the input.
    const std::string in_list = start + "#2=IFCCARTESIANPOINT((2.,3.";
    EXPECT_EQ(test::same_through_every_kind(in_list, stream_with(cut_in_list)),
              test::with_offsets(header_entities + "1 #1=IFCCARTESIANPOINT((1.))\n2 #2=IFCCARTESIANPOINT((2.,3.))\n"
                                                   "status 0\n[error] file ends inside an instance at offset {(2.}\n"
                                                   "[error] file ends before ENDSEC at offset " +
                                     std::to_string(in_list.size()) + "\n",
                                 in_list));
    // Cut at a statement boundary, or inside a comment: the instances read are kept, and the cut
    // is reported where the input ends.
    const std::pair<std::string, std::string> cuts[] = {
        {start, ""},
        {start + "/* a comm", ""},
        {start + "#2=IFCCARTESIANPOINT((2.)) /* no ; */", "2 #2=IFCCARTESIANPOINT((2.))\n"},
    };
    // The third cut has no closing ';' except the one inside its comment, which does not count,
    // and #2 is returned all the same.
    for (const auto& [cut, last] : cuts) {
        EXPECT_EQ(test::same_through_every_kind(cut, stream_with(cut_in_list)),
                  header_entities + "1 #1=IFCCARTESIANPOINT((1.))\n" + last +
                      "status 0\n[error] file ends before ENDSEC at offset " + std::to_string(cut.size()) + "\n")
            << cut;
    }
    // The last "/" of the input can begin a comment only once more bytes come.
    const std::string slash = start + "/";
    // Unlike the open comment above, which leaves the status at 0, this gives status 4 and a
    // message without an offset. #1 is still returned.
    EXPECT_EQ(test::same_through_every_kind(slash, stream_with(cut_in_list)),
              header_entities + "1 #1=IFCCARTESIANPOINT((1.))\nstatus 4\n[error] Parsing terminated\n");
}

TEST(instance_streamer, references_pending_or_in_their_slots) {
    test::streamer_schema();
    // #9 is referenced but never defined; the streamer logs nothing about it in either mode.
    std::string text =
        test::spf_file("#1=IFCCARTESIANPOINT((0.));\n#2=IFCPOLYLINE((#1,#9));\n#3=IFCLOCALPLACEMENT(#1,#2);\n");
    for (const bool in_place : {false, true}) {
        logger log;
        test::keep_log(log);
        instance_streamer<file_reader<full_buffer_impl>> streamer(text.data(), static_cast<int>(text.size()), nullptr, log);
        streamer.yield_header_instances(false);
        streamer.resolve_references_in_place(in_place);
        std::string rows;
        while (auto instance = streamer.read_instance()) {
            rows += test::instance_text(std::get<0>(*instance), std::get<2>(*instance)) + "\n";
        }
        std::string pending;
        // An entry reads instance.attribute:alternative, the last being the index in the value's
        // variant. 2.0:1 is the polyline's first attribute, a list of references; 3.0:0 and 3.1:0
        // are the two single references of the placement.
        for (const auto& [where, value] : streamer.references()) {
            pending += std::to_string(where.instance_name) + "." + std::to_string(where.attribute_index) + ":" +
                       std::to_string(value.index()) + " ";
        }
        if (in_place) {
            EXPECT_EQ(rows, "1 #1=IFCCARTESIANPOINT((0.))\n2 #2=IFCPOLYLINE((#1,#9))\n3 #3=IFCLOCALPLACEMENT(#1,#2)\n");
            EXPECT_EQ(pending, "");
        } else {
            // A pending reference leaves its slot unset, so the polyline's whole list prints as
            // one $ and not as ($,$).
            EXPECT_EQ(rows, "1 #1=IFCCARTESIANPOINT((0.))\n2 #2=IFCPOLYLINE($)\n3 #3=IFCLOCALPLACEMENT($,$)\n");
            EXPECT_EQ(pending, "2.0:1 3.0:0 3.1:0 ");
        }
        // Every reference, pending or not, is an inverse record of its referencing instance.
        EXPECT_EQ(streamer.inverses().records.size(), 4u);
        // #2 refers to #1 and #9, and #3 to #1 and #2: four records, two of them pointing at #1.
        EXPECT_EQ(streamer.inverses().count(1), 2u);
        EXPECT_EQ(log.get_log(), "");
    }
}

TEST(instance_streamer, typed_values_are_handed_over_once) {
    test::streamer_schema();
    std::string text = test::spf_file("#2=IFCPROPERTYSINGLEVALUE('p',$,IFCLABEL('x'),$);\n");
    logger log;
    instance_streamer<file_reader<full_buffer_impl>> streamer(text.data(), static_cast<int>(text.size()), nullptr, log);
    streamer.yield_header_instances(false);
    const auto instance = streamer.read_instance();
    ASSERT_TRUE(instance);
    // Only the typed value IFCLABEL('x') is handed over here, not #2, which read_instance
    // returned. It has no instance name, so its id is 0.
    const auto values = streamer.steal_instances();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0]->declaration()->name(), "IfcLabel");
    EXPECT_EQ(values[0]->id(), 0u);
    EXPECT_TRUE(streamer.steal_instances().empty());
    // The slot refers to the typed value, which lives as long as somebody holds it.
    EXPECT_EQ(test::instance_text(2, std::get<2>(*instance)), "2 #2=IFCPROPERTYSINGLEVALUE('p',$,IFCLABEL('x'),$)");
}

TEST(instance_streamer, progress_every_thousand_instances) {
    test::streamer_schema();
    std::string data;
    // Names are twice the count, which shows that progress is counted in instances but reported by
    // name: the 1000th gives #2000, the 2000th #4000, and the last 100 give nothing more.
    for (int i = 1; i <= 2100; ++i) {
        data += '#';
        data += std::to_string(i * 2);
        data += "=IFCCARTESIANPOINT((1.));\n";
    }
    std::string text = test::spf_file(data);
    std::ostringstream status;
    logger log;
    log.set_output(&status, static_cast<std::ostream*>(nullptr));
    instance_streamer<file_reader<full_buffer_impl>> streamer(text.data(), static_cast<int>(text.size()), nullptr, log);
    streamer.yield_header_instances(false);
    int count = 0;
    while (streamer.read_instance()) {
        ++count;
    }
    EXPECT_EQ(count, 2100);
    EXPECT_EQ(status.str(), "\r#2000\r#4000");
}

TEST(instance_streamer, header_goes_to_the_attached_file_or_its_own_record) {
    test::streamer_schema();
    std::string text = test::spf_file("#1=IFCCARTESIANPOINT((1.));\n");
    logger log;
    file model(uninitialized_tag{}, log);
    // The header record has to exist before the streamer is attached, which then fills this one
    // instead of keeping its own.
    model.header = std::make_unique<spf_header>(&model, &log);
    instance_streamer<file_reader<full_buffer_impl>> attached(text.data(), static_cast<int>(text.size()), &model, log);
    EXPECT_EQ(attached.header(), model.header.get());
    EXPECT_EQ(attached.ensure_header(), model.header.get());
    EXPECT_EQ(model.header->file_schema().schema_identifiers(), std::vector<std::string>{"IFC4X3_TEST"});
    EXPECT_EQ(std::get<2>(*attached.read_instance())->file(), &model);

    // Without a file the streamer holds a header record itself, and ensure_header returns that one
    // rather than making a second.
    instance_streamer<file_reader<full_buffer_impl>> alone(text.data(), static_cast<int>(text.size()), nullptr, log);
    EXPECT_NE(alone.header(), nullptr);
    EXPECT_EQ(alone.ensure_header(), alone.header());
    EXPECT_EQ(alone.schema()->name(), "IFC4X3_TEST");
}

TEST(instance_streamer, construction_errors) {
    logger log;
    EXPECT_THROW(instance_streamer<file_reader<full_buffer_impl>>("/nonexistent/file.ifc", false, nullptr, log),
                 std::runtime_error);
    char byte = 0;
    EXPECT_THROW(instance_streamer<file_reader<full_buffer_impl>>(&byte, -1, nullptr, log), std::invalid_argument);
    // No data: nothing is parsed, nothing logged, and nothing is read.
    test::keep_log(log);
    // A length of 0 is accepted where -1 throws, but the streamer tests false and has status 2,
    // the value an unknown schema also gives. Calling read_instance is still allowed and returns
    // an empty result.
    instance_streamer<file_reader<full_buffer_impl>> empty(&byte, 0, nullptr, log);
    EXPECT_EQ(empty.status(), 2);
    EXPECT_FALSE(empty);
    empty.yield_header_instances(false);
    EXPECT_FALSE(empty.read_instance());
    EXPECT_EQ(log.get_log(), "");
}

} // namespace
} // namespace kestrum
