// The whole model as an exchange file.

#include <algorithm>
#include <ostream>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"

namespace kestrum {

std::ostream& operator<<(std::ostream& os, const file& f) {
    if (!f.header) {
        throw exception("A file that was never opened has no header to write");
    }
    f.header->write(os);
    // Sorting (id, handle) pairs reads every id once; the records themselves are not copied.
    std::vector<std::pair<std::uint32_t, express::base>> instances;
    for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
        auto entry = *it;
        instances.emplace_back(entry.first, std::move(entry.second));
    }
    std::sort(instances.begin(), instances.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const bool stored = std::holds_alternative<impl::rocks_db_file_storage>(f.storage);
    for (const auto& [id, instance] : instances) {
        if (instance.declaration()->as_entity() == nullptr) {
            continue;
        }
        try {
            instance.to_string(os, true) << ";" << std::endl;
        } catch (const std::exception& e) {
            // A damaged record of a store is never written as some default value: the instance
            // it spoils is named, and the file is not finished.
            if (stored) {
                f.logger->message(logger::error, "Instance #" + std::to_string(id) + " cannot be written: " + e.what(),
                                  express::base());
            }
            throw;
        }
    }
    os << "ENDSEC;" << std::endl;
    os << "END-ISO-10303-21;" << std::endl;
    return os;
}

} // namespace kestrum
