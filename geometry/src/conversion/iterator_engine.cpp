/*
 * Builds the state behind an iterator and controls how the host meets the background pool: one
 * method passes the pool's failure on through the future, the other turns the host away until
 * `finished_` is set.
 */
#include "conversion/iterator_engine.h"

#include "kestrum/abstract_kernel.h"
#include "kestrum/converter.h"
#include "kestrum/exception.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/logger.h"

#include <stdexcept>

namespace kestrum::geom {

impl::iterator_engine::iterator_engine(kestrum::file* file, const geom::settings& s, const std::string& kernel_name,
                                       int num_threads, kestrum::logger& logger,
                                       const std::vector<representation_filter>& filters)
    : settings_(s), file_(file), filters_(filters), num_threads_(num_threads), geometry_library_(kernel_name),
      logger_(&logger) {
    // Zero workers would make the pool report its end at once with no record converted.
    if (num_threads < 1) {
        throw kestrum::exception("The thread count must be at least 1, not " + std::to_string(num_threads));
    }
    // Built in the body, after the count is checked, from the engine's own copy of the settings.
    converter_ = std::make_unique<converter>(kernels::construct(file_, geometry_library_, settings_, logger), file_,
                                             settings_, logger);
}

void impl::iterator_engine::rethrow_pool_failure() {
    if (!conversion_future_.valid()) {
        return;
    }
    try {
        // Blocks until the job ends and leaves the future invalid, so a failure is logged and
        // thrown once and later calls return early.
        conversion_future_.get();
    } catch (const std::exception& e) {
        logger_->message(kestrum::logger::error, "GEO", 60, e.what(), express::base());
        throw;
    } catch (...) {
        logger_->message(kestrum::logger::error, "GEO", 61, "Unknown error creating geometry", express::base());
        throw;
    }
}

void impl::iterator_engine::refuse_while_pool_runs() const {
    if (pool_started_ && !finished_.load()) {
        throw std::runtime_error("iterator is converting on its worker threads");
    }
}

} // namespace kestrum::geom
