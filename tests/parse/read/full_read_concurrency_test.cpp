// A full read on several threads, with chunks so small that a chunk boundary falls after every
// statement, gives exactly what the read on one thread gives: the model, the record identities,
// the messages and the status lines, for sound and for damaged texts.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "kestrum/file_reader.h"
#include "parse/threaded_read_fixture.h"

namespace kestrum::test {
namespace {

const std::string points = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n";

TEST(full_read_concurrency, damaged_and_unusual_texts_read_alike) {
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"dangling references", points + "#3=IFCPOLYLINE((#1,#99,#2));\n#4=IFCLOCALPLACEMENT(#98,#5);\n"
                                          "#5=IFCAXIS2PLACEMENT3D(#1,$,$);\n"},
        {"unknown entity name", points + "#3=IFCNOSUCHTHING((#1,#2));\n#4=IFCPOLYLINE((#1,#2));\n"},
        {"duplicate instance name", points + "#2=IFCCARTESIANPOINT((5.,0.,0.));\n#3=IFCPOLYLINE((#1,#2));\n"},
        {"duplicate GlobalId", "#1=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a',$,$,$,$,$,$);\n"
                               "#2=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'b',$,$,$,$,$,$);\n"},
        {"GlobalIds that are no text or of another length",
         "#1=IFCWALL($,$,'a',$,$,$,$,$,$);\n#2=IFCWALL(12,$,'b',$,$,$,$,$,$);\n#3=IFCWALL(.T.,$,'c',$,$,$,$,$,$);\n"
         "#4=IFCWALL('short',$,'d',$,$,$,$,$,$);\n#5=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'e',$,$,$,$,$,$);\n"},
        {"duplicate name of an instance with a GlobalId",
         "#1=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a',$,$,$,$,$,$);\n"
         "#1=IFCWALL('0k1YO$MX4xv5uCqZZG05xa',$,'b',$,$,$,$,$,$);\n"
         "#2=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'c',$,$,$,$,$,$);\n"
         "#3=IFCWALL('0k1YO$MX4xv5uCqZZG05xa',$,'d',$,$,$,$,$,$);\n"},
        {"a replaced instance of a type no other instance has",
         "#1=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a',$,$,$,$,$,$);\n#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
         "#2=IFCPOLYLINE((#1,#1));\n#3=IFCCARTESIANPOINT((1.,0.,0.));\n#2=IFCPOLYLINE((#1,#3));\n"},
        {"typed values", "#1=IFCPROPERTYSINGLEVALUE('a',$,IFCLABEL('x'),$);\n"
                         "#2=IFCPROPERTYSINGLEVALUE('b',$,IFCLENGTHMEASURE(2.5),$);\n#3=IFCPROPERTYSET("
                         "'3vB2YO$MX4xv5uCqZZG05x',$,'p',$,(#1,#2));\n"},
        {"statement end inside a string", points + "#3=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a;#7=X(',$,$,$,$,$,$);\n"
                                                   "#4=IFCPOLYLINE((#1,#2));\n"},
        {"statement end inside a comment", points + "/* #5=IFCPOLYLINE((#1)); ;#6=X( */\n#3=IFCPOLYLINE((#1,#2));\n"},
        {"semicolon inside a list", points + "#3=IFCPOLYLINE((#1;#2));\n#4=IFCPOLYLINE((#1,#2));\n"},
        {"malformed token ends the read", points + "#3=IFCPOLYLINE((#1,#2));\n#4=IFCPOLYLINE((#1,#2)$%);\n"
                                                   "#5=IFCPOLYLINE((#1,#2));\n#6=IFCPOLYLINE((#1,#2));\n"},
        {"a second data section is not read", points + "ENDSEC;\nDATA;\n#3=IFCPOLYLINE((#1,#2));\n"},
        {"instances after the data section", points + "ENDSEC;\n#3=IFCPOLYLINE((#1,#2));\n"},
        {"text that is not an instance", points + "junk;\n#3=IFCPOLYLINE((#1,#2));\nmore junk;#4=IFCPOLYLINE((#2));\n"},
        {"statements without semicolons", "#1=IFCCARTESIANPOINT((0.,0.,0.))#2=IFCCARTESIANPOINT((1.,0.,0.))\n"
                                          "#3=IFCPOLYLINE((#1,#2));\n"},
        {"complex instance", points + "#3=(IFCA() IFCB());\n#4=IFCPOLYLINE((#1,#2));\n"},
    };
    for (const auto& c : cases) {
        expect_same_read(c.what, spf_file(c.data));
    }
}

