/*
 * Runs the iterator over small scenes held in memory and compares the elements it hands out and
 * the messages it logs. A test fills a scene with products, representations and a plan of tasks,
 * may switch on failures in the plan or the kernel, and makes an iterator for a given thread
 * count. Unless processing is deferred, initialize() enumerates the tasks and readies the first
 * element; get() then hands over the current element and next() moves on. One thread converts on
 * the host's own thread, while a pool converts in the background, so the same failure can be
 * logged under different codes.
 */
#include "kestrum/iterator.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/scene.h"
#include "geometry/kernel/plugin_probe.h"
#include "kestrum/exception.h"
#include "kestrum/native.h"
#include "kestrum/serialization.h"
#include "kestrum/triangulation.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <optional>
#include <sstream>
#include <system_error>

namespace kestrum::geom::test {
namespace {

using settings_detail::DeferProcessingFirstElement;
using settings_detail::IteratorOutput;
using settings_detail::UseWorldCoords;

// The count is checked when the iterator is made, so no call to initialize() is needed to get the
// exception.
TEST(iterator, a_thread_count_below_one_is_refused) {
    scene sc;
    EXPECT_THROW(sc.make_iterator(0), kestrum::exception);
}

TEST(iterator, a_file_without_representations_reports_and_hands_out_nothing) {
    scene sc;
    const auto it = sc.make_iterator(1);
    EXPECT_EQ(error_text([&] { it->get(); }), "iterator not initialized");
    EXPECT_FALSE(it->initialize());
    // A second call gives the same answer without enumerating again: the log below holds each
    // message once.
    EXPECT_FALSE(it->initialize());
    EXPECT_EQ(coded(sc.log), (std::vector<std::string>{"SYS027 Created 0 tasks for 0 products",
                                                       "GEO051 No representations encountered, aborting"}));
    // The failed initialize() changes the complaint of get(): the iterator is no longer
    // uninitialized, it just has nothing to give.
    EXPECT_EQ(error_text([&] { it->get(); }), "No elements processed");
}

TEST(iterator, elements_are_handed_out_once_and_the_end_is_final) {
    scene sc;
    walls(sc, 3);
    const auto it = sc.make_iterator(1);
    ASSERT_TRUE(it->initialize());
    EXPECT_EQ(it->get()->id, 1);
    // get() gives its element away, so a second call has nothing left to return until next() moves
    // on.
    EXPECT_EQ(error_text([&] { it->get(); }), "current element has already been retrieved");
    // Moving on without taking the second element discards it.
    EXPECT_EQ(it->next().id(), 2u);
    EXPECT_EQ(it->next().id(), 3u);
    EXPECT_EQ(it->get()->id, 3);
    // The step past the last element answers with an expired handle; from then on both get() and
    // next() throw instead of starting over.
    EXPECT_TRUE(it->next().expired());
    EXPECT_EQ(error_text([&] { it->get(); }), "iterator is exhausted");
    EXPECT_EQ(error_text([&] { it->next(); }), "iterator is exhausted");
    EXPECT_EQ(texts(sc.log, "SYS027"), std::vector<std::string>{"Created 3 tasks for 3 products"});
    const auto timings = texts(sc.log, "SYS028");
    ASSERT_EQ(timings.size(), 3u);
    const char* phases[] = {"Initializing mapping", "Performing mapping", "Geometry interpretation"};
    for (int i = 0; i < 3; ++i) {
        // Durations differ from run to run, so only their form is checked, such as "Performing
        // mapping took 0.012345ms" with exactly six decimals. The order of the phases is fixed.
        EXPECT_TRUE(std::regex_match(timings[i], std::regex(std::string(phases[i]) + R"( took \d+\.\d{6}ms)"))) << timings[i];
    }
}

TEST(iterator, deferred_processing_converts_nothing) {
    scene sc;
    walls(sc, 2);
    sc.settings.get<DeferProcessingFirstElement>().value = true;
    const auto it = sc.make_iterator(1);
    // True here means that there are tasks, not that an element is ready, which is why next() is
    // still refused below.
    EXPECT_TRUE(it->initialize());
    EXPECT_EQ(texts(sc.log, "SYS027"), std::vector<std::string>{"Created 2 tasks for 2 products"});
    EXPECT_EQ(error_text([&] { it->next(); }), "No elements processed");
}

// After a deferred initialize() the host starts the iteration itself, a record at a time on its
// own thread; next() then goes on converting on demand, even on an iterator made for a pool.
TEST(iterator, create_starts_a_deferred_iteration) {
    for (int threads : {1, 2}) {
        scene sc;
        walls(sc, 3);
        sc.settings.get<DeferProcessingFirstElement>().value = true;
        const auto it = sc.make_iterator(threads);
        ASSERT_TRUE(it->initialize());
        EXPECT_EQ(it->create().id(), 1u) << threads;
        EXPECT_EQ(it->get()->id, 1);
        // This step converts wall 2 without making it the current element, so the next() that
        // follows arrives at 2 and not at 3.
        EXPECT_EQ(it->create_shape_model_for_next_entity().id(), 2u);
        EXPECT_EQ(it->next().id(), 2u);
        EXPECT_EQ(it->next().id(), 3u);
        EXPECT_EQ(it->get()->id, 3);
        EXPECT_TRUE(it->next().expired());
        // Past the end the two creating calls answer with an expired handle, unlike get() and
        // next() on an exhausted iterator, which throw.
        EXPECT_TRUE(it->create().expired());
        EXPECT_TRUE(it->create_shape_model_for_next_entity().expired());
    }
}

// create() logs a record that fails and goes on with the next; the step beneath it leaves the
// failure to the caller.
TEST(iterator, create_logs_what_the_conversion_step_throws) {
    scene sc;
    walls(sc, 3);
    // These are ids of representations: wall n has representation 100 + n, so walls 1 and 2 fail
    // and wall 3 is the first that can be made.
    sc.plan.unmappable = {101, 102};
    sc.settings.get<DeferProcessingFirstElement>().value = true;
    const auto it = sc.make_iterator(1);
    ASSERT_TRUE(it->initialize());
    // The throwing step uses up record 101 and leaves had_error() false, since the caller has the
    // exception. create() therefore starts at 102, logs that failure, sets the error state and
    // returns wall 3.
    EXPECT_EQ(error_text([&] { it->create_shape_model_for_next_entity(); }), "Cannot map #101");
    EXPECT_FALSE(it->had_error());
    EXPECT_EQ(it->create().id(), 3u);
    EXPECT_TRUE(it->had_error());
    EXPECT_EQ(texts(sc.log, "GEO060"), std::vector<std::string>{"Cannot map #102"});
}

TEST(iterator, failures_are_logged_and_the_other_records_still_arrive) {
    for (int threads : {1, 3}) {
        scene sc;
        walls(sc, 4);
        sc.plan.unmappable = {102, 104};
        // An error in the enumeration is logged once under GEO050, and the tasks that were planned
        // are still converted.
        sc.plan.tasks_error = "Enumeration stopped";
        const auto it = sc.make_iterator(threads);
        const auto elements = drain(*it);
        std::vector<int> found = ids(elements);
        // Workers deliver in the order in which they finish, so ids and messages are sorted before
        // they are compared.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<int>{1, 3})) << threads;
        EXPECT_TRUE(it->had_error());
        EXPECT_EQ(texts(sc.log, "GEO050"), std::vector<std::string>{"Enumeration stopped"});
        if (threads == 1) {
            EXPECT_EQ(texts(sc.log, "GEO060"), (std::vector<std::string>{"Cannot map #102", "Cannot map #104"}));
        } else {
            auto failures = texts(sc.log, "GEO052");
            std::sort(failures.begin(), failures.end());
            EXPECT_EQ(failures, (std::vector<std::string>{
                                    "Exception 'Cannot map #102' occurred while iterator was creating a shape: ",
                                    "Exception 'Cannot map #104' occurred while iterator was creating a shape: "}));
        }
    }
}

TEST(iterator, failures_that_are_no_std_exception) {
    for (int threads : {1, 2}) {
        scene sc;
        walls(sc, 3);
        sc.plan.unmappable_oddly = {102};
        // Only wall 2 is lost. Since there is no std::exception to take a text from, the messages
        // below cannot say which record failed.
        EXPECT_EQ(ids(drain(*sc.make_iterator(threads))).size(), 2u);
        if (threads == 1) {
            EXPECT_EQ(texts(sc.log, "GEO061"), std::vector<std::string>{"Unknown error creating geometry"});
        } else {
            EXPECT_EQ(texts(sc.log, "GEO053"),
                      std::vector<std::string>{"Unknown exception occurred while iteartor was creating a shape: "});
        }
    }
}

// While it lives, no thread of this process can start: the stack a new thread gets by default is
// larger than any address space.
class threads_cannot_start {
public:
    // Replaces the process-wide default attributes, which apply to each thread started without its
    // own. 1 << 50 bytes is 1 PiB, while an x86-64 Linux process normally has 2^47 bytes (128 TiB)
    // to itself, so the stack cannot be mapped and the start fails. The old default is saved first
    // for the destructor to put back.
    threads_cannot_start() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    // A copy would restore and destroy the same saved attributes a second time.
    threads_cannot_start(const threads_cannot_start&) = delete;
    threads_cannot_start& operator=(const threads_cannot_start&) = delete;
    ~threads_cannot_start() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_;
};

// Whichever thread cannot start, the background thread or the threads of the jobs (kept from
// starting once the background thread runs), the host learns it in the same words.
TEST(iterator, threads_that_cannot_start_are_reported_alike) {
    for (const bool background : {true, false}) {
        scene sc;
        walls(sc, 2);
        std::optional<threads_cannot_start> blocked;
        if (background) {
            blocked.emplace();
        } else {
            // Cloning the kernel happens after the background thread has started and before the
            // threads of the jobs do, so blocking here hits only the latter. The check matters if
            // more than one clone is made: emplace() on a filled optional first destroys the old
            // object, which would restore the default for a moment.
            sc.kernel.on_clone = [&blocked] {
                if (!blocked) {
                    blocked.emplace();
                }
            };
        }
        const auto it = sc.make_iterator(2);
        try {
            it->initialize();
            // Without this an initialize() that returned normally would let the test pass.
            ADD_FAILURE() << "no thread failed to start";
        } catch (const std::system_error& e) {
            EXPECT_STREQ(e.what(), "thread constructor failed") << background;
        }
        // A failure inside the background thread is logged there before it reaches the host. If
        // the background thread itself cannot start, the exception comes straight out of
        // initialize(), and no message is expected.
        if (!background) {
            EXPECT_EQ(texts(sc.log, "GEO060"), std::vector<std::string>{"thread constructor failed"});
        }
        // Threads can start again before the iterator and the scene are destroyed.
        blocked.reset();
    }
}

TEST(iterator, the_pool_reports_once_when_it_is_done) {
    scene sc;
    walls(sc, 2);
    std::ostringstream status;
    sc.log.set_output(&status, nullptr);
    {
        const auto it = sc.make_iterator(3);
        EXPECT_EQ(ids(drain(*it)).size(), 2u);
        EXPECT_EQ(it->progress(), 100);
    }
    // The whole stream is compared, so a second report from another of the three threads would
    // show up here.
    EXPECT_EQ(status.str(), "\rDone creating geometry (2 objects)\t\t\t\t\t\t\t\t\n");
}

TEST(iterator, an_exception_that_ends_the_pool_reaches_the_host) {
    scene sc;
    walls(sc, 2);
    sc.kernel.clone_throws = true;
    const auto it = sc.make_iterator(2);
    // The clone fails on the background thread, yet the exception is rethrown to the host from
    // initialize(), in addition to being logged.
    EXPECT_EQ(error_text([&] { it->initialize(); }), "Kernel clone refused");
    EXPECT_EQ(texts(sc.log, "GEO060"), std::vector<std::string>{"Kernel clone refused"});
}

TEST(iterator, products_of_one_representation_share_their_triangulation) {
    scene sc;
    walls(sc, 1);
    sc.product_at("IfcWall", 2, translation(0, 2, 0));
    sc.product_at("IfcWall", 3, translation(0, 3, 0));
    // One task with three products makes a single record, whose representation has to be
    // triangulated only once.
    sc.plan.tasks[0].products = {1, 2, 3};
    const auto it = sc.make_iterator(1);
    const auto elements = drain(*it);
    ASSERT_EQ(ids(elements), (std::vector<int>{1, 2, 3}));
    const auto& first = dynamic_cast<const triangulation_element&>(*elements[0]);
    for (const auto& e : elements) {
        // This compares pointers: the elements hold the very same triangulation, not equal copies
        // of it. What differs is the placement, as checked below for wall 3.
        EXPECT_EQ(dynamic_cast<const triangulation_element&>(*e).geometry, first.geometry);
    }
    EXPECT_EQ(elements[2]->transformation.matrix->ccomponents(), translation(0, 3, 0));
}

// With world coordinates each product's shapes are moved to its own place, so no product may
// take over another's payload.
TEST(iterator, world_coordinates_give_every_product_its_own_place) {
    for (int threads : {1, 2}) {
        scene sc;
        walls(sc, 1);
        sc.product_at("IfcWall", 2, translation(0, 20, 0));
        sc.product_at("IfcWall", 3, translation(0, 0, 30));
        sc.plan.tasks[0].products = {1, 2, 3};
        sc.settings.get<UseWorldCoords>().value = true;
        const auto it = sc.make_iterator(threads);
        const auto elements = drain(*it);
        ASSERT_EQ(elements.size(), 3u);
        std::map<int, Eigen::Vector3d> lowest;
        for (const auto& e : elements) {
            const auto& verts = dynamic_cast<const triangulation_element&>(*e).geometry->verts;
            // Starts far above any coordinate in the scene, so the first vertex replaces it in all
            // three axes.
            Eigen::Vector3d low = Eigen::Vector3d::Constant(1e9);
            for (std::size_t i = 0; i < verts.size(); i += 3) {
                low = low.cwiseMin(Eigen::Vector3d(verts[i], verts[i + 1], verts[i + 2]));
            }
            lowest[e->id] = low;
            // The placement is already in the vertices; leaving it in the matrix as well would
            // apply it twice.
            EXPECT_EQ(e->transformation.matrix->ccomponents(), Eigen::Matrix4d::Identity());
        }
        // The lowest corner of the unit box is the origin, so the lowest vertex equals the
        // product's translation. A payload taken over from wall 1 would give (1, 0, 0) for the
        // other two as well.
        EXPECT_EQ(lowest[1], Eigen::Vector3d(1, 0, 0));
        EXPECT_EQ(lowest[2], Eigen::Vector3d(0, 20, 0));
        EXPECT_EQ(lowest[3], Eigen::Vector3d(0, 0, 30));
    }
}

TEST(iterator, serialized_and_native_output) {
    {
        scene sc;
        walls(sc, 1);
        sc.product_at("IfcWall", 2);
        sc.plan.tasks[0].products = {1, 2};
        sc.settings.get<IteratorOutput>().value = settings_detail::SERIALIZED;
        const auto elements = drain(*sc.make_iterator(1));
        ASSERT_EQ(elements.size(), 2u);
        const auto& a = dynamic_cast<const serialized_element&>(*elements[0]);
        const auto& b = dynamic_cast<const serialized_element&>(*elements[1]);
        // Unlike triangulations, serialized payloads are not shared between the products of a
        // record: the objects differ although their text is equal.
        EXPECT_NE(a.geometry, b.geometry);
        EXPECT_EQ(a.geometry->text, b.geometry->text);
    }
    {
        scene sc;
        walls(sc, 2);
        sc.settings.get<IteratorOutput>().value = settings_detail::NATIVE;
        const auto it = sc.make_iterator(2);
        const auto elements = drain(*it);
        ASSERT_EQ(elements.size(), 2u);
        for (const auto& e : elements) {
            EXPECT_NE(dynamic_cast<const native_element*>(e.get()), nullptr);
        }
        native_element* n = dynamic_cast<native_element*>(elements[0].get());
        // A native element is its own output, so there is nothing to make from it and the call is
        // refused. `n` only borrows the element, which `elements` still owns.
        EXPECT_EQ(error_text([&] { iterator::process_based_on_settings(sc.settings, n, sc.log, nullptr); }),
                  "native iterator output must be moved directly");
    }
}

TEST(iterator, elements_that_cannot_be_made_are_logged_and_dropped) {
    const struct {
        settings_detail::IteratorOutputOptions output;
        std::string code;
        std::string text;
    } cases[] = {
        {settings_detail::SERIALIZED, "GEO054", "Getting a serialized element from model failed."},
        {settings_detail::TRIANGULATED, "GEO055", "Getting a triangulation element from model failed."},
    };
    for (const auto& c : cases) {
        for (int threads : {1, 2}) {
            scene sc;
            walls(sc, 2);
            sc.kernel.failing_shapes = true;
            sc.settings.get<IteratorOutput>().value = c.output;
            const auto it = sc.make_iterator(threads);
            // No element can be made from either wall, so there is no first element and
            // initialize() returns false, after logging one message per wall.
            EXPECT_FALSE(it->initialize());
            EXPECT_EQ(texts(sc.log, c.code), (std::vector<std::string>{c.text, c.text}));
        }
    }
}

TEST(iterator, a_triangulated_element_handed_out_holds_no_native_element_of_its_record) {
    // The counter is shared by all shapes of the program, so it is compared with its value at the
    // start and not with zero.
    const int live = recording_shape::live;
    scene sc;
    walls(sc, 3);
    // One thread, because workers could hold shapes of later records while the count is read.
    const auto it = sc.make_iterator(1);
    ASSERT_TRUE(it->initialize());
    // initialize() has already placed the iterator on the first element, so get() comes before
    // next().
    do {
        const std::unique_ptr<element> taken = it->get();
        ASSERT_NE(dynamic_cast<triangulation_element*>(taken.get()), nullptr);
        // The kernel's shapes went with the native element once the triangulation was made.
        EXPECT_EQ(recording_shape::live, live);
    } while (!it->next().expired());
}

TEST(iterator, destroying_it_in_the_middle_of_a_run_stops_the_pool) {
    const int live = recording_shape::live;
    {
        scene sc;
        // Forty walls make it likely that records are still waiting or under way when the iterator
        // goes after its first element.
        walls(sc, 40);
        std::ostringstream status;
        sc.log.set_output(&status, nullptr);
        {
            const auto it = sc.make_iterator(2);
            ASSERT_TRUE(it->initialize());
            EXPECT_EQ(it->get()->id > 0, true);
        }
        EXPECT_GE(texts(sc.log, "SYS027").size(), 1u);
    }
    // Shapes of finished, queued and half-done records all have to be freed by now.
    EXPECT_EQ(recording_shape::live, live);
}

TEST(iterator, bounds_of_placements_and_of_geometry) {
    scene sc;
    walls(sc, 2);
    const auto it = sc.make_iterator(1);
    // Without geometry only the placements count, so this works before initialize(). The walls
    // stand at x = 1 and x = 2, which gives the bounds (1, 0, 0) and (2, 0, 0).
    it->compute_bounds(false);
    EXPECT_EQ(it->bounds_min().ccomponents(), Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ(it->bounds_max().ccomponents(), Eigen::Vector3d(2, 0, 0));
    ASSERT_TRUE(it->initialize());
    // With geometry the unit boxes count too: the second wall reaches from x = 2 to 3 and up to 1
    // in y and z. The call runs through the elements to find this and leaves the iterator
    // exhausted.
    it->compute_bounds(true);
    EXPECT_EQ(it->bounds_min().ccomponents(), Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ(it->bounds_max().ccomponents(), Eigen::Vector3d(3, 1, 1));
    EXPECT_EQ(error_text([&] { it->get(); }), "iterator is exhausted");

    scene empty;
    const auto none = empty.make_iterator(1);
    none->compute_bounds(false);
    // With no product the box stays inside out, minimum at plus infinity and maximum at minus
    // infinity, so it cannot be mistaken for a box around the origin.
    EXPECT_EQ(none->bounds_min().ccomponents(), Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(none->bounds_max().ccomponents(), Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity()));
}

TEST(iterator, bounds_of_geometry_need_triangulated_output) {
    scene sc;
    walls(sc, 1);
    sc.settings.get<IteratorOutput>().value = settings_detail::SERIALIZED;
    const auto it = sc.make_iterator(1);
    ASSERT_TRUE(it->initialize());
    // The refusal comes before any element is consumed, so wall 1 can still be taken afterwards.
    EXPECT_EQ(error_text([&] { it->compute_bounds(true); }), "compute_bounds with geometry needs triangulated iterator output");
    EXPECT_EQ(it->get()->id, 1);
}

} // namespace
} // namespace kestrum::geom::test
