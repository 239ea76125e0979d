// How the iterator turns its records into elements: the conversion of one record, the choice of
// output form, the harvest into the buffers, and the pool of workers used with several threads.

#include "threads/forced_unwind.h"
#include "conversion/iterator/task_preparation.h"
#include "conversion/iterator_engine.h"

#include "kestrum/abstract_kernel.h"
#include "kestrum/abstract_mapping.h"
#include "kestrum/converter.h"
#include "kestrum/iterator.h"
#include "kestrum/logger.h"
#include "kestrum/native.h"
#include "kestrum/serialization.h"
#include "kestrum/taxonomy.h"
#include "base/logger_access.h"

#include <exception>
#include <new>
#include <vector>

namespace kestrum::geom {

namespace {

using settings_detail::IteratorOutput;
using settings_detail::NATIVE;
using settings_detail::NoParallelMapping;
using settings_detail::SERIALIZED;
using settings_detail::UseWorldCoords;

// The output element `make` gives; a failure is logged with the code and text and gives null.
// Memory that runs out is no fault of the element: it leaves as std::bad_alloc, which ends the
// record's conversion and is reported as what it is.
template <typename Make>
std::unique_ptr<element> made_or_logged(Make make, kestrum::logger& log, unsigned short code, const char* text) {
    try {
        return make();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        kestrum::impl::pass_on_forced_unwind();
        log.message(kestrum::logger::error, "GEO", code, text, express::base());
        return nullptr;
    }
}

} // namespace

void iterator::create_element_(converter* c, geom::settings s, geometry_conversion_result* record) {
    if (!engine_->settings_.get<NoParallelMapping>().get()) {
        impl::map_record(*c->mapping, *record);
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
        return made_or_logged([&] { return std::make_unique<serialized_element>(*native); }, log, 54,
                              "Getting a serialized element from model failed.");
    }
    if (output == NATIVE) {
        throw std::runtime_error("native iterator output must be moved directly");
    }
    return made_or_logged(
        [&]() -> std::unique_ptr<element> {
            if (share_from) {
                return std::make_unique<triangulation_element>(*native, share_from->geometry);
            }
            return std::make_unique<triangulation_element>(*native);
        },
        log, 55, "Getting a triangulation element from model failed.");
}

void iterator::process_finished_rep(geometry_conversion_result* record, converter* c) {
    flush_worker_log(c);
    if (record->elements.empty()) {
        return;
    }
    const std::size_t buffered = engine_->queue_.append(*record);
    engine_->progress_ = static_cast<int>(buffered * 100 / engine_->tasks_.size());
}

void iterator::flush_worker_log(converter* c) {
    if (c && c->logger != engine_->logger_) {
        engine_->logger_->append(*c->logger);
    }
}

void iterator::process_concurrently() {
    // The pool never sets a product on the main logger, whose product the host's messages read
    // without a lock; the host ends the product itself when it reaches the end. Everything the
    // pool writes to the main logger happens before `finished_`, so the host never races it.
    impl::iterator_engine& e = *engine_;
    // A record whose conversion fails yields nothing and is logged on its worker's logger; the other
    // records go on.
    const bool mapped_here = !e.settings_.get<NoParallelMapping>().get();
    // The message names the item's source instance, or, for a record whose mapping failed before it
    // had an item, its representation. Either may be what cannot be written now: memory has run
    // out, or the representation of a lazily read model has damaged text. The message then says so
    // in the instance's place instead of failing, and with it the pool.
    const auto source_of = [](const geometry_conversion_result& record) {
        return record.item && !record.item->instance.expired() ? record.item->instance : record.representation;
    };
    const auto convert = [this, &e, mapped_here, source_of](converter& c, geometry_conversion_result& record) {
        try {
            create_element_(&c, e.settings_, &record);
            impl::release_inputs(record, mapped_here);
            return;
        } catch (const std::exception& ex) {
            kestrum::impl::logger_access::message_naming_instance(
                *c.logger, kestrum::logger::error, "GEO", 52,
                std::string("Exception '") + ex.what() + "' occurred while iterator was creating a shape: ",
                source_of(record));
        } catch (...) {
            kestrum::impl::pass_on_forced_unwind();
            kestrum::impl::logger_access::message_naming_instance(
                *c.logger, kestrum::logger::error, "GEO", 53,
                "Unknown exception occurred while iteartor was creating a shape: ", source_of(record));
        }
        impl::discard_failed(record, mapped_here);
        e.had_error_ = true;
        c.logger->set_product(std::nullopt);
    };
    try {
        const std::size_t workers = std::min(e.tasks_.size(), static_cast<std::size_t>(e.num_threads_));
        e.pool_ = std::make_unique<impl::worker_pool>(workers, *e.converter_, e.file_, e.settings_, *e.logger_, convert,
                                                      e.tasks_, e.abort_);
        // The workers take the records in order themselves; the harvest takes what they finished,
        // in the order they finished, a batch at a time.
        std::vector<impl::worker_pool::finished> batch;
        while (e.pool_->take_finished(batch)) {
            for (impl::worker_pool::finished& done : batch) {
                if (done.failure) {
                    std::rethrow_exception(done.failure);
                }
                process_finished_rep(done.record, &e.pool_->converter_of(done.worker));
            }
        }
        e.pool_->stop();
    } catch (...) {
        // Running records end before the iterator may drain their workers' logs.
        if (e.pool_) {
            e.pool_->stop();
        }
        e.finished_ = true;
        throw;
    }
    if (!e.abort_) {
        e.logger_->status("\rDone creating geometry (" + std::to_string(e.queue_.size()) + " objects)\t\t\t\t\t\t\t\t",
                          true);
    }
    e.finished_ = true;
}

} // namespace kestrum::geom
