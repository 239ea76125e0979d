// Memory that runs out while the iterator makes an element's output: the failure is reported as
// std::bad_alloc, never as an element that could not be made. Part of the failing-allocation
// program.

#include "geometry/conversion/scene.h"
#include "kestrum/converter.h"
#include "kestrum/element.h"
#include "kestrum/iterator.h"
#include "kestrum/settings.h"
#include "support/failing_allocations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

using settings_detail::IteratorOutput;

// A shape of triangles whose triangulation runs out of memory at its first allocation.
class exhausting_shape : public recording_shape {
public:
    using recording_shape::recording_shape;
    // The failure is armed here rather than when the shape is made, so mapping and shape building
    // are already done and only the triangulation can fail. Passing `s` on by value copies it
    // after the arming, so that copy may already meet the failing allocation.
    void triangulate_into(geom::settings s, const taxonomy::matrix4& placement, triangulation* target, int item_id,
                          int style_index, logger& log) const override {
        // The argument is the number of allocations that still succeed: 0 fails the very next one
        // on this thread, and -1 turns the failing off.
        kestrum::test::fail_allocation_on_this_thread(0);
        recording_shape::triangulate_into(s, placement, target, item_id, style_index, log);
        kestrum::test::fail_allocation_on_this_thread(-1);
    }
    // This copy and the one from moved() are exhausting_shape again. A plain recording_shape would
    // triangulate normally, and the failure would then depend on whether the shape had been joined
    // or moved first.
    conversion_result_shape* add_to_compound(conversion_result_shape*) const override {
        return new exhausting_shape(*this);
    }
    conversion_result_shape* moved(std::shared_ptr<taxonomy::matrix4>) const override {
        return new exhausting_shape(*this);
    }
};

// The scene's kernel, making shapes that run out of memory when they are triangulated.
class exhausting_kernel : public scene_kernel {
public:
    using scene_kernel::convert_impl;
    using scene_kernel::scene_kernel;

    // The base kernel makes the result and only the shape of the last entry in `out` is replaced,
    // so whatever else the entry holds stays. The cast relies on that shape being a
    // recording_shape.
    bool convert_impl(std::shared_ptr<taxonomy::shell> item, results& out) override {
        scene_kernel::convert_impl(item, out);
        auto& made = out.back().shape;
        made = std::make_shared<exhausting_shape>(static_cast<const recording_shape&>(*made).points, nullptr, true);
        return true;
    }

    // Pool threads work with clones, so a clone has to be of this class too, or the run on two
    // threads would make ordinary shapes.
    abstract_kernel* clone(kestrum::logger& log) const override {
        return new exhausting_kernel(settings(), log, scene_kernel_options());
    }
};

TEST(iterator_out_of_memory, making_an_output_element_that_runs_out_of_memory_throws_std_bad_alloc) {
    scene sc;
    sc.product_at("IfcWall", 1);
    sc.representation(2, unit_box());
    converter made(kernels::construct(&sc.file, scene::kernel_name, sc.settings, sc.log), &sc.file, sc.settings,
                   sc.log);
    const std::unique_ptr<native_element> native(
        made.create_brep_for_representation_and_product(sc.file.instance_by_id(2), sc.file.instance_by_id(1)));
    ASSERT_TRUE(native);
    for (const auto output : {settings_detail::TRIANGULATED, settings_detail::SERIALIZED}) {
        geom::settings s;
        s.get<IteratorOutput>().value = output;
        // A run without failures counts the allocations and so bounds the sweep: if it makes 12,
        // `k` goes from 0 to 11 and every position gets its turn to fail.
        const long before = kestrum::test::allocations_on_this_thread();
        ASSERT_TRUE(iterator::process_based_on_settings(s, native.get(), sc.log, nullptr));
        const long allocations = kestrum::test::allocations_on_this_thread() - before;
        int ran_out = 0;
        for (long k = 0; k < allocations; ++k) {
            kestrum::test::fail_allocation_on_this_thread(k);
            try {
                const auto made_element = iterator::process_based_on_settings(s, native.get(), sc.log, nullptr);
                // A failure absorbed on the way may still leave an element, so an element and
                // std::bad_alloc are both accepted, but a null result is not. The failing is
                // switched off before the check because building a message can allocate too.
                kestrum::test::fail_allocation_on_this_thread(-1);
                EXPECT_TRUE(made_element) << "output " << output << ", allocation " << k;
            } catch (const std::bad_alloc&) {
                kestrum::test::fail_allocation_on_this_thread(-1);
                ++ran_out;
            }
        }
        // At least one failure has to come out as an exception, or the sweep would have shown
        // nothing.
        EXPECT_GT(ran_out, 0) << "output " << output;
    }
    // The iterator logs these two codes for a serialized or triangulated element that could not be
    // made, which is the report that a lack of memory must not turn into.
    for (const auto& m : messages(sc.log)) {
        EXPECT_TRUE(m.code != "GEO054" && m.code != "GEO055") << sc.log.get_log();
    }
}

// The errors, sorted, of converting two walls on `threads` threads with shapes whose
// triangulation runs out of memory.
std::vector<std::string> errors_of_running_out_in_triangulation(int threads) {
    kernels::kernel_registry_instance().bind({"exhausting-test", false},
                                             [](kestrum::file*, geom::settings& s, kestrum::logger& l) {
                                                 return new exhausting_kernel(s, l, scene_kernel_options());
                                             },
                                             plugin::module());
    scene sc;
    walls(sc, 2);
    sc.log.verbosity(kestrum::logger::error);
    {
        iterator it(&sc.file, sc.settings, "exhausting-test", threads, sc.log);
        EXPECT_TRUE(drain(it).empty()) << threads;
    }
    std::vector<std::string> errors;
    for (const auto& m : messages(sc.log)) {
        errors.push_back(m.code + " " + m.text);
    }
    // Two workers may finish in either order, so the list is sorted to be comparable.
    std::sort(errors.begin(), errors.end());
    return errors;
}

const std::string first_wall = "{0000000000000000000001} ";
const std::string second_wall = "{0000000000000000000002} ";

// On a single thread the message under GEO060 is the bare text of the exception; on a worker the
// same failure is wrapped in a sentence and logged under GEO052.
TEST(iterator_out_of_memory, a_triangulation_that_runs_out_of_memory_is_reported_as_std_bad_alloc) {
    EXPECT_EQ(errors_of_running_out_in_triangulation(1),
              (std::vector<std::string>{"GEO060 " + first_wall + "std::bad_alloc", "GEO060 " + second_wall + "std::bad_alloc"}));
}

TEST(iterator_out_of_memory_concurrency, a_triangulation_that_runs_out_of_memory_on_a_worker_is_reported_as_std_bad_alloc) {
    const std::string text = "Exception 'std::bad_alloc' occurred while iterator was creating a shape: ";
    EXPECT_EQ(errors_of_running_out_in_triangulation(2),
              (std::vector<std::string>{"GEO052 " + first_wall + text, "GEO052 " + second_wall + text}));
}

} // namespace
} // namespace kestrum::geom::test
