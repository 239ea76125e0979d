#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrum {

// Multi-byte reads are defined little-endian and served straight from memory.
static_assert(std::endian::native == std::endian::little);

// Selects the constructors of a buffer that the caller fills page by page.
struct caller_fed_tag {};

namespace impl {
// The file a model reads, opened once and watched for changes while it is read.
class watched_file;

// Memory for a buffer of `bytes` bytes, left uninitialised. A large buffer comes straight from the
// system, placed so that the kernel may back it with huge pages: reading a file into fresh memory
// otherwise takes a page fault per small page.
void* allocate_buffer(std::size_t bytes);
void deallocate_buffer(void* memory, std::size_t bytes) noexcept;

// Makes new elements of a vector without value-initialising them, so that a buffer about to be
// filled by a read is not zeroed first.
template <typename T>
struct uninitialized_allocator : std::allocator<T> {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    template <typename U>
    struct rebind {
        using other = uninitialized_allocator<U>;
    };

    uninitialized_allocator() = default;
    template <typename U>
    uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocate_buffer(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { deallocate_buffer(p, n * sizeof(T)); }

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
} // namespace impl

// The whole input in one contiguous buffer: a file loaded with one read, or the caller-fed
// buffer of the streamer's push mode, which grows with every pushed page. A file that changes
// while it is loaded fails the load with a message naming it ("<path> changed while it was read").
class full_buffer_impl {
public:
    explicit full_buffer_impl(const std::string& path);
    explicit full_buffer_impl(const std::shared_ptr<impl::watched_file>& file);
    explicit full_buffer_impl(caller_fed_tag);
    full_buffer_impl(std::string_view bytes, caller_fed_tag);

    std::uint64_t size() const { return length_; }
    char get(std::uint64_t pos) const {
        if (pos >= length_) {
            throw std::out_of_range("get out of range");
        }
        return static_cast<char>(bytes_[pos]);
    }
    std::uint64_t get_u64(std::uint64_t pos) const;
    std::uint32_t get_u32(std::uint64_t pos) const;
    void push_next_page(std::string_view bytes);
    void drop_pages(std::uint64_t) {}

    // The bytes from pos to the end of the buffer. The pointer is valid until the next push.
    std::string_view contiguous(std::uint64_t pos) const {
        return {reinterpret_cast<const char*>(bytes_.data()) + pos, length_ - pos};
    }

    // Gives the memory of the bytes before `pos` back to the system, for a reader that reads none
    // of them again: those bytes read as zeros afterwards. The memory goes in large steps, and only
    // that of a large buffer.
    void release_before(std::uint64_t pos) {
        if (pos >= released_ + release_step) {
            release_before_(pos);
        }
    }

private:
    static constexpr std::uint64_t release_step = std::uint64_t{2} << 20;
    void release_before_(std::uint64_t pos);
    // Reads the whole file into the buffer.
    void load(const impl::watched_file& file);

    std::vector<std::uint8_t, impl::uninitialized_allocator<std::uint8_t>> bytes_;
    std::uint64_t length_ = 0;
    // The bytes before this were given back.
    std::uint64_t released_ = 0;
};

// A file that stays open and is read in fixed-size pages kept in a least-recently-used cache,
// so arbitrarily large files are read with bounded memory. Each page read from the file is checked
// to come from the file as it was opened: a page of a file that changed since is refused with a
// message naming it ("<path> changed while it was read"), and so is every page read after it.
class paged_file_impl {
public:
    struct entry {
        std::vector<std::uint8_t> bytes;
        std::list<std::uint64_t>::iterator node;
    };

    paged_file_impl(const std::string& path, std::uint64_t page_size, std::uint64_t max_pages);
    // Pages of an open file, which readers of one model share.
    paged_file_impl(std::shared_ptr<impl::watched_file> file, std::uint64_t page_size, std::uint64_t max_pages);
    ~paged_file_impl();
    paged_file_impl(const paged_file_impl&) = delete;
    paged_file_impl& operator=(const paged_file_impl&) = delete;

    std::uint64_t size() const { return file_size_; }
    char get(std::uint64_t pos) const;
    std::uint64_t get_u64(std::uint64_t pos) const;
    std::uint32_t get_u32(std::uint64_t pos) const;
    [[noreturn]] void push_next_page(std::string_view bytes);
    void drop_pages(std::uint64_t) {}

    std::uint64_t page_size() const { return page_size_; }
    std::uint64_t page_limit() const { return page_limit_; }
    // Grows with every eviction; a reader trusts its window only while this is unchanged.
    std::uint64_t evictions() const { return evictions_; }

    const std::vector<std::uint8_t>& fetchPage_(std::uint64_t index) const;
    void touch_(entry& e) const;
    void evict_() const;

private:
    std::shared_ptr<impl::watched_file> file_;
    std::uint64_t file_size_ = 0;
    std::uint64_t page_size_ = 0;
    std::uint64_t page_limit_ = 0;
    mutable std::list<std::uint64_t> recency_;
    mutable std::unordered_map<std::uint64_t, entry> pages_;
    // The bytes of the page evicted last, kept for the next page to be read into.
    mutable std::vector<std::uint8_t> spare_;
    mutable std::uint64_t evictions_ = 0;
};

struct file_reader_page {
    std::vector<std::uint8_t> bytes;
};

// A queue of pages supplied by the caller; offsets stay absolute when old pages are released.
class pushed_sequential_impl {
public:
    pushed_sequential_impl() = default;

