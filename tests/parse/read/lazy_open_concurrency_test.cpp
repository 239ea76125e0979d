// A lazy open on several threads, with stretches so small that a stretch boundary falls after
// every statement, gives exactly what the open on one thread gives: the index (names, offsets,
// GlobalIds, passed over names), the model it shows, the record identities and the messages, and
// for damaged texts the same reason to read in full, followed by the same full read.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/storage.h"
#include "parse/threaded_read_fixture.h"
#include "values/text_offsets.h"

namespace kestrum::test {
namespace {

// What the lazy index holds beyond what the model shows: the offsets its records keep, the
// GlobalId map, the names passed over and the largest name.
std::string index_of(const std::string& text, const std::set<std::string>& bypass) {
    // The order of these declarations matters: locals are destroyed in reverse, so the model goes
    // first, while the log it writes to and the folder holding its file still exist.
    temp_directory folder;
    captured_log captured;
    streamer_schema();
    // Made without reading anything, so that the lazy flag and the passed over types are already
    // set when initialize reads the file.
    file model(uninitialized_tag{}, captured.log);
    model.lazy_indexing = true;
    model.bypass_types = bypass;
    model.initialize(folder.write("model.ifc", text).string(), filetype::guess, false);
    // The flag is read back after the open, not taken from the request, since a text the index
    // refuses is read in full instead.
    std::string out = "status " + std::to_string(model.status) + " lazy " + std::to_string(model.lazy_indexing);
    const auto* storage = std::get_if<impl::in_memory_file_storage>(&model.storage);
    // Without a lazy index there is nothing more to list, so the answer is the status line alone.
    // Two refused opens then compare equal here on status and flag, and expect_same_read has to
    // compare the rest.
    if (storage == nullptr || !model.lazy_indexing) {
        return out;
    }
    out += "\nmax " + std::to_string(model.max_id) + "\noffsets";
    // Copied into a map ordered by name, so the text does not depend on the order in which by_id
    // is walked. A record for #3 at offset 120 comes out as " 3@120".
    std::map<std::uint32_t, std::uint64_t> offsets;
    for (const auto& [name, record] : storage->by_id) {
        offsets[name] = impl::text_offsets::of(*record);
    }
    for (const auto& [name, offset] : offsets) {
        out += " " + std::to_string(name) + "@" + std::to_string(offset);
    }
    // Ordered by key for the same reason. The key is copied by pointer and length, so nothing
    // relies on a terminating zero.
    std::map<std::string, std::uint32_t> guids;
    for (const auto& [key, handle] : storage->by_guid) {
        guids[std::string(key.data(), key.size())] = handle.id();
    }
    for (const auto& [key, id] : guids) {
        out += "\nguid " + key + " " + std::to_string(id);
    }
    out += "\nskipped";
    for (const unsigned id : storage->skipped_ids) {
        out += " " + std::to_string(id);
    }
    // Only the number of inverse records is compared here, not what they hold.
    out += "\ninverse records " + std::to_string(storage->inverses.records.size());
    return out;
}

// Compares in two steps: first what the opened model shows, then the index behind it, built on one
// thread and on four. With the default chunk_bytes of 1 a boundary can fall after every statement;
// large texts pass a bigger value.
void expect_same_lazy_open(const std::string& what, const std::string& text, std::size_t chunk_bytes = 1) {
    expect_same_read(what, text, chunk_bytes, {open_mode::lazy});
    // The second round passes over the points, so names that polylines still refer to, such as #1
    // and #2, have no instance in the model.
    for (const std::set<std::string>& bypass : {std::set<std::string>{}, std::set<std::string>{"IfcCartesianPoint"}}) {
        std::string one;
        {
            // The inner block ends the one-thread setting before the four-thread one below is
            // made, so the two never overlap.
            const reading_threads single(1, std::size_t{1} << 20);
            one = index_of(text, bypass);
        }
        const reading_threads many(4, chunk_bytes);
        EXPECT_EQ(index_of(text, bypass), one) << what;
    }
}

const std::string lazy_open_concurrency_two_points = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n";
// Each GlobalId comes to 22 characters, but only the first is written that way. In #11 the escape
// \X\48 stands for the single letter H, so 26 written characters decode to 22; in #12 the doubled
// apostrophe counts as one, so 23 become 22. Taking the raw bytes as the key would give a
// different GlobalId.
const std::string walls = "#10=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a',$,$,$,$,$,$);\n"
                          "#11=IFCWALL('2O2Fr$t4X7Zf8NOew3FLO\\X\\48',$,'b',$,$,$,$,$,$);\n"
                          "#12=IFCSLAB('0123456789''12345678901',$,$,$,$,$,$,$,$);\n";

// The cases named "late" put the damage after sound points and walls, so that with tiny stretches
// other threads may already have indexed good statements on either side of it. Strings and
// comments holding text like ";#6=X(" look like the start of an instance to a thread that begins
// in their middle.
TEST(lazy_open_concurrency, damaged_and_unusual_texts_index_alike) {
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"references and GlobalIds", lazy_open_concurrency_two_points + walls + "#3=IFCPOLYLINE((#1,#99,#2));\n#4=IFCPOLYLINE((#2,#10));\n"},
        {"a name filed again far later", lazy_open_concurrency_two_points + walls + "#3=IFCPOLYLINE((#1,#2));\n" + lazy_open_concurrency_two_points + walls +
                                             "#10=IFCSLAB('3vB2YO$MX4xv5uCqZZG05x',$,$,$,$,$,$,$,$);\n"},
        {"unusable keywords in several stretches",
         lazy_open_concurrency_two_points + "#3=IFCFOO(#1);\n#4=IFCLABEL('x');\n#5=IFCFOO(#2);\n#6=IFCLABEL('y');\n#7=IfcFoo(#1);\n" + walls},
        {"messages from the string decoder", "#10=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'\\X2\\00e9\\X0\\',$,$,$,$,$,$);\n" +
                                                 lazy_open_concurrency_two_points + "#3=IFCPOLYLINE((#1,#2));\n#4=IFCLABEL('\\X\\e9');\n"},
        {"complex instances", lazy_open_concurrency_two_points + "#3=(IFCA() IFCB());\n#4=IFCPOLYLINE((#1,#2));\n#5=(IFCC(';#6=X(') IFCD());\n"},
        {"statement ends inside strings", lazy_open_concurrency_two_points + "#3=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a;#7=X(',$,$,$,$,$,$);\n"
                                                   "#4=IFCWALL('2vB2YO$MX4xv5uCqZZG05x',$,'; #8=Y(\n;\n#9=',$,$,$,$,$,$);\n"
                                                   "#5=IFCPOLYLINE((#1,#2));\n"},
        {"statement ends inside comments", lazy_open_concurrency_two_points + "/* #5=IFCPOLYLINE((#1)); ;#6=X( */\n#3=IFCPOLYLINE((#1,#2));\n"
                                                    "#4=IFCPOLYLINE(/*;\n#9=Z(*/(#1,#2));\n"},
        {"unknown types passed over across statement ends", lazy_open_concurrency_two_points + "#3=IFCNOSUCH('a;#4=B(',(1,2));\n#5=IFCPOLYLINE((#1,#2));\n"},
        {"sparse names", "#2=IFCCARTESIANPOINT((0.));\n#1=IFCCARTESIANPOINT((1.));\n#9000000=IFCCARTESIANPOINT((2.));\n"
                         "#3=IFCCARTESIANPOINT((3.));\n#1=IFCCARTESIANPOINT((4.));\n#9000000=IFCCARTESIANPOINT((5.));\n"},
        {"names out of order", "#5=IFCCARTESIANPOINT((0.));\n#3=IFCCARTESIANPOINT((1.));\n#4=IFCPOLYLINE((#5,#3));\n"},
        {"semicolon inside a list late", lazy_open_concurrency_two_points + walls + "#3=IFCPOLYLINE((#1,#2));\n#4=IFCPOLYLINE((#1;#2));\n" + lazy_open_concurrency_two_points},
        {"no semicolon after a list late", lazy_open_concurrency_two_points + walls + "#3=IFCPOLYLINE((#1,#2))#4=IFCPOLYLINE((#1));\n"},
        {"malformed reference late", lazy_open_concurrency_two_points + walls + "#3=IFCPOLYLINE((#1,#2x));\n#4=IFCPOLYLINE((#1));\n"},
        {"malformed name late", lazy_open_concurrency_two_points + walls + "#3x=IFCPOLYLINE((#1,#2));\n#4=IFCPOLYLINE((#1));\n"},
        {"text that is not an instance late", lazy_open_concurrency_two_points + walls + "junk;\n#3=IFCPOLYLINE((#1,#2));\n"},
        {"a second data section is not read", lazy_open_concurrency_two_points + "ENDSEC;\nDATA;\n#3=IFCPOLYLINE((#1,#2));\n"},
        {"instances after the data section", lazy_open_concurrency_two_points + "ENDSEC;\n#3=IFCPOLYLINE((#1,#2));\n"},
    };
    for (const auto& c : cases) {
        expect_same_lazy_open(c.what, spf_file(c.data));
    }
}

