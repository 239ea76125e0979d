#pragma once

// A folder reached as the caller's shell reaches it, holding only the descriptors the caller handed
// over: a descriptor's link in the path (`/dev/fd/N/...`) leads where the caller's N leads, or to
// nothing, never into a descriptor this program opened. A forked child does the reaching. Its code
// runs in a copy of a process whose other threads may hold any lock, the allocator's too, so:
// - it makes plain system calls only: it allocates nothing, throws nothing, takes no lock;
// - it ends in _exit on every path and never returns into the program;
// - it answers as data, over a socket: the folder it reached as an open descriptor, that it stands in
//   its own descriptor folder, or the system's reason. Its pid, a stop, a continue and its exit status
//   say nothing: other processes send stops and continues, and a pid namespace may show another /proc;
// - it never outlives the run: it is killed when the run ends, and ends at once if the run ended
//   before that was armed.
// All it reads is made before the fork.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrum_programs::impl {

// A folder that may not be read is opened only to make entries in.
inline int open_folder(int base, const char* text) noexcept {
    const int readable = ::openat(base, text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return readable >= 0 ? readable : ::openat(base, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// 1 where `folder` is the process's own descriptor folder, 0 where it is not, -1 (errno saying why)
// where it cannot be told.
inline int descriptor_folder_test(int folder) noexcept {
    struct stat own {};
    if (::fstat(folder, &own) != 0) {
        return -1;
    }
    for (const char* path : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat status {};
        if (::stat(path, &status) == 0 && status.st_dev == own.st_dev && status.st_ino == own.st_ino) {
            return 1;
        }
    }
    return 0;
}

enum class reach { folder, descriptor_folder, refused, unanswered };

// What the helper answered: the folder (`value` its descriptor, this process's to close), its own
// descriptor folder, which stands for this process's, the system's reason (`value` the errno), or
// nothing at all (it was killed).
struct reached {
    reach kind;
    int value;
};

namespace helper {

struct message {
    reach kind;
    int error;
};

// The number a name of /proc/self/fd spells, or -1.
inline int number_of(const char* name) noexcept {
    int number = name[0] != '\0' ? 0 : -1;
    for (; *name >= '0' && *name <= '9' && number >= 0; ++name) {
        number = number * 10 + (*name - '0');
    }
    return *name == '\0' ? number : -1;
}

// Closes every descriptor past the standard streams but `kept` and those marked in `handed`, each
// looked up at once by its number; false, errno saying why, where they cannot be listed.
inline bool close_unhanded(int kept, const unsigned char* handed, std::size_t count) noexcept {
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return false;
    }
    alignas(8) char entries[4096];
    long length = 0;
    while ((length = ::syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0) {
        for (long at = 0; at < length; at += reinterpret_cast<const dirent64*>(entries + at)->d_reclen) {
            const int number = number_of(reinterpret_cast<const dirent64*>(entries + at)->d_name);
            const bool was_handed = static_cast<std::size_t>(number) < count && handed[number] != 0;
            if (number > STDERR_FILENO && number != listing && number != kept && !was_handed) {
                ::close(number);
            }
        }
    }
    return length == 0;
}

// Sends `said`, with `folder` where it is one, and ends.
[[noreturn]] inline void answer(int end, message said, int folder) noexcept {
    iovec part{&said, sizeof said};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof folder)] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    if (folder >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof folder);
        std::memcpy(CMSG_DATA(rights), &folder, sizeof folder);
    }
    while (::sendmsg(end, &header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// The child: gone at once where the process that made it is already gone; else it reaches the folder
// and says what it reached.
[[noreturn]] inline void run(int end, pid_t parent, int base, const char* text, const unsigned char* handed,
                             std::size_t count) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    int folder = -1;
    if ((base != AT_FDCWD && ::fchdir(base) != 0) || !close_unhanded(end, handed, count) || ::chdir(text) != 0 ||
        (folder = open_folder(AT_FDCWD, ".")) < 0) {
        answer(end, {reach::refused, errno}, -1);
    }
    switch (descriptor_folder_test(folder)) {
    case 0:
        answer(end, {reach::folder, 0}, folder);
    case 1:
        answer(end, {reach::descriptor_folder, 0}, -1);
    default:
        answer(end, {reach::refused, errno}, -1);
    }
}

// What the child at the other `end` said; a folder sent but not taken (no descriptor left) is the
// system's reason for that.
inline reached received(int end) noexcept {
    message said{};
    iovec part{&said, sizeof said};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t length = 0;
    while ((length = ::recvmsg(end, &header, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (length < 0) {
        return {reach::refused, errno};
    }
    int folder = -1;
    if (const cmsghdr* rights = CMSG_FIRSTHDR(&header); rights != nullptr && rights->cmsg_level == SOL_SOCKET &&
                                                         rights->cmsg_type == SCM_RIGHTS &&
                                                         rights->cmsg_len == CMSG_LEN(sizeof folder)) {
        std::memcpy(&folder, CMSG_DATA(rights), sizeof folder);
    }
    const bool whole = length == sizeof said;
    if (whole && said.kind == reach::folder && folder >= 0) {
        return {reach::folder, folder};
    }
    if (folder >= 0) {
        ::close(folder);
    }
    if (whole && said.kind == reach::folder && (header.msg_flags & MSG_CTRUNC) != 0) {
        return {reach::refused, EMFILE};
    }
    if (whole && (said.kind == reach::descriptor_folder || said.kind == reach::refused)) {
        return {said.kind, said.error};
    }
    return {reach::unanswered, 0};
}

} // namespace helper

// The folder `text` names from `base` (AT_FDCWD or a folder) as reached by a child that holds only the
// standard streams and the descriptors marked in `handed`, `count` numbers long.
inline reached reach_as_caller(int base, const char* text, const unsigned char* handed, std::size_t count) noexcept {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return {reach::refused, errno};
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        helper::run(ends[1], parent, base, text, handed, count);
    }
    reached answer{reach::refused, errno};
    ::close(ends[1]);
    if (child > 0) {
        answer = helper::received(ends[0]);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(ends[0]);
    return answer;
}

} // namespace kestrum_programs::impl
