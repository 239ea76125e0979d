// Memory that runs out while a model is read: wherever it happens, the read fails as a read that
// throws fails (status 1, the exception's text logged as SYS404) or the exception reaches the
// caller; it never passes for a damaged text. Part of the failing-allocation program.

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/reading_threads.h"
#include "parse/file_fixture.h"
#include "support/failing_allocations.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum::test {
namespace {

const std::string model_text = spf_file("#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n"
                                        "#3=IFCPOLYLINE((#1,#2));\n#4=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
                                        "#5=IFCLOCALPLACEMENT($,#4);\n"
                                        "#6=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'a wall',$,$,#5,$,$,$);\n");

// Reads on the calling thread alone, so that the allocations of a read are counted and failed there.
class one_reading_thread {
public:
    one_reading_thread() : saved_(reading_threads()) { set_reading_threads(1); }
    ~one_reading_thread() { set_reading_threads(saved_); }
    one_reading_thread(const one_reading_thread&) = delete;
    one_reading_thread& operator=(const one_reading_thread&) = delete;

private:
    unsigned saved_;
};

// The model text opened in `mode`; everything the open needs besides the model is made before
// `open` is called, so that only the open's own allocations are counted and failed.
class opener {
public:
    opener(open_mode mode, const temp_directory& folder)
        : mode_(mode), path_(folder.write("model.ifc", model_text).string()), bytes_(model_text) {}

    std::unique_ptr<file> open(logger& log) {
        if (mode_ == open_mode::memory) {
            return std::make_unique<file>(bytes_.data(), static_cast<int>(bytes_.size()), log);
        }
        if (mode_ == open_mode::stream) {
            return std::make_unique<file>(stream_, static_cast<int>(model_text.size()), log);
        }
        auto model = std::make_unique<file>(uninitialized_tag{}, log);
        model->lazy_indexing = mode_ == open_mode::lazy || mode_ == open_mode::lazy_paged;
        model->paged_reading = mode_ == open_mode::paged || mode_ == open_mode::lazy_paged;
        model->initialize(path_, filetype::guess, false);
        return model;
    }

    // Called before each open: the stream is read from its start again.
    void rewind() { stream_ = std::istringstream(model_text); }

private:
    open_mode mode_;
    std::string path_;
    std::string bytes_;
    std::istringstream stream_;
};

TEST(reading_out_of_memory, a_read_that_runs_out_of_memory_anywhere_fails_as_such_in_every_mode) {
    streamer_schema();
    const one_reading_thread one;
    const temp_directory folder;
    for (const open_mode mode :
         {open_mode::full, open_mode::paged, open_mode::lazy, open_mode::lazy_paged, open_mode::memory, open_mode::stream}) {
        opener o(mode, folder);
        o.rewind();
        captured_log first;
        const std::string expected = written(*o.open(first.log));
        ASSERT_EQ(first.messages(), std::vector<std::string>{}) << mode_name(mode);

        o.rewind();
        captured_log counted;
        const long before = allocations_on_this_thread();
        o.open(counted.log);
        const long allocations = allocations_on_this_thread() - before;

        int failed_reads = 0;
        for (long k = 0; k < allocations; ++k) {
            o.rewind();
            captured_log captured;
            std::unique_ptr<file> model;
            fail_allocation_on_this_thread(k);
            try {
                model = o.open(captured.log);
            } catch (const std::bad_alloc&) {
                fail_allocation_on_this_thread(-1);
                continue;
            }
            fail_allocation_on_this_thread(-1);
            const std::vector<std::string> messages = captured.messages();
            if (model->status == 0 && messages.empty()) {
                // Memory that ran out where the read could do without it.
                EXPECT_EQ(written(*model), expected) << mode_name(mode) << ", allocation " << k;
                continue;
            }
            ++failed_reads;
            EXPECT_EQ(model->status, 1) << mode_name(mode) << ", allocation " << k;
            EXPECT_NE(std::find(messages.begin(), messages.end(), "error SYS404: std::bad_alloc"), messages.end())
                << mode_name(mode) << ", allocation " << k << ": " << ::testing::PrintToString(messages);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
        EXPECT_GT(failed_reads, 0) << mode_name(mode);
    }
}

} // namespace
} // namespace kestrum::test