    std::uint64_t size() const { return dropped_ + queued_; }
    char get(std::uint64_t pos) const;
    std::uint64_t get_u64(std::uint64_t pos) const;
    std::uint32_t get_u32(std::uint64_t pos) const;
    void push_next_page(std::string_view bytes);
    void drop_pages(std::uint64_t pos);

    // The bytes from pos to the end of the page that holds pos; empty when pos is not held.
    std::string_view contiguous(std::uint64_t pos) const;

private:
    std::deque<file_reader_page> pages_;
    std::uint64_t dropped_ = 0;
    // Bytes in the queued pages, kept so that the size, asked for at every read, costs nothing.
    std::uint64_t queued_ = 0;
};

// The cursor through which all STEP reading sees its input. It is a small value: a copy shares
// the source, so a scan can look ahead on a copy and leave the original where it was.
template <typename Source>
class file_reader {
public:
    using source_type = Source;

    explicit file_reader(const std::string& path)
        requires std::same_as<Source, full_buffer_impl>
        : source_(std::make_shared<Source>(path)) {}
    explicit file_reader(const std::shared_ptr<impl::watched_file>& file)
        requires std::same_as<Source, full_buffer_impl>
        : source_(std::make_shared<Source>(file)) {}
    explicit file_reader(caller_fed_tag tag)
        requires std::same_as<Source, full_buffer_impl>
        : source_(std::make_shared<Source>(tag)) {}
    file_reader(const std::string& path, std::uint64_t page_size, std::uint64_t max_pages)
        requires std::same_as<Source, paged_file_impl>
        : source_(std::make_shared<Source>(path, page_size, max_pages)) {}
    file_reader(std::shared_ptr<impl::watched_file> file, std::uint64_t page_size, std::uint64_t max_pages)
        requires std::same_as<Source, paged_file_impl>
        : source_(std::make_shared<Source>(std::move(file), page_size, max_pages)) {}
    file_reader()
        requires std::same_as<Source, pushed_sequential_impl>
        : source_(std::make_shared<Source>()) {}

    const std::shared_ptr<Source>& source() const { return source_; }
    std::uint64_t size() const { return source_->size(); }
    std::uint64_t offset() const { return offset_; }
    bool eof() const { return offset_ >= size(); }

    char peek() const {
        if (offset_ >= size()) {
            throw std::out_of_range("peek at EOF");
        }
        if constexpr (paged) {
            if (const char* p = window_at_(offset_, 1)) {
                return *p;
            }
        }
        return source_->get(offset_);
    }

    std::uint64_t peek_u64() const {
        if (size() - std::min(size(), offset_) < 8) {
            throw std::out_of_range("peek_u64 at EOF");
        }
        if constexpr (paged) {
            if (const char* p = window_at_(offset_, 8)) {
                return load_le_<std::uint64_t>(p);
            }
        }
        return source_->get_u64(offset_);
    }

    std::uint32_t peek_u32() const {
        if (size() - std::min(size(), offset_) < 4) {
            throw std::out_of_range("peek_u32 at EOF");
        }
        if constexpr (paged) {
            if (const char* p = window_at_(offset_, 4)) {
                return load_le_<std::uint32_t>(p);
            }
        }
        return source_->get_u32(offset_);
    }

    void increment(std::uint64_t n = 1) {
        if (offset_ + n > size()) {
            throw std::out_of_range("increment past EOF");
        }
        offset_ += n;
    }

    void seek(std::uint64_t pos) {
        if (pos > size()) {
            throw std::out_of_range("seek out of range");
        }
        offset_ = pos;
    }

    // The bytes from the cursor that the source holds in one piece: the rest of a whole buffer,
    // of the current page, or of the current pushed page. Empty at the end of the input. The view
    // is valid until the next read through this reader or a copy, or the next push.
    std::string_view contiguous() const {
        if (offset_ >= size()) {
            return {};
        }
        if constexpr (paged) {
            window_at_(offset_, 1);
            return {window_bytes_ + (offset_ - window_base_), static_cast<std::size_t>(window_end_ - offset_)};
        } else {
            return source_->contiguous(offset_);
        }
    }

    // Makes the page holding pos the window; a pointer to pos when n bytes fit in that page.
    const char* cached_refresh_(std::uint64_t pos, std::uint64_t n) const
        requires std::same_as<Source, paged_file_impl>
    {
        const std::uint64_t index = pos / source_->page_size();
        const auto& bytes = source_->fetchPage_(index);
        window_bytes_ = reinterpret_cast<const char*>(bytes.data());
        window_base_ = index * source_->page_size();
        window_end_ = window_base_ + bytes.size();
        window_evictions_ = source_->evictions();
        return pos + n <= window_end_ ? window_bytes_ + (pos - window_base_) : nullptr;
    }

private:
    static constexpr bool paged = std::same_as<Source, paged_file_impl>;

    template <typename T>
    static T load_le_(const char* p) {
        T value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }

    const char* window_at_(std::uint64_t pos, std::uint64_t n) const {
        if (window_bytes_ != nullptr && pos >= window_base_ && pos + n <= window_end_ &&
            window_evictions_ == source_->evictions()) {
            return window_bytes_ + (pos - window_base_);
        }
        return cached_refresh_(pos, n);
    }

    std::shared_ptr<Source> source_;
    std::uint64_t offset_ = 0;
    mutable const char* window_bytes_ = nullptr;
    mutable std::uint64_t window_base_ = 0;
    mutable std::uint64_t window_end_ = 0;
    mutable std::uint64_t window_evictions_ = 0;
};

} // namespace kestrum
