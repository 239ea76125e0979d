#include "census/report.h"

#include "census/library_code.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The report's own reads and writes are system calls made directly: the replaced calls would
// examine them, and a sanitizer's wrappers have nothing to add.
namespace kestrum::census {
namespace {

// Writes all of `text` to `fd`, or says that it could not.
bool write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const long written = ::syscall(SYS_write, fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// One process's threads take turns at the report.
class turn {
public:
    turn() { ::pthread_mutex_lock(&mutex); }
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;
    ~turn() { ::pthread_mutex_unlock(&mutex); }

private:
    static inline pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

// A resource's soft limit raised to its hard limit while the census opens and writes its report, and
// put back after: a test that limits the open files (`ulimit -n`) or the size of the files written
// (`ulimit -f`) is counted too. Within that time the process's other threads see the raised limit.
class lifted_limit {
public:
    explicit lifted_limit(int resource) : resource_(resource) {
        if (limit(nullptr, &before_) && before_.rlim_cur != before_.rlim_max) {
            const rlimit lifted{before_.rlim_max, before_.rlim_max};
            lifted_ = limit(&lifted, nullptr);
        }
    }
    lifted_limit(const lifted_limit&) = delete;
    lifted_limit& operator=(const lifted_limit&) = delete;
    ~lifted_limit() {
        if (lifted_) {
            limit(&before_, nullptr);
        }
    }

    rlim_t in_force() const { return lifted_ ? before_.rlim_max : before_.rlim_cur; }

private:
    bool limit(const rlimit* set, rlimit* get) const {
        return ::syscall(SYS_prlimit64, 0, resource_, set, get) == 0;
    }

    int resource_;
    rlimit before_{RLIM_INFINITY, RLIM_INFINITY};
    bool lifted_ = false;
};

// A record is written line by line, as one process's threads take turns.
class report_file {
public:
    report_file() {
        const char* folder = std::getenv("KESTRUM_CENSUS_REPORTS");
        if (folder == nullptr) {
            cannot_record("KESTRUM_CENSUS_REPORTS names no folder for the report");
        }
        char path[4096];
        const int length = std::snprintf(path, sizeof path, "%s/%s.%ld", folder, program_invocation_short_name,
                                         static_cast<long>(::getpid()));
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
            cannot_record("the report's path is too long");
        }
        fd_ = static_cast<int>(
            ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (fd_ < 0) {
            cannot_record("the report cannot be opened");
        }
    }
    report_file(const report_file&) = delete;
    report_file& operator=(const report_file&) = delete;
    ~report_file() { ::syscall(SYS_close, fd_); }

    void line(const char* text, std::size_t length) {
        if (!fits(length) || !write_all(fd_, text, length)) {
            cannot_record("the report cannot be written");
        }
    }

    template <typename... Values>
    void line(const char* format, Values... values) {
        char text[1024];
        const int length = std::snprintf(text, sizeof text, format, values...);
        line(text, length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof text - 1));
    }

private:
    // Whether `length` more bytes keep the report within the limit of a file's size. A write beyond it
    // would raise SIGXFSZ, which ends the process without a reason.
    bool fits(std::size_t length) const {
        const rlim_t most = file_size_.in_force();
        struct stat status {};
        if (most == RLIM_INFINITY || ::fstat(fd_, &status) != 0) {
            return true;
        }
        if (static_cast<rlim_t>(status.st_size) + length <= most) {
            return true;
        }
        errno = EFBIG;
        return false;
    }

    const turn turn_;
    const lifted_limit open_files_{RLIMIT_NOFILE};
    const lifted_limit file_size_{RLIMIT_FSIZE};
    int fd_ = -1;
};

// The process's command line, its arguments separated by spaces: which test it ran.
void write_command_line(report_file& out) {
    char text[4096];
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    long length = fd < 0 ? -1 : ::syscall(SYS_read, fd, text, sizeof text - 1);
    if (fd >= 0) {
        ::syscall(SYS_close, fd);
    }
    if (length < 0) {
        length = 0;
    }
    for (long i = 0; i < length; ++i) {
        text[i] = text[i] == '\0' ? ' ' : text[i];
    }
    out.line("process: ", 9);
    out.line(text, static_cast<std::size_t>(length));
    out.line("\n", 1);
}

// Records already written by this process, by a hash of their call and stack. When the table is
// full, a record is written again rather than dropped.
constexpr std::size_t remembered = 4096;
std::atomic<std::uint64_t> written_before[remembered];

bool first_time(const violation& v) {
    std::uint64_t hash = 1469598103934665603ULL;
    const auto mix = [&](std::uint64_t value) { hash = (hash ^ value) * 1099511628211ULL; };
    for (const char* c = v.call; *c != '\0'; ++c) {
        mix(static_cast<unsigned char>(*c));
    }
    for (std::size_t i = 0; i < v.depth; ++i) {
        mix(v.frames[i]);
    }
    hash |= 1;
    for (std::size_t probe = 0; probe < remembered; ++probe) {
        std::atomic<std::uint64_t>& slot = written_before[(hash + probe) % remembered];
        std::uint64_t seen = 0;
        if (slot.compare_exchange_strong(seen, hash) || seen == hash) {
            return seen == 0;
        }
    }
    return true;
}

} // namespace

void record(const violation& v, const library_code& code) {
    if (!first_time(v)) {
        return;
    }
    report_file out;
    out.line("census: %s reached with cancellation enabled%s%s\n", v.call,
             v.within_a_call ? ", at an entry within another call of the libraries" : "",
             v.unwalked ? ", on a stack walked only in part: the libraries' frames may lie beyond" : "");
    write_command_line(out);
    for (std::size_t i = 0; i < v.depth; ++i) {
        // A return address: the call lies just before it.
        const std::uintptr_t at = v.frames[i] - 1;
        // The object's name and the address within its file, which the report's reader resolves to
        // a function and a line; the nearest exported symbol is a hint.
        Dl_info info{};
        link_map* object = nullptr;
        const bool known = ::dladdr1(reinterpret_cast<void*>(at), &info, reinterpret_cast<void**>(&object),
                                     RTLD_DL_LINKMAP) != 0 &&
                           info.dli_fname != nullptr && object != nullptr;
        out.line("  %c %s 0x%lx %s\n", code.contains(at) ? '*' : ' ', known ? info.dli_fname : "?",
                 static_cast<unsigned long>(at - (known ? object->l_addr : 0)),
                 known && info.dli_sname ? info.dli_sname : "");
    }
    if (v.cut) {
        out.line("  (deeper frames not shown)\n", 27);
    }
    out.line("\n", 1);
}

void cannot_record(const char* what) {
    const int error = errno;
    // The process ends here: its standard error, a file at its size limit, has the reason or nothing,
    // never a SIGXFSZ instead of it.
    ::signal(SIGXFSZ, SIG_IGN);
    char text[512];
    const int length = std::snprintf(text, sizeof text, "census of cancellation points: %s (%s)\n", what,
                                     std::strerror(error));
    write_all(2, text, length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof text - 1));
    std::abort();
}

} // namespace kestrum::census
