/*
 * Feeds damaged or unusual SPF texts to the reader and checks what survives: the messages, the
 * status and the instances the model holds. Most tests repeat each text for four ways of opening,
 * with a new folder and log each time, so an outcome that depends on the way of reading shows up
 * as a failure. Dangling references, unknown names, duplicates and a cut-off end leave the status
 * at 0, while a malformed instance gives status 4. Replaced and bypassed instances are followed
 * through the lookup queries, where stale entries would show.
 */
#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

// A mode added here is picked up by the tests that loop over the array;
// parse_error_stops_with_status_4 lists its modes itself.
const open_mode every_mode[] = {open_mode::full, open_mode::paged, open_mode::lazy, open_mode::memory};

// Takes #1 and #2, so texts that append to it number their own instances from #3, unless they mean
// to collide as the duplicate name case does.
const std::string point_pair = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n";

std::vector<std::uint32_t> read_ids(const std::vector<express::base>& list) {
    std::vector<std::uint32_t> result;
    for (const auto& h : list) {
        result.push_back(h.id());
    }
    return result;
}

// Messages with their offsets, and what the model holds afterwards, for damaged texts read every way.
TEST(file_read, damaged_texts) {
    const struct {
        const char* what;
        std::string data;
        // The complete set of messages, where {token} marks the place of an offset that
        // with_offsets fills in from the final text. The offsets therefore need no change when the
        // header grows or shrinks.
        std::vector<std::string> messages;
        // Lines the written model must contain; further lines are allowed. A dangling reference is
        // dropped from a list, so (#1,#99,#2) becomes (#1,#2), but as a single value it becomes $.
        // The forward reference from #4 to #5 is not dangling and stays. For a duplicate name the
        // later instance wins.
        std::vector<std::string> lines;
    } cases[] = {
        {"dangling references",
         point_pair + "#3=IFCPOLYLINE((#1,#99,#2));\n#4=IFCLOCALPLACEMENT(#98,#5);\n#5=IFCAXIS2PLACEMENT3D(#1,$,$);\n",
         {"error: Instance reference #99 used by instance #3 at attribute index 0 not found at offset {#99}",
          "error: Instance reference #98 used by instance #4 at attribute index 0 not found at offset {#98}"},
         {"#3=IFCPOLYLINE((#1,#2));", "#4=IFCLOCALPLACEMENT($,#5);"}},
        {"unknown entity name", point_pair + "#3=IFCNOSUCHTHING((#1,#2));\n#4=IFCPOLYLINE((#1,#2));\n",
         {"error: Entity with name 'IFCNOSUCHTHING' not found in schema 'IFC4X3_TEST' at offset {IFCNOSUCHTHING}"},
         {"#2=IFCCARTESIANPOINT((1.,0.,0.));", "#4=IFCPOLYLINE((#1,#2));"}},
        {"duplicate instance name", point_pair + "#2=IFCCARTESIANPOINT((5.,0.,0.));\n#3=IFCPOLYLINE((#1,#2));\n",
         {"warning: Overwriting instance with name #2"},
         {"#2=IFCCARTESIANPOINT((5.,0.,0.));", "#3=IFCPOLYLINE((#1,#2));"}},
        {"duplicate GlobalId",
         "#1=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a',$,$,$,$,$,$);\n"
         "#2=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'b',$,$,$,$,$,$);\n",
         {"warning: Instance encountered with non-unique GlobalId 3vB2YO$MX4xv5uCqZZG05x"},
         {"#2=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'b',$,$,$,$,$,$);"}},
    };
    for (const auto& c : cases) {
        for (open_mode mode : every_mode) {
            temp_directory folder;
            captured_log captured;
            const std::string text = spf_file(c.data);
            const auto model = open_text(text, mode, captured.log, folder);
            // Damage of these kinds is reported through the log and does not make opening fail.
            EXPECT_EQ(model->status, 0) << c.what << " " << mode_name(mode);
            const std::string out = written(*model);
            for (const std::string& line : c.lines) {
                // The added newline makes the match run to the end of the line, so a longer line
                // with the same start does not pass.
                EXPECT_NE(out.find(line + "\n"), std::string::npos) << c.what << " " << mode_name(mode) << "\n" << out;
            }
            std::vector<std::string> expected;
            for (const std::string& m : c.messages) {
                expected.push_back(with_offsets(m, text));
            }
            // References are resolved in no particular order of instances.
            std::vector<std::string> messages = captured.messages();
            std::sort(messages.begin(), messages.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(messages, expected) << c.what << " " << mode_name(mode);
        }
    }
}

TEST(file_read, truncated_text_keeps_what_was_read) {
    // The text stops right after #2, with the list, the instance and the section all left open.
    const std::string text = spf_header_text() + "DATA;\n" + point_pair + "#3=IFCPOLYLINE((#1,#2";
    for (open_mode mode : every_mode) {
        temp_directory folder;
        captured_log captured;
        const auto model = open_text(text, mode, captured.log, folder);
        EXPECT_EQ(model->status, 0) << mode_name(mode);
        // Both references read before the end are kept, including #2, which is the last thing in
        // the text.
        EXPECT_EQ(model->instance_by_id(3).get_attribute_value(0).size(), 2) << mode_name(mode);
        // "#3=IFCPOLYLINE(" is 15 characters long, so this offset is that of the inner
        // parenthesis. The lazy notice below reaches the same place by adding 1 to the position of
        // "((".
        std::vector<std::string> expected{
            "error: file ends inside an instance at offset " + std::to_string(text.find("#3=IFCPOLYLINE(") + 15),
            "error: file ends before ENDSEC at offset " + std::to_string(text.size())};
        // Indexing gives up at the unfinished instance and the file is then parsed in full. The
        // notice therefore comes first and the two errors of the full parse follow it.
        if (mode == open_mode::lazy) {
            expected.insert(expected.begin(), "notice: Lazy loading not possible (file ends inside an instance at offset " +
                                                  std::to_string(text.find("((#1,#2") + 1) +
                                                  "), parsing the file in full");
            // The flag is switched off by the fallback, so callers can tell how the file was
            // really read.
            EXPECT_FALSE(model->lazy_indexing);
        }
        // Compared without sorting, unlike in damaged_texts: here the order of the messages is
        // part of the expectation.
        EXPECT_EQ(captured.messages(), expected) << mode_name(mode);
    }
}

TEST(file_read, replaced_instance_leaves_nothing_behind) {
    // The first #5 refers to #1 and the second to #2, and the two have different GlobalIds, so
    // each index shows which version it holds. #7 also changes its type, from a slab to a point.
    const std::string data = point_pair +
                             "#5=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'old',$,$,#1,$,$,$);\n"
                             "#6=IFCWALL('1hqIFTRjfV6AWq_bMtnZwI',$,'other',$,$,$,$,$,$);\n"
                             "#5=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'new',$,$,#2,$,$,$);\n"
                             "#7=IFCSLAB($,$,'replaced by a point',$,$,$,$,$,$);\n"
                             "#7=IFCCARTESIANPOINT((2.,0.,0.));\n";
    for (open_mode mode : every_mode) {
        temp_directory folder;
        logger log;
        const auto model = open_text(spf_file(data), mode, log, folder);
        ASSERT_EQ(model->status, 0) << mode_name(mode);
        // #5 is listed once, although two walls with that number were read.
        EXPECT_EQ(read_ids(model->instances_by_type("IfcWall")), (std::vector<std::uint32_t>{5, 6})) << mode_name(mode);
        EXPECT_EQ(model->instance_by_guid("0DWgwt6o1FOx7466fPk$jl").id(), 5u);
        // Entries made for the first #5 must be gone: its GlobalId is unknown again and #1 has no
        // referencing instance left.
        EXPECT_THROW(model->instance_by_guid("3vB2YO$MX4xv5uCqZZG05x"), exception) << mode_name(mode);
        EXPECT_TRUE(model->instances_by_reference(1).empty()) << mode_name(mode);
        EXPECT_EQ(read_ids(model->instances_by_reference(2)), std::vector<std::uint32_t>{5}) << mode_name(mode);
        EXPECT_EQ(express::entity(model->instance_by_id(5)).get_value<std::string>("Name"), "new");
        // The only slab was replaced, so its type must not be visited with an empty list.
        for (auto it = model->types_begin(); !(it == model->types_end()); ++it) {
            EXPECT_NE((*it)->name(), "IfcSlab") << mode_name(mode) << ": no type is left without instances";
        }
    }
}

TEST(file_read, global_ids_and_bypassed_types) {
    const std::string data = point_pair +
                             "#3=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a',$,$,$,$,$,$);\n"
                             "#4=IFCWALL($,$,'no id',$,$,$,$,$,$);\n"
                             "#5=IFCWALL('too short',$,'b',$,$,$,$,$,$);\n"
                             "#6=IFCSLAB('0DWgwt6o1FOx7466fPk$jl',$,'s',$,$,$,$,$,$);\n"
                             "#7=IFCRELCONTAINEDINSPATIALSTRUCTURE('2TnxZkTXT08eDuMuhUUFNy',$,$,$,(#3,#6),#8);\n"
                             "#8=IFCBUILDINGSTOREY('3Ul8$6gw9E4fcU2bqyvCuu',$,$,$,$,$,$,$,$,$);\n";
    for (open_mode mode : every_mode) {
        temp_directory folder;
        captured_log captured;
        // Created without reading anything, because the bypassed type and the reading flags have
        // to be set before initialize reads the file.
        auto model = std::make_unique<file>(uninitialized_tag{}, captured.log);
        if (mode != open_mode::memory) {
            // Naming the supertype is enough to pass over the walls #3 to #5 and the slab #6.
            model->bypass_type("IfcBuiltElement");
            model->lazy_indexing = mode == open_mode::lazy;
            model->paged_reading = mode == open_mode::paged;
            streamer_schema();
            model->initialize(folder.write("m.ifc", spf_file(data)).string(), filetype::spf, false);
            EXPECT_THROW(model->instance_by_id(3), exception) << "bypassed";
            EXPECT_TRUE(model->instances_by_type("IfcWall").empty());
            // #7 lists #3 and #6, both bypassed, so its list is there but empty.
            const auto contained = express::entity(model->instance_by_id(7)).get("RelatedElements");
            EXPECT_EQ(contained.size(), 0) << mode_name(mode) << ": references to bypassed instances disappear";
            // Unlike a dangling reference, a reference to a bypassed instance is dropped without a
            // message, and the malformed GlobalId of the bypassed #5 is not reported either.
            EXPECT_TRUE(captured.messages().empty()) << mode_name(mode);
            // The checks below, on the text with nothing bypassed, run for memory mode only.
            continue;
        }
        model = open_text(spf_file(data), mode, captured.log, folder);
        EXPECT_EQ(model->instance_by_guid("3vB2YO$MX4xv5uCqZZG05x").id(), 3u);
        EXPECT_EQ(model->instance_by_guid("2TnxZkTXT08eDuMuhUUFNy").id(), 7u);
        // A malformed GlobalId is not entered in the lookup, so even its exact text finds nothing.
        EXPECT_THROW(model->instance_by_guid("too short"), exception);
        EXPECT_EQ(model->instance_by_id(4).declaration()->name(), "IfcWall") << "a NULL GlobalId is still filed";
        // Stops the test on a different count, since the next line reads the first element.
        ASSERT_EQ(captured.messages().size(), 1u);
        // rfind with start 0 can match only at the beginning, so this tests the prefix and leaves
        // the wording open.
        EXPECT_EQ(captured.messages()[0].rfind("error: ", 0), 0u) << captured.messages()[0];
    }
}

TEST(file_read, parse_error_stops_with_status_4) {
    // The broken token #2x is in #4, so #3 lies before the error and must still be there
    // afterwards.
    const std::string data = point_pair + "#3=IFCPOLYLINE((#1,#2));\n#4=IFCPOLYLINE((#1,#2x));\n#5=IFCPOLYLINE((#1,#2));\n";
    for (open_mode mode : {open_mode::full, open_mode::memory}) {
        temp_directory folder;
        captured_log captured;
        const auto model = open_text(spf_file(data), mode, captured.log, folder);
        EXPECT_EQ(model->status, 4) << mode_name(mode);
        EXPECT_EQ(model->instance_by_id(3).declaration()->name(), "IfcPolyline");
        // The message that marks the end of reference resolution must not appear after a parse
        // error.
        EXPECT_EQ(captured.status.str().find("Done resolving references"), std::string::npos);
        EXPECT_FALSE(captured.messages().empty());
    }
}

} // namespace
} // namespace kestrum::test
