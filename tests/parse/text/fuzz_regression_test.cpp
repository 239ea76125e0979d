// Every input the reader's fuzzer ever failed on, read again in each way it reads bytes. A fault
// that comes back aborts the test (or a sanitizer reports it).

#include "fuzz/read_every_way.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

TEST(fuzz_regression, every_input_found_reads_without_fault) {
    const fs::path folder = fs::path(KESTRUM_SOURCE_DIR) / "tests" / "fuzz" / "regressions";
    std::size_t inputs = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().filename().string());
        fuzz::read_every_way(bytes, KESTRUM_LIBRARY_DIR);
        ++inputs;
    }
    EXPECT_GT(inputs, 0u);
}

// The oracle lets a reading settle a written text only in the ways reading does settle one.
TEST(fuzz_regression, oracle_passes_over_settled_differences_only) {
    const std::string instances = "#1=IFCX(1);\n#2=IFCX(2);\n";
    struct settling_case {
        std::string before;
        std::string after;
        bool settled;
    };
    const settling_case cases[] = {
        {"#3=IFCY(#1,());", "#3=IFCY(#1,$);", true},
        {"#3=IFCY((()),((),()));", "#3=IFCY($,$);", true},
        {"#3=IFCY(#12,(#12));", "#3=IFCY($,());", true},
        {"#3=IFCY((#11,#1,#12,#2,#13));", "#3=IFCY((#1,#2));", true},
        {"#3=IFCY((#19,#1));", "#3=IFCY((#1));", true},
        {"#3=IFCY((#1,#12));", "#3=IFCY((#1));", true},
        {"#3=IFCY((()),3);", "#3=IFCY((),3);", true},
        {"#3=IFCY(((),(#1)),((#2),()));", "#3=IFCY(((#1)),((#2)));", true},
        {"#3=IFCY(#1,#2);", "#3=IFCY(#1,$);", false},
        {"#3=IFCY((#1,#2));", "#3=IFCY((#1));", false},
        {"#3=IFCY(#1);", "#3=IFCY(#12);", false},
        {"#3=IFCY((1,2));", "#3=IFCY($);", false},
        {"#3=IFCY(());", "#3=IFCY((1));", false},
        {"#3=IFCY(1.5,'a');", "#3=IFCY(1.6,'a');", false},
        {"#3=IFCY(((1),()));", "#3=IFCY(());", false},
    };
    for (const settling_case& c : cases) {
        SCOPED_TRACE(c.before + " read as " + c.after);
        EXPECT_EQ(!fuzz::first_difference(instances + c.before, instances + c.after, true), c.settled);
        EXPECT_TRUE(fuzz::first_difference(instances + c.before, instances + c.after, false));
    }
    EXPECT_FALSE(fuzz::first_difference(instances, instances, false));
}

} // namespace
} // namespace kestrum::test
