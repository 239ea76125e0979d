// The iterator on several threads. These tests load no plug-in, so that the ThreadSanitizer build
// runs them too.

#include "kestrum/iterator.h"

#include "geometry/conversion/element_values.h"
#include "geometry/conversion/error_text.h"
#include "geometry/conversion/scene.h"
#include "kestrum/instance_data.h"
#include "kestrum/storage.h"
#include "kestrum/triangulation.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace kestrum::geom::test {
namespace {

// Walls of the file text below: #i for i in 1..n stands at (i, 0, 0) with representation
// #1000 + i, a box of its own size; every third wall has a red style.
std::string model_text(int n) {
    std::string text = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
                       "FILE_SCHEMA(('KESTRUM_BUILDING_TEST'));\nENDSEC;\nDATA;\n"
                       "#9000=IFCGEOMETRICREPRESENTATIONCONTEXT('Model');\n#9001=IFCSURFACESTYLE('red');\n";
    // Appended piece by piece: a literal put in front of a fresh string draws a false -Wrestrict
    // from GCC 12.
    for (int i = 1; i <= n; ++i) {
        text += '#';
        text += std::to_string(i);
        text += "=IFCWALL('";
        text += guid_of(i);
        text += "','wall');\n#";
        text += std::to_string(1000 + i);
        text += "=IFCSHAPEREPRESENTATION('Body',#9000);\n";
    }
    return text + "ENDSEC;\nEND-ISO-10303-21;\n";
}

void script_walls(scene& sc, int n) {
    sc.plan.items[9001] = surface_style(1, 0, 0);
    for (int i = 1; i <= n; ++i) {
        sc.plan.items[i] = product_at(translation(i, 0, 0));
        sc.plan.items[1000 + i] = unit_box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(1 + i % 7));
        sc.plan.tasks.push_back({1000 + i, {i}});
        if (i % 3 == 0) {
            sc.plan.style_sources[i] = 9001;
        }
    }
    sc.plan.query_references = true;
}

struct run_result {
    element_set elements;
    std::vector<std::string> log;
};

// Opens the model lazily, so that workers would parse instances on first access unless the
// iterator loads them first.
run_result run(const std::string& path, int n, int threads) {
    scene sc{uninitialized_tag{}};
    sc.file.lazy_indexing = true;
    EXPECT_TRUE(sc.file.initialize(path, filetype::spf, true));
    script_walls(sc, n);
    sc.log.clear();
    const auto it = sc.make_iterator(threads);
    run_result r;
    r.elements = values(drain(*it));
    if (threads > 1) {
        const auto& memory = std::get<kestrum::impl::in_memory_file_storage>(sc.file.storage);
        for (const auto& [id, record] : memory.by_id) {
            EXPECT_NE(record->row(), nullptr) << "#" << id << " was not loaded before the workers started";
        }
    }
    r.log = log_lines(sc.log);
    return r;
}

TEST(iterator_concurrency, one_and_eight_threads_give_the_same_elements_and_messages) {
    constexpr int n = 60;
    const kestrum::test::temp_directory folder;
    const std::string path = folder.write("walls.ifc", model_text(n)).string();
    const run_result one = run(path, n, 1);
    const run_result eight = run(path, n, 8);
    EXPECT_EQ(one.elements.size(), static_cast<std::size_t>(n));
    expect_same_elements(one.elements, eight.elements);
    EXPECT_EQ(one.log, eight.log);
    EXPECT_EQ(std::count_if(one.log.begin(), one.log.end(), [](const std::string& l) { return l.rfind("GEO031", 0) == 0; }),
              n - n / 3);
}

TEST(iterator_concurrency, failing_records_and_a_failing_pool) {
    scene sc;
    walls(sc, 12);
    sc.plan.unmappable = {103, 107};
    const auto it = sc.make_iterator(4);
    EXPECT_EQ(drain(*it).size(), 10u);
    EXPECT_EQ(texts(sc.log, "GEO052").size(), 2u);

    scene failing;
    walls(failing, 12);
    failing.kernel.clone_throws = true;
    const auto broken = failing.make_iterator(4);
    EXPECT_EQ(error_text([&] { broken->initialize(); }), "Kernel clone refused");
    EXPECT_EQ(texts(failing.log, "GEO060"), std::vector<std::string>{"Kernel clone refused"});
}

// A box #200 shared by #10, #11 and #12, listed before walls #1 to #4 with boxes of their own. #11
// has no GlobalId, so converting it throws once #10 has its element: the shared record yields
// nothing, on one thread as on many, and every other record converts.
TEST(iterator_concurrency, a_record_that_throws_part_way_yields_nothing_on_every_thread_count) {
    for (int threads : {1, 2, 3, 8, 64}) {
        scene sc;
        sc.product_at("IfcWall", 10);
        sc.add("IfcWall", 11);
        sc.plan.items[11] = product_at(Eigen::Matrix4d::Identity());
        sc.product_at("IfcWall", 12);
        sc.representation(200, unit_box());
        sc.plan.tasks.push_back({200, {10, 11, 12}});
        walls(sc, 4);
        const auto it = sc.make_iterator(threads);
        std::vector<int> converted = ids(drain(*it));
        std::sort(converted.begin(), converted.end());
        EXPECT_EQ(converted, (std::vector<int>{1, 2, 3, 4})) << threads << " threads";
        EXPECT_EQ(texts(sc.log, threads == 1 ? "GEO060" : "GEO052").size(), 1u) << threads << " threads";
        EXPECT_TRUE(it->had_error());
    }
}

// Holds back whatever waits on it until it is opened, at the latest when it goes.
class gate {
public:
    gate() : opened_(promise_.get_future().share()) {}
    gate(const gate&) = delete;
    gate& operator=(const gate&) = delete;
    ~gate() { open(); }
    void open() {
        if (!open_) {
            open_ = true;
            promise_.set_value();
        }
    }
    std::shared_future<void> opened() const { return opened_; }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_;
    bool open_ = false;
};

TEST(iterator_concurrency, on_demand_conversion_is_refused_while_the_pool_runs) {
    scene sc;
    walls(sc, 2);
    gate second;
    // The second record is held back, so that the pool still runs once the first element is there.
    sc.plan.items[102] = [box = sc.plan.items[102], opened = second.opened()](const express::base& instance) {
        opened.wait();
        return box(instance);
    };
    const auto it = sc.make_iterator(2);
    ASSERT_TRUE(it->initialize());
    EXPECT_EQ(it->get()->id, 1);
    const std::string refused = "iterator is converting on its worker threads";
    EXPECT_EQ(error_text([&] { it->create(); }), refused);
    EXPECT_EQ(error_text([&] { it->create_shape_model_for_next_entity(); }), refused);
    second.open();
    EXPECT_EQ(it->next().id(), 2u);
    EXPECT_TRUE(it->next().expired());
    // The pool took every record; none is left for the host.
    EXPECT_TRUE(it->create().expired());
    EXPECT_TRUE(texts(sc.log, "GEO060").empty());
}

TEST(iterator_concurrency, destroying_a_running_iterator) {
    for (int taken : {0, 1, 5}) {
        scene sc;
        walls(sc, 50);
        const auto it = sc.make_iterator(3);
        ASSERT_TRUE(it->initialize());
        for (int i = 0; i < taken; ++i) {
            it->get();
            it->next();
        }
    }
}

} // namespace
} // namespace kestrum::geom::test
