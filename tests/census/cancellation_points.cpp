// The census of cancellation points, preloaded into every process of the test suite: the C library's
// cancellation points (the calls that read, write, open, close, sync and wait, the stdio calls that
// may do so, pthread_testcancel) are replaced by definitions that examine the call and pass it on to
// the next definition (a sanitizer's, then the C library's). A call made while the thread's
// cancellation is enabled, with the libraries' code on its stack, breaks the rule unless it is the
// libraries' one chosen test point, the pthread_testcancel of the outermost public call's entry; each
// is written to the report (see report.h). What a test's own code calls, what RocksDB's threads call
// of their own and whatever runs with cancellation held off are left alone.

// Fortified headers would define some of these calls inline.
#undef _FORTIFY_SOURCE

#include "census/library_code.h"
#include "census/report.h"
#include "support/replaced_calls.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

namespace {

using kestrum::census::library_code;

// Set while this thread's call is examined: what the census itself calls is not.
thread_local bool examining [[gnu::tls_model("initial-exec")]] = false;

// POSIX offers no call that reads the cancellation state, so it is learned by setting it: the
// first call switches cancellation off and hands back the previous state, the second puts that
// state back. The thread leaves with the state it came with, and neither call is itself a
// cancellation point.
bool cancellation_enabled() {
    // Starting from disabled means that a first call which stored nothing would give the answer
    // false.
    int state = PTHREAD_CANCEL_DISABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    ::pthread_setcancelstate(state, nullptr);
    return state == PTHREAD_CANCEL_ENABLE;
}

// The call sites of the chosen test point found so far: the libraries' pthread_testcancel within the
// constructor of a public call.
constexpr std::size_t most_chosen_sites = 8;
// Zero marks a free slot, which is how static storage starts. Slots are filled but never cleared
// or changed afterwards, so a reader sees either zero or a final address. Relaxed loads are enough
// because the address stands for itself and no other data is published through it.
std::atomic<std::uintptr_t> chosen_sites[most_chosen_sites];

// Tells whether the code address `at` lies in the constructor named below. Sites already found are
// answered from the table without a symbol lookup; others go through dladdr, and a positive answer
// is remembered. `at` must lie inside the calling instruction, not after it, or the lookup could
// land in the following function.
bool chosen_test_point(std::uintptr_t at) {
    for (const auto& site : chosen_sites) {
        if (site.load(std::memory_order_relaxed) == at) {
            return true;
        }
    }
    Dl_info info{};
    // The mangled form of the constructor's qualified name, cut after the C that introduces a
    // constructor. The digit that follows tells the complete-object variant (C1) from the
    // base-object one (C2), so the prefix matches both. Renaming or moving the class, or changing
    // its namespace, needs a change here too.
    static constexpr char public_call[] = "_ZN7kestrum4impl12library_callC";
    // dladdr gives the nearest preceding symbol of the dynamic symbol table and leaves the name
    // null if there is none. The constructor must therefore stay an exported function of its own:
    // inlined into a caller, the address would carry the caller's name. The size less one leaves
    // out the terminating null, so 31 characters are compared and whatever follows them is
    // ignored.
    if (::dladdr(reinterpret_cast<void*>(at), &info) == 0 || info.dli_sname == nullptr ||
        std::strncmp(info.dli_sname, public_call, sizeof public_call - 1) != 0) {
        // A negative answer is not remembered, so such a site is looked up again at each call.
        return false;
    }
    // Claims the first free slot. With eight other sites already stored the loop ends without
    // storing, and this site is still answered correctly, through dladdr each time.
    for (auto& site : chosen_sites) {
        // Set to zero anew for each slot, because a failed exchange overwrites it with the slot's
        // occupant. With slots {A, 0, ...} and `at` = B, the first exchange fails and leaves A
        // here, and the second stores B.
        std::uintptr_t empty = 0;
        // The second condition covers another thread that stored the same site between the search
        // above and this exchange; without it the site would take a second slot.
        if (site.compare_exchange_strong(empty, at) || empty == at) {
            break;
        }
    }
    return true;
}

// The stack of a call, walked from the innermost frame: it is the libraries' once one of their frames
// is on it; the frames are kept for the report. The chosen test point is the one allowed only where
// it is the outermost call's: no frame of the libraries lies beyond the function whose entry it is
// (within another call, cancellation would already be held off, unless that call has neither an
// entry nor a hold of its own).
struct stack_walk {
    // Held by reference, so the object must outlive the walk; examine keeps both on its own stack.
    const library_code& code;
    // True when the examined call is pthread_testcancel; for other calls `chosen` can never become
    // true.
    bool test_point;
    static constexpr std::size_t most_kept = 256;
    // Each entry is the examined address plus one, which for an ordinary frame is the return
    // address again.
    std::uintptr_t frames[most_kept] = {};
    std::size_t depth = 0;
    // Set once a frame arrives with the array already full, that is from the 257th counted frame
    // on.
    bool cut = false;
    bool libraries = false;
    // Decided once, at the innermost frame of the libraries, and left as it is for the rest of the
    // walk.
    bool chosen = false;
    // Set when the frame just beyond the chosen constructor has been passed: the function whose
    // entry the test is. That frame is not held against the test point.
    bool entry_seen = false;
    // Set when a further frame of the libraries lies beyond that function, which makes the test
    // point an inner call's and so one to report.
    bool within_a_call = false;
    // Tells a walk that `step` ended on purpose from one the unwinder gave up. The return value of
    // _Unwind_Backtrace cannot serve for that: libgcc returns an error code when the callback
    // stops it.
    bool stopped = false;
};

// Called by the unwinder for each frame, innermost first; _URC_NO_REASON asks for the next one.
// Take a test in the constructor, called from a public function, called from a test. The first
// frame sets `libraries` and `chosen`, the second sets `entry_seen`, the third is not the
// libraries' and changes nothing, so the call is allowed. Were the third the libraries' too,
// `within_a_call` would be set and the call recorded.
_Unwind_Reason_Code step(_Unwind_Context* context, void* data) {
    stack_walk& walk = *static_cast<stack_walk*>(data);
    int before_call = 0;
    const std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_call);
    // A frame without an address cannot be attributed to any code, so it is passed over and the
    // walk goes on.
    if (ip == 0) {
        return _URC_NO_REASON;
    }
    // A return address lies just after its call.
    const std::uintptr_t at = before_call ? ip : ip - 1;
    // Skipped before any state changes, so that the census's frames neither fill the array nor
    // pass for the frame that sets `entry_seen`.
    if (walk.code.census_own(at)) {
        return _URC_NO_REASON;
    }
    const bool ours = walk.code.contains(at);
    // Must be worked out before `libraries` is set below, since it is needed again when the array
    // is full.
    const bool first_of_libraries = !walk.libraries && ours;
    if (first_of_libraries) {
        walk.libraries = true;
        walk.chosen = walk.test_point && chosen_test_point(at);
    } else if (walk.chosen && !walk.entry_seen) {
        walk.entry_seen = true;
    } else if (walk.chosen && ours) {
        walk.within_a_call = true;
    }
    if (walk.depth < stack_walk::most_kept) {
        walk.frames[walk.depth++] = at + 1;
    } else {
        walk.cut = true;
        // A first library frame found this deep takes the last slot, replacing the frame there, so
        // that the kept frames still show the code the call is reported for. If it is the 300th
        // frame, slot 255 holds it and `depth` stays 256.
        if (first_of_libraries) {
            walk.frames[stack_walk::most_kept - 1] = at + 1;
        }
        // With the array full, the walk ends as soon as the verdict is settled: the libraries are
        // on the stack and the call is not an allowed test point. Until then it must go on,
        // because a deeper frame may still bring in the libraries or show that a test point is
        // within another call.
        if (walk.libraries && (!walk.chosen || walk.within_a_call)) {
            walk.stopped = true;
            return _URC_END_OF_STACK;
        }
    }
    return _URC_NO_REASON;
}

