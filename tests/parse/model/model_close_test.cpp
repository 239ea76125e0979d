// Closing a model read from text, in every way a text is read: handles kept past the close expire,
// a record kept past it keeps its values until it is let go, and nothing stays behind (the leak
// checker watches the test program).

#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "parse/file_fixture.h"
#include "parse/reading_threads.h"

namespace kestrum::test {
namespace {

// Fifty rounds of a point, a polyline through it, a wall with a GlobalId and a property with a
// typed value: #101 to #104 are the round in the middle.
std::string model_close_model_text() {
    std::string data;
    // Built by appending: optimised, chains of string additions make GCC warn about overlapping
    // copies that cannot happen.
    const auto instance_name = [&](int id) {
        data += '#';
        data += std::to_string(id);
    };
    for (int round = 0; round < 50; ++round) {
        const int point = 4 * round + 1;
        instance_name(point);
        data += "=IFCCARTESIANPOINT((";
        data += std::to_string(round);
        data += ".,0.,0.));\n";
        instance_name(point + 1);
        data += "=IFCPOLYLINE((";
        instance_name(point);
        data += ',';
        instance_name(point);
        data += "));\n";
        instance_name(point + 2);
        data += "=IFCWALL('3vB2YO$MX4xv5uCqZZG";
        data += std::to_string(100 + round);
        data += "',$,'a wall name longer than a short string',$,$,$,$,$,$);\n";
        instance_name(point + 3);
        data += "=IFCPROPERTYSINGLEVALUE('a property name',$,IFCLABEL('a label longer than a short string'),$);\n";
    }
    return spf_file(data);
}

// Every way a text is read, on one thread and on several.
const struct {
    const char* what;
    open_mode mode;
    unsigned threads;
} every_read[] = {
    {"full read on one thread", open_mode::full, 1},
    {"full read on four threads", open_mode::full, 4},
    {"paged read", open_mode::paged, 1},
    {"lazy open", open_mode::lazy, 1},
    {"text in memory on four threads", open_mode::memory, 4},
};

TEST(model_close, kept_handles_expire_and_kept_records_keep_their_values) {
    const std::string text = model_close_model_text();
    const std::equal_to<express::base> same;
    for (const auto& c : every_read) {
        const reading_threads threads(c.threads, 64);
        temp_directory folder;
        captured_log captured;
        std::vector<express::base> handles;
        std::shared_ptr<instance_data> polyline;
        std::shared_ptr<instance_data> wall;
        express::base label;
        {
            const auto model = open_text(text, c.mode, captured.log, folder);
            ASSERT_EQ(model->status, 0) << c.what;
            for (auto type = model->types_begin(); !(type == model->types_end()); ++type) {
                for (const express::base& instance : model->instances_by_type_excl_subtypes(*type)) {
                    handles.push_back(instance);
                }
            }
            ASSERT_EQ(handles.size(), 200u) << c.what;
            const auto& records = std::get<impl::in_memory_file_storage>(model->storage).by_id;
            polyline = records.at(102);
            wall = records.at(103);
            // Read before the close: a lazily opened record parses its values on first access.
            EXPECT_EQ(express::base(polyline).get_attribute_value(0).size(), 2u) << c.what;
            EXPECT_EQ(static_cast<std::string>(express::base(wall).get_attribute_value(2)),
                      "a wall name longer than a short string")
                << c.what;
            label = model->instance_by_id(104).get_attribute_value(2);
            EXPECT_FALSE(label.expired()) << c.what;
        }
        for (const express::base& handle : handles) {
            const bool kept = same(handle, express::base(polyline)) || same(handle, express::base(wall));
            EXPECT_EQ(handle.expired(), !kept) << c.what << " #" << (kept ? handle.id() : 0);
        }
        // The typed value and the points belonged to the model alone.
        EXPECT_TRUE(label.expired()) << c.what;
        const auto& points = polyline->row()->get<std::vector<express::base>>(0);
        ASSERT_EQ(points.size(), 2u) << c.what;
        EXPECT_TRUE(points[0].expired() && points[1].expired()) << c.what;
        EXPECT_EQ(wall->row()->get<std::string>(2), "a wall name longer than a short string") << c.what;
        EXPECT_EQ(wall->id(), 103u) << c.what;
        // The last record goes on another thread than the one that closed the model.
        polyline.reset();
        std::thread([&wall] { wall.reset(); }).join();
        for (const express::base& handle : handles) {
            EXPECT_TRUE(handle.expired()) << c.what;
        }
    }
}

TEST(model_close, typed_values_go_with_it_whether_kept_edited_or_let_go) {
    const std::string text = model_close_model_text();
    enum class before_close { kept, edited, let_go };
    for (const auto& read : every_read) {
        for (const before_close edit : {before_close::kept, before_close::edited, before_close::let_go}) {
            const reading_threads threads(read.threads, 64);
            temp_directory folder;
            captured_log captured;
            std::shared_ptr<instance_data> kept;
            express::base label;
            {
                const auto model = open_text(text, read.mode, captured.log, folder);
                ASSERT_EQ(model->status, 0) << read.what;
                label = model->instance_by_id(104).get_attribute_value(2);
                ASSERT_FALSE(label.expired()) << read.what;
                if (edit == before_close::kept) {
                    for (const auto& record : std::get<impl::in_memory_file_storage>(model->storage).instances) {
                        if (record.get() == label.data()) {
                            kept = record;
                        }
                    }
                    ASSERT_TRUE(kept) << read.what;
                } else if (edit == before_close::edited) {
                    label.set_attribute_value(0, std::string("an edited label, longer than a short string"));
                } else {
                    model->instance_by_id(104).unset_attribute_value(2);
                    EXPECT_TRUE(label.expired()) << read.what;
                }
            }
            if (kept) {
                EXPECT_FALSE(label.expired()) << read.what;
                EXPECT_EQ(kept->row()->get<std::string>(0), "a label longer than a short string") << read.what;
                kept.reset();
            }
            EXPECT_TRUE(label.expired()) << read.what;
        }
    }
}

} // namespace
} // namespace kestrum::test
