// The replaced cancellation points of the census program. They would reach every test of a program
// they joined, so they have a program of their own, which exports them so that the libraries' calls
// (and libstdc++'s) reach them. Each records what it must and passes the call on to the next
// definition (the sanitizer's, then the C library's), which is the cancellation point itself.

// Fortified headers would define some of these calls inline.
#undef _FORTIFY_SOURCE

#include "support/census_of_cancellation_points.h"
#include "support/replaced_calls.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// An observed thread that enters a replaced call goes through note, which counts it and, if the
// thread's cancellation is enabled, stores the name and raw stack in a fixed table. Observation is
// a per-thread flag: observe_this_thread sets it for its caller, and pthread_create hands it on by
// starting the new thread in observed_start. Frames stay bare addresses until records turns them
// into names, which keeps symbol lookup and string building out of the recorded call. The table
// and its counters are shared between threads and not reset, and a slot is claimed before it is
// filled, so records belongs after the observed threads have come to rest.
constexpr int deepest = 64;

// Plain data in static storage, so that filling one inside a replaced call allocates nothing for
// the record itself.
struct raw_record {
    // Kept as a pointer, not copied: the text given to note must last as long as the program, as
    // the string literals of the fcntl replacements do.
    const char* call;
    // Return addresses, innermost first; a stack deeper than 64 frames loses its outermost ones.
    void* frames[deepest];
    int depth;
};

// Calls beyond this many are still counted but leave no record.
constexpr std::size_t most_records = 4096;
raw_record recorded[most_records];
// The next free slot. It goes on growing once the table is full, so readers must clamp it to
// most_records.
std::atomic<std::size_t> record_count{0};
std::atomic<long> seen{0};

// False from the start in a new thread, so a thread that observed_start does not run stays out of
// the census.
thread_local bool observed = false;
// Set while a call is recorded: what recording itself calls is not counted.
thread_local bool recording = false;

// POSIX offers no plain query of the state, so it is read by setting it and putting it back. The
// temporary state is the disabled one, so that asking never opens a window for a cancellation in a
// thread that had disabled it.
bool cancellation_enabled() {
    // Should the query fail, this value stands and the call counts as made with cancellation
    // disabled.
    int state = PTHREAD_CANCEL_DISABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    ::pthread_setcancelstate(state, nullptr);
    return state == PTHREAD_CANCEL_ENABLE;
}

void note(const char* call) {
    // Without the second test, a replaced call reached from the stack walk below would enter note
    // again, adding records of the census's own work or recursing.
    if (!observed || recording) {
        return;
    }
    recording = true;
    // Relaxed is enough: the number is a plain tally and publishes no other data.
    seen.fetch_add(1, std::memory_order_relaxed);
    if (cancellation_enabled()) {
        // The atomic increment gives each call a slot of its own, so two threads never fill the
        // same one. A count of 4095 yields the last slot; at 4096 the call is dropped.
        const std::size_t at = record_count.fetch_add(1);
        if (at < most_records) {
            raw_record& r = recorded[at];
            r.call = call;
            r.depth = ::backtrace(r.frames, deepest);
        }
    }
    recording = false;
}

// Declared ahead because started_by_rocksdb needs it, while its definition takes the address of
// observed_start, which comes later.
bool in_census(void* frame);

// Whether the code that starts a thread is RocksDB's: the first frame outside the C and C++ runtimes
// and the census's own frames lies in RocksDB's library.
bool started_by_rocksdb() {
    void* frames[deepest];
    const int depth = ::backtrace(frames, deepest);
    for (int i = 0; i < depth; ++i) {
        Dl_info info{};
        // A frame that belongs to no known object decides nothing, so the walk goes on outward.
        if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr || in_census(frames[i])) {
            continue;
        }
        const char* name = info.dli_fname;
        // Matched as substrings, so that a versioned name such as libstdc++.so.6 is found. These
        // are skipped because a std::thread reaches pthread_create through libstdc++, which would
        // hide who asked for it.
        if (std::strstr(name, "libstdc++") || std::strstr(name, "libc.so") || std::strstr(name, "libubsan") ||
            std::strstr(name, "libpthread") || std::strstr(name, "libgcc")) {
            continue;
        }
        // The nearest remaining frame decides alone: another library that starts a thread while
        // RocksDB is calling it is not taken for RocksDB.
        return std::strstr(name, "librocksdb") != nullptr;
    }
    // Reached when the stack holds just the program's own frames and the runtimes: the thread is
    // then observed.
    return false;
}

