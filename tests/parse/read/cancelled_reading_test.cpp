// A thread reading a file in a loop, cancelled by another thread with a plain pthread_cancel
// wherever its reading happens to be, ends as a cancelled thread: its join sees PTHREAD_CANCELED,
// and the process goes on and ends normally. Each case runs in a child process, since a fault
// aborts it.

#include "kestrum/file.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "parse/reading_threads.h"
#include "support/cancelled_worker.h"
#include "support/in_child.h"
#include "support/watchdog.h"

namespace kestrum::test {
namespace {

struct reading {
    const char* name;
    bool lazy;
    bool paged;
    unsigned threads;
    // Cancellation is held off while the file is read, so that it takes effect while the model is
    // destroyed.
    bool in_destruction;
};

const reading readings[] = {
    {"full", false, false, 1, false},
    {"full on 4 threads", false, false, 4, false},
    {"lazy", true, false, 1, false},
    {"lazy on 4 threads", true, false, 4, false},
    {"paged", false, true, 1, false},
    {"lazy and paged", true, true, 1, false},
    {"full, destroyed", false, false, 4, true},
    {"lazy, destroyed", true, false, 4, true},
    {"paged, destroyed", false, true, 1, true},
};

// Moments after the worker's first round: the cancellation meets it at different points of a round.
const std::chrono::microseconds delays[] = {std::chrono::microseconds(0), std::chrono::microseconds(700),
                                            std::chrono::milliseconds(3), std::chrono::milliseconds(9),
                                            std::chrono::milliseconds(20), std::chrono::milliseconds(45)};

const std::filesystem::path sample =
    std::filesystem::path(KESTRUM_SHARED_DIR) / "samples" / "ifc4x3" / "linear-placement-of-signal.ifc";

// Reads the model and writes it out, which loads every instance of a lazy one, until cancelled.
void read_once(const reading& how) {
    std::ostringstream messages;
    logger log;
    log.set_output(nullptr, &messages);
    auto model = std::make_unique<file>(uninitialized_tag{}, log);
    model->lazy_indexing = how.lazy;
    model->paged_reading = how.paged;
    model->initialize(sample.string(), filetype::guess, false);
    std::ostringstream written;
    written << *model;
    if (how.in_destruction) {
        ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    }
    model.reset();
}

std::string cancelled_while_reading(const reading& how, std::chrono::microseconds delay) {
    const hang_watch watch(std::string("a cancelled reader, ") + how.name);
    const reading_threads threads(how.threads, how.threads > 1 ? 2048 : std::size_t{1} << 20);
    return cancelled_while_repeating(
        [&how](int) {
            if (how.in_destruction) {
                ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            }
            read_once(how);
            ::pthread_testcancel();
        },
        1, delay);
}

TEST(cancelled_reader, ends_cancelled_without_aborting) {
    if (!std::filesystem::exists(sample)) {
        GTEST_SKIP() << "the shared samples are not present";
    }
    editing_test::test_schema();
    // The children inherit the schema, so that each round reads the file only.
    read_once({"", false, false, 1, false});
    for (const reading& how : readings) {
        for (const auto delay : delays) {
            EXPECT_EQ(in_child([&] { return cancelled_while_reading(how, delay); }, true), "cancelled")
                << how.name << ", cancelled " << delay.count() << " us after the first round";
        }
    }
}

} // namespace
} // namespace kestrum::test
