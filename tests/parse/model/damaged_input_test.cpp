// Damaged and foreign-written texts read in every way a model is opened: nothing is lost without a
// message, every message names its offset, and every open reports alike (a lazy open after its
// notice, or when an instance is first used).

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrum/instance_streamer.h"
#include "kestrum/schema.h"
#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

const open_mode every_open[] = {open_mode::full,       open_mode::paged,  open_mode::lazy,
                                open_mode::lazy_paged, open_mode::memory, open_mode::stream};

struct outcome {
    int status = 0;
    std::vector<std::string> messages;
    std::string data;  // the written data section, when a model was read
};

outcome open_and_write(const std::string& text, open_mode mode) {
    temp_directory folder;
    captured_log captured;
    const auto model = open_text(text, mode, captured.log, folder);
    outcome result;
    result.status = model->status;
    // A read stopped in the data section keeps, and writes, what it read before the stop.
    if (model->status == 0 || model->status == 4) {
        result.data = data_section(written(*model));
    }
    // A lazy open reports damage inside an instance when the instance is first used: after the
    // writing above.
    result.messages = captured.messages();
    return result;
}

// Reads `text` every way; each open must report what the path open reports. A lazy open that
// falls back to the full read says so first; one that does not reports when instances are used,
// so its messages are compared without their order.
outcome same_every_way(const std::string& text) {
    const outcome path = open_and_write(text, open_mode::full);
    for (open_mode mode : every_open) {
        outcome other = open_and_write(text, mode);
        const bool lazy = mode == open_mode::lazy || mode == open_mode::lazy_paged;
        if (lazy && !other.messages.empty() &&
            other.messages.front().rfind("notice: Lazy loading not possible", 0) == 0) {
            other.messages.erase(other.messages.begin());
        } else if (lazy) {
            std::vector<std::string> expected = path.messages;
            std::sort(expected.begin(), expected.end());
            std::sort(other.messages.begin(), other.messages.end());
            EXPECT_EQ(other.messages, expected) << mode_name(mode) << "\n" << text;
            other.messages = path.messages;
        }
        EXPECT_EQ(other.status, path.status) << mode_name(mode) << "\n" << text;
        EXPECT_EQ(other.messages, path.messages) << mode_name(mode) << "\n" << text;
        EXPECT_EQ(other.data, path.data) << mode_name(mode) << "\n" << text;
    }
    return path;
}

std::vector<std::string> each_with_offsets(const std::vector<std::string>& messages, const std::string& text) {
    std::vector<std::string> result;
    for (const std::string& m : messages) {
        result.push_back(test::with_offsets(m, text));
    }
    return result;
}

const std::string point = "#1=IFCCARTESIANPOINT((1.,2.,3.));\n";

TEST(damaged_input, input_that_ends_before_the_data_section_is_closed) {
    const std::string start = spf_header_text() + "DATA;\n" + point;
    for (const std::string& text : {start, start + "/* a comment that never e", start.substr(0, start.size() - 1)}) {
        const outcome read = same_every_way(text);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.messages,
                  std::vector<std::string>{"error: file ends before ENDSEC at offset " + std::to_string(text.size())});
        EXPECT_EQ(read.data, "DATA;\n#1=IFCCARTESIANPOINT((1.,2.,3.));\nENDSEC;\nEND-ISO-10303-21;\n");
    }
}

TEST(damaged_input, text_that_is_not_an_instance_is_skipped_to_its_statement_end) {
    const struct {
        std::string data;
        std::vector<std::string> messages;
    } cases[] = {
        {"some garbage line\n#10=IFCCARTESIANPOINT((1.,2.,3.));\n",
         {"error: text that is not an instance at offset {some}"}},
        {"FOO;\n#10=IFCCARTESIANPOINT((1.,2.,3.));\n", {"error: text that is not an instance at offset {FOO}"}},
        {"#9 IFCCARTESIANPOINT((9.));#10=IFCCARTESIANPOINT((1.,2.,3.));\n",
         {"error: token 9IFCCARTESIANPOINT at offset {#9} invalid instance name"}},
        {"#9=;\n#10=IFCCARTESIANPOINT((1.,2.,3.));\n", {"error: text that is not an instance at offset {#9}"}},
        {"#1x=IFCCARTESIANPOINT((#1y));\n#10=IFCCARTESIANPOINT((1.,2.,3.));\n",
         {"error: token 1x at offset {#1x} invalid instance name"}},
        {"#-5=IFCCARTESIANPOINT((5.));\n#10=IFCCARTESIANPOINT((1.,2.,3.));\n",
         {"error: text that is not an instance at offset {#-5}"}},
    };
    for (const auto& c : cases) {
        const std::string text = spf_file(c.data);
        const outcome read = same_every_way(text);
        EXPECT_EQ(read.status, 0) << c.data;
        EXPECT_EQ(read.messages, each_with_offsets(c.messages, text)) << c.data;
        EXPECT_EQ(read.data, "DATA;\n#10=IFCCARTESIANPOINT((1.,2.,3.));\nENDSEC;\nEND-ISO-10303-21;\n") << c.data;
    }
}

TEST(damaged_input, reals_beyond_a_double_leave_their_attribute_null) {
    const std::string text = spf_file("#1=IFCCARTESIANPOINT((1E999,0.,0.));\n#2=IFCCARTESIANPOINT((1E-999,2.,3.));\n"
                                      "#3=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,-1E999,$,$);\n");
    const outcome read = same_every_way(text);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.messages, each_with_offsets({"error: Real literal 1E999 does not fit a finite number at offset {1E999}",
                                           "error: Real literal -1E999 does not fit a finite number at offset {-1E999}"},
                                          text));
    EXPECT_EQ(read.data, "DATA;\n#1=IFCCARTESIANPOINT($);\n#2=IFCCARTESIANPOINT((0.,2.,3.));\n"
                         "#3=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,$,$,$);\nENDSEC;\nEND-ISO-10303-21;\n");
}

