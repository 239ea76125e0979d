// The iterator's worker pool: every worker converts with a converter of its own, a freed worker
// serves the next record, and what escapes a conversion reaches the harvesting thread.

#include "conversion/iterator/worker_pool.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/scene.h"
#include "kestrum/converter.h"
#include "kestrum/geometry_conversion_result.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace kestrum::geom::test {
namespace {

TEST(worker_pool_concurrency, each_worker_keeps_its_converter_from_record_to_record) {
    scene sc;
    converter main(kernels::construct(&sc.file, scene::kernel_name, sc.settings, sc.log), &sc.file, sc.settings,
                   sc.log);
    std::vector<geometry_conversion_result> records(20);
    // Written by the worker that converts the record; read after its harvest.
    std::vector<converter*> converted_by(records.size());
    impl::worker_pool pool(3, main, &sc.file, sc.settings, sc.log, [&](converter& c, geometry_conversion_result& r) {
        converted_by[static_cast<std::size_t>(&r - records.data())] = &c;
    });
    ASSERT_EQ(pool.size(), 3u);
    std::set<converter*> workers;
    for (std::size_t w = 0; w < pool.size(); ++w) {
        workers.insert(&pool.converter_of(w));
    }
    EXPECT_EQ(workers.size(), 3u);
    EXPECT_EQ(workers.count(&main), 0u);

    std::map<std::size_t, std::size_t> worker_of;
    std::size_t in_flight = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::size_t w = i;
        if (i >= pool.size()) {
            const auto done = pool.next_finished();
            --in_flight;
            EXPECT_EQ(converted_by[static_cast<std::size_t>(done.record - records.data())], &pool.converter_of(done.worker));
            w = done.worker;
        }
        pool.start(w, records[i]);
        ++in_flight;
    }
    for (; in_flight > 0; --in_flight) {
        const auto done = pool.next_finished();
        EXPECT_EQ(converted_by[static_cast<std::size_t>(done.record - records.data())], &pool.converter_of(done.worker));
    }
    pool.stop();
    for (converter* c : converted_by) {
        EXPECT_EQ(workers.count(c), 1u);
    }
}

TEST(worker_pool_concurrency, what_escapes_a_conversion_reaches_the_harvest) {
    scene sc;
    converter main(kernels::construct(&sc.file, scene::kernel_name, sc.settings, sc.log), &sc.file, sc.settings,
                   sc.log);
    geometry_conversion_result record;
    impl::worker_pool pool(2, main, &sc.file, sc.settings, sc.log,
                           [](converter&, geometry_conversion_result&) { throw std::runtime_error("Cannot convert"); });
    pool.start(1, record);
    EXPECT_EQ(error_text([&] { pool.next_finished(); }), "Cannot convert");
}

} // namespace
} // namespace kestrum::geom::test
