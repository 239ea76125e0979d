// The iterator's lifecycle: construction, initialize(), next() and get(), on-demand conversion and
// destruction.

#include "kestrum/iterator.h"

#include "threads/forced_unwind.h"
#include "conversion/iterator/task_preparation.h"
#include "conversion/iterator/thread_start_error.h"
#include "conversion/iterator_engine.h"
#include "conversion/parent_elements.h"

#include "kestrum/abstract_mapping.h"
#include "kestrum/converter.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/library_call.h"

#include <stdexcept>

namespace kestrum::geom {

namespace {

using settings_detail::DeferProcessingFirstElement;
using settings_detail::NoParallelMapping;
using settings_detail::PermissiveShapeReuse;
using settings_detail::UseElementHierarchy;

using clock = impl::timings::clock;

bool alive(const express::base& h) { return !h.expired(); }

} // namespace

iterator::iterator(kestrum::file* file, const geom::settings& settings, const std::string& kernel_name,
                   int num_threads, kestrum::logger& logger, const std::vector<representation_filter>& filters) {
    const kestrum::impl::library_call call;
    engine_ = std::make_unique<impl::iterator_engine>(file, settings, kernel_name, num_threads, logger, filters);
}

// The conversion's threads are waited for, which no cancellation may interrupt in a destructor.
iterator::~iterator() {
    const kestrum::impl::held_cancellation held;
    impl::iterator_engine& e = *engine_;
    // With one thread no conversion future is started, so there is nothing to wait for. Otherwise
    // the flag is raised before get(), which blocks until the conversion thread has ended.
    if (e.num_threads_ != 1) {
        e.abort_ = true;
        if (e.conversion_future_.valid()) {
            // A pool that ended with an exception has nothing more to say here.
            try {
                e.conversion_future_.get();
            } catch (...) {
            }
        }
    }
    if (e.pool_) {
        // The workers are stopped before their loggers are read, and the messages are taken over
        // before reset() destroys the pool that holds them.
        e.pool_->stop();
        for (std::size_t w = 0; w < e.pool_->size(); ++w) {
            e.logger_->append(e.pool_->logger_of(w));
        }
        e.pool_.reset();
    }
    // The converter goes last, when no conversion thread is left that could still be using it.
    e.converter_.reset();
}

// Each call runs whole: a conversion is not cancelled midway.
bool iterator::initialize() {
    const kestrum::impl::library_call call;
    impl::iterator_engine& e = *engine_;
    // The work is done once; later calls return the first outcome, including false.
    if (e.initialization_outcome_) {
        return *e.initialization_outcome_;
    }
    e.times_.start = clock::now();
    if (e.num_threads_ != 1) {
        e.converter_->mapping->single_threaded = false;
    }
    std::vector<geometry_conversion_task> tasks;
    // If listing the representations fails, the error is logged and the tasks gathered up to then
    // are still converted.
    try {
        e.converter_->mapping->get_representations(tasks, e.filters_);
    } catch (const std::exception& ex) {
        e.logger_->message(kestrum::logger::error, "GEO", 50, ex.what(), express::base());
    }
    e.times_.tasks = clock::now();

    e.tasks_ = impl::records_of(tasks);
    const bool up_front = e.settings_.get<NoParallelMapping>().get();
    // Mapping everything first makes the items available for comparison before any conversion
    // begins. Merging shared items therefore belongs to this branch and follows the mapping.
    if (up_front) {
        impl::map_up_front(*e.converter_->mapping, e.tasks_);
        if (e.settings_.get<PermissiveShapeReuse>().get()) {
            impl::merge_shared_items(e.tasks_, *e.logger_);
        }
        remove_offset_();
    }
    const std::size_t products = impl::product_count(e.tasks_, up_front);
    e.times_.mapped = clock::now();
    e.logger_->message(kestrum::logger::notice, "SYS", 27,
                       "Created " + std::to_string(e.tasks_.size()) + " tasks for " + std::to_string(products) +
                           " products",
                       express::base());

    if (e.tasks_.empty()) {
        e.logger_->message(kestrum::logger::warning, "GEO", 51, "No representations encountered, aborting",
                           express::base());
        e.initialization_outcome_ = false;
    } else if (e.settings_.get<DeferProcessingFirstElement>().get()) {
        e.initialization_outcome_ = true;
    } else {
        e.task_cursor_ = 0;
        e.done_counter_ = 0;
        e.total_counter_ = static_cast<std::uint32_t>(e.tasks_.size());
        if (e.num_threads_ == 1) {
            e.initialization_outcome_ = alive(create());
        } else {
            // Workers only read the model; whatever reading would write on first use happens now.
            e.file_->prepare_for_concurrent_reading();
            // The future is kept in the engine because one from std::async blocks in its
            // destructor. Dropping it here would make initialize() wait for the whole conversion,
            // and the destructor would have nothing to wait on.
            e.conversion_future_ =
                impl::starting_thread([this] {
                    return std::async(std::launch::async, [this] {
                        kestrum::impl::hold_cancellation_for_good();
                        process_concurrently();
                    });
                });
            // The pool takes every record; none is left for on-demand conversion.
            e.task_cursor_ = e.tasks_.size();
            e.pool_started_ = true;
            // Waits for the first element only; the others arrive while the caller is already
            // iterating. If none comes, a failure of the pool is thrown instead of being returned
            // as a bare false. The outcome is stored by then, so a repeated call returns false.
            e.initialization_outcome_ = e.queue_.await_next(e.finished_);
            if (!*e.initialization_outcome_) {
                e.rethrow_pool_failure();
            }
        }
    }
    return *e.initialization_outcome_;
}

bool iterator::wait_for_element() {
    const kestrum::impl::library_call call;
    return engine_->queue_.await_next(engine_->finished_);
}

express::base iterator::next() {
    const kestrum::impl::library_call call;
    validate_iterator_state();
    impl::iterator_engine& e = *engine_;
    // An element the caller did not take with get() is given up before the wait for the next one.
    e.queue_.discard_current();
    bool advance = false;
    if (e.pool_started_) {
        advance = e.queue_.await_next(e.finished_);
    } else {
        // One record can yield several elements, so a new one is converted only when the queue
        // stands at its last. After a record with three elements, two calls just step forward and
        // the third runs create().
        advance = !e.queue_.at_last() || alive(create());
    }
    if (advance) {
        return e.queue_.advance();
    }
    // Reached once, at the end: the logger's product is cleared and the timings are written. The
    // iterator is marked exhausted before a pool failure is rethrown, so the log is complete
    // either way and a further call throws.
    e.logger_->set_product(std::nullopt);
    e.times_.done = clock::now();
    log_timepoints();
    e.exhausted_ = true;
    if (e.pool_started_) {
        e.rethrow_pool_failure();
    }
    return express::base();
}

std::unique_ptr<element> iterator::get() {
    const kestrum::impl::library_call call;
    validate_iterator_state();
    // Ownership leaves the queue for the caller. Parents are attached only here, so elements that
    // are merely stepped over with next() get none.
    std::unique_ptr<element> taken = engine_->queue_.take_current();
    if (engine_->settings_.get<UseElementHierarchy>().get()) {
        impl::attach_parents(*this, *engine_->file_, *engine_->logger_, *taken);
    }
    return taken;
}

void iterator::validate_iterator_state() const {
    const impl::iterator_engine& e = *engine_;
    // This tests whether an outcome exists, not whether it was true. After an initialize() that
    // found no tasks, the call passes here and fails below with "No elements processed".
    if (!e.initialization_outcome_) {
        throw std::runtime_error("iterator not initialized");
    }
    if (!e.queue_.started()) {
        throw std::runtime_error("No elements processed");
    }
    if (e.exhausted_) {
        throw std::runtime_error("iterator is exhausted");
    }
}

void iterator::log_timepoints() const { engine_->times_.log(*engine_->logger_); }

express::base iterator::create() {
    const kestrum::impl::library_call call;
    // On-demand conversion uses the same cursor and queue as the pool, so it is refused while the
    // pool runs.
    engine_->refuse_while_pool_runs();
    // A record that fails is reported and passed over; the records after it still arrive.
    for (;;) {
        try {
            return create_shape_model_for_next_entity();
        } catch (const std::exception& ex) {
            engine_->logger_->message(kestrum::logger::error, "GEO", 60, ex.what(), express::base());
        } catch (...) {
            // Thread cancellation in glibc unwinds through catch (...) as well; it has to travel
            // on and not be reported as a failed record.
            kestrum::impl::pass_on_forced_unwind();
            engine_->logger_->message(kestrum::logger::error, "GEO", 61, "Unknown error creating geometry",
                                      express::base());
        }
        engine_->had_error_ = true;
        // The product is cleared so that later messages are not attributed to the one that failed.
        engine_->logger_->set_product(std::nullopt);
    }
}

express::base iterator::create_shape_model_for_next_entity() {
    const kestrum::impl::library_call call;
    impl::iterator_engine& e = *engine_;
    e.refuse_while_pool_runs();
    for (;;) {
        if (e.task_cursor_ >= e.tasks_.size()) {
            return express::base();
        }
        // The cursor moves on before the conversion. A record that throws is therefore not tried
        // again, which lets the retry loop in create() come to an end.
        geometry_conversion_result& record = e.tasks_[e.task_cursor_++];
        // Tells the cleanup helpers whether the record was mapped on demand or already by
        // initialize().
        const bool mapped_here = !e.settings_.get<NoParallelMapping>().get();
        try {
            create_element_(e.converter_.get(), e.settings_, &record);
        } catch (...) {
            // The failed record is cleaned up first, and the exception then goes on to create(),
            // which logs it.
            impl::discard_failed(record, mapped_here);
            throw;
        }
        // The handle is copied out before the record is passed to release_inputs() and
        // process_finished_rep(), and it is what the caller receives.
        const express::base product =
            record.elements.empty() ? express::base() : record.placed_products.front().first;
        impl::release_inputs(record, mapped_here);
        // A record without elements is passed over and not returned, because callers read an empty
        // handle as the end of the tasks.
        if (!record.elements.empty()) {
            process_finished_rep(&record, nullptr);
            return product;
        }
    }
}

const geom::settings& iterator::settings() const { return engine_->settings_; }

const taxonomy::point3& iterator::bounds_min() const { return engine_->bounds_min_; }

const taxonomy::point3& iterator::bounds_max() const { return engine_->bounds_max_; }

// The counter is read atomically, so progress can be polled while other threads convert.
int iterator::progress() const { return engine_->progress_.load(); }

bool iterator::had_error() const { return engine_->had_error_.load(); }

converter& iterator::main_converter() { return *engine_->converter_; }

} // namespace kestrum::geom
