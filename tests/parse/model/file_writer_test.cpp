// Writing a whole model to a stream: the text reaches the stream's buffer in large blocks, and a
// buffer that refuses text leaves the stream bad without any exception of the writer's own.

#include "kestrum/file.h"
#include "model/block_output.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <ios>
#include <iterator>
#include <streambuf>
#include <string>

#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

// A model whose text fills two blocks and part of a third.
const std::string& long_model_text() {
    static const std::string text = [] {
        std::string data;
        for (int id = 1; data.size() < 2 * impl::block_output::block_size + 1000; ++id) {
            data += "#" + std::to_string(id) + "=IFCCARTESIANPOINT((" + std::to_string(id) + ".5,-2.25,0.));\n";
        }
        return spf_file(data);
    }();
    return text;
}

// Keeps what it is given and counts how it is given: each call that hands it text (it has no
// buffer of its own, so every piece comes as a call), each flush and each change of locale.
class counting_buffer : public std::streambuf {
public:
    std::string text;
    int handed = 0;
    int flushes = 0;
    int locale_changes = 0;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        ++handed;
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        ++handed;
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            text += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        ++flushes;
        return 0;
    }
    void imbue(const std::locale&) override { ++locale_changes; }
};

TEST(file_writer, text_reaches_the_stream_a_block_at_a_time) {
    temp_directory folder;
    captured_log captured;
    const auto model = open_text(long_model_text(), open_mode::memory, captured.log, folder);
    ASSERT_EQ(model->status, 0);
    counting_buffer buffer;
    std::ostream os(&buffer);
    os << *model;
    EXPECT_TRUE(os.good());
    EXPECT_EQ(buffer.text, long_model_text());
    EXPECT_EQ(buffer.handed, 3);
    EXPECT_EQ(buffer.flushes, 1);
    EXPECT_EQ(buffer.locale_changes, 0);
}

// While alive, writes past `bytes` in any file fail with EFBIG instead of raising SIGXFSZ.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &before_);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
        signal_before_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, signal_before_);
    }

private:
    rlimit before_{};
    void (*signal_before_)(int) = nullptr;
};

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(file_writer, a_file_that_cannot_grow_leaves_the_stream_bad_and_nothing_thrown) {
    temp_directory folder;
    captured_log captured;
    const auto model = open_text(long_model_text(), open_mode::memory, captured.log, folder);
    ASSERT_EQ(model->status, 0);
    const std::size_t size = long_model_text().size();
    const std::size_t block = impl::block_output::block_size;
    const auto path = folder.path() / "written.ifc";
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, block - 1, block, block + 1,
                                    2 * block + 1, size - 1, size}) {
        std::ofstream out(path, std::ios::binary);
        {
            const file_size_limit limited(limit);
            EXPECT_NO_THROW(out << *model) << limit;
        }
        EXPECT_EQ(out.bad(), limit < size) << limit;
        out.close();
        if (limit == size) {
            EXPECT_EQ(file_text(path), long_model_text());
        }
    }
}

// A caller that asks for exceptions on a bad stream gets the stream's own.
TEST(file_writer, a_stream_that_throws_on_failure_throws_its_own_exception) {
    temp_directory folder;
    captured_log captured;
    const auto model = open_text(long_model_text(), open_mode::memory, captured.log, folder);
    ASSERT_EQ(model->status, 0);
    std::ofstream out(folder.path() / "written.ifc", std::ios::binary);
    out.exceptions(std::ios::badbit);
    const file_size_limit limited(4096);
    EXPECT_THROW(out << *model, std::ios_base::failure);
    EXPECT_TRUE(out.bad());
}

} // namespace
} // namespace kestrum::test
