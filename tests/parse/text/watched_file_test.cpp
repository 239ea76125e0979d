/*
 * Checks that a file altered while it is being read is noticed and that its bytes are refused. A
 * watched_file is opened first, the file is then changed on disk, and the tests ask the watcher
 * directly or read through a whole buffer or a paged reader built on the same path. What counts is
 * the file that was opened, not the path: replacing or removing the path is no change. The order
 * of settling, opening, changing and reading matters, since a change is judged against the state
 * at the open.
 */
#include "text/watched_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kestrum/file_reader.h"
#include "kestrum/logger.h"
#include "parse/file_changes.h"
#include "parse/reading_threads.h"
#include "parse/streamer_fixture.h"
#include "support/temp_directory.h"

namespace kestrum::test {
namespace {

// A file of `size` bytes, settled so that any change from now on gives it new times.
std::filesystem::path settled_file(const temp_directory& folder, std::size_t size) {
    const std::filesystem::path path = folder.write("in.ifc", std::string(size, 'a'));
    settle(path);
    return path;
}

// Message expected from direct checks, buffered reads and paged reads alike.
std::string changed_text(const std::filesystem::path& path) { return path.string() + " changed while it was read"; }

TEST(watched_file, tells_a_change_of_the_open_file_from_a_new_file_at_its_path) {
    // The change flag says whether the open file itself was altered. After a rename or a removal
    // the open file still has its old contents, so those two cases expect no change.
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> act;
        bool change;
    } cases[] = {
        {"left alone", [](const std::filesystem::path&) {}, false},
        {"rewritten in place to the same size", [](const auto& path) { overwrite(path, 10, "b"); }, true},
        {"grown", [](const auto& path) { overwrite(path, 100, "b"); }, true},
        {"cut short", [](const auto& path) { std::filesystem::resize_file(path, 50); }, true},
        {"rewritten with its modification time put back",
         [](const auto& path) {
             struct stat before;
             ::stat(path.c_str(), &before);
             // Size and modification time both end up as they were, so comparing these two alone
             // would miss the rewrite. Setting the times with utimensat does not put back the
             // status change time.
             overwrite(path, 10, "b");
             // The order is fixed by utimensat: access time first, then modification time.
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         },
         true},
        {"replaced by a rename", [](const auto& path) { replace_by_rename(path, std::string(100, 'b')); }, false},
        {"removed", [](const auto& path) { std::filesystem::remove(path); }, false},
    };
    for (const auto& c : cases) {
        temp_directory folder;
        const std::filesystem::path path = settled_file(folder, 100);
        const impl::watched_file file(path.string());
        EXPECT_EQ(file.size(), 100u);
        ASSERT_TRUE(file.unchanged()) << c.what;
        c.act(path);
        EXPECT_EQ(file.unchanged(), !c.change) << c.what;
        // A second question must get the same answer, so looking at the file may not reset what it
        // is compared with.
        EXPECT_EQ(file.unchanged(), !c.change) << c.what << ", asked again";
    }
}

TEST(watched_file, a_change_is_thrown_every_time_and_reported_once) {
    temp_directory folder;
    const std::filesystem::path path = settled_file(folder, 100);
    const impl::watched_file file(path.string());
    EXPECT_NO_THROW(file.check());
    EXPECT_NO_THROW(file.refuse_if_changed()) << "before a change is seen";
    overwrite(path, 0, "b");
    // The file is already changed here, but refuse_if_changed() goes by what check() has found
    // before. It starts to throw after the first check() in the loop.
    EXPECT_NO_THROW(file.refuse_if_changed()) << "it looks at nothing";
    // The second round shows that the change is remembered and does not count as the new normal
    // state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            file.check();
            ADD_FAILURE() << "no change seen, attempt " << attempt;
        } catch (const impl::file_changed& e) {
            EXPECT_EQ(e.what(), changed_text(path));
        }
        EXPECT_THROW(file.refuse_if_changed(), impl::file_changed);
    }
    logger log;
    keep_log(log);
    file.report_change(log);
    file.report_change(log);
    const std::string text = log.get_log();
    const std::size_t first = text.find("[error] [SYS404] ");
    EXPECT_NE(first, std::string::npos) << text;
    // The tag begins 9 characters into the match, so a search from 12 starts inside it and can
    // find nothing but a second report.
    EXPECT_EQ(text.find("SYS404", first + 12), std::string::npos) << text << "reported twice";
    EXPECT_NE(text.find(changed_text(path)), std::string::npos) << text;
    EXPECT_EQ(log.max_severity(), logger::error);
}

