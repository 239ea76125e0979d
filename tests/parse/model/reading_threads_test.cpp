// The process-wide number of reading threads: what it refuses, its default, and that no read, in
// any way a text is read, runs more threads than it allows (none beside the caller at one).

#include "kestrum/reading_threads.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kestrum/file.h"
#include "parse/file_fixture.h"
#include "parse/reading_threads.h"

namespace {

// Every thread this program starts, counted where it is made: whatever makes it (std::thread,
// std::jthread, std::async), it is made here, so a count cannot miss one.
std::atomic<unsigned> threads_started{0};
std::atomic<int> threads_running{0};
std::atomic<int> most_running{0};

struct counted_start {
    void* (*routine)(void*);
    void* argument;
};

void* run_counted(void* start) {
    const std::unique_ptr<counted_start> counted(static_cast<counted_start*>(start));
    void* const result = counted->routine(counted->argument);
    --threads_running;
    return result;
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    ++threads_started;
    const int running = ++threads_running;
    for (int most = most_running.load(); running > most && !most_running.compare_exchange_weak(most, running);) {
    }
    auto* const counted = new counted_start{routine, argument};
    const int failure = create(thread, attributes, &run_counted, counted);
    if (failure != 0) {
        delete counted;
        --threads_running;
    }
    return failure;
}

namespace kestrum::test {
namespace {

// Threads started, and the most of them running at once, from its making on.
class thread_count {
public:
    thread_count() {
        threads_started = 0;
        threads_running = 0;
        most_running = 0;
    }
    unsigned started() const { return threads_started.load(); }
    int most_at_once() const { return most_running.load(); }
};

std::string reading_threads_model_text() {
    std::ostringstream data;
    for (int round = 0; round < 40; ++round) {
        const int point = 3 * round + 1;
        data << "#" << point << "=IFCCARTESIANPOINT((" << round << ".,0.,0.));\n";
        data << "#" << point + 1 << "=IFCPOLYLINE((#" << point << ",#" << point << "));\n";
        data << "#" << point + 2 << "=IFCWALL('3vB2YO$MX4xv5uCqZZG" << 100 + round << "',$,'a wall',$,$,$,$,$,$);\n";
    }
    return spf_file(data.str());
}

TEST(reading_threads, zero_is_refused_and_the_number_set_stays) {
    const unsigned before = kestrum::reading_threads();
    EXPECT_THROW(set_reading_threads(0), std::invalid_argument);
    EXPECT_EQ(kestrum::reading_threads(), before);
    set_reading_threads(7);
    EXPECT_EQ(kestrum::reading_threads(), 7U);
    set_reading_threads(before);
}

TEST(reading_threads, default_is_the_cores_the_process_may_run_on) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(kestrum::reading_threads(), static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(reading_threads, no_read_runs_more_threads_than_allowed) {
    const std::string text = reading_threads_model_text();
    std::string expected;
    {
        temp_directory folder;
        logger log;
        const reading_threads setting(1, 64);
        expected = written(*open_text(text, open_mode::full, log, folder));
    }
    const struct {
        open_mode mode;
        // Whether the read uses several threads when it may.
        bool shares_out;
    } reads[] = {
        {open_mode::full, true},   {open_mode::memory, true}, {open_mode::stream, true},
        {open_mode::lazy, true},   {open_mode::paged, false},
    };
    for (const auto& read : reads) {
        for (unsigned threads : {1U, 2U, 3U, 4U, 8U}) {
            temp_directory folder;
            logger log;
            // Chunks so small that the text is read in many.
            const reading_threads setting(threads, 64);
            const thread_count count;
            {
                const auto model = open_text(text, read.mode, log, folder);
                ASSERT_EQ(model->status, 0) << mode_name(read.mode);
                // Loads every instance of a lazily indexed model.
                EXPECT_EQ(written(*model), expected) << mode_name(read.mode);
            }
            const std::string what = std::string(mode_name(read.mode)) + " on " + std::to_string(threads);
            EXPECT_LE(count.most_at_once(), static_cast<int>(threads) - 1) << what;
            if (threads == 1 || !read.shares_out) {
                EXPECT_EQ(count.started(), 0U) << what;
            } else {
                EXPECT_GT(count.started(), 0U) << what;
            }
        }
    }
}

} // namespace
} // namespace kestrum::test
