// The whole model as an exchange file.

#include <algorithm>
#include <ostream>
#include <variant>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"

namespace kestrum {

std::ostream& operator<<(std::ostream& os, const file& f) {
    if (!f.header) {
        throw exception("A file that was never opened has no header to write");
    }
    f.header->write(os);
    if (const auto* store = std::get_if<impl::rocks_db_file_storage>(&f.storage)) {
        store->write_instances(os);
    } else {
        // Sorting (id, handle) pairs reads every id once; the records themselves are not copied.
        std::vector<std::pair<std::uint32_t, express::base>> instances;
        for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
            auto entry = *it;
            instances.emplace_back(entry.first, std::move(entry.second));
        }
        std::sort(instances.begin(), instances.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : instances) {
            if (entry.second.declaration()->as_entity() != nullptr) {
                entry.second.to_string(os, true) << ";" << std::endl;
            }
        }
    }
    os << "ENDSEC;" << std::endl;
    os << "END-ISO-10303-21;" << std::endl;
    return os;
}

} // namespace kestrum
