#include "read/lazy_chunked_scan.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "text/instance_header_consumer.h"
#include "values/model_arena.h"

namespace kestrum::impl {

namespace {

// Pages each scanning thread keeps: the page in view, and a few for the looks back and ahead that
// a statement across a page edge takes.
constexpr std::uint64_t pages_per_thread = 4;
// Filing a stretch takes about half the time of scanning it, since filing reads nothing of the
// records, but scanning threads slow one another down: they fault in the memory of their records
// and read the file at the same time. With five the filing thread seldom waits; beyond that it
// only keeps more stretches waiting, each with its memory.
constexpr std::size_t most_workers = 5;

} // namespace

lazy_chunked_scan::lazy_chunked_scan(const std::shared_ptr<watched_file>& file, const lazy_scan_setup& setup,
                                     std::vector<std::uint64_t> starts, std::uint64_t file_size,
                                     const lazy_scan_state& first, unsigned threads)
    : file_(file), setup_(setup), starts_([&] {
          starts.push_back(file_size);
          return std::move(starts);
      }()),
      first_(first),
      pool_(size()) {
    const unsigned workers =
        threads > 1 ? static_cast<unsigned>(std::min<std::size_t>({threads - 1, most_workers, size()})) : 0;
    // Each worker's records come from an arena of its own that the model owns.
    model_arena* const model = model_arena::current();
    try {
        // Enough stretches ahead to keep every worker busy while one is filed, and no more.
        pool_.start(workers, workers, [&] {
            model_arena* const arena = model == nullptr ? nullptr : model->companion();
            return [this, arena] {
                const arena_scope in_arena(arena);
                std::optional<paged_reader> reader;
                pool_.serve([&](std::size_t stretch) {
                    auto chunk = fresh_chunk();
                    // Past the first stretch, a start is guessed to fall between two instances.
                    chunk->start = stretch == 0 ? first_ : lazy_scan_state{starts_[stretch], in_data, true};
                    if (!reader) {
                        reader.emplace(file_, lazy_page_size, pages_per_thread);
                    }
                    lazy_scan_chunk(*reader, setup_, starts_[stretch + 1], *chunk);
                    return chunk;
                });
            };
        });
    } catch (const std::system_error&) {
        // Fewer threads than asked for; with none at all the filing thread scans.
    }
}

std::unique_ptr<lazy_chunk> lazy_chunked_scan::fresh_chunk() {
    std::unique_ptr<lazy_chunk> spent;
    {
        const std::lock_guard lock(spent_mutex_);
        if (!spent_.empty()) {
            spent = std::move(spent_.back());
            spent_.pop_back();
        }
    }
    auto chunk = std::make_unique<lazy_chunk>();
    if (spent) {
        spent->instances.clear();
        spent->inverses.clear();
        spent->global_id_handles.clear();
        chunk->instances.swap(spent->instances);
        chunk->inverses.swap(spent->inverses);
        chunk->global_id_handles.swap(spent->global_id_handles);
    }
    return chunk;
}

std::unique_ptr<lazy_chunk> lazy_chunked_scan::scan_here(std::size_t i, const lazy_scan_state& from) {
    auto chunk = fresh_chunk();
    chunk->start = from;
    if (!reader_) {
        reader_.emplace(file_, lazy_page_size, pages_per_thread);
    }
    lazy_scan_chunk(*reader_, setup_, starts_[i + 1], *chunk);
    return chunk;
}

lazy_chunk& lazy_chunked_scan::take(std::size_t i, const lazy_scan_state& from) {
    if (i > 0 && pool_.taken(i - 1)) {
        const std::lock_guard lock(spent_mutex_);
        spent_.push_back(std::move(pool_.taken(i - 1)));
    }
    if (pool_.workers() == 0) {
        std::unique_ptr<lazy_chunk>& chunk = pool_.taken(i);
        chunk = scan_here(i, from);
        return *chunk;
    }
    std::unique_ptr<lazy_chunk>& chunk = pool_.take(i);
    if (chunk->start != from) {
        chunk = scan_here(i, from);
    }
    return *chunk;
}

} // namespace kestrum::impl
