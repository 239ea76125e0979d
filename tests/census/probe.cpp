// Code the census counts as the libraries' (it is loaded from the test plug-ins' folder): one wait
// with the thread's cancellation as the caller left it, one with it held off.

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
}