// Walks the stack of the current call and records it unless one of the two permitted cases is
// proved. It expects `examining` to be set by the caller, as what it calls may itself reach a
// replaced function.
void examine(const char* call) {
    const library_code code;
    if (!code.loaded()) {
        return;
    }
    // Names the first two members; the others take their defaults, so each walk starts with no
    // frames and all findings false.
    stack_walk walk{code, std::strcmp(call, "pthread_testcancel") == 0};
    const _Unwind_Reason_Code ended = _Unwind_Backtrace(&step, &walk);
    // True if the stack was walked to its end or `step` stopped with the verdict settled. False
    // means that the unwinder failed part way, and the frames not seen could have changed the
    // verdict.
    const bool whole = walk.stopped || ended == _URC_END_OF_STACK;
    // A call is passed over if it is the outermost test point or if no frame is the libraries',
    // and either claim counts only for a whole walk. A walk that breaks off after ten frames
    // without meeting the libraries is therefore recorded, not taken for a test's own call.
    if ((walk.chosen && !walk.within_a_call && whole) || (!walk.libraries && whole)) {
        return;
    }
    // The frames passed here live in `walk`, on this function's stack. Two flags tell different
    // losses apart: `cut` that frames beyond the array were not all kept, `!whole` that the
    // unwinder failed.
    kestrum::census::record({call, walk.frames, walk.depth, walk.cut, !whole, walk.within_a_call}, code);
}

