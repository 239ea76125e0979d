#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/instance_data.h"
#include "parse/file_changes.h"
#include "parse/file_fixture.h"
#include "parse/reading_threads.h"

namespace kestrum::test {
namespace {

// Points #1 to #count, one per line, whose first coordinate is the digit: texts of two digits have
// the same size and their instances stand at the same offsets.
std::string points(int count, char digit) {
    std::string text;
    for (int name = 1; name <= count; ++name) {
        text += '#';
        text += std::to_string(name);
        text += "=IFCCARTESIANPOINT((";
        text += digit;
        text += ".,0.,0.));\n";
    }
    return text;
}

// About 200 KB: pages of 64 KiB are read one after the other.
constexpr int many = 5000;

// A stream buffer that passes everything to `target` and does `act` once, as soon as the text
// written to it holds `cue`: a reading writes its status lines and messages as it goes, so this is
// a point in the middle of a read.
class cue_buffer : public std::streambuf {
public:
    cue_buffer(std::ostream& target, std::string cue, std::function<void()> act)
        : target_(target), cue_(std::move(cue)), act_(std::move(act)) {}

private:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char one = traits_type::to_char_type(c);
            xsputn(&one, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        target_.write(s, n);
        seen_.append(s, static_cast<std::size_t>(n));
        if (act_ && seen_.find(cue_) != std::string::npos) {
            std::exchange(act_, nullptr)();
        }
        return n;
    }

    std::ostream& target_;
    std::string cue_;
    std::string seen_;
    std::function<void()> act_;
};

// Writes `text` to a file of the folder, settled so that any change from now on gives it new times.
std::filesystem::path settled(const temp_directory& folder, const std::string& text) {
    const std::filesystem::path path = folder.write("model.ifc", text);
    settle(path);
    return path;
}

std::unique_ptr<file> open_as(const std::filesystem::path& path, open_mode mode, logger& log) {
    streamer_schema();
    auto model = std::make_unique<file>(uninitialized_tag{}, log);
    model->lazy_indexing = mode == open_mode::lazy || mode == open_mode::lazy_paged;
    model->paged_reading = mode == open_mode::paged || mode == open_mode::lazy_paged;
    model->initialize(path.string(), filetype::guess, false);
    return model;
}

std::vector<std::string> errors(const std::vector<std::string>& messages) {
    std::vector<std::string> found;
    for (const std::string& message : messages) {
        if (message.starts_with("error")) {
            found.push_back(message);
        }
    }
    return found;
}

std::string reported(const std::filesystem::path& path) {
    return "error SYS404: " + path.string() + " changed while it was read";
}

// The first coordinate of a point, which loads it.
double first_coordinate(file& model, int name) {
    const express::entity point(model.instance_by_id(name));
    return point.get_value<std::vector<double>>("Coordinates").front();
}

// Every way of reading a file, with the file rewritten in place (same size, other values) at a
// point in the middle of the read that the reading's own output marks. The full read and the
// paged read of a file that the lazy open gives up on start after its notice.
TEST(file_change, a_file_changed_while_it_is_read_is_one_error_and_no_model) {
    const std::string no_endsec = spf_header_text() + "DATA;\n" + points(many, '0');
    const std::string twice_named = spf_file("#1=IFCCARTESIANPOINT((0.,0.,0.));\n" + points(many, '0'));
    const struct {
        const char* what;
        open_mode mode;
        std::string text;
        bool on_status_lines;
        std::string cue;
    } cases[] = {
        {"full read", open_mode::lazy, no_endsec, false, "Lazy loading not possible"},
        {"paged read", open_mode::paged, spf_file(points(many, '0')), true, "#1000"},
        {"lazy open", open_mode::lazy, twice_named, false, "Overwriting instance"},
        {"lazy open read paged in full", open_mode::lazy_paged, no_endsec, false, "Lazy loading not possible"},
    };
    for (const auto& c : cases) {
        // On one thread and in small stretches, the lazy open reads its pages after it filed the
        // first stretch, and so after its warning.
        const reading_threads one(1, 16384);
        temp_directory folder;
        const std::filesystem::path path = settled(folder, c.text);
        std::string other = c.text;
        for (std::size_t at = other.find("((0."); at != std::string::npos; at = other.find("((0.", at)) {
            other[at + 2] = '9';
        }
        bool rewritten = false;
        captured_log captured;
        cue_buffer cue(c.on_status_lines ? captured.status : captured.lines, c.cue, [&] {
            overwrite(path, 0, other);
            rewritten = true;
        });
        std::ostream cued(&cue);
        if (c.on_status_lines) {
            captured.log.set_output(&cued, &captured.lines);
        } else {
            captured.log.set_output(&captured.status, &cued);
        }
        const auto model = open_as(path, c.mode, captured.log);
        ASSERT_TRUE(rewritten) << c.what;
        EXPECT_EQ(model->status, 1) << c.what;
        const std::vector<std::string> messages = captured.messages();
        EXPECT_EQ(errors(messages), std::vector<std::string>{reported(path)}) << c.what;
        EXPECT_FALSE(model->check_file_unchanged()) << c.what;
        EXPECT_EQ(captured.messages(), messages) << c.what << ": reported once";
    }
}

// After a lazy open, instances are read from the file as they are first used: once the file is
// seen to have changed, none is loaded any more, even one whose page was read before.
TEST(file_change, a_lazily_opened_file_that_changed_refuses_every_later_load) {
    for (const open_mode mode : {open_mode::lazy, open_mode::lazy_paged}) {
        temp_directory folder;
        const std::filesystem::path path = settled(folder, spf_file(points(many, '0')));
        captured_log captured;
        const auto model = open_as(path, mode, captured.log);
        ASSERT_EQ(model->status, 0) << mode_name(mode);
        EXPECT_EQ(first_coordinate(*model, 2), 0.0) << mode_name(mode);
        overwrite(path, 0, spf_file(points(many, '9')));
        const std::string expected = reported(path);
        for (const int name : {many - 10, 3, many - 20}) {
            try {
                first_coordinate(*model, name);
                ADD_FAILURE() << mode_name(mode) << ": #" << name << " was loaded";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), path.string() + " changed while it was read") << mode_name(mode) << ", #" << name;
            }
            EXPECT_EQ(errors(captured.messages()), std::vector<std::string>{expected}) << mode_name(mode) << ", #" << name;
        }
        EXPECT_EQ(first_coordinate(*model, 2), 0.0) << mode_name(mode) << ": loaded before the change";
        EXPECT_FALSE(model->check_file_unchanged()) << mode_name(mode);
        EXPECT_EQ(errors(captured.messages()), std::vector<std::string>{expected}) << mode_name(mode);
    }
}

