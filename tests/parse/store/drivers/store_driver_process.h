#pragma once

// The store driver program (drivers/store_driver.cpp) as a process of its own, for the tests that
// need more than one process or one that is killed.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrum::test {

// The driver program running in mode `mode` on `directory`, its standard output read line by line.
// Its standard input is a socket, so that a byte sent to a driver that has died fails instead of
// raising SIGPIPE; a driver that is never sent anything sees the end of its input.
class store_driver {
public:
    store_driver(const std::string& mode, const std::string& directory) {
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
    store_driver(const store_driver&) = delete;
    store_driver& operator=(const store_driver&) = delete;
    ~store_driver() {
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

} // namespace kestrum::test
