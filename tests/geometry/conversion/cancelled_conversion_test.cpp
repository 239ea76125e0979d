// A thread converting a lazily read model in a loop, cancelled by another thread with a plain
// pthread_cancel wherever its conversion happens to be (often while an instance is loaded from the
// file), ends as a cancelled thread: its join sees PTHREAD_CANCELED, and the process goes on and
// ends normally. Each case runs in a child process, since a fault aborts it.

#include "kestrum/iterator.h"

#include "geometry/conversion/element_values.h"
#include "geometry/conversion/scene.h"
#include "support/cancelled_worker.h"
#include "support/in_child.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <string>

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

std::string cancelled_while_converting(const std::string& path, int threads, std::chrono::microseconds delay) {
    const kestrum::test::hang_watch watch("a cancelled conversion on " + std::to_string(threads) + " threads");
    return kestrum::test::cancelled_while_repeating(
        [&](int) {
            convert_once(path, threads);
            ::pthread_testcancel();
        },
        1, delay);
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
