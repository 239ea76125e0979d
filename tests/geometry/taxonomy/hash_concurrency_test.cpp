// Items shared between threads, as workers share mapped items when shapes are cached: their
// structural hashes are computed and remembered by several threads at once.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/abstract_kernel.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy.h"
#include "plugins/kernels/test_kernel.h"
#include "support/taxonomy_items.h"

namespace kestrum::geom::test {
namespace {

using namespace taxonomy;
using kestrum::test::holding;
using kestrum::test::make_circle;
using kestrum::test::moved;

constexpr int threads = 8;

// Collections of equal shells of faces, partly shared, none hashed yet.
std::vector<std::shared_ptr<item>> shared_items() {
    std::vector<std::shared_ptr<item>> out;
    auto circle_loop = holding<loop>(make<edge>());
    circle_loop->children.front()->basis = make_circle(2.0, moved(1, 2, 3));
    auto face_a = holding<face>(circle_loop);
    auto shell_a = holding<shell>(face_a, holding<face>(circle_loop));
    for (int i = 0; i < 16; ++i) {
        // A second shell equal to the first, over a face of its own.
        auto group = holding<collection>(std::static_pointer_cast<geom_item>(shell_a),
                                         holding<shell>(face_a, holding<face>(circle_loop)));
        group->matrix = moved(i, 0, 0);
        out.push_back(holding<collection>(std::static_pointer_cast<geom_item>(group)));
    }
    // The shared shell also stands alone as the seventeenth item, so one thread can hash it
    // directly while others reach it through a group.
    out.push_back(shell_a);
    return out;
}

TEST(item_hash_concurrency, threads_hashing_shared_items_agree_and_remember_one_value) {
    const auto items = shared_items();
    std::vector<std::vector<std::size_t>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // seen already has its full size, so the reference to a thread's own list stays valid; t
        // is captured by value because the loop goes on changing it.
        workers.emplace_back([&items, &out = seen[t], t] {
            for (std::size_t k = 0; k < items.size(); ++k) {
                // Each thread starts one item further on, thread 3 at items[3], and wraps around
                // at 17, so the threads come upon the shared children from different items.
                out.push_back(items[(k + t) % items.size()]->hash());
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    for (int t = 0; t < threads; ++t) {
        for (std::size_t k = 0; k < items.size(); ++k) {
            // The same rotation as in the worker pairs each returned value with its item; hash_ is
            // read only after the joins.
            EXPECT_EQ(seen[t][k], items[(k + t) % items.size()]->hash_);
        }
    }
}

TEST(item_hash_concurrency, kernels_caching_shapes_convert_shared_items_side_by_side) {
    settings s;
    s.get<settings_detail::CacheShapes>().value = true;
    const auto items = shared_items();
    std::vector<std::unique_ptr<buffered_logger>> logs;
    std::vector<std::unique_ptr<test_kernel>> kernels;
    for (int t = 0; t < threads; ++t) {
        // Each thread gets a kernel and a log of its own, while the items are common to all. The
        // loggers sit behind pointers, so growing the vector moves none of them, and being
        // declared first the logs outlive the kernels.
        logs.push_back(std::make_unique<buffered_logger>());
        kernels.push_back(std::make_unique<test_kernel>("k", s, *logs.back(), shells_only()));
    }
    std::vector<std::size_t> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            kernels::abstract_kernel::results r;
            for (const auto& i : items) {
                kernels[t]->convert(i, r);
            }
            // Each thread writes only its own element, which needs no lock; the main thread reads
            // them after the joins.
            results[t] = r.size();
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    for (int t = 0; t < threads; ++t) {
        // Sixteen groups of two shells and the lone shell make 33 results, yet each kernel
        // converts a single shell.
        EXPECT_EQ(results[t], 16u * 2u + 1u);
        // Every shell equals the first one.
        EXPECT_EQ(kernels[t]->converted.size(), 1u);
    }
}

} // namespace
} // namespace kestrum::geom::test
