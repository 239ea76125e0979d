#pragma once

// How many threads reading STEP text into a model may use, for the whole process.
//
// A read on several threads gives the same model and the same messages, in the same order, as a
// read on one; only its speed differs. The number caps every reading path at once: the full read of
// a path, a memory block or a stream, the lazy open and the loading of its instances, and the
// closing of a model. At 1, reading runs on the calling thread alone and starts no thread at all.

namespace kestrum {

// Sets the most threads a read may use, the calling thread included; reads already under way keep
// the number they started with. Throws std::invalid_argument for 0. May be called from any thread.
void set_reading_threads(unsigned threads);

// The most threads a read may use: what set_reading_threads set last, or else the cores this
// process may run on (its CPU affinity mask, which a command such as taskset narrows).
unsigned reading_threads();

} // namespace kestrum
