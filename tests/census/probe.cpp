// Code the census counts as the libraries' (it is loaded from the test plug-ins' folder): one wait
// with the thread's cancellation as the caller left it, one with it held off, and a call with
// neither an entry nor a hold of its own that makes a call that has one.

#include "kestrum/library_call.h"

#include <pthread.h>
#include <unistd.h>

extern "C" {

void census_probe_wait() { ::usleep(1); }

void census_probe_held_wait() {
    int before = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before);
    ::usleep(1);
    ::pthread_setcancelstate(before, nullptr);
}

[[gnu::noinline]] void census_probe_call_with_entry() { const kestrum::impl::library_call entry; }

void census_probe_call_without_entry() { census_probe_call_with_entry(); }
}
