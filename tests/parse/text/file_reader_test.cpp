/*
 * Runs one set of expectations over three byte sources, a whole-file buffer, a paged file cache
 * and pages pushed by the caller, so that a reader behaves alike on top of each. The typed tests
 * get their reader from a small factory per source and compare what it returns with bytes
 * computable from their offset. The tests after them go to the sources directly, for what is
 * theirs alone: page eviction, size floors, releasing pushed pages and growing a caller-fed
 * buffer. Exact exception messages are part of what is checked.
 */
#include "kestrum/file_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <unistd.h>

namespace {

using namespace kestrum;
namespace fs = std::filesystem;

// Passes only if f throws E, or a type derived from it, with exactly this message. Another
// exception type is not caught here and fails the test through the framework. The message is a
// std::string, so the comparison is by content, not by pointer.
template <typename E>
void expect_error(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected an exception with message: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    }
}

class temp_file {
public:
    // The process id keeps test programs running side by side apart, the counter keeps files
    // within one program apart. The stream is a temporary, so the bytes are flushed and the file
    // closed before the constructor returns.
    explicit temp_file(const std::string& bytes)
        : path_(fs::temp_directory_path() /
                ("kestrum_reader_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~temp_file() { fs::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// 2,000 bytes where byte i holds i modulo 256: every offset is recognisable.
std::string counting_bytes() {
    std::string bytes(2000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 256);
    }
    return bytes;
}

// Puts n bytes together with the lowest address as the lowest byte, for n up to 8. The cast to an
// unsigned byte comes first, since a negative char would otherwise fill the upper bits with ones.
std::uint64_t expected_u64(const std::string& bytes, std::size_t pos, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[pos + i])) << (8 * i);
    }
    return value;
}

// The same content seen through every reader kind; pages are kept small so that reads cross
// page edges and the paged cache evicts.
template <typename Source>
struct reader_kind;

template <>
struct reader_kind<full_buffer_impl> {
    static file_reader<full_buffer_impl> make(const temp_file& f, const std::string&) {
        return file_reader<full_buffer_impl>(f.path());
    }
};

template <>
struct reader_kind<paged_file_impl> {
    static file_reader<paged_file_impl> make(const temp_file& f, const std::string&) {
        // 2,000 bytes in pages of 512 make four pages, the last of 464 bytes. With room for two,
        // one pass over the input has to evict.
        return file_reader<paged_file_impl>(f.path(), 512, 2);
    }
};

template <>
struct reader_kind<pushed_sequential_impl> {
    static file_reader<pushed_sequential_impl> make(const temp_file&, const std::string& bytes) {
        file_reader<pushed_sequential_impl> reader;
        // Pages of three bytes make an 8-byte read span three or four pages, and 2,000 bytes leave
        // a last page of two.
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            reader.source()->push_next_page(std::string_view(bytes).substr(i, 3));
        }
        return reader;
    }
};

template <typename Source>
class file_reader_kinds : public ::testing::Test {};

using sources = ::testing::Types<full_buffer_impl, paged_file_impl, pushed_sequential_impl>;
TYPED_TEST_SUITE(file_reader_kinds, sources);

TYPED_TEST(file_reader_kinds, every_kind_reads_the_same_bytes_and_ends_alike) {
    const std::string bytes = counting_bytes();
    const temp_file file(bytes);
    auto reader = reader_kind<TypeParam>::make(file, bytes);
    ASSERT_EQ(reader.size(), bytes.size());

    std::string seen;
    while (!reader.eof()) {
        const std::size_t pos = reader.offset();
        // A wide peek needs all its bytes, so the last 8-byte one is at 1992 and the last 4-byte
        // one at 1996. Single bytes go on to the end.
        if (pos + 8 <= bytes.size()) {
            ASSERT_EQ(reader.peek_u64(), expected_u64(bytes, pos, 8)) << "at " << pos;
        }
        if (pos + 4 <= bytes.size()) {
            ASSERT_EQ(reader.peek_u32(), expected_u64(bytes, pos, 4)) << "at " << pos;
        }
        seen += reader.peek();
        reader.increment(1);
    }
    EXPECT_EQ(seen, bytes);

    // Five bytes remain at 1995 and three at 1997, each too few for the read that follows. An
    // increment of 4 from 1997 would end at 2001, one past the permitted end.
    reader.seek(1995);
    expect_error<std::out_of_range>([&] { reader.peek_u64(); }, "peek_u64 at EOF");
    reader.seek(1997);
    expect_error<std::out_of_range>([&] { reader.peek_u32(); }, "peek_u32 at EOF");
    expect_error<std::out_of_range>([&] { reader.increment(4); }, "increment past EOF");
    EXPECT_EQ(reader.offset(), 1997u) << "a failed read never moves the cursor";

    // The end itself is a valid position to seek to, only reading or moving on from it fails.
    reader.seek(reader.size());
    EXPECT_TRUE(reader.eof());
    expect_error<std::out_of_range>([&] { reader.peek(); }, "peek at EOF");
    expect_error<std::out_of_range>([&] { reader.increment(1); }, "increment past EOF");
    expect_error<std::out_of_range>([&] { reader.seek(reader.size() + 1); }, "seek out of range");

    // A copy is an independent cursor over the same source.
    reader.seek(10);
    auto copy = reader;
    copy.increment(8);
    EXPECT_EQ(reader.peek(), bytes[10]);
    EXPECT_EQ(copy.peek(), bytes[18]);
}

