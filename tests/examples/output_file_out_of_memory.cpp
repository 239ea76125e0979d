// An output file whose stream buffer cannot be allocated: the write fails with the reason, OUT
// stays as it was, and neither the output's descriptor nor its hidden file is left behind.

#include "support/failing_allocations.h"
#include "support/temp_directory.h"
#include "output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(output_file_out_of_memory, a_buffer_that_cannot_be_allocated_leaks_no_descriptor) {
    const kestrum::test::temp_directory folder;
    const fs::path out = folder.write("old.ifc", "old\n");
    const std::size_t before = open_descriptors();
    std::string failure;
    try {
        kestrum_programs::output_file output(out.string());
        kestrum::test::fail_next_allocation_of(1 << 16);
        output.write_stream([](std::ostream& stream) { stream << "new\n"; });
        output.commit();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    kestrum::test::fail_next_allocation_of(0);
    EXPECT_EQ(failure, "Cannot write " + out.string() + ": std::bad_alloc");
    EXPECT_EQ(open_descriptors(), before);
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "old\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

} // namespace