// The hook given to the replacements below. `examining` is tested first, so a call made from
// within an examination returns at once, before the cancellation state is touched. The stack walk
// is the costly part and comes after all three conditions.
void note(const char* call) {
    if (examining || !cancellation_enabled() || !kestrum::census::libraries_named()) {
        return;
    }
    // Looking up symbols or recording may call a replaced function, which would enter here again
    // and recurse without end. The flag is per thread, so calls made meanwhile by other threads
    // are still examined.
    examining = true;
    examine(call);
    examining = false;
}

} // namespace

extern "C" {

// Each use gives the hook, the return type, the name, the parameters and the arguments to pass on.
// The parentheses keep the commas of a list within one macro argument, and the second list must
// repeat the parameters in their order. The signature has to match the C library's, since callers
// built against its headers arrive here.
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
KESTRUM_PASSED_ON(note, ssize_t, preadv2, (int fd, const struct iovec* parts, int count, off_t offset, int flags),
                  (fd, parts, count, offset, flags))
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
KESTRUM_PASSED_ON(note, ssize_t, pwritev2, (int fd, const struct iovec* parts, int count, off_t offset, int flags),
                  (fd, parts, count, offset, flags))
KESTRUM_PASSED_ON(note, int, close, (int fd), (fd))
KESTRUM_PASSED_ON(note, int, creat, (const char* path, mode_t mode), (path, mode))
KESTRUM_PASSED_ON(note, int, creat64, (const char* path, mode_t mode), (path, mode))
KESTRUM_PASSED_ON(note, int, fsync, (int fd), (fd))
KESTRUM_PASSED_ON(note, int, fdatasync, (int fd), (fd))
KESTRUM_PASSED_ON(note, int, sync_file_range, (int fd, off64_t offset, off64_t n, unsigned int flags),
                  (fd, offset, n, flags))
KESTRUM_PASSED_ON(note, int, fallocate, (int fd, int mode, off_t offset, off_t n), (fd, mode, offset, n))
KESTRUM_PASSED_ON(note, int, fallocate64, (int fd, int mode, off64_t offset, off64_t n), (fd, mode, offset, n))
KESTRUM_PASSED_ON(note, int, lockf, (int fd, int command, off_t n), (fd, command, n))
KESTRUM_PASSED_ON(note, int, lockf64, (int fd, int command, off64_t n), (fd, command, n))
KESTRUM_PASSED_ON(note, int, msync, (void* start, std::size_t n, int flags), (start, n, flags))
KESTRUM_PASSED_ON(note, int, nanosleep, (const struct timespec* wanted, struct timespec* left), (wanted, left))
KESTRUM_PASSED_ON(note, int, clock_nanosleep,
                  (clockid_t clock, int flags, const struct timespec* wanted, struct timespec* left),
                  (clock, flags, wanted, left))
KESTRUM_PASSED_ON(note, int, usleep, (useconds_t wanted), (wanted))
KESTRUM_PASSED_ON(note, unsigned int, sleep, (unsigned int seconds), (seconds))
KESTRUM_PASSED_ON(note, int, pause, (), ())
KESTRUM_PASSED_ON(note, int, poll, (struct pollfd * fds, nfds_t count, int timeout), (fds, count, timeout))
KESTRUM_PASSED_ON(note, int, ppoll,
                  (struct pollfd * fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask),
                  (fds, count, timeout, mask))
KESTRUM_PASSED_ON(note, int, select, (int n, fd_set* in, fd_set* out, fd_set* other, struct timeval* timeout),
                  (n, in, out, other, timeout))
KESTRUM_PASSED_ON(note, int, pselect,
                  (int n, fd_set* in, fd_set* out, fd_set* other, const struct timespec* timeout,
                   const sigset_t* mask),
                  (n, in, out, other, timeout, mask))
KESTRUM_PASSED_ON(note, int, epoll_wait, (int fd, struct epoll_event* events, int most, int timeout),
                  (fd, events, most, timeout))
KESTRUM_PASSED_ON(note, int, accept, (int fd, struct sockaddr* address, socklen_t* length), (fd, address, length))
KESTRUM_PASSED_ON(note, int, accept4, (int fd, struct sockaddr* address, socklen_t* length, int flags),
                  (fd, address, length, flags))
KESTRUM_PASSED_ON(note, int, connect, (int fd, const struct sockaddr* address, socklen_t length),
                  (fd, address, length))
KESTRUM_PASSED_ON(note, ssize_t, recv, (int fd, void* buffer, std::size_t n, int flags), (fd, buffer, n, flags))
KESTRUM_PASSED_ON(note, ssize_t, recvfrom,
                  (int fd, void* buffer, std::size_t n, int flags, struct sockaddr* from, socklen_t* length),
                  (fd, buffer, n, flags, from, length))
KESTRUM_PASSED_ON(note, ssize_t, recvmsg, (int fd, struct msghdr* message, int flags), (fd, message, flags))
KESTRUM_PASSED_ON(note, ssize_t, send, (int fd, const void* buffer, std::size_t n, int flags), (fd, buffer, n, flags))
KESTRUM_PASSED_ON(note, ssize_t, sendto,
                  (int fd, const void* buffer, std::size_t n, int flags, const struct sockaddr* to, socklen_t length),
                  (fd, buffer, n, flags, to, length))
KESTRUM_PASSED_ON(note, ssize_t, sendmsg, (int fd, const struct msghdr* message, int flags), (fd, message, flags))
KESTRUM_PASSED_ON(note, int, sigsuspend, (const sigset_t* mask), (mask))
KESTRUM_PASSED_ON(note, int, sigwait, (const sigset_t* set, int* number), (set, number))
KESTRUM_PASSED_ON(note, int, sigwaitinfo, (const sigset_t* set, siginfo_t* info), (set, info))
KESTRUM_PASSED_ON(note, int, sigtimedwait, (const sigset_t* set, siginfo_t* info, const struct timespec* timeout),
                  (set, info, timeout))
KESTRUM_PASSED_ON(note, int, sem_wait, (sem_t * semaphore), (semaphore))
KESTRUM_PASSED_ON(note, int, sem_timedwait, (sem_t * semaphore, const struct timespec* until), (semaphore, until))
KESTRUM_PASSED_ON(note, int, sem_clockwait, (sem_t * semaphore, clockid_t clock, const struct timespec* until),
                  (semaphore, clock, until))
KESTRUM_PASSED_ON(note, int, pthread_join, (pthread_t thread, void** result), (thread, result))
KESTRUM_PASSED_ON(note, int, pthread_timedjoin_np, (pthread_t thread, void** result, const struct timespec* until),
                  (thread, result, until))
KESTRUM_PASSED_ON(note, int, pthread_clockjoin_np,
                  (pthread_t thread, void** result, clockid_t clock, const struct timespec* until),
                  (thread, result, clock, until))
KESTRUM_PASSED_ON(note, int, pthread_cond_wait, (pthread_cond_t * condition, pthread_mutex_t* mutex),
                  (condition, mutex))
KESTRUM_PASSED_ON(note, int, pthread_cond_timedwait,
                  (pthread_cond_t * condition, pthread_mutex_t* mutex, const struct timespec* until),
                  (condition, mutex, until))
KESTRUM_PASSED_ON(note, int, pthread_cond_clockwait,
                  (pthread_cond_t * condition, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until),
                  (condition, mutex, clock, until))
KESTRUM_PASSED_ON(note, pid_t, wait, (int* status), (status))
KESTRUM_PASSED_ON(note, pid_t, waitpid, (pid_t child, int* status, int options), (child, status, options))
KESTRUM_PASSED_ON(note, int, waitid, (idtype_t kind, id_t id, siginfo_t* info, int options), (kind, id, info, options))
KESTRUM_PASSED_ON(note, int, system, (const char* command), (command))
KESTRUM_PASSED_ON(note, FILE*, fopen, (const char* path, const char* mode), (path, mode))
KESTRUM_PASSED_ON(note, FILE*, fopen64, (const char* path, const char* mode), (path, mode))
KESTRUM_PASSED_ON(note, FILE*, fdopen, (int fd, const char* mode), (fd, mode))
KESTRUM_PASSED_ON(note, FILE*, freopen, (const char* path, const char* mode, FILE* stream), (path, mode, stream))
KESTRUM_PASSED_ON(note, FILE*, tmpfile, (), ())
KESTRUM_PASSED_ON(note, int, fclose, (FILE * stream), (stream))
KESTRUM_PASSED_ON(note, int, fflush, (FILE * stream), (stream))
KESTRUM_PASSED_ON(note, int, fseek, (FILE * stream, long offset, int from), (stream, offset, from))
KESTRUM_PASSED_ON(note, int, fseeko, (FILE * stream, off_t offset, int from), (stream, offset, from))
KESTRUM_PASSED_ON(note, int, fseeko64, (FILE * stream, off64_t offset, int from), (stream, offset, from))
KESTRUM_PASSED_ON(note, std::size_t, fwrite, (const void* data, std::size_t size, std::size_t n, FILE* stream),
                  (data, size, n, stream))
KESTRUM_PASSED_ON(note, std::size_t, fread, (void* data, std::size_t size, std::size_t n, FILE* stream),
                  (data, size, n, stream))
KESTRUM_PASSED_ON(note, int, fputs, (const char* text, FILE* stream), (text, stream))
KESTRUM_PASSED_ON(note, int, puts, (const char* text), (text))
KESTRUM_PASSED_ON(note, int, fputc, (int c, FILE* stream), (c, stream))
KESTRUM_PASSED_ON(note, int, putc, (int c, FILE* stream), (c, stream))
KESTRUM_PASSED_ON(note, int, putchar, (int c), (c))
KESTRUM_PASSED_ON(note, int, fgetc, (FILE * stream), (stream))
KESTRUM_PASSED_ON(note, int, getc, (FILE * stream), (stream))
KESTRUM_PASSED_ON(note, int, ungetc, (int c, FILE* stream), (c, stream))
KESTRUM_PASSED_ON(note, char*, fgets, (char* line, int n, FILE* stream), (line, n, stream))
KESTRUM_PASSED_ON(note, ssize_t, getdelim, (char** line, std::size_t* n, int end, FILE* stream), (line, n, end, stream))
KESTRUM_PASSED_ON(note, ssize_t, getline, (char** line, std::size_t* n, FILE* stream), (line, n, stream))
KESTRUM_PASSED_ON(note, int, vfprintf, (FILE * stream, const char* format, va_list arguments),
                  (stream, format, arguments))
KESTRUM_PASSED_ON(note, int, vprintf, (const char* format, va_list arguments), (format, arguments))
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
    va_list arguments;
    va_start(arguments, format);
    // A variable argument list cannot be passed on as it is to another variadic function, so it
    // goes as a va_list to the vfprintf replaced above. That one examines the call, which is why
    // there is no note here: the call would be examined twice. In the census it appears as
    // vfprintf.
    const int written = vfprintf(stream, format, arguments);
    // The result is kept in a variable because the list must be ended before the function returns.
    va_end(arguments);
    return written;
}

int printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Goes through the replaced vprintf for the same reason as fprintf through vfprintf, and is
    // examined there under that name. A negative result, the sign of an output error, is returned
    // unchanged.
    const int written = vprintf(format, arguments);
    va_end(arguments);
    return written;
}
}
