// A thread converting a lazily read model in a loop, cancelled by another thread with a plain
// pthread_cancel wherever its conversion happens to be (often while an instance is loaded from the
// file), ends as a cancelled thread: its join sees PTHREAD_CANCELED, and the process goes on and
// ends normally. Each case runs in a child process, since a fault aborts it.

#include "kestrum/iterator.h"

#include "geometry/conversion/element_values.h"
#include "geometry/conversion/scene.h"
#include "support/in_child.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace kestrum::geom::test {
namespace {

constexpr int wall_count = 300;

// Walls #1 to #n, each with its representation #1000 + i.
std::string walls_text() {
    std::string text = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
                       "FILE_SCHEMA(('KESTRUM_BUILDING_TEST'));\nENDSEC;\nDATA;\n"
                       "#9000=IFCGEOMETRICREPRESENTATIONCONTEXT('Model');\n";
    for (int i = 1; i <= wall_count; ++i) {
        text += "#" + std::to_string(i) + "=IFCWALL('" + guid_of(i) + "','wall');\n#" + std::to_string(1000 + i) +
                "=IFCSHAPEREPRESENTATION('Body',#9000);\n";
    }
    return text + "ENDSEC;\nEND-ISO-10303-21;\n";
}

struct worker_task {
    worker_task(std::string path, int threads) : path(std::move(path)), threads(threads) {}

    const std::string path;
    const int threads;
    std::atomic<int> rounds{0};
    std::atomic<bool> ended{false};
    std::string failure;
};

// Reads the model lazily and converts it; each representation's mapping loads it from the file.
void convert_once(const std::string& path, int threads) {
    scene sc{uninitialized_tag{}};
    sc.file.lazy_indexing = true;
    if (!sc.file.initialize(path, filetype::spf, true)) {
        throw std::runtime_error("the model could not be read");
    }
    for (int i = 1; i <= wall_count; ++i) {
        sc.plan.items[i] = product_at(translation(i, 0, 0));
        sc.plan.items[1000 + i] = [box = unit_box()](const express::base& representation) {
            express::entity(representation).get("RepresentationIdentifier");
            return box(representation);
        };
        sc.plan.tasks.push_back({1000 + i, {i}});
    }
    const auto it = sc.make_iterator(threads);
    drain(*it);
}

void* convert_in_a_loop(void* argument) {
    auto& task = *static_cast<worker_task*>(argument);
    try {
        for (;;) {
            convert_once(task.path, task.threads);
            ::pthread_testcancel();
            ++task.rounds;
        }
    } catch (const std::exception& e) {
        task.failure = e.what();
    }
    task.ended = true;
    return nullptr;
}

std::string cancelled_while_converting(const std::string& path, int threads, std::chrono::microseconds delay) {
    const kestrum::test::hang_watch watch("a cancelled conversion on " + std::to_string(threads) + " threads");
    worker_task task(path, threads);
    pthread_t worker;
    if (::pthread_create(&worker, nullptr, convert_in_a_loop, &task) != 0) {
        return "no worker thread";
    }
    while (task.rounds == 0 && !task.ended) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(delay);
    ::pthread_cancel(worker);
    void* result = nullptr;
    ::pthread_join(worker, &result);
    return result == PTHREAD_CANCELED ? "cancelled" : "ended: " + task.failure;
}

TEST(cancelled_conversion, ends_cancelled_without_aborting) {
    const kestrum::test::temp_directory folder;
    const std::string path = folder.write("walls.ifc", walls_text()).string();
    building_schema();
    for (const int threads : {1, 4}) {
        for (const auto delay : {std::chrono::microseconds(0), std::chrono::microseconds(900),
                                 std::chrono::microseconds(4000), std::chrono::microseconds(15000)}) {
            EXPECT_EQ(kestrum::test::in_child([&] { return cancelled_while_converting(path, threads, delay); }, true),
                      "cancelled")
                << threads << " threads, cancelled " << delay.count() << " us after the first round";
        }
    }
}

} // namespace
} // namespace kestrum::geom::test
