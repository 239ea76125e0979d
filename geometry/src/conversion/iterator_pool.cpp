// How the iterator turns its records into elements: the conversion of one record, the choice of
// output form, the harvest into the buffers, and the pool of workers used with several threads.

#include "conversion/iterator_engine.h"
#include "conversion/worker_threads.h"

#include "kestrum/abstract_kernel.h"
#include "kestrum/abstract_mapping.h"
#include "kestrum/converter.h"
#include "kestrum/iterator.h"
#include "kestrum/logger.h"
#include "kestrum/native.h"
#include "kestrum/serialization.h"
#include "kestrum/taxonomy.h"

namespace kestrum::geom {

namespace {

using settings_detail::IteratorOutput;
using settings_detail::NATIVE;
using settings_detail::NoParallelMapping;
using settings_detail::SERIALIZED;
using settings_detail::UseWorldCoords;

// One job in flight: the record it converts comes back through the future; `ended` is set under
// the iterator's job mutex when the job is about to return.
struct job {
    std::future<geometry_conversion_result*> future;
    std::shared_ptr<bool> ended;
};

} // namespace

void impl::iterator_engine::map_record(converter* c, geometry_conversion_result* record) {
    record->item = c->mapping->map(record->representation);
    if (!record->item) {
        return;
    }
    for (const auto& product : record->products) {
        const auto placed = taxonomy::cast<taxonomy::geom_item>(c->mapping->map(product));
        record->placed_products.emplace_back(product, placed->matrix);
    }
}

void iterator::create_element_(converter* c, geom::settings s, geometry_conversion_result* record) {
    if (!engine_->settings_.get<NoParallelMapping>().get()) {
        engine_->map_record(c, record);
        if (!record->item) {
            return;
        }
    }
    if (record->placed_products.empty()) {
        return;
    }
    kestrum::logger& log = *c->logger;
    const bool native_output = s.get<IteratorOutput>().get() == NATIVE;
    // Results moved into world coordinates belong to one placement: each product is then
    // converted on its own instead of sharing the first product's payload.
    const bool world_coords = s.get<UseWorldCoords>().get();

    // Appends the native element and its output; false when no output could be made.
    const auto keep = [&](std::unique_ptr<native_element> native, triangulation_element* share) {
        if (native_output) {
            record->natives.emplace_back();
            record->elements.emplace_back(native.release());
            return true;
        }
        std::unique_ptr<element> output = iterator::process_based_on_settings(s, native.get(), log, share);
        if (!output) {
            return false;
        }
        record->natives.push_back(std::move(native));
        record->elements.push_back(std::move(output));
        return true;
    };

    const auto& [first_product, first_placement] = record->placed_products.front();
    log.set_product(first_product);
    std::unique_ptr<native_element> first(
        c->create_brep_for_representation_and_product(record->item, first_product, first_placement));
    if (!first || !keep(std::move(first), nullptr)) {
        log.set_product(std::nullopt);
        return;
    }
    native_element* processed = native_output ? static_cast<native_element*>(record->elements.front().get())
                                              : record->natives.front().get();
    auto* share = world_coords ? nullptr : dynamic_cast<triangulation_element*>(record->elements.front().get());
    for (std::size_t i = 1; i < record->placed_products.size(); ++i) {
        const auto& [product, placement] = record->placed_products[i];
        log.set_product(product);
        std::unique_ptr<native_element> native(
            world_coords ? c->create_brep_for_representation_and_product(record->item, product, placement)
                         : c->create_brep_for_processed_representation(product, placement, processed));
        if (native) {
            keep(std::move(native), share);
        }
    }
    log.set_product(std::nullopt);
}

std::unique_ptr<element> iterator::process_based_on_settings(geom::settings s, native_element* native,
                                                             kestrum::logger& log, triangulation_element* share_from) {
    const auto output = s.get<IteratorOutput>().get();
    if (output == SERIALIZED) {
        try {
            return std::make_unique<serialized_element>(*native);
        } catch (...) {
            log.message(kestrum::logger::error, "GEO", 54, "Getting a serialized element from model failed.",
                        express::base());
            return nullptr;
        }
    }
    if (output == NATIVE) {
        throw std::runtime_error("native iterator output must be moved directly");
    }
    try {
        if (share_from) {
            return std::make_unique<triangulation_element>(*native, share_from->geometry);
        }
        return std::make_unique<triangulation_element>(*native);
    } catch (...) {
        log.message(kestrum::logger::error, "GEO", 55, "Getting a triangulation element from model failed.",
                    express::base());
        return nullptr;
    }
}

void iterator::process_finished_rep(geometry_conversion_result* record, converter* c) {
    flush_worker_log(c);
    if (record->elements.empty()) {
        return;
    }
    impl::iterator_engine& e = *engine_;
    const std::lock_guard lock(e.element_mutex_);
    const auto first_element = e.elements_.insert(e.elements_.end(), std::make_move_iterator(record->elements.begin()),
                                                  std::make_move_iterator(record->elements.end()));
    const auto first_native = e.native_elements_.insert(e.native_elements_.end(),
                                                        std::make_move_iterator(record->natives.begin()),
                                                        std::make_move_iterator(record->natives.end()));
    record->elements.clear();
    record->natives.clear();
    if (!e.positions_valid_) {
        e.current_element_ = first_element;
        e.current_native_ = first_native;
        e.positions_valid_ = true;
    }
    ++e.finished_tasks_;
    e.progress_ = static_cast<int>(e.finished_tasks_ * 100 / e.tasks_.size());
}

void iterator::flush_worker_log(converter* c) {
    if (c && c->logger != engine_->logger_) {
        engine_->logger_->append(*c->logger);
    }
}

void impl::iterator_engine::make_workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto log = std::make_unique<kestrum::logger>();
        log->verbosity(logger_->verbosity());
        log->output_format(logger_->output_format());
        log->print_performance_stats_on_reset = logger_->print_performance_stats_on_reset;
        if (log->output_format() != kestrum::logger::in_memory) {
            log->set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        }
        kestrum::logger& worker_log = *log;
        worker_loggers_.push_back(std::move(log));
        std::unique_ptr<kernels::abstract_kernel> kernel(converter_->kernel->clone(worker_log));
        worker_converters_.push_back(std::make_unique<converter>(std::move(kernel), file_, settings_, worker_log));
    }
}

