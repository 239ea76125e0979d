/*
 * Files failures and kept loads in two maps under the record's address, so an entry is found only
 * through the same record object, not through an equal copy.
 */
#include "values/load_reports.h"

#include <utility>

namespace kestrum::impl {

std::exception_ptr load_reports::failure_of(const instance_data& record) const {
    const auto found = failures_.find(&record);
    return found == failures_.end() ? nullptr : found->second;
}

void load_reports::fail(const instance_data& record, std::exception_ptr failure) {
    failures_.insert_or_assign(&record, std::move(failure));
}

void load_reports::keep(const instance_data& record, untold load) {
    untold_.insert_or_assign(&record, std::move(load));
}

std::optional<load_reports::untold> load_reports::take(const instance_data& record) {
    const auto found = untold_.find(&record);
    if (found == untold_.end()) {
        return std::nullopt;
    }
    // Moved out before the erase destroys the entry; a second take finds nothing.
    std::optional<untold> load(std::move(found->second));
    untold_.erase(found);
    return load;
}

} // namespace kestrum::impl