// The whole buffer is read after the open, on one thread or in stretches on several: either way
// the read is refused when the file changed in between, and also when it was cut short.
TEST(watched_file, a_whole_buffer_is_refused_when_the_file_changed_after_the_open) {
    for (const unsigned threads : {1u, 4u}) {
        for (const bool cut : {false, true}) {
            const reading_threads setting(threads, 4096);
            temp_directory folder;
            const std::filesystem::path path = settled_file(folder, 65536);
            // Opened before the change below, so the buffer gets a watcher that knows the file's
            // earlier state.
            const auto file = std::make_shared<impl::watched_file>(path.string());
            if (cut) {
                // Reading now runs out of bytes at 1000 of the 65536 expected. This must be
                // reported as a changed file and not as some other read error.
                std::filesystem::resize_file(path, 1000);
            } else {
                overwrite(path, 40000, "b");
            }
            try {
                // The constructor does the reading, so the exception comes from here and no buffer
                // with mixed contents is left behind.
                full_buffer_impl source(file);
                ADD_FAILURE() << threads << " threads: the changed file was read";
            } catch (const impl::file_changed& e) {
                EXPECT_EQ(e.what(), changed_text(path)) << threads << " threads";
            }
        }
    }
}

TEST(watched_file, a_whole_buffer_of_a_file_left_alone_is_read) {
    const reading_threads setting(4, 4096);
    temp_directory folder;
    // The size is 16 * 4096 + 1, so the z lies alone past the last full 4096 bytes and would be
    // lost if the remainder were not read.
    const std::filesystem::path path = folder.write("in.ifc", std::string(65536, 'a') + "z");
    const full_buffer_impl source(std::make_shared<impl::watched_file>(path.string()));
    EXPECT_EQ(source.size(), 65537u);
    EXPECT_EQ(source.get(65536), 'z');
}

// Pages read after a change are refused, and so is every page read after that, cached ones aside:
// they were read from the file as it was.
TEST(watched_file, a_paged_file_refuses_the_pages_it_reads_after_a_change) {
    for (const bool cut : {false, true}) {
        temp_directory folder;
        const std::filesystem::path path = settled_file(folder, 4096);
        file_reader<paged_file_impl> reader(path.string(), 512, 2);
        // Brings page 0 into the cache before the file changes; the last check of the loop relies
        // on it.
        EXPECT_EQ(reader.peek(), 'a');
        if (cut) {
            std::filesystem::resize_file(path, 1000);
        } else {
            overwrite(path, 2048, "b");
        }
        // The pages start at 2048 and 3072. The overwrite touches page 4 alone, yet page 6 must be
        // refused too, and after the cut both lie past the end at 1000.
        for (const std::uint64_t page : {4, 6}) {
            reader.seek(page * 512);
            try {
                reader.peek();
                ADD_FAILURE() << "page " << page << " of the changed file was read";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), changed_text(path)) << "page " << page << (cut ? ", cut" : "");
            }
        }
        // Page 0 can no longer be read from the file, so this succeeds only if the refused pages
        // did not push it out of the cache.
        reader.seek(0);
        EXPECT_EQ(reader.peek(), 'a') << "a page read before the change";
    }
}

} // namespace
} // namespace kestrum::test
