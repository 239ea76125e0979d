// The iterator's lifecycle: construction, initialize(), next() and get(), on-demand conversion and
// destruction.

#include "kestrum/iterator.h"

#include "conversion/iterator_engine.h"
#include "conversion/thread_start_error.h"

#include "kestrum/abstract_mapping.h"
#include "kestrum/converter.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"

#include <charconv>
#include <stdexcept>

namespace kestrum::geom {

namespace {

using settings_detail::DeferProcessingFirstElement;
using settings_detail::NoParallelMapping;
using settings_detail::PermissiveShapeReuse;
using settings_detail::UseElementHierarchy;

using clock = std::chrono::steady_clock;

// Milliseconds with six decimals, in the "C" conventions whatever the process locale.
std::string milliseconds(clock::duration d) {
    const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1000000.0;
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 6).ptr;
    return std::string(text, end);
}

bool alive(const express::base& h) { return !h.expired(); }

} // namespace

iterator::iterator(kestrum::file* file, const geom::settings& settings, const std::string& kernel_name,
                   int num_threads, kestrum::logger& logger, const std::vector<representation_filter>& filters)
    : engine_(std::make_unique<impl::iterator_engine>(file, settings, kernel_name, num_threads, logger, filters)) {}

iterator::~iterator() {
    impl::iterator_engine& e = *engine_;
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
    for (const auto& c : e.worker_converters_) {
        flush_worker_log(c.get());
    }
    e.worker_converters_.clear();
    e.converter_.reset();
}

bool iterator::initialize() {
    impl::iterator_engine& e = *engine_;
    if (e.initialization_outcome_) {
        return *e.initialization_outcome_;
    }
    e.time_start_ = clock::now();
    if (e.num_threads_ != 1) {
        e.converter_->mapping->single_threaded = false;
    }
    std::vector<geometry_conversion_task> tasks;
    try {
        e.converter_->mapping->get_representations(tasks, e.filters_);
    } catch (const std::exception& ex) {
        e.logger_->message(kestrum::logger::error, "GEO", 50, ex.what(), express::base());
    }
    e.time_tasks_ = clock::now();

    e.tasks_.clear();
    for (auto& task : tasks) {
        geometry_conversion_result record;
        record.index = task.index;
        record.representation = task.representation;
        record.products = std::move(task.products);
        e.tasks_.push_back(std::move(record));
    }
    const bool up_front = e.settings_.get<NoParallelMapping>().get();
    if (up_front) {
        e.map_up_front();
        if (e.settings_.get<PermissiveShapeReuse>().get()) {
            e.merge_shared_items();
        }
        remove_offset_();
    }

    std::size_t products = 0;
    for (const auto& record : e.tasks_) {
        products += up_front ? record.placed_products.size() : record.products.size();
    }
    e.time_mapped_ = clock::now();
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
            e.conversion_future_ =
                impl::starting_thread([this] { return std::async(std::launch::async, [this] { process_concurrently(); }); });
            // The pool takes every record; none is left for on-demand conversion.
            e.task_cursor_ = e.tasks_.size();
            e.pool_started_ = true;
            e.initialization_outcome_ = e.await_buffered();
            if (!*e.initialization_outcome_) {
                e.rethrow_pool_failure();
            }
        }
    }
    return *e.initialization_outcome_;
}

bool iterator::wait_for_element() { return engine_->await_buffered(); }

express::base iterator::next() {
    validate_iterator_state();
    impl::iterator_engine& e = *engine_;
    {
        const std::lock_guard lock(e.element_mutex_);
        e.current_element_->reset();
        e.current_native_->reset();
    }
    bool advance = false;
    if (e.pool_started_) {
        advance = e.await_buffered();
    } else {
        advance = std::next(e.current_element_) != e.elements_.end() || alive(create());
    }
    if (advance) {
        const std::lock_guard lock(e.element_mutex_);
        ++e.current_element_;
        ++e.current_native_;
        return (*e.current_element_)->product;
    }
    e.logger_->set_product(std::nullopt);
    e.time_done_ = clock::now();
    log_timepoints();
    e.exhausted_ = true;
    if (e.pool_started_) {
        e.rethrow_pool_failure();
    }
    return express::base();
}

std::unique_ptr<element> iterator::get() {
    validate_iterator_state();
    impl::iterator_engine& e = *engine_;
    std::unique_ptr<element> taken;
    {
        const std::lock_guard lock(e.element_mutex_);
        if (!*e.current_element_) {
            throw std::runtime_error("current element has already been retrieved");
        }
        taken = std::move(*e.current_element_);
    }
    if (e.settings_.get<UseElementHierarchy>().get()) {
        e.attach_parents(*taken);
    }
    return taken;
}

void iterator::validate_iterator_state() const {
    const impl::iterator_engine& e = *engine_;
    if (!e.initialization_outcome_) {
        throw std::runtime_error("iterator not initialized");
    }
    if (!e.positions_valid_) {
        throw std::runtime_error("No elements processed");
    }
    if (e.exhausted_) {
        throw std::runtime_error("iterator is exhausted");
    }
}

void iterator::log_timepoints() const {
    const impl::iterator_engine& e = *engine_;
    const auto log = [&e](const char* phase, clock::duration d) {
        e.logger_->message(kestrum::logger::notice, "SYS", 28, std::string(phase) + " took " + milliseconds(d) + "ms",
                           express::base());
    };
    log("Initializing mapping", e.time_tasks_ - e.time_start_);
    log("Performing mapping", e.time_mapped_ - e.time_tasks_);
    log("Geometry interpretation", e.time_done_ - e.time_mapped_);
}

express::base iterator::create() {
    engine_->refuse_while_pool_runs();
    // A record that fails is reported and passed over; the records after it still arrive.
    for (;;) {
        try {
            return create_shape_model_for_next_entity();
        } catch (const std::exception& ex) {
            engine_->logger_->message(kestrum::logger::error, "GEO", 60, ex.what(), express::base());
        } catch (...) {
            engine_->logger_->message(kestrum::logger::error, "GEO", 61, "Unknown error creating geometry",
                                      express::base());
        }
        engine_->had_error_ = true;
        engine_->logger_->set_product(std::nullopt);
    }
}

express::base iterator::create_shape_model_for_next_entity() {
    impl::iterator_engine& e = *engine_;
    e.refuse_while_pool_runs();
    for (;;) {
        if (e.task_cursor_ >= e.tasks_.size()) {
            return express::base();
        }
        geometry_conversion_result& record = e.tasks_[e.task_cursor_++];
        create_element_(e.converter_.get(), e.settings_, &record);
        if (!record.elements.empty()) {
            const express::base product = record.placed_products.front().first;
            process_finished_rep(&record, nullptr);
            return product;
        }
    }
}

std::unique_ptr<element> iterator::get_object(int id) { return engine_->get_object(id); }

const geom::settings& iterator::settings() const { return engine_->settings_; }

const taxonomy::point3& iterator::bounds_min() const { return engine_->bounds_min_; }

const taxonomy::point3& iterator::bounds_max() const { return engine_->bounds_max_; }

int iterator::progress() const { return engine_->progress_.load(); }

bool iterator::had_error() const { return engine_->had_error_.load(); }

converter& iterator::main_converter() { return *engine_->converter_; }

} // namespace kestrum::geom
