#include "read/type_lists_by_name.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/huge_pages.h"
#include "base/parallel_reading.h"
#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"

namespace kestrum::impl {

namespace {

// The records filed by name, in ascending name order: looked up name after name while the names
// are dense, as most files number their instances, else listed and sorted.
class records_by_name {
public:
    records_by_name(const in_memory_file_storage::id_map& by_id, unsigned max_id) : by_id_(by_id) {
        if (max_id <= 2 * by_id.size() + 65536) {
            positions_ = std::size_t{max_id} + 1;
            return;
        }
        named_.reserve(by_id.size());
        for (const auto& [name, record] : by_id) {
            named_.emplace_back(name, &record);
        }
        std::sort(named_.begin(), named_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        positions_ = named_.size();
    }

    std::size_t positions() const noexcept { return positions_; }

    // Calls `visit` with the records of the positions from `from` to `to`, in order.
    template <typename Visit>
    void visit(std::size_t from, std::size_t to, const Visit& visit) const {
        for (std::size_t at = from; at < to; ++at) {
            if (named_.empty()) {
                if (const auto found = by_id_.find(static_cast<unsigned>(at)); found != by_id_.end()) {
                    visit(found->second);
                }
            } else {
                visit(*named_[at].second);
            }
        }
    }

private:
    const in_memory_file_storage::id_map& by_id_;
    std::vector<std::pair<unsigned, const std::shared_ptr<instance_data>*>> named_;
    std::size_t positions_ = 0;
};

// The room the lists grow into is fresh memory, whose first touch is most of the cost of making
// them: it is faulted in on `parts` threads, a share of its bytes each, before the lists take
// their size. `growth` holds the position of each list that grows and the size it grows to.
void touch_room(const std::vector<std::vector<express::base>*>& lists,
                const std::vector<std::pair<std::size_t, std::size_t>>& growth, std::size_t parts) {
    const auto room = [&](const std::pair<std::size_t, std::size_t>& grown) {
        return (grown.second - lists[grown.first]->size()) * sizeof(express::base);
    };
    std::size_t bytes = 0;
    for (const auto& grown : growth) {
        bytes += room(grown);
    }
    on_threads(parts, [&](std::size_t part) {
        const std::size_t from = bytes * part / parts;
        const std::size_t to = bytes * (part + 1) / parts;
        std::size_t first = 0;
        for (const auto& grown : growth) {
            const std::size_t after = first + room(grown);
            if (std::max(from, first) < std::min(to, after)) {
                std::vector<express::base>& list = *lists[grown.first];
                auto* const start = reinterpret_cast<unsigned char*>(list.data() + list.size());
                populate_memory(start + (std::max(from, first) - first), start + (std::min(to, after) - first));
            }
            first = after;
        }
    });
}

// Fewer names than this per thread are not worth sharing out.
constexpr std::size_t names_per_list_thread = 256;

} // namespace

void make_type_lists(in_memory_file_storage& storage, const schema_definition& schema, unsigned max_id,
                     unsigned threads) {
    const std::vector<const declaration*>& declarations = schema.declarations();
    const records_by_name records(storage.by_id, max_id);
    const std::size_t parts =
        std::clamp<std::size_t>(records.positions() / names_per_list_thread, 1, std::max(1U, threads));
    const auto share = [&](std::size_t part) { return records.positions() * part / parts; };
    const auto type_of = [](const std::shared_ptr<instance_data>& record) {
        return static_cast<std::size_t>(record->declaration()->schema_index());
    };
    // Per share and type: first the count, then where the share's handles of the type go.
    std::vector<std::vector<std::size_t>> places(parts, std::vector<std::size_t>(declarations.size(), 0));
    on_threads(parts, [&](std::size_t part) {
        records.visit(share(part), share(part + 1),
                      [&](const std::shared_ptr<instance_data>& record) { ++places[part][type_of(record)]; });
    });
    std::vector<std::vector<express::base>*> lists(declarations.size(), nullptr);
    std::vector<std::pair<std::size_t, std::size_t>> growth;
    for (std::size_t index = 0; index < declarations.size(); ++index) {
        std::size_t total = 0;
        for (const std::vector<std::size_t>& counts : places) {
            total += counts[index];
        }
        if (total == 0) {
            continue;
        }
        std::vector<express::base>& list = storage.by_type[declarations[index]];
        std::size_t place = list.size();
        growth.emplace_back(index, place + total);
        list.reserve(place + total);
        advise_huge_pages(list.data(), list.capacity() * sizeof(express::base));
        for (std::vector<std::size_t>& counts : places) {
            place += std::exchange(counts[index], place);
        }
        lists[index] = &list;
    }
    if (parts > 1) {
        touch_room(lists, growth, parts);
    }
    for (const auto& [index, size] : growth) {
        lists[index]->resize(size);
    }
    on_threads(parts, [&](std::size_t part) {
        std::vector<std::size_t>& next = places[part];
        records.visit(share(part), share(part + 1), [&](const std::shared_ptr<instance_data>& record) {
            const std::size_t index = type_of(record);
            (*lists[index])[next[index]++] = express::base(record);
        });
    });
}

} // namespace kestrum::impl
