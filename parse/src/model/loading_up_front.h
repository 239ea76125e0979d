#pragma once

// Loading all the instances of a lazily indexed model at once, before several threads read it; the
// reading machinery defines it, beside the loading of one instance on first access.

namespace kestrum::impl {

class in_memory_file_storage;

// Parses every instance that no load has tried yet. A load that had nothing to say gives its
// instance its row; one that said something, or failed, is kept for the instance's first reader,
// who writes what it said (with an Error naming an instance whose load failed) as a reader of a
// model loading on demand would. Throws only std::bad_alloc.
void load_every_instance(in_memory_file_storage& storage);

} // namespace kestrum::impl
