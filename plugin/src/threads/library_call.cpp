#include "kestrum/library_call.h"

#include <exception>

namespace kestrum::impl {

// Out of line, so that this is the libraries' only call of pthread_testcancel: the one test point
// every public call shares.
library_call::library_call() {
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_);
    if (previous_ == PTHREAD_CANCEL_ENABLE && std::uncaught_exceptions() == 0 && !std::current_exception()) {
        ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        ::pthread_testcancel();
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }
}

} // namespace kestrum::impl