// Carries the caller's routine and argument through the single pointer a thread start takes. It
// lives on the heap and belongs to the new thread once the start has succeeded.
struct thread_start {
    void* (*routine)(void*);
    void* argument;
};

void* observed_start(void* argument) {
    // Copied and freed before the routine runs, since the routine may never return here:
    // pthread_exit or a cancellation ends the thread inside it.
    const thread_start start = *static_cast<thread_start*>(argument);
    delete static_cast<thread_start*>(argument);
    observed = true;
    return start.routine(start.argument);
}

// Whether a frame is the census's own: this program's, or the sanitizer's stack walk.
bool in_census(void* frame) {
    Dl_info info{};
    Dl_info program{};
    // Objects are compared by load address, with observed_start standing for this program. Test
    // code linked into the same program therefore counts as the census's own too.
    return ::dladdr(frame, &info) != 0 && ::dladdr(reinterpret_cast<void*>(&observed_start), &program) != 0 &&
           (info.dli_fbase == program.dli_fbase || (info.dli_fname && std::strstr(info.dli_fname, "libasan")));
}

std::string function_at(void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0) {
        return "?";
    }
    // dladdr sees only dynamic symbols, so a static function has no name here. It is given as file
    // and decimal offset instead: an address 0x1a10 past the base of /usr/lib/libx.so becomes
    // "libx.so+6672", which holds wherever the library is loaded.
    if (info.dli_sname == nullptr) {
        const char* file = info.dli_fname ? std::strrchr(info.dli_fname, '/') : nullptr;
        return std::string(file ? file + 1 : "?") + "+" +
               std::to_string(static_cast<char*>(address) - static_cast<char*>(info.dli_fbase));
    }
    int status = 0;
    // The demangler returns memory from malloc, hence std::free as the deleter.
    const std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    // A C name such as write is not a mangled one: demangling fails and the symbol is returned as
    // it stands.
    return status == 0 && readable ? readable.get() : info.dli_sname;
}

} // namespace

namespace kestrum::test::census {

void observe_this_thread() {
    // The first stack walk loads the unwinder: done here, not while a call is recorded.
    void* frames[2];
    ::backtrace(frames, 2);
    // Set last, so that calls made while the unwinder loads are not counted.
    observed = true;
}

std::vector<record> records() {
    std::vector<record> made;
    const std::size_t count = std::min(record_count.load(), most_records);
    for (std::size_t i = 0; i < count; ++i) {
        record r{recorded[i].call, {}};
        // The innermost frames are the census's own.
        int f = 0;
        // Only the leading run is dropped: frames of this program farther out stay, showing which
        // test code entered the library. A stack made up of such frames alone comes out empty.
        while (f < recorded[i].depth && in_census(recorded[i].frames[f])) {
            ++f;
        }
        for (; f < recorded[i].depth; ++f) {
            r.stack.push_back(function_at(recorded[i].frames[f]));
        }
        made.push_back(std::move(r));
    }
    return made;
}

long calls_seen() { return seen.load(); }

} // namespace kestrum::test::census

extern "C" {

// Replaced to pass observation on, not to be recorded: it does not call note.
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    using create = int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static auto* const next = kestrum::test::replaced::next_definition<create>("pthread_create");
    // The flag is tested first, which spares unobserved threads the stack walk. A thread RocksDB
    // starts runs its routine directly, so it and the threads it starts in turn stay unobserved.
    if (!observed || started_by_rocksdb()) {
        return next(thread, attributes, routine, argument);
    }
    // On the heap, because this function may return before the new thread has read it.
    auto* start = new thread_start{routine, argument};
    const int failed = next(thread, attributes, &observed_start, start);
    // After a failed start observed_start never runs, so the record is still owned here.
    if (failed != 0) {
        delete start;
    }
    return failed;
}

