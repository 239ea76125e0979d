// An output written in place whose copy block cannot be allocated: the write fails with the
// reason, nothing reaches OUT, and no descriptor is left behind (neither the copy in memory nor the
// duplicate of OUT's descriptor).

#include "support/failing_allocations.h"
#include "output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(output_file_out_of_memory, a_block_that_cannot_be_allocated_leaks_no_descriptor) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    const std::string out = "/proc/self/fd/" + std::to_string(ends[1]);
    kestrum_programs::impl::record_handed_descriptors();
    const std::size_t before = open_descriptors();
    std::string failure;
    try {
        kestrum_programs::output_file output(out);
        output.write_file([](const std::string& path) {
            std::ofstream(path) << "new\n";
            kestrum::test::fail_next_allocation_of(1 << 16);
        });
        output.commit();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    kestrum::test::fail_next_allocation_of(0);
    EXPECT_EQ(failure, "Cannot write " + out + ": std::bad_alloc");
    EXPECT_EQ(open_descriptors(), before);
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), -1);
    ::close(ends[0]);
    ::close(ends[1]);
}

} // namespace
