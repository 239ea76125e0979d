// A model read on several threads keeps its records in one arena per reading thread and closes them
// on as many threads: every record goes once, whichever arena the records it refers to came from,
// a record kept past the close keeps its values, and nothing stays behind (the leak checker
// watches the test program).

#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/storage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "parse/file_fixture.h"
#include "parse/reading_threads.h"

namespace kestrum::test {
namespace {

// Points, and polylines through points read in other chunks, with typed values among them.
std::string crossing_references() {
    std::string data;
    // Built by appending: optimised, chains of string additions make GCC warn about overlapping
    // copies that cannot happen.
    for (int n = 1; n <= 200; ++n) {
        data += '#';
        data += std::to_string(n);
        data += "=IFCCARTESIANPOINT((";
        data += std::to_string(n);
        data += ".,0.,0.));\n";
    }
    for (int n = 201; n <= 400; ++n) {
        data += '#';
        data += std::to_string(n);
        data += "=IFCPOLYLINE((#";
        data += std::to_string(n - 200);
        data += ",#";
        data += std::to_string(401 - (n - 200));
        data += "));\n";
    }
    data += "#401=IFCPROPERTYSINGLEVALUE('a property name',$,IFCLABEL('a label longer than a short string'),$);\n";
    return spf_file(data);
}

TEST(model_close_concurrency, a_model_read_on_several_threads_closes_on_several) {
    const std::string text = crossing_references();
    for (const open_mode mode : {open_mode::full, open_mode::memory}) {
        const reading_threads threads(4, 64);
        temp_directory folder;
        captured_log captured;
        std::vector<express::base> handles;
        std::shared_ptr<instance_data> kept;
        {
            const auto model = open_text(text, mode, captured.log, folder);
            ASSERT_EQ(model->status, 0) << mode_name(mode);
            for (int id = 1; id <= 401; ++id) {
                handles.push_back(model->instance_by_id(id));
            }
            kept = std::get<impl::in_memory_file_storage>(model->storage).by_id.at(300);
        }
        for (std::size_t i = 0; i < handles.size(); ++i) {
            EXPECT_EQ(handles[i].expired(), i + 1 != 300) << mode_name(mode) << " #" << i + 1;
        }
        const auto& points = kept->row()->get<std::vector<express::base>>(0);
        ASSERT_EQ(points.size(), 2u) << mode_name(mode);
        EXPECT_TRUE(points[0].expired() && points[1].expired()) << mode_name(mode);
        std::thread([&kept] { kept.reset(); }).join();
        EXPECT_TRUE(handles[299].expired()) << mode_name(mode);
    }
}

} // namespace
} // namespace kestrum::test