void iterator::process_concurrently() {
    // The pool never sets a product on the main logger, whose product the host's messages read
    // without a lock; the host ends the product itself when it reaches the end. Everything the
    // pool writes to the main logger happens before `finished_`, so the host never races it.
    impl::iterator_engine& e = *engine_;
    try {
        const std::size_t workers = std::min(e.tasks_.size(), static_cast<std::size_t>(e.num_threads_));
        e.make_workers(workers);

        const auto body = [this, &e](converter* c, const geom::settings& s, geometry_conversion_result* record) {
            try {
                create_element_(c, s, record);
                return;
            } catch (const std::exception& ex) {
                c->logger->message(kestrum::logger::error, "GEO", 52,
                                   std::string("Exception '") + ex.what() +
                                       "' occurred while iterator was creating a shape: ",
                                   record->item ? record->item->instance : record->representation);
            } catch (...) {
                c->logger->message(kestrum::logger::error, "GEO", 53,
                                   "Unknown exception occurred while iteartor was creating a shape: ",
                                   record->item ? record->item->instance : record->representation);
            }
            e.had_error_ = true;
            c->logger->set_product(std::nullopt);
        };

        std::vector<job> jobs;
        // Declared after the jobs, so that on the way out of an exception every job that was handed
        // over has run before the list of jobs goes.
        impl::worker_threads threads(workers);
        // Waits until some job has ended and harvests the first ended one in list order; its converter
        // moves to the last position, which the next job takes.
        const auto harvest_one = [&] {
            std::size_t at = 0;
            {
                std::unique_lock lock(e.jobs_mutex_);
                e.job_ended_.wait(lock, [&] {
                    for (at = 0; at < jobs.size(); ++at) {
                        if (*jobs[at].ended) {
                            return true;
                        }
                    }
                    return false;
                });
            }
            geometry_conversion_result* record = jobs[at].future.get();
            process_finished_rep(record, e.worker_converters_[at].get());
            const std::size_t last = jobs.size() - 1;
            jobs[at] = std::move(jobs[last]);
            jobs.pop_back();
            std::swap(e.worker_converters_[at], e.worker_converters_[last]);
            std::swap(e.worker_loggers_[at], e.worker_loggers_[last]);
        };

        for (auto& record : e.tasks_) {
            if (jobs.size() == workers) {
                harvest_one();
            }
            converter* c = e.worker_converters_[jobs.size()].get();
            job j;
            j.ended = std::make_shared<bool>(false);
            j.future = threads.run([&e, &body, c, r = &record, ended = j.ended] {
                const auto mark_ended = [&] {
                    {
                        const std::lock_guard lock(e.jobs_mutex_);
                        *ended = true;
                    }
                    e.job_ended_.notify_one();
                };
                // Ended whichever way the job leaves (even logging its error may throw), so that the
                // harvest never waits for it in vain; the exception reaches the harvest's get().
                try {
                    body(c, e.settings_, r);
                } catch (...) {
                    mark_ended();
                    throw;
                }
                mark_ended();
                return r;
            });
            if (e.abort_) {
                // Released unharvested: waits for the job, whose record then stays as it is.
                j.future.wait();
                break;
            }
            jobs.push_back(std::move(j));
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            process_finished_rep(jobs[i].future.get(), e.worker_converters_[i].get());
        }
    } catch (...) {
        e.finished_ = true;
        throw;
    }
    if (!e.abort_) {
        std::size_t count = 0;
        {
            const std::lock_guard lock(e.element_mutex_);
            count = e.elements_.size();
        }
        e.logger_->status("\rDone creating geometry (" + std::to_string(count) + " objects)\t\t\t\t\t\t\t\t", true);
    }
    e.finished_ = true;
}

} // namespace kestrum::geom