TEST(damaged_input, raw_bytes_in_literals_are_kept_and_written_escaped) {
    const std::string text = spf_file("#1=IFCPROPERTYSINGLEVALUE('Zo\xC3\xAB',$,IFCLABEL('caf\xE9'),$);\n");
    const outcome read = same_every_way(text);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.messages,
              each_with_offsets({"warning SYN003: Byte outside UTF-8 text found in a string literal at offset {\xE9}. It is "
                            "read as an ISO 8859-1 character; it is recommended to escape such characters."},
                           text));
    const std::string data = "DATA;\n#1=IFCPROPERTYSINGLEVALUE('Zo\\X2\\00EB\\X0\\',$,IFCLABEL('caf\\X2\\00E9\\X0\\'),$);\n"
                             "ENDSEC;\nEND-ISO-10303-21;\n";
    EXPECT_EQ(read.data, data);
    // Written back, the text reads as the same characters.
    const outcome again = same_every_way(spf_header_text() + data);
    EXPECT_EQ(again.messages, std::vector<std::string>{});
    EXPECT_EQ(again.data, data);
}

// The header texts no model can be read with: every open, push mode included, ends in status 1
// with the path open's message, never in an exception.
TEST(damaged_input, unusable_file_schemas_give_status_1_with_a_message) {
    streamer_schema();
    entity* thing = new entity("Thing", 0, false, nullptr);
    thing->set_attributes({}, {});
    const schema_definition rootless("ROOTLESS_TEST_SCHEMA", std::vector<const declaration*>{thing});
    const std::string header = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n";
    const std::string data = "ENDSEC;\nDATA;\n" + point + "ENDSEC;\nEND-ISO-10303-21;\n";
    for (const std::string schema : {"FILE_SCHEMA($);\n", "FILE_SCHEMA('IFC4X3_TEST');\n",
                                     "FILE_SCHEMA(('ROOTLESS_TEST_SCHEMA'));\n"}) {
        const std::string text = header + schema + data;
        const outcome read = same_every_way(text);
        EXPECT_EQ(read.status, 1) << schema;
        ASSERT_EQ(read.messages.size(), 1u) << schema;
        EXPECT_EQ(read.messages.front().rfind("error SYS404: ", 0), 0u) << read.messages.front();
        for (const std::size_t page : {text.size(), std::size_t{7}}) {
            captured_log captured;
            instance_streamer<file_reader<full_buffer_impl>> streamer(nullptr, captured.log);
            for (std::size_t at = 0; at < text.size(); at += page) {
                streamer.push_page(text.substr(at, page));
            }
            EXPECT_EQ(streamer.status(), 1) << schema;
            EXPECT_EQ(captured.messages(), read.messages) << schema;
            streamer.yield_header_instances(false);
            EXPECT_FALSE(streamer.read_instance());
        }
    }
}

// A reference the lexer refuses stops the read in every open, the lazy scan's included; what was
// read before it is written, references as the text gave them.
TEST(damaged_input, a_read_stopped_in_the_data_section_writes_what_it_kept) {
    for (const std::string damage : {"#3x", "#-3"}) {
        const std::string text = spf_file("#1=IFCCARTESIANPOINT((1.,2.));\n#4=IFCPOLYLINE((#1,#3));\n"
                                          "#2=IFCPOLYLINE((#1," + damage + "));\n#3=IFCCARTESIANPOINT((5.,6.));\n");
        const outcome read = same_every_way(text);
        EXPECT_EQ(read.status, 4) << damage;
        EXPECT_EQ(read.data, "DATA;\n#1=IFCCARTESIANPOINT((1.,2.));\n#4=IFCPOLYLINE((#1,#3));\n"
                             "ENDSEC;\nEND-ISO-10303-21;\n") << damage;
    }
}

std::string repository_sample() {
    std::ifstream in(std::filesystem::path(KESTRUM_SOURCE_DIR) / "examples" / "data" / "sample.ifc", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whatever byte the text is cut after, within the DATA section, the open says so.
TEST(damaged_input, every_cut_of_the_data_section_is_reported) {
    const std::string sample = repository_sample();
    const std::size_t first = sample.find("DATA;\n");
    const std::size_t last = sample.rfind("ENDSEC;");
    ASSERT_NE(first, std::string::npos);
    const temp_directory folder;
    for (std::size_t cut = first; cut <= last + 5; ++cut) {
        const std::string text = sample.substr(0, cut);
        // A model read from memory at every byte; the other opens and the bare streamer, each
        // with its own reading loop, for a spread of cuts.
        const std::vector<open_mode> modes = cut % 97 == 0 ? std::vector<open_mode>(std::begin(every_open), std::end(every_open))
                                                           : std::vector<open_mode>{open_mode::memory};
        for (open_mode mode : modes) {
            captured_log captured;
            const auto model = open_text(text, mode, captured.log, folder);
            EXPECT_TRUE(model->status != 0 || !captured.lines.str().empty()) << mode_name(mode) << " cut at " << cut;
        }
        if (cut % 7 != 0) {
            continue;
        }
        captured_log captured;
        instance_streamer<file_reader<full_buffer_impl>> streamer(const_cast<char*>(text.data()),
                                                                   static_cast<int>(text.size()), nullptr, captured.log);
        while (streamer.read_instance()) {
        }
        EXPECT_TRUE(streamer.status() != 0 || !captured.lines.str().empty()) << "bare streamer cut at " << cut;
    }
}

} // namespace
} // namespace kestrum::test
