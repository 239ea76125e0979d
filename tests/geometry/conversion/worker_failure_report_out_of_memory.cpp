// The Error a worker logs for a record whose conversion failed names the record's instance even when
// memory has run out: by its text, or, when even that cannot be written, by its number and type with
// the reason. Never a line whose instance is missing or cut. Part of the failing-allocation program.

#include "geometry/conversion/element_values.h"
#include "geometry/conversion/scene.h"
#include "kestrum/iterator.h"
#include "support/failing_allocations.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

// What the host sees of a record whose mapping runs out of memory on a worker, while the
// allocation `failing` after that on the same thread fails too (none when negative).
struct report {
    std::vector<logged> errors;
    std::string thrown;
};

report mapping_out_of_memory(long failing) {
    scene sc;
    walls(sc, 1);
    sc.log.verbosity(kestrum::logger::error);
    sc.plan.items[101] = [failing](const express::base&) -> std::shared_ptr<taxonomy::item> {
        kestrum::test::fail_allocation_on_this_thread(failing);
        throw std::bad_alloc();
    };
    report seen;
    try {
        iterator it(&sc.file, sc.settings, scene::kernel_name, 2, sc.log);
        EXPECT_TRUE(drain(it).empty());
    } catch (const std::exception& e) {
        seen.thrown = e.what();
    }
    seen.errors = messages(sc.log);
    return seen;
}

TEST(worker_failure_report_out_of_memory_concurrency, the_failed_record_is_named_whatever_fails_after_it) {
    std::string representation;
    {
        scene sc;
        walls(sc, 1);
        std::ostringstream text;
        sc.file.instance_by_id(101).to_string(text, false);
        representation = text.str();
    }
    const std::string failure = "Exception 'std::bad_alloc' occurred while iterator was creating a shape: ";
    const std::string unwritten = "#101=IfcShapeRepresentation, whose text could not be written: std::bad_alloc";

    // The record has no item yet: the message names its representation.
    const report alone = mapping_out_of_memory(-1);
    EXPECT_EQ(alone.thrown, "");
    ASSERT_EQ(alone.errors.size(), 1u);
    EXPECT_EQ(alone.errors[0].code, "GEO052");
    EXPECT_EQ(without_product(alone.errors[0].text), failure);
    EXPECT_EQ(alone.errors[0].instance, representation);

    // Each allocation after the failure fails in turn. Where the pool cannot go on, the host is
    // told; wherever the record's report can be made, it names the representation, by its text or,
    // where that is what runs out of memory, by its number and type.
    int unwritten_reports = 0;
    for (long k = 0; k < 64; ++k) {
        const report seen = mapping_out_of_memory(k);
        int reports = 0;
        for (const auto& error : seen.errors) {
            if (error.code == "GEO060") {
                EXPECT_EQ(error.text, "std::bad_alloc") << "allocation " << k;
                EXPECT_EQ(seen.thrown, "std::bad_alloc") << "allocation " << k;
                continue;
            }
            ++reports;
            EXPECT_EQ(error.code, "GEO052") << "allocation " << k;
            EXPECT_EQ(without_product(error.text), failure) << "allocation " << k;
            EXPECT_TRUE(error.instance == representation || error.instance == unwritten)
                << "allocation " << k << ": " << error.instance;
            unwritten_reports += error.instance == unwritten;
        }
        EXPECT_TRUE(reports == 1 || (reports == 0 && seen.thrown == "std::bad_alloc")) << "allocation " << k;
    }
    EXPECT_GT(unwritten_reports, 0);
}

} // namespace
} // namespace kestrum::geom::test
