/*
 * Keeps one flag per thread, so a deferral on one thread leaves records made elsewhere alone.
 */
#include "values/record_identities.h"

namespace kestrum::impl {

namespace {
thread_local bool deferring = false;
}

record_identities::deferral::deferral() { deferring = true; }

record_identities::deferral::~deferral() { deferring = false; }

bool record_identities::deferred() noexcept { return deferring; }

} // namespace kestrum::impl