TEST(full_read_concurrency, truncated_texts_read_alike) {
    const std::string text = spf_file(points + "#3=IFCPOLYLINE((#1,#2));\n#4=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a'"
                                               ",$,$,$,$,$,$);\n#5=IFCPOLYLINE((#1,#2));\n");
    const std::size_t data = text.find("DATA;");
    // Cut at every byte of the data section, also inside a statement or a string literal.
    for (std::size_t end = data; end <= text.size(); ++end) {
        expect_same_read("cut at " + std::to_string(end), text.substr(0, end), 1, {open_mode::memory});
    }
}

TEST(full_read_concurrency, sample_files_read_alike) {
    const std::size_t files = for_each_sample(2'000'000, [](const std::string& name, const std::string& text) {
        expect_same_read(name, text, 4096, {open_mode::full});
    });
    EXPECT_GT(files, 0u);
}

// A read of a file gives the memory of the text it has passed back in steps of 2 MiB. A text of
// several such steps, with a long string literal across a step (full of statement ends, so that
// chunk cuts are guessed inside it), references back and forward across steps, a dangling one, a
// name filed twice far apart and a damaged last statement, reads from a file as from memory (which
// keeps its text) on one thread and on several.
TEST(full_read_concurrency, text_given_back_during_a_read_is_not_needed_again) {
    std::string data;
    std::uint32_t name = 1;
    const auto point = [&] {
        const std::uint32_t self = name++;
        data += "#" + std::to_string(self) + "=IFCCARTESIANPOINT((" + std::to_string(self) + ".,0.,0.));\n";
    };
    const auto polyline = [&](std::uint32_t back, std::uint32_t ahead) {
        const std::uint32_t self = name++;
        data += "#" + std::to_string(self) + "=IFCPOLYLINE((#" + std::to_string(self - back) + ",#" +
                std::to_string(self + ahead) + "));\n";
    };
    while (data.size() < (std::size_t{5} << 18)) {
        point();
        if (name % 997 == 0) {
            polyline(std::min<std::uint32_t>(name - 1, 20'000), 5);
        }
    }
    std::string literal;
    while (literal.size() < (std::size_t{5} << 17)) {
        literal += "a;#" + std::to_string(literal.size()) + "=IFCCARTESIANPOINT((";
    }
    data += "#" + std::to_string(name++) + "=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'" + literal + "',$,$,$,$,$,$);\n";
    while (data.size() < (std::size_t{3} << 20)) {
        point();
        if (name % 997 == 0) {
            polyline(20'000, 3);
        }
    }
    const std::string last = std::to_string(name);
    const std::string sound = data + "#" + last + "=IFCPOLYLINE((#1,#" + last + "99));\n#2=IFCCARTESIANPOINT((9.,9.,9.));\n";
    const std::string damaged = sound + "#" + last + "1=IFCPOLYLINE((#1,#2)$%);\n";
    for (const std::string* text : {&sound, &damaged}) {
        const std::string what = text == &sound ? "sound" : "damaged";
        const std::string file = spf_file(*text);
        observed kept;
        observed one;
        {
            const reading_threads single(1, std::size_t{1} << 20);
            kept = read(file, open_mode::memory);
            one = read(file, open_mode::full);
        }
        const reading_threads many(4, std::size_t{64} << 10);
        const observed several = read(file, open_mode::full);
        EXPECT_EQ(one.status, text == &sound ? 0 : 4) << what;
        EXPECT_EQ(one.status, kept.status) << what;
        EXPECT_EQ(one.messages, kept.messages) << what;
        // A file that ends in damage shows no model, while a text given in memory shows what was read.
        if (text == &sound) {
            EXPECT_EQ(one.text, kept.text) << what;
            EXPECT_TRUE(one == kept) << what;
        }
        EXPECT_EQ(several.messages, one.messages) << what;
        EXPECT_EQ(several.text, one.text) << what;
        EXPECT_TRUE(several == one) << what;
    }
}

// A file that yields fewer bytes than its size promises (a file of the kernel's, which reports a
// page and holds a few bytes) fails to load in stretches on several threads as it fails on one.
TEST(full_read_concurrency, a_file_shorter_than_its_size_fails_to_load_alike) {
    const std::string path = "/sys/devices/system/cpu/online";
    if (!std::filesystem::exists(path) || std::filesystem::file_size(path) < 1024) {
        GTEST_SKIP() << path << " does not report a size beyond its bytes here";
    }
    for (const unsigned threads : {1u, 4u}) {
        const reading_threads setting(threads, 1);
        try {
            full_buffer_impl source(path);
            ADD_FAILURE() << threads << " threads: the load did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to read file into buffer") << threads << " threads";
        }
    }
}

} // namespace
} // namespace kestrum::test
