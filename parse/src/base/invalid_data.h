#pragma once

// A record of a store that does not decode is reported as "Invalid data encountered", with the
// type its read has always thrown: std::runtime_error where an instance or an enumeration literal
// is read, kestrum::exception elsewhere. Either also carries damaged_record, which nothing else
// throws: the few places that pass over damage catch that, and every other failure (memory that
// runs out, a read of the store that fails) goes on to the caller.

namespace kestrum::impl {

// The mark of a damaged record, caught by reference.
class damaged_record {
protected:
    damaged_record() = default;
    ~damaged_record() = default;
};

// The type the caller sees.
enum class reported_as { kestrum_exception, runtime_error };

[[noreturn]] void throw_invalid_data(reported_as type = reported_as::kestrum_exception);

} // namespace kestrum::impl
