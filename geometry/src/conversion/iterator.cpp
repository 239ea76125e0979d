#include "kestrum/iterator.h"

#include "conversion/iterator_engine.h"

namespace kestrum::geom {

iterator::iterator(kestrum::file* file, const geom::settings& settings, const std::string& kernel_name,
                   int num_threads, kestrum::logger& logger, const std::vector<representation_filter>& filters)
    : engine_(std::make_unique<impl::iterator_engine>(file, settings, kernel_name, num_threads, logger, filters)) {}

iterator::~iterator() = default;

bool iterator::initialize() { return engine_->initialize(); }

express::base iterator::next() { return engine_->next(); }

std::unique_ptr<element> iterator::get() { return engine_->get(); }

void iterator::validate_iterator_state() const { engine_->validate_iterator_state(); }

void iterator::log_timepoints() const { engine_->log_timepoints(); }

bool iterator::wait_for_element() { return engine_->wait_for_element(); }

void iterator::compute_bounds(bool with_geometry) { engine_->compute_bounds(with_geometry); }

std::unique_ptr<element> iterator::get_object(int id) { return engine_->get_object(id); }

const geom::settings& iterator::settings() const { return engine_->settings(); }

const taxonomy::point3& iterator::bounds_min() const { return engine_->bounds_min(); }

const taxonomy::point3& iterator::bounds_max() const { return engine_->bounds_max(); }

int iterator::progress() const { return engine_->progress(); }

bool iterator::had_error() const { return engine_->had_error(); }

converter& iterator::main_converter() { return engine_->main_converter(); }

} // namespace kestrum::geom
