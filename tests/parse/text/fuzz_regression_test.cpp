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

} // namespace
} // namespace kestrum::test