// The plain and the 64-suffixed names below are separate symbols, and a library calls whichever it
// was compiled against, so each has its own replacement.
KESTRUM_PASSED_ON(note, void, pthread_testcancel, (), ())
KESTRUM_PASSED_ON(note, ssize_t, read, (int fd, void* buffer, std::size_t n), (fd, buffer, n))
KESTRUM_PASSED_ON(note, ssize_t, readv, (int fd, const struct iovec* parts, int count), (fd, parts, count))
KESTRUM_PASSED_ON(note, ssize_t, pread, (int fd, void* buffer, std::size_t n, off_t offset), (fd, buffer, n, offset))
KESTRUM_PASSED_ON(note, ssize_t, pread64, (int fd, void* buffer, std::size_t n, off64_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(note, ssize_t, preadv, (int fd, const struct iovec* parts, int count, off_t offset),
                  (fd, parts, count, offset))
KESTRUM_PASSED_ON(note, ssize_t, preadv64, (int fd, const struct iovec* parts, int count, off64_t offset),
                  (fd, parts, count, offset))
KESTRUM_PASSED_ON(note, ssize_t, write, (int fd, const void* buffer, std::size_t n), (fd, buffer, n))
KESTRUM_PASSED_ON(note, ssize_t, writev, (int fd, const struct iovec* parts, int count), (fd, parts, count))
KESTRUM_PASSED_ON(note, ssize_t, pwrite, (int fd, const void* buffer, std::size_t n, off_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(note, ssize_t, pwrite64, (int fd, const void* buffer, std::size_t n, off64_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(note, ssize_t, pwritev, (int fd, const struct iovec* parts, int count, off_t offset),
                  (fd, parts, count, offset))
KESTRUM_PASSED_ON(note, ssize_t, pwritev64, (int fd, const struct iovec* parts, int count, off64_t offset),
                  (fd, parts, count, offset))
KESTRUM_PASSED_ON(note, int, close, (int fd), (fd))
KESTRUM_PASSED_ON(note, int, fsync, (int fd), (fd))
KESTRUM_PASSED_ON(note, int, fdatasync, (int fd), (fd))
KESTRUM_PASSED_ON(note, int, sync_file_range, (int fd, off64_t offset, off64_t n, unsigned int flags),
                  (fd, offset, n, flags))
KESTRUM_PASSED_ON(note, int, fallocate, (int fd, int mode, off_t offset, off_t n), (fd, mode, offset, n))
KESTRUM_PASSED_ON(note, int, fallocate64, (int fd, int mode, off64_t offset, off64_t n), (fd, mode, offset, n))
KESTRUM_PASSED_ON(note, int, msync, (void* start, std::size_t n, int flags), (start, n, flags))
KESTRUM_PASSED_ON(note, int, nanosleep, (const struct timespec* wanted, struct timespec* left), (wanted, left))
KESTRUM_PASSED_ON(note, int, clock_nanosleep,
                  (clockid_t clock, int flags, const struct timespec* wanted, struct timespec* left),
                  (clock, flags, wanted, left))
KESTRUM_PASSED_ON(note, int, usleep, (useconds_t wanted), (wanted))
KESTRUM_PASSED_ON(note, int, poll, (struct pollfd * fds, nfds_t count, int timeout), (fds, count, timeout))
KESTRUM_PASSED_ON(note, int, sem_wait, (sem_t * semaphore), (semaphore))
KESTRUM_PASSED_ON(note, int, sem_timedwait, (sem_t * semaphore, const struct timespec* until), (semaphore, until))
KESTRUM_PASSED_ON(note, int, pthread_join, (pthread_t thread, void** result), (thread, result))
KESTRUM_PASSED_ON(note, int, pthread_cond_wait, (pthread_cond_t * condition, pthread_mutex_t* mutex),
                  (condition, mutex))
KESTRUM_PASSED_ON(note, int, pthread_cond_timedwait,
                  (pthread_cond_t * condition, pthread_mutex_t* mutex, const struct timespec* until),
                  (condition, mutex, until))
KESTRUM_PASSED_ON(note, int, pthread_cond_clockwait,
                  (pthread_cond_t * condition, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until),
                  (condition, mutex, clock, until))
KESTRUM_PASSED_ON(note, pid_t, waitpid, (pid_t child, int* status, int options), (child, status, options))
KESTRUM_PASSED_ON(note, FILE*, fopen, (const char* path, const char* mode), (path, mode))
KESTRUM_PASSED_ON(note, FILE*, fopen64, (const char* path, const char* mode), (path, mode))
KESTRUM_PASSED_ON(note, int, fclose, (FILE * stream), (stream))
KESTRUM_PASSED_ON(note, int, fflush, (FILE * stream), (stream))
KESTRUM_PASSED_ON(note, std::size_t, fwrite, (const void* data, std::size_t size, std::size_t n, FILE* stream),
                  (data, size, n, stream))
KESTRUM_PASSED_ON(note, std::size_t, fread, (void* data, std::size_t size, std::size_t n, FILE* stream),
                  (data, size, n, stream))
KESTRUM_PASSED_ON(note, int, fputs, (const char* text, FILE* stream), (text, stream))
KESTRUM_PASSED_ON(note, int, fputc, (int c, FILE* stream), (c, stream))
KESTRUM_PASSED_ON(note, int, putc, (int c, FILE* stream), (c, stream))
KESTRUM_PASSED_ON(note, int, fgetc, (FILE * stream), (stream))
KESTRUM_PASSED_ON(note, int, getc, (FILE * stream), (stream))
KESTRUM_PASSED_ON(note, int, ungetc, (int c, FILE* stream), (c, stream))
KESTRUM_PASSED_ON(note, char*, fgets, (char* line, int n, FILE* stream), (line, n, stream))
KESTRUM_PASSED_ON(note, int, vfprintf, (FILE * stream, const char* format, va_list arguments),
                  (stream, format, arguments))
KESTRUM_PASSED_ON(note, int, mkstemp, (char* name), (name))

#undef KESTRUM_PASSED_ON

KESTRUM_OPEN_PASSED_ON(note, open, (const char* path, int flags, ...), (path, flags, mode))
KESTRUM_OPEN_PASSED_ON(note, open64, (const char* path, int flags, ...), (path, flags, mode))
KESTRUM_OPEN_PASSED_ON(note, openat, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
KESTRUM_OPEN_PASSED_ON(note, openat64, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))

#undef KESTRUM_OPEN_PASSED_ON

// fcntl waits, and is a cancellation point, only when it waits for a lock.
#define KESTRUM_FCNTL_PASSED_ON(name)                                                                          \
    int name(int fd, int command, ...) {                                                                       \
        va_list rest;                                                                                          \
        va_start(rest, command);                                                                               \
        void* argument = va_arg(rest, void*);                                                                  \
        va_end(rest);                                                                                          \
        if (command == F_SETLKW || command == F_OFD_SETLKW) {                                                  \
            note(#name);                                                                                       \
        }                                                                                                      \
        static auto* const next = kestrum::test::replaced::next_definition<int(int, int, ...)>(#name);        \
        return next(fd, command, argument);                                                                    \
    }

KESTRUM_FCNTL_PASSED_ON(fcntl)
KESTRUM_FCNTL_PASSED_ON(fcntl64)

#undef KESTRUM_FCNTL_PASSED_ON

int fprintf(FILE* stream, const char* format, ...) {
    // Variable arguments cannot be handed on through another "...", so they go as a va_list to the
    // vfprintf replaced above. That one does the noting; a note here as well would count the call
    // twice.
    va_list arguments;
    va_start(arguments, format);
    const int written = vfprintf(stream, format, arguments);
    va_end(arguments);
    return written;
}
}
