#include "kestrum/file_reader.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/huge_pages.h"
#include "base/parallel_reading.h"
#include "kestrum/library_call.h"
#include "text/watched_file.h"

namespace kestrum {

namespace {

// Reads the `count` bytes at `offset` of the file into `into`; false when the file ends or fails
// first.
bool read_at(int descriptor, std::uint8_t* into, std::uint64_t count, std::uint64_t offset) {
    while (count != 0) {
        const ssize_t got = ::pread(descriptor, into, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        into += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Reads the first `size` bytes of the file into `into`, in stretches on up to `threads` threads:
// the kernel then fills the fresh memory of the buffer on as many cores. Each stretch is a whole
// number of huge pages when it is that long, so that no huge page is filled by two threads. Each
// thread looks at the file once its stretch is read, so that every byte is known to come from the
// file as it was opened.
bool read_in_stretches(const impl::watched_file& file, std::uint8_t* into, std::uint64_t size, unsigned threads) {
    if (size == 0) {
        return true;
    }
    std::uint64_t stretch = (size + threads - 1) / threads;
    if (stretch >= impl::huge_page_size) {
        stretch = (stretch + impl::huge_page_size - 1) / impl::huge_page_size * impl::huge_page_size;
    }
    std::atomic<bool> complete{true};
    impl::on_threads((size + stretch - 1) / stretch, [&](std::size_t part) {
        const std::uint64_t begin = part * stretch;
        const std::uint64_t end = std::min(size, begin + stretch);
        if (!read_at(file.descriptor(), into + begin, end - begin, begin) || !file.unchanged()) {
            complete.store(false);
        }
    });
    return complete.load();
}

bool fits(std::uint64_t pos, std::uint64_t n, std::uint64_t size) { return pos <= size && size - pos >= n; }

template <typename T, typename Source>
T assemble_le(const Source& source, std::uint64_t pos) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<std::uint8_t>(source.get(pos + i))) << (8 * i);
    }
    return value;
}

template <typename T>
T load_le(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

// --- whole buffer ---

void* impl::allocate_buffer(std::size_t bytes) {
    return bytes >= huge_page_size ? map_memory(bytes) : ::operator new(bytes);
}

void impl::deallocate_buffer(void* memory, std::size_t bytes) noexcept {
    if (bytes >= huge_page_size) {
        unmap_memory(memory, bytes);
    } else {
        ::operator delete(memory);
    }
}

// Opening the file is the reader's first step: the call's entry comes before it.
full_buffer_impl::full_buffer_impl(const std::string& path) {
    const impl::library_call call;
    load(impl::watched_file(path));
}

// The file was opened by the call that reads it, whose entry that was.
full_buffer_impl::full_buffer_impl(const std::shared_ptr<impl::watched_file>& file) {
    const impl::held_cancellation held;
    load(*file);
}

void full_buffer_impl::load(const impl::watched_file& file) {
    const std::uint64_t size = file.size();
    bytes_.resize(size);
    // A file that a full read takes on several threads is loaded on as many.
    const unsigned threads = std::max(1U, impl::parallel_reading::settings().threads_for(size));
    if (!read_in_stretches(file, bytes_.data(), size, threads)) {
        // A file cut short while it was read ends early, and is reported as changed.
        file.check();
        throw std::runtime_error("Failed to read file into buffer");
    }
    length_ = size;
}

full_buffer_impl::full_buffer_impl(caller_fed_tag) {}

full_buffer_impl::full_buffer_impl(std::string_view bytes, caller_fed_tag) { push_next_page(bytes); }

std::uint64_t full_buffer_impl::get_u64(std::uint64_t pos) const {
    if (!fits(pos, 8, length_)) {
        throw std::out_of_range("get_u64 out of range");
    }
    return load_le<std::uint64_t>(bytes_.data() + pos);
}

std::uint32_t full_buffer_impl::get_u32(std::uint64_t pos) const {
    if (!fits(pos, 4, length_)) {
        throw std::out_of_range("get_u32 out of range");
    }
    return load_le<std::uint32_t>(bytes_.data() + pos);
}

void full_buffer_impl::release_before_(std::uint64_t pos) {
    pos = std::min(pos, length_);
    // A small buffer lives among other memory of the process, which must stay.
    if (bytes_.capacity() >= impl::huge_page_size && pos > released_) {
        impl::discard_memory(bytes_.data() + released_, bytes_.data() + pos);
        released_ = pos / impl::huge_page_size * impl::huge_page_size;
    }
}

void full_buffer_impl::push_next_page(std::string_view bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    length_ = bytes_.size();
}

// --- paged file ---

// Opening the file is the reader's first step: the call's entry comes before it.
paged_file_impl::paged_file_impl(const std::string& path, std::uint64_t page_size, std::uint64_t max_pages)
    : page_size_(std::max<std::uint64_t>(page_size, 512)), page_limit_(std::max<std::uint64_t>(max_pages, 2)) {
    const impl::library_call call;
    file_ = std::make_shared<impl::watched_file>(path);
    file_size_ = file_->size();
}

paged_file_impl::paged_file_impl(std::shared_ptr<impl::watched_file> file, std::uint64_t page_size,
                                 std::uint64_t max_pages)
    : file_(std::move(file)), file_size_(file_->size()), page_size_(std::max<std::uint64_t>(page_size, 512)),
      page_limit_(std::max<std::uint64_t>(max_pages, 2)) {}

paged_file_impl::~paged_file_impl() = default;

const std::vector<std::uint8_t>& paged_file_impl::fetchPage_(std::uint64_t index) const {
    if (auto found = pages_.find(index); found != pages_.end()) {
        touch_(found->second);
        return found->second.bytes;
    }
    const std::uint64_t base = index * page_size_;
    const std::uint64_t n = base < file_size_ ? std::min(page_size_, file_size_ - base) : 0;
    // The room of the page evicted last is read into again: a page of the same size (all but the
    // last) needs neither new memory nor clearing.
    std::vector<std::uint8_t> bytes = std::move(spare_);
    bytes.resize(n);
    // A page is read within a scan, which no cancellation ends midway.
    const impl::held_cancellation held;
    // The file is looked at after the page is read: a write that reached any byte of the page
    // changed the file's times before the read returned.
    if (n != 0 && (!read_at(file_->descriptor(), bytes.data(), n, base) || !file_->unchanged())) {
        spare_ = std::move(bytes);
        // A file cut short while it was read ends early, and is reported as changed.
        file_->check();
        throw std::runtime_error("Short fread on page");
    }
    // The page is read before anything is evicted, so a failed read leaves the cache as it was.
    if (pages_.size() >= page_limit_) {
        evict_();
    }
    recency_.push_front(index);
    auto& e = pages_[index];
    e.bytes = std::move(bytes);
    e.node = recency_.begin();
    return e.bytes;
}

void paged_file_impl::touch_(entry& e) const { recency_.splice(recency_.begin(), recency_, e.node); }

void paged_file_impl::evict_() const {
    if (recency_.empty()) {
        return;
    }
    const auto evicted = pages_.find(recency_.back());
    spare_ = std::move(evicted->second.bytes);
    pages_.erase(evicted);
    recency_.pop_back();
    ++evictions_;
}

char paged_file_impl::get(std::uint64_t pos) const {
    if (pos >= file_size_) {
        throw std::out_of_range("get out of range");
    }
    const auto& page = fetchPage_(pos / page_size_);
    const std::uint64_t within = pos % page_size_;
    if (within >= page.size()) {
        throw std::out_of_range("offset beyond valid page bytes");
    }
    return static_cast<char>(page[within]);
}

std::uint64_t paged_file_impl::get_u64(std::uint64_t pos) const {
    if (!fits(pos, 8, file_size_)) {
        throw std::out_of_range("get_u64 out of range");
    }
    const auto& page = fetchPage_(pos / page_size_);
    const std::uint64_t within = pos % page_size_;
    if (within + 8 <= page.size()) {
        return load_le<std::uint64_t>(page.data() + within);
    }
    return assemble_le<std::uint64_t>(*this, pos);
}

std::uint32_t paged_file_impl::get_u32(std::uint64_t pos) const {
    if (!fits(pos, 4, file_size_)) {
        throw std::out_of_range("get_u32 out of range");
    }
    const auto& page = fetchPage_(pos / page_size_);
    const std::uint64_t within = pos % page_size_;
    if (within + 4 <= page.size()) {
        return load_le<std::uint32_t>(page.data() + within);
    }
    return assemble_le<std::uint32_t>(*this, pos);
}

void paged_file_impl::push_next_page(std::string_view) {
    throw std::logic_error("push_next_page: backend does not support pushed mode");
}

// --- pushed pages ---

std::string_view pushed_sequential_impl::contiguous(std::uint64_t pos) const {
    if (pos < dropped_) {
        throw std::out_of_range("pushed backend: internal inconsistency");
    }
    std::uint64_t base = dropped_;
    for (const auto& page : pages_) {
        if (pos - base < page.bytes.size()) {
            const std::uint64_t within = pos - base;
            return {reinterpret_cast<const char*>(page.bytes.data()) + within, page.bytes.size() - within};
        }
        base += page.bytes.size();
    }
    throw std::out_of_range("pushed backend: position not committed yet");
}

char pushed_sequential_impl::get(std::uint64_t pos) const { return contiguous(pos).front(); }

std::uint64_t pushed_sequential_impl::get_u64(std::uint64_t pos) const {
    if (!fits(pos, 8, size())) {
        throw std::out_of_range("get_u64 out of range");
    }
    const std::string_view run = contiguous(pos);
    if (run.size() >= 8) {
        return load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(run.data()));
    }
    return assemble_le<std::uint64_t>(*this, pos);
}

std::uint32_t pushed_sequential_impl::get_u32(std::uint64_t pos) const {
    if (!fits(pos, 4, size())) {
        throw std::out_of_range("get_u32 out of range");
    }
    const std::string_view run = contiguous(pos);
    if (run.size() >= 4) {
        return load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(run.data()));
    }
    return assemble_le<std::uint32_t>(*this, pos);
}

void pushed_sequential_impl::push_next_page(std::string_view bytes) {
    pages_.push_back(file_reader_page{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    queued_ += bytes.size();
}

void pushed_sequential_impl::drop_pages(std::uint64_t pos) {
    while (!pages_.empty() && pos >= dropped_ && pos - dropped_ >= pages_.front().bytes.size()) {
        dropped_ += pages_.front().bytes.size();
        queued_ -= pages_.front().bytes.size();
        pages_.pop_front();
    }
}

} // namespace kestrum