TEST(lazy_open_concurrency, truncated_texts_index_alike) {
    // Small but awkward at many cuts: names out of order, a reference to #2 ahead of its
    // definition, an instance-like text in a comment and another in a string, an escaped GlobalId
    // and an unknown type.
    const std::string text = spf_file("#1=IFCCARTESIANPOINT((0.));\n#3=IFCPOLYLINE((#1,#2));\n/* c; #4=X( */"
                                      "#11=IFCWALL('2O2Fr$t4X7Zf8NOew3FLO\\X\\48',$,'b;#6=',$,$,$,$,$,$);\n#2=IFCFOO();\n");
    // The first ENDSEC; is the header's, so the earliest cut ends just before it and leaves a file
    // with no data section at all.
    const std::size_t data = text.find("ENDSEC;");
    // Cut at every byte from the header's end on, also inside a statement, a comment or a string.
    for (std::size_t end = data; end <= text.size(); ++end) {
        const std::string cut = text.substr(0, end);
        expect_same_read("cut at " + std::to_string(end), cut, 1, {open_mode::lazy});
    }
}

// A file of many stretches of the usual size, with a name filed twice in stretches far apart,
// duplicate GlobalIds and a long string literal full of statement ends across several stretches.
TEST(lazy_open_concurrency, a_large_file_indexes_alike) {
    std::string data;
    // A point line takes at least 34 bytes, so 3 MiB is reached before name 100000, and the walls
    // numbered from 1000000 up cannot collide with the points.
    for (std::uint32_t name = 1; data.size() < (std::size_t{3} << 20); ++name) {
        data += "#" + std::to_string(name) + "=IFCCARTESIANPOINT((" + std::to_string(name) + ".,0.,0.));\n";
        if (name % 5000 == 0) {
            // The literal has 10 semicolons at name 5000 and 200000 at name 10000, the latter
            // longer than three stretches of 64 KiB, so whole stretches lie inside the string. The
            // walls all share one GlobalId.
            data += "#" + std::to_string(name + 1000000) + "=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'" +
                    std::string(name % 10000 == 0 ? 200000 : 10, ';') + "#1=X(',$,$,$,$,$,$);\n";
            // #17 is first a point and is then filed again every 5000 names, at 5000 as a polyline
            // of #5000 and #4999, so its definitions lie in stretches far apart.
            data += "#17=IFCPOLYLINE((#" + std::to_string(name) + ",#" + std::to_string(name - 1) + "));\n";
        }
    }
    expect_same_lazy_open("large", spf_file(data), std::size_t{64} << 10);
}

TEST(lazy_open_concurrency, sample_files_index_alike) {
    const std::size_t files = for_each_sample(2'000'000, [](const std::string& name, const std::string& text) {
        expect_same_read(name, text, 4096, {open_mode::lazy});
    });
    // Without this the test would pass having compared nothing if no sample were found.
    EXPECT_GT(files, 0u);
}

} // namespace
} // namespace kestrum::test