TYPED_TEST(file_reader_kinds, contiguous_runs_cover_the_input_exactly) {
    const std::string bytes = counting_bytes();
    const temp_file file(bytes);
    auto reader = reader_kind<TypeParam>::make(file, bytes);
    std::string seen;
    for (std::string_view run = reader.contiguous(); !run.empty(); run = reader.contiguous()) {
        seen.append(run);
        // Moves past the run by hand, as the loop ends only once the cursor has reached the end
        // and the run is empty. How long a run is may differ between sources; the runs joined
        // together may not.
        reader.seek(reader.offset() + run.size());
    }
    EXPECT_EQ(seen, bytes);
}

TEST(file_reader, empty_and_missing_files) {
    const temp_file empty("");
    file_reader<full_buffer_impl> reader(empty.path());
    EXPECT_EQ(reader.size(), 0u);
    expect_error<std::out_of_range>([&] { reader.peek(); }, "peek at EOF");
    reader.seek(0);
    expect_error<std::out_of_range>([&] { reader.seek(1); }, "seek out of range");
    expect_error<std::out_of_range>([&] { reader.increment(1); }, "increment past EOF");

    paged_file_impl paged(empty.path(), 512, 2);
    EXPECT_EQ(paged.size(), 0u);
    expect_error<std::out_of_range>([&] { paged.get(0); }, "get out of range");

    const std::string missing = (fs::temp_directory_path() / "kestrum_no_such_file").string();
    const std::string directory = fs::temp_directory_path().string();
    const std::pair<std::string, std::string> failures[] = {
        {missing, "No such file or directory"},
        {directory, "Is a directory"},
    };
    for (const auto& [path, reason] : failures) {
        const std::string message = "Failed to open file \"" + path + "\": " + reason;
        // A lambda cannot capture a structured binding directly in C++17, hence the reference
        // under the same name.
        expect_error<std::runtime_error>([&path = path] { full_buffer_impl source(path); }, message);
        expect_error<std::runtime_error>([&path = path] { paged_file_impl source(path, 512, 2); }, message);
    }
}

TEST(paged_file, page_size_and_limit_have_floors) {
    const temp_file file(counting_bytes());
    // Sizes below 512 are raised to 512, while 513 stays as it is: nothing is rounded to a
    // multiple. The page limit below has its floor at 2 in the same way.
    const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{0, 512}, {1, 512}, {512, 512}, {513, 513}};
    for (const auto& [argument, expected] : sizes) {
        EXPECT_EQ(paged_file_impl(file.path(), argument, 2).page_size(), expected);
    }
    const std::pair<std::uint64_t, std::uint64_t> limits[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}};
    for (const auto& [argument, expected] : limits) {
        EXPECT_EQ(paged_file_impl(file.path(), 512, argument).page_limit(), expected);
    }
}

TEST(paged_file, evicts_the_least_recently_fetched_page) {
    const temp_file file(counting_bytes());
    paged_file_impl paged(file.path(), 0, 0);
    // The second fetch of page 0 makes page 1 the older one, so page 2 pushes out page 1. A cache
    // that evicted in order of loading would drop page 0 instead, and fetching it again would
    // raise the count.
    for (std::uint64_t page : {0, 1, 0, 2}) {
        paged.fetchPage_(page);
    }
    EXPECT_EQ(paged.evictions(), 1u);
    paged.fetchPage_(0);  // still resident: page 1 was the one evicted
    EXPECT_EQ(paged.evictions(), 1u);
    paged.fetchPage_(1);
    EXPECT_EQ(paged.evictions(), 2u);
    EXPECT_EQ(paged.fetchPage_(3).size(), 2000u - 3 * 512) << "the last page holds only the remaining bytes";
}

