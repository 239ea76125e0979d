#include "conversion/iterator_engine.h"

#include "kestrum/abstract_kernel.h"
#include "kestrum/converter.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/logger.h"
#include "kestrum/taxonomy.h"

#include <charconv>
#include <stdexcept>
#include <thread>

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

impl::iterator_engine::iterator_engine(kestrum::file* file, const geom::settings& s, const std::string& kernel_name,
                                       int num_threads, kestrum::logger& logger,
                                       const std::vector<representation_filter>& filters)
    : settings_(s), file_(file), filters_(filters), num_threads_(num_threads), geometry_library_(kernel_name),
      logger_(&logger) {
    if (num_threads < 1) {
        throw kestrum::exception("The thread count must be at least 1, not " + std::to_string(num_threads));
    }
    converter_ = std::make_unique<converter>(kernels::construct(file_, geometry_library_, settings_, logger), file_,
                                             settings_, logger);
}

impl::iterator_engine::~iterator_engine() {
    if (num_threads_ != 1) {
        abort_ = true;
        if (conversion_future_.valid()) {
            // A pool that ended with an exception has nothing more to say here.
            try {
                conversion_future_.get();
            } catch (...) {
            }
        }
    }
    for (const auto& c : worker_converters_) {
        flush_worker_log(c.get());
    }
    worker_converters_.clear();
    converter_.reset();
}

bool impl::iterator_engine::initialize() {
    if (initialization_outcome_) {
        return *initialization_outcome_;
    }
    time_start_ = clock::now();
    if (num_threads_ != 1) {
        converter_->mapping->single_threaded = false;
    }
    std::vector<geometry_conversion_task> tasks;
    try {
        converter_->mapping->get_representations(tasks, filters_);
    } catch (const std::exception& e) {
        logger_->message(kestrum::logger::error, "GEO", 50, e.what(), express::base());
    }
    time_tasks_ = clock::now();

    tasks_.clear();
    for (auto& task : tasks) {
        geometry_conversion_result record;
        record.index = task.index;
        record.representation = task.representation;
        record.products = std::move(task.products);
        tasks_.push_back(std::move(record));
    }
    const bool up_front = settings_.get<NoParallelMapping>().get();
    if (up_front) {
        map_up_front();
        if (settings_.get<PermissiveShapeReuse>().get()) {
            merge_shared_items();
        }
        remove_offset_();
    }

    std::size_t products = 0;
    for (const auto& record : tasks_) {
        products += up_front ? record.placed_products.size() : record.products.size();
    }
    time_mapped_ = clock::now();
    logger_->message(kestrum::logger::notice, "SYS", 27,
                     "Created " + std::to_string(tasks_.size()) + " tasks for " + std::to_string(products) + " products",
                     express::base());

    if (tasks_.empty()) {
        logger_->message(kestrum::logger::warning, "GEO", 51, "No representations encountered, aborting",
                         express::base());
        initialization_outcome_ = false;
    } else if (settings_.get<DeferProcessingFirstElement>().get()) {
        initialization_outcome_ = true;
    } else {
        task_cursor_ = 0;
        done_counter_ = 0;
        total_counter_ = static_cast<std::uint32_t>(tasks_.size());
        if (num_threads_ == 1) {
            initialization_outcome_ = alive(create());
        } else {
            // Workers only read the model; whatever reading would write on first use happens now.
            file_->prepare_for_concurrent_reading();
            conversion_future_ = std::async(std::launch::async, [this] { process_concurrently(); });
            initialization_outcome_ = await_buffered();
            if (!*initialization_outcome_) {
                rethrow_pool_failure();
            }
        }
    }
    return *initialization_outcome_;
}

bool impl::iterator_engine::await_buffered() {
    for (;;) {
        const bool finished = finished_.load();
        std::size_t size = 0;
        {
            const std::lock_guard lock(element_mutex_);
            size = elements_.size();
        }
        if (handed_out_ < size) {
            ++handed_out_;
            return true;
        }
        if (finished) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool impl::iterator_engine::wait_for_element() { return await_buffered(); }

void impl::iterator_engine::rethrow_pool_failure() {
    if (!conversion_future_.valid()) {
        return;
    }
    try {
        conversion_future_.get();
    } catch (const std::exception& e) {
        logger_->message(kestrum::logger::error, "GEO", 60, e.what(), express::base());
        throw;
    } catch (...) {
        logger_->message(kestrum::logger::error, "GEO", 61, "Unknown error creating geometry", express::base());
        throw;
    }
}

express::base impl::iterator_engine::next() {
    validate_iterator_state();
    {
        const std::lock_guard lock(element_mutex_);
        current_element_->reset();
        current_native_->reset();
    }
    bool advance = false;
    if (num_threads_ == 1) {
        advance = std::next(current_element_) != elements_.end() || alive(create());
    } else {
        advance = await_buffered();
    }
    if (advance) {
        const std::lock_guard lock(element_mutex_);
        ++current_element_;
        ++current_native_;
        return (*current_element_)->product;
    }
    logger_->set_product(std::nullopt);
    time_done_ = clock::now();
    log_timepoints();
    exhausted_ = true;
    if (num_threads_ != 1) {
        rethrow_pool_failure();
    }
    return express::base();
}

std::unique_ptr<element> impl::iterator_engine::get() {
    validate_iterator_state();
    std::unique_ptr<element> e;
    {
        const std::lock_guard lock(element_mutex_);
        if (!*current_element_) {
            throw std::runtime_error("current element has already been retrieved");
        }
        e = std::move(*current_element_);
    }
    if (settings_.get<UseElementHierarchy>().get()) {
        attach_parents(*e);
    }
    return e;
}

void impl::iterator_engine::validate_iterator_state() const {
    if (!initialization_outcome_) {
        throw std::runtime_error("iterator not initialized");
    }
    if (!positions_valid_) {
        throw std::runtime_error("No elements processed");
    }
    if (exhausted_) {
        throw std::runtime_error("iterator is exhausted");
    }
}

void impl::iterator_engine::log_timepoints() const {
    const auto log = [this](const char* phase, clock::duration d) {
        logger_->message(kestrum::logger::notice, "SYS", 28, std::string(phase) + " took " + milliseconds(d) + "ms",
                         express::base());
    };
    log("Initializing mapping", time_tasks_ - time_start_);
    log("Performing mapping", time_mapped_ - time_tasks_);
    log("Geometry interpretation", time_done_ - time_mapped_);
}

express::base impl::iterator_engine::create() {
    // A record that fails is reported and passed over; the records after it still arrive.
    for (;;) {
        try {
            return create_shape_model_for_next_entity();
        } catch (const std::exception& e) {
            logger_->message(kestrum::logger::error, "GEO", 60, e.what(), express::base());
        } catch (...) {
            logger_->message(kestrum::logger::error, "GEO", 61, "Unknown error creating geometry", express::base());
        }
        had_error_ = true;
        logger_->set_product(std::nullopt);
    }
}

express::base impl::iterator_engine::create_shape_model_for_next_entity() {
    for (;;) {
        if (task_cursor_ >= tasks_.size()) {
            return express::base();
        }
        geometry_conversion_result& record = tasks_[task_cursor_++];
        create_element_(converter_.get(), settings_, &record);
        if (!record.elements.empty()) {
            const express::base product = record.placed_products.front().first;
            process_finished_rep(&record, nullptr);
            return product;
        }
    }
}

} // namespace kestrum::geom
