#pragma once

// RocksDB is no more cancellation-safe than exception-safe: a thread cancelled at a cancellation
// point inside it (a read, a wait) would unwind through locks and records it holds. Nor may a
// cancellation take effect in a destructor or a noexcept function, where its unwinding ends the
// process. Such code runs with the thread's cancellation held off. Ending the hold does not act on a
// cancellation asked for meanwhile: it takes effect at the thread's next cancellation point, which
// the store places at the entry of its next call into RocksDB (see guarded_database::guarded).

#include <pthread.h>

namespace kestrum::impl {

class held_cancellation {
public:
    held_cancellation() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    held_cancellation(const held_cancellation&) = delete;
    held_cancellation& operator=(const held_cancellation&) = delete;
    ~held_cancellation() { ::pthread_setcancelstate(previous_, nullptr); }

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

} // namespace kestrum::impl
