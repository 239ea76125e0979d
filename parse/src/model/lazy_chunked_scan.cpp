#include "model/lazy_chunked_scan.h"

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
// Filing a stretch takes less than half the time of scanning it, since filing reads nothing of
// the records: beyond three scanning threads the filing thread only keeps more stretches waiting,
// each with its memory.
constexpr std::size_t most_workers = 3;

} // namespace

lazy_chunked_scan::lazy_chunked_scan(const std::string& path, const lazy_scan_setup& setup,
                                     std::vector<std::uint64_t> starts, std::uint64_t file_size,
                                     const lazy_scan_state& first, unsigned threads)
    : path_(path), setup_(setup), starts_([&] {
          starts.push_back(file_size);
          return std::move(starts);
      }()),
      first_(first) {
    chunks_.resize(size());
    failures_.resize(size());
    done_.assign(size(), false);
    const unsigned workers =
        threads > 1 ? static_cast<unsigned>(std::min<std::size_t>({threads - 1, most_workers, size()})) : 0;
    // Enough stretches ahead to keep every worker busy while one is filed, and no more.
    ahead_ = workers;
    workers_.reserve(workers);
    // Each worker's records come from an arena of its own that the model owns.
    model_arena* const model = model_arena::current();
    for (unsigned i = 0; i < workers; ++i) {
        try {
            model_arena* const arena = model == nullptr ? nullptr : model->companion();
            workers_.emplace_back([this, arena] {
                const arena_scope in_arena(arena);
                work();
            });
        } catch (const std::system_error&) {
            // Fewer threads than asked for; with none at all the filing thread scans.
            break;
        }
    }
}

lazy_chunked_scan::~lazy_chunked_scan() { stop(); }

void lazy_chunked_scan::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void lazy_chunked_scan::work() {
    std::optional<paged_reader> reader;
    for (;;) {
        std::size_t i;
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return stopping_ || next_ >= size() || next_ < taken_ + ahead_; });
            if (stopping_ || next_ >= size()) {
                return;
            }
            i = next_++;
        }
        std::unique_ptr<lazy_chunk> chunk;
        std::exception_ptr failure;
        try {
            chunk = fresh_chunk();
            // Past the first stretch, a start is guessed to fall between two instances.
            chunk->start = i == 0 ? first_ : lazy_scan_state{starts_[i], in_data, true};
            if (!reader) {
                reader.emplace(path_, lazy_page_size, pages_per_thread);
            }
            lazy_scan_chunk(*reader, setup_, starts_[i + 1], *chunk);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            chunks_[i] = std::move(chunk);
            failures_[i] = failure;
            done_[i] = true;
        }
        finished_.notify_all();
    }
}

std::unique_ptr<lazy_chunk> lazy_chunked_scan::fresh_chunk() {
    std::unique_ptr<lazy_chunk> spent;
    {
        const std::lock_guard lock(mutex_);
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
        reader_.emplace(path_, lazy_page_size, pages_per_thread);
    }
    lazy_scan_chunk(*reader_, setup_, starts_[i + 1], *chunk);
    return chunk;
}

lazy_chunk& lazy_chunked_scan::take(std::size_t i, const lazy_scan_state& from) {
    if (i > 0 && chunks_[i - 1]) {
        const std::lock_guard lock(mutex_);
        spent_.push_back(std::move(chunks_[i - 1]));
    }
    if (workers_.empty()) {
        chunks_[i] = scan_here(i, from);
        return *chunks_[i];
    }
    {
        std::unique_lock lock(mutex_);
        taken_ = i;
        room_.notify_all();
        finished_.wait(lock, [&] { return done_[i]; });
    }
    if (failures_[i]) {
        std::rethrow_exception(failures_[i]);
    }
    if (chunks_[i]->start != from) {
        chunks_[i] = scan_here(i, from);
    }
    return *chunks_[i];
}

} // namespace kestrum::impl