// A program asks once more before it commits to what it read: a change after the read is found
// then, and logged once however often it asks.
TEST(file_change, asked_again_a_change_after_the_read_is_found_and_logged_once) {
    for (const open_mode mode : {open_mode::full, open_mode::paged, open_mode::lazy, open_mode::lazy_paged}) {
        temp_directory folder;
        const std::filesystem::path path = settled(folder, spf_file(points(many, '0')));
        captured_log captured;
        const auto model = open_as(path, mode, captured.log);
        ASSERT_EQ(model->status, 0) << mode_name(mode);
        EXPECT_TRUE(model->check_file_unchanged()) << mode_name(mode);
        EXPECT_TRUE(captured.messages().empty()) << mode_name(mode);
        overwrite(path, 0, spf_file(points(many, '9')));
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(model->check_file_unchanged()) << mode_name(mode) << ", attempt " << attempt;
            EXPECT_EQ(captured.messages(), std::vector<std::string>{reported(path)})
                << mode_name(mode) << ", attempt " << attempt;
        }
    }
}

// Whether the system's call succeeded; what a row of the tables below does to the open file.
bool done(int result) { return result == 0; }
using file_action = std::function<bool(const std::filesystem::path&)>;

// A new file put at the path by a rename, a hard link added to the open file, or the file removed,
// leaves the open file as it was: the model goes on reading what it opened, and nothing changed.
TEST(file_change, a_rename_a_link_added_or_the_file_removed_is_no_change) {
    const struct {
        const char* what;
        file_action act;
    } cases[] = {
        {"a new file put at the path by a rename",
         [](const std::filesystem::path& path) {
             replace_by_rename(path, spf_file(points(many, '9')));
             return true;
         }},
        {"a hard link added",
         [](const std::filesystem::path& path) {
             return done(::link(path.c_str(), (path.string() + ".link").c_str()));
         }},
        {"the file removed", [](const std::filesystem::path& path) { return done(::unlink(path.c_str())); }},
    };
    for (const auto& c : cases) {
        for (const open_mode mode : {open_mode::full, open_mode::paged, open_mode::lazy, open_mode::lazy_paged}) {
            const std::string what = std::string(c.what) + ", " + mode_name(mode);
            temp_directory folder;
            const std::filesystem::path path = settled(folder, spf_file(points(many, '0')));
            captured_log captured;
            const auto model = open_as(path, mode, captured.log);
            ASSERT_EQ(model->status, 0) << what;
            ASSERT_TRUE(c.act(path)) << what;
            EXPECT_EQ(first_coordinate(*model, many - 10), 0.0) << what;
            EXPECT_EQ(first_coordinate(*model, 3), 0.0) << what;
            EXPECT_TRUE(model->check_file_unchanged()) << what;
            EXPECT_TRUE(captured.messages().empty()) << what;
        }
    }
}

