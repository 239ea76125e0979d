// Stores worked on by other processes: typed values made in one process never take the number of
// one made in another, and a process killed at any moment leaves every edit it reported whole and
// no edit in part.

#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "parse/store/drivers/store_edit_script.h"
#include "support/temp_directory.h"

namespace {

// The driver program running in mode `mode` on `directory`, its standard output read line by line.
// Its standard input is a socket, so that a byte sent to a driver that has died fails instead of
// raising SIGPIPE; a driver that is never sent anything sees the end of its input.
class driver {
public:
    driver(const std::string& mode, const std::string& directory) {
        int pipe_ends[2];
        int input_ends[2];
        if (pipe(pipe_ends) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, input_ends) != 0) {
            throw std::runtime_error("no pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_ends[1], STDOUT_FILENO);
            dup2(input_ends[1], STDIN_FILENO);
            for (const int end : {pipe_ends[0], pipe_ends[1], input_ends[0], input_ends[1]}) {
                close(end);
            }
            execl(KESTRUM_STORE_DRIVER, KESTRUM_STORE_DRIVER, mode.c_str(), directory.c_str(), nullptr);
            _exit(127);
        }
        close(pipe_ends[1]);
        close(input_ends[1]);
        output_ = fdopen(pipe_ends[0], "r");
        input_ = input_ends[0];
    }
    driver(const driver&) = delete;
    driver& operator=(const driver&) = delete;
    ~driver() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_for_exit();
        }
        std::fclose(output_);
        close(input_);
    }

    // The next line without its newline; false at the end of the output.
    bool next_line(std::string& line) {
        char* buffer = nullptr;
        std::size_t size = 0;
        const ssize_t length = getline(&buffer, &size, output_);
        if (length > 0) {
            line.assign(buffer, static_cast<std::size_t>(length));
            if (line.back() == '\n') {
                line.pop_back();
            }
        }
        std::free(buffer);
        return length > 0;
    }

    // Lets a driver that waits after each step run its next one.
    void go_on() { send(input_, "g", 1, MSG_NOSIGNAL); }

    void kill_now() { kill(pid_, SIGKILL); }

    // The exit code, or -1 for a process ended by a signal.
    int wait_for_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
    int input_ = -1;
};

std::string run_to_end(const std::string& mode, const std::string& directory) {
    driver d(mode, directory);
    std::string all;
    for (std::string line; d.next_line(line);) {
        all += line + "\n";
    }
    EXPECT_EQ(d.wait_for_exit(), 0) << mode;
    return all;
}

TEST(store_processes, a_typed_value_made_later_never_replaces_one_made_before) {
    kestrum::test::temp_directory directory;
    const std::string path = directory.path().string() + "/store";
    run_to_end("typed-first", path);
    run_to_end("typed-second", path);
    EXPECT_EQ(run_to_end("typed-check", path), "2.5\n");
}

TEST(store_processes, a_store_another_process_writes_is_not_opened_for_writing_and_says_why) {
    editing_test::test_schema();
    kestrum::test::temp_directory directory;
    const std::string path = directory.path().string() + "/store";
    driver writer("script", path);
    std::string line;
    ASSERT_TRUE(writer.next_line(line));
    ASSERT_EQ(line, "done 0");
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    kestrum::file locked(path, kestrum::filetype::rocksdb, false, log);
    EXPECT_EQ(locked.status, 1);
    const std::string text = messages.str();
    EXPECT_NE(text.find("Cannot open the store at " + path + ": "), std::string::npos) << text;
    // RocksDB's own words for the lock the writer holds.
    EXPECT_NE(text.find("lock"), std::string::npos) << text;
    kestrum::file reader(path, kestrum::filetype::rocksdb, true, log);
    EXPECT_EQ(reader.status, 0);
}

// The data section after the first `steps` steps of the script, replayed in memory.
std::string text_after(int steps) {
    editing_test::model m(editing_test::test_schema());
    editing_test::model source(store_script::source_data());
    for (int step = 0; step < steps; ++step) {
        store_script::run_step(*m.f, *source.f, step);
    }
    return editing_test::data_section(*m.f);
}

TEST(store_processes, a_killed_process_leaves_every_edit_whole_or_absent) {
    editing_test::test_schema();
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> moment(1, store_script::step_count - 2);
    // Kills after a seeded number of reported steps, and once inside an unbatch.
    std::vector<int> after = {moment(random), moment(random), moment(random)};
    after.push_back(-1);
    for (const int reported_before_kill : after) {
        SCOPED_TRACE(reported_before_kill);
        kestrum::test::temp_directory directory;
        const std::string path = directory.path().string() + "/store";
        int done = 0;
        {
            driver d("script", path);
            bool killed = false;
            // The driver waits after each step until it is let go on; once the moment has come,
            // it is let into its next step and killed at once, so the kill falls inside that step
            // or just after it. What it printed before the kill is read to the end, so `done`
            // counts every step it reported.
            for (std::string line; d.next_line(line);) {
                const bool step_done = line.rfind("done ", 0) == 0;
                done += step_done ? 1 : 0;
                if (killed) {
                    continue;
                }
                if (step_done) {
                    d.go_on();
                }
                if ((reported_before_kill < 0 && line.rfind("unbatch ", 0) == 0) || done == reported_before_kill) {
                    d.kill_now();
                    killed = true;
                }
            }
            EXPECT_EQ(d.wait_for_exit(), -1);
            EXPECT_LT(done, store_script::step_count);
        }
        ASSERT_GT(done, 0);
        std::ostringstream messages;
        kestrum::logger log;
        log.set_output(nullptr, &messages);
        for (const bool read_only : {true, false}) {
            kestrum::file f(path, kestrum::filetype::rocksdb, read_only, log);
            ASSERT_EQ(f.status, 0);
            const std::string text = editing_test::data_section(f);
            // The step after the last one reported may have finished before the kill.
            EXPECT_TRUE(text == text_after(done) || text == text_after(done + 1)) << text;
            for (const kestrum::declaration* type : f.schema()->declarations()) {
                if (type->as_entity() != nullptr) {
                    for (const express::base& instance : f.instances_by_type_excl_subtypes(type)) {
                        f.instances_by_reference(static_cast<int>(instance.id()));
                        f.get_total_inverses(static_cast<int>(instance.id()));
                    }
                }
            }
        }
        EXPECT_EQ(messages.str().find("rror"), std::string::npos) << messages.str();
    }
}

} // namespace
