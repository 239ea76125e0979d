// Before a cancelled thread unwinds through a frame of instrumented code, the address sanitizer
// clears the marks of the frames given up, and looks up the signal stack first through its own
// checked sigaltstack, whose answer lands on stack memory still marked by the frames just unwound
// (no throw cleared them first, as it does for an exception): a false report. The test programs
// that cancel threads have it answered by the system directly.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int sigaltstack(const stack_t* stack, stack_t* previous) noexcept {
    return static_cast<int>(::syscall(SYS_sigaltstack, stack, previous));
}
