#pragma once

// A folder reached as the caller's shell reaches it, holding only the descriptors the caller handed
// over: `/dev/fd/N/...` leads where the caller's N leads, or to nothing, never into a descriptor this
// program opened (nor by /proc/PID/fd of this process: meanwhile no other process may look into it).
// A forked child does it, in a copy of a process whose other threads may hold any lock, the
// allocator's too, so its code makes plain system calls only (it allocates, throws and locks nothing),
// ends in _exit on every path, never returns into the program, and answers as data over a socket: the
// folder it reached as an open descriptor, that it stands in its own descriptor folder, or the
// system's reason. Its pid, a stop, a continue and its exit status say nothing: others send stops and
// continues, and a pid namespace may show another /proc. It never outlives the run: killed when the
// run ends, it ends at once if the run ended before that was armed. All it reads is made before.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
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

// The number a name of /proc/self/fd spells, or -1.
inline int number_of(const char* name) noexcept {
    int number = 0;
    for (; *name >= '0' && *name <= '9'; ++name) {
        number = number * 10 + (*name - '0');
    }
    return *name == '\0' ? number : -1;
}

// Closes every descriptor but `kept` and those marked in `handed` (a standard stream the caller closed
// is not the caller's), each looked up at once by its number; false, errno saying why, where they
// cannot be listed.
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
            if (number >= 0 && number != listing && number != kept && !was_handed) {
                ::close(number);
            }
        }
    }
    // The listing goes too: the child's own child inherits what is left, and a path may name its number.
    const int error = errno;
    ::close(listing);
    errno = error;
    return length == 0;
}

// Sends `said`, with `folder` where it is one, and ends.
[[noreturn]] inline void answer(int end, reached said, int folder = -1) noexcept {
    iovec part{&said, sizeof said};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof folder)] = {};
    msghdr header{nullptr, 0, &part, 1, folder >= 0 ? control : nullptr, folder >= 0 ? sizeof control : 0, 0};
    if (folder >= 0) {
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

// Gone at once where the process that made it (`parent`) is already gone, else killed when it goes.
inline void tied_to(pid_t parent) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);
    }
}

// What the child's own child is given, and the answer it leaves in the child's memory.
struct reaching {
    int end;
    pid_t parent;
    const char* text;
    reached said;
};

// The child's own child, which shares its memory and current folder but not its descriptors: it
// reaches the text holding the caller's alone, not even the socket (a path naming that number is the
// caller's unopened one), and without the right to look into a process that keeps others out.
[[noreturn]] inline int reach_folder(void* given) noexcept {
    auto& asked = *static_cast<reaching*>(given);
    tied_to(asked.parent);
    ::close(asked.end);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct rights[2]{};
    int folder = -1;
    if (::syscall(SYS_capget, &header, rights) != 0 ||
        (rights[0].effective &= ~(1U << CAP_SYS_PTRACE), ::syscall(SYS_capset, &header, rights)) != 0 ||
        ::chdir(asked.text) != 0 || (folder = open_folder(AT_FDCWD, ".")) < 0) {
        asked.said = {reach::refused, errno};
        ::_exit(0);
    }
    const int is = descriptor_folder_test(folder);
    asked.said = is < 0 ? reached{reach::refused, errno} : reached{is == 1 ? reach::descriptor_folder : reach::folder, 0};
    ::_exit(0);
}

// The child: it keeps the handed descriptors and its socket, has its own child reach the folder on a
// small stack of the child's, opens it as the current folder they share, and says what was reached.
[[noreturn]] inline void run(int end, pid_t parent, int base, const char* text, const unsigned char* handed,
                             std::size_t count) noexcept {
    tied_to(parent);
    if ((base != AT_FDCWD && ::fchdir(base) != 0) || !close_unhanded(end, handed, count)) {
        answer(end, {reach::refused, errno});
    }
    reaching asked{end, ::getpid(), text, {reach::unanswered, 0}};
    alignas(16) char stack[1 << 16];
    const pid_t reacher = ::clone(reach_folder, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_FS | SIGCHLD, &asked);
    if (reacher < 0) {
        answer(end, {reach::refused, errno});
    }
    while (::waitpid(reacher, nullptr, 0) < 0 && errno == EINTR) {
    }
    const int folder = asked.said.kind == reach::folder ? open_folder(AT_FDCWD, ".") : -1;
    answer(end, asked.said.kind == reach::folder && folder < 0 ? reached{reach::refused, errno} : asked.said, folder);
}

// What the child at the other `end` said; a folder sent but not taken is the reason it was not: no
// descriptor was left.
inline reached received(int end) noexcept {
    reached said{reach::unanswered, 0};
    iovec part{&said, sizeof said};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{nullptr, 0, &part, 1, control, sizeof control, 0};
    ssize_t length = 0;
    while ((length = ::recvmsg(end, &header, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (length < 0) {
        return {reach::refused, errno};
    }
    int folder = -1;
    if (const cmsghdr* rights = CMSG_FIRSTHDR(&header); rights != nullptr && rights->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&folder, CMSG_DATA(rights), sizeof folder);
    }
    if (said.kind == reach::folder && folder >= 0) {
        return {reach::folder, folder};
    }
    if (folder >= 0) {
        ::close(folder);
    }
    return said.kind == reach::folder ? reached{reach::refused, EMFILE} : said;
}

} // namespace helper

// The folder `text` names from `base` (AT_FDCWD or a folder) as reached by a child that holds only the
// standard streams and the descriptors marked in `handed`, `count` numbers long.
inline reached reach_as_caller(int base, const char* text, const unsigned char* handed, std::size_t count) noexcept {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return {reach::refused, errno};
    }
    // Meanwhile no process but root may follow this one's descriptors, current folder or root through
    // /proc, and the child's own child gives up root's right to: such a path reaches nothing.
    const bool shown = ::prctl(PR_GET_DUMPABLE) == 1;
    ::prctl(PR_SET_DUMPABLE, 0);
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
    ::prctl(PR_SET_DUMPABLE, shown ? 1 : 0);
    return answer;
}

} // namespace kestrum_programs::impl
