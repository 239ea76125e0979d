#pragma once

// Turns a whole file into a stream of output elements, one per product and representation. The
// host builds it, calls initialize() once, then alternates get() and next() until next() returns
// an empty handle:
//
//     geom::iterator it(&file, settings, "polyhedral", 4, logger);
//     if (it.initialize()) {
//         do {
//             std::unique_ptr<geom::element> e = it.get();
//         } while (!it.next().expired());
//     }
//
// With one thread records are converted on demand on the caller's thread, in task order; with more
// a background pool converts them ahead of the caller and elements arrive in harvest order.

#include "kestrum/abstract_mapping.h"
#include "kestrum/element.h"
#include "kestrum/express.h"
#include "kestrum/settings.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrum {
class file;
class logger;
} // namespace kestrum

namespace kestrum::geom {

class converter;
class triangulation_element;
struct geometry_conversion_result;

namespace taxonomy {
class direction3;
class point3;
} // namespace taxonomy

namespace impl {
struct iterator_engine;
}

class iterator {
public:
    // The kernel comes from the kernel registry by name and the mapping from the mapping registry
    // by the file's schema; both exceptions leave the constructor. A thread count below 1 throws
    // kestrum::exception. The file must outlive the iterator and must not be edited while it
    // converts. The iterator sets the current product on `logger` while it converts, and a logger
    // has one product for all threads: iterators that convert at the same time each need a logger
    // of their own.
    iterator(kestrum::file* file, const geom::settings& settings, const std::string& kernel_name, int num_threads,
             kestrum::logger& logger, const std::vector<representation_filter>& filters = {});
    iterator(const iterator&) = delete;
    iterator& operator=(const iterator&) = delete;
    // Stops the pool (no new job; running ones finish), moves the worker logs into the main
    // logger and frees every element not taken.
    ~iterator();

    // Enumerates and prepares the records and starts converting; true when a first element is
    // there (or conversion is deferred). Later calls return the first outcome.
    bool initialize();
    // Frees the current element and moves on; the product of the new current element, or an empty
    // handle at the end.
    express::base next();
    // Hands the current element over, with its parent elements when asked for; once per element.
    std::unique_ptr<element> get();
    // Throws std::runtime_error unless elements can be handed out.
    void validate_iterator_state() const;
    // Logs how long enumeration, up-front mapping and conversion took.
    void log_timepoints() const;
    // Waits for an element beyond those handed out (true, counting it as handed out) or for the
    // pool to finish (false).
    bool wait_for_element();

    // Converts records on the caller's thread, from the first one not yet converted, until one
    // yields elements, and buffers them: after a deferred initialize() this starts the iteration.
    // create() logs a failure and goes on with the next record; both return the product of the
    // first new element, or an empty handle when no record is left. While the worker pool runs
    // (it converts every record) both refuse with std::runtime_error.
    express::base create();
    // The same step without the logging: a failure leaves it as the exception.
    express::base create_shape_model_for_next_entity();

    // The box of the triangulated output (consuming the iteration), or of the product placements.
    void compute_bounds(bool with_geometry);
    // A geometry-less element for any instance id; failures inside are logged, never thrown.
    std::unique_ptr<element> get_object(int id);

    // The output element for a native element (not taken over); null after a logged failure.
    static std::unique_ptr<element> process_based_on_settings(geom::settings settings, native_element* native,
                                                              kestrum::logger& logger, triangulation_element* share_from);

    const geom::settings& settings() const;
    const taxonomy::point3& bounds_min() const;
    const taxonomy::point3& bounds_max() const;
    // Percentage of records harvested with elements.
    int progress() const;
    // Whether the conversion of some record ended with an exception.
    bool had_error() const;
    converter& main_converter();

private:
    // Maps the record when it was not mapped up front, then makes the native and output elements
    // of each of its placed products with `c`.
    void create_element_(converter* c, geom::settings settings, geometry_conversion_result* record);
    // Moves a worker's log into the main logger and buffers the record's elements.
    void process_finished_rep(geometry_conversion_result* record, converter* c);
    void flush_worker_log(converter* c);
    // The background job: converts every record on min(threads, records) workers.
    void process_concurrently();
    // Removes a large model offset from the records mapped up front; the offset, or null.
    std::shared_ptr<taxonomy::direction3> remove_offset_();

    std::unique_ptr<impl::iterator_engine> engine_;
};

} // namespace kestrum::geom