// The check sees what the system records of the file: whatever moves the file's change time while
// its link count is as the open found it is reported as a change, though the text is the same, and
// so is a rewrite whose writer puts the modification time back.
TEST(file_change, what_moves_the_change_time_is_a_change) {
    const struct {
        const char* what;
        file_action act;
    } cases[] = {
        {"chmod to the same mode",
         [](const std::filesystem::path& path) {
             struct stat status;
             return done(::stat(path.c_str(), &status)) && done(::chmod(path.c_str(), status.st_mode & 07777));
         }},
        {"chown to the same owner",
         [](const std::filesystem::path& path) {
             struct stat status;
             return done(::stat(path.c_str(), &status)) && done(::chown(path.c_str(), status.st_uid, status.st_gid));
         }},
        {"touch -a",
         [](const std::filesystem::path& path) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             return done(::utimensat(AT_FDCWD, path.c_str(), times, 0));
         }},
        {"an extended attribute set",
         [](const std::filesystem::path& path) {
             return done(::setxattr(path.c_str(), "user.kestrum-test", "1", 1, 0));
         }},
        {"the open file renamed",
         [](const std::filesystem::path& path) {
             return done(::rename(path.c_str(), (path.string() + ".renamed").c_str()));
         }},
        {"a hard link added and removed",
         [](const std::filesystem::path& path) {
             const std::string link = path.string() + ".link";
             return done(::link(path.c_str(), link.c_str())) && done(::unlink(link.c_str()));
         }},
        {"a same-size rewrite with the modification time put back",
         [](const std::filesystem::path& path) {
             struct stat before;
             if (!done(::stat(path.c_str(), &before))) {
                 return false;
             }
             overwrite(path, 0, spf_file(points(many, '9')));
             const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
             return done(::utimensat(AT_FDCWD, path.c_str(), times, 0));
         }},
    };
    for (const auto& c : cases) {
        temp_directory folder;
        const std::filesystem::path path = settled(folder, spf_file(points(many, '0')));
        captured_log captured;
        const auto model = open_as(path, open_mode::lazy, captured.log);
        ASSERT_EQ(model->status, 0) << c.what;
        if (!c.act(path)) {
            // Extended attributes are not on every file system.
            if (errno == ENOTSUP) {
                std::cout << "skipped " << c.what << ": " << std::strerror(errno) << "\n";
            } else {
                ADD_FAILURE() << c.what << ": " << std::strerror(errno);
            }
            continue;
        }
        EXPECT_FALSE(model->check_file_unchanged()) << c.what;
        EXPECT_EQ(errors(captured.messages()), std::vector<std::string>{reported(path)}) << c.what;
    }
}

// Models that were not read from a file of STEP text have nothing to check.
TEST(file_change, a_model_not_read_from_a_file_is_unchanged) {
    temp_directory folder;
    logger log;
    keep_log(log);
    const std::string text = spf_file(points(3, '0'));
    for (const open_mode mode : {open_mode::memory, open_mode::stream}) {
        EXPECT_TRUE(open_text(text, mode, log, folder)->check_file_unchanged()) << mode_name(mode);
    }
    const file missing((folder.path() / "missing.ifc").string(), filetype::guess, false, log);
    EXPECT_TRUE(missing.check_file_unchanged());
    const file unopened(uninitialized_tag{}, log);
    EXPECT_TRUE(unopened.check_file_unchanged());
}

} // namespace
} // namespace kestrum::test
