#pragma once

// Runs a step in a child process, so that what it changes of the process (its mounts, its user, its
// limits) stays there, and gives back the text the step returned.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrum::test {

// A child that cannot be started fails the test, and the text says why: nothing ran, so nothing
// the step would have checked may pass. With `ending_normally` the child ends as a program does,
// through exit() and the destructors of its static objects, rather than at once.
inline std::string in_child(const std::function<std::string()>& step, bool ending_normally = false) {
    const auto cannot = [](const std::string& what) {
        const std::string why = what + ": " + std::generic_category().message(errno);
        ADD_FAILURE() << why;
        return why;
    };
    int ends[2];
    if (::pipe(ends) != 0) {
        return cannot("no pipe");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const std::string why = cannot("no child process");
        ::close(ends[0]);
        ::close(ends[1]);
        return why;
    }
    if (child == 0) {
        ::close(ends[0]);
        const std::string said = step();
        static_cast<void>(::write(ends[1], said.data(), said.size()));
        ::close(ends[1]);
        if (ending_normally) {
            std::exit(0);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string said;
    char block[256];
    for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) > 0;) {
        said.append(block, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        said += "the child ended with status " + std::to_string(status);
    }
    return said;
}

// Whether the child that said `said` (what in_child gave back) ended by SIGABRT.
inline bool ended_by_abort(const std::string& said) {
    const std::string ended = "the child ended with status ";
    const std::size_t at = said.rfind(ended);
    if (at == std::string::npos) {
        return false;
    }
    const int status = std::stoi(said.substr(at + ended.size()));
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

} // namespace kestrum::test