TEST(paged_file, reads_at_page_edges_and_file_end) {
    const std::string bytes = counting_bytes();
    const temp_file file(bytes);
    paged_file_impl paged(file.path(), 512, 2);
    // Bytes 509 to 511 are FD FE FF and byte 512 starts over at 00, so the value crosses both the
    // page edge and the wrap of the pattern. Byte 1999 is 1999 - 7 * 256 = 207, or 0xCF.
    EXPECT_EQ(paged.get_u64(509), 0x0403020100FFFEFDull);
    EXPECT_EQ(paged.get_u32(510), 0x0100FFFEu);
    EXPECT_EQ(static_cast<std::uint8_t>(paged.get(1999)), 0xCF);
    expect_error<std::out_of_range>([&] { paged.get(2000); }, "get out of range");
    // Both reads would end at 2001, one byte past the file.
    expect_error<std::out_of_range>([&] { paged.get_u32(1997); }, "get_u32 out of range");
    expect_error<std::out_of_range>([&] { paged.get_u64(1993); }, "get_u64 out of range");
    expect_error<std::logic_error>([&] { paged.push_next_page("x"); },
                                   "push_next_page: backend does not support pushed mode");
}

TEST(paged_file, a_window_into_an_evicted_page_is_refreshed) {
    const std::string bytes = counting_bytes();
    const temp_file file(bytes);
    file_reader<paged_file_impl> a(file.path(), 512, 2);
    a.seek(5);
    EXPECT_EQ(a.peek(), bytes[5]);
    // The copy shares the two-page cache. Offset 600 lies in page 1 and 1100 in page 2, so the
    // second peek of b takes the place of the page a read from.
    auto b = a;
    b.seek(600);
    b.peek();
    b.seek(1100);
    b.peek();  // evicts page 0, into which a's window points
    EXPECT_EQ(a.peek(), bytes[5]);
    EXPECT_EQ(a.peek_u64(), expected_u64(bytes, 5, 8));
}

TEST(pushed_sequential, releases_whole_pages_and_keeps_offsets_absolute) {
    // The first page covers offsets 0 to 9, the second 10 to 14, and the 8-byte read at 7 joins
    // the two.
    pushed_sequential_impl pushed;
    pushed.push_next_page("0123456789");
    pushed.push_next_page("abcde");
    EXPECT_EQ(pushed.size(), 15u);
    EXPECT_EQ(pushed.get(14), 'e');
    EXPECT_EQ(pushed.get_u64(7), expected_u64("0123456789abcde", 7, 8));
    expect_error<std::out_of_range>([&] { pushed.get(15); }, "pushed backend: position not committed yet");
    expect_error<std::out_of_range>([&] { pushed.get_u32(12); }, "get_u32 out of range");

    pushed.drop_pages(9);  // page 0 still holds offset 9
    EXPECT_EQ(pushed.get(3), '3');
    // Page 0 ends at 10 and is released as a whole. Page 1 holds offset 12 and stays whole, so
    // offset 10 remains readable below. The size still counts the released bytes, which keeps
    // offsets valid.
    pushed.drop_pages(12);
    EXPECT_EQ(pushed.size(), 15u);
    EXPECT_EQ(pushed.get(12), 'c');
    expect_error<std::out_of_range>([&] { pushed.get(3); }, "pushed backend: internal inconsistency");
    pushed.drop_pages(2);  // below the first kept byte: nothing happens
    EXPECT_EQ(pushed.get(10), 'a');

    // An empty page takes up no offsets, so 'f' lands at 15. Dropping up to 15 then releases the
    // second page and keeps 'f'.
    pushed.push_next_page("");
    pushed.push_next_page("f");
    pushed.drop_pages(15);
    EXPECT_EQ(pushed.size(), 16u);
    EXPECT_EQ(pushed.get(15), 'f');
}

TEST(full_buffer, caller_fed_buffer_grows_with_each_page) {
    file_reader<full_buffer_impl> reader(caller_fed_tag{});
    EXPECT_TRUE(reader.eof());
    // The reader was at its end with no bytes; pushing to its source moves that end, and no new
    // reader is needed.
    reader.source()->push_next_page("ab");
    reader.source()->push_next_page("cd");
    EXPECT_EQ(reader.size(), 4u);
    EXPECT_EQ(reader.peek_u32(), expected_u64("abcd", 0, 4));
    // Unlike the pushed source, this one keeps its bytes after a drop, so offset 0 still reads.
    reader.source()->drop_pages(4);
    EXPECT_EQ(reader.source()->get(0), 'a');
    expect_error<std::out_of_range>([&] { reader.source()->get(4); }, "get out of range");
    expect_error<std::out_of_range>([&] { reader.source()->get_u64(0); }, "get_u64 out of range");

    full_buffer_impl copied("xyz", caller_fed_tag{});
    EXPECT_EQ(copied.size(), 3u);
    EXPECT_EQ(copied.get(2), 'z');
}

} // namespace
