#pragma once

// Records made while chunks of a data section are read on other threads take their identities
// afterwards, in file order, so that they get exactly the ones a read on one thread hands out.

#include <cstdint>

#include "kestrum/instance_data.h"

namespace kestrum::impl {

class record_identities {
public:
    // While one lives on a thread, the records made on that thread take identity 0 and leave the
    // process-wide counter alone.
    class deferral {
    public:
        deferral();
        ~deferral();
        deferral(const deferral&) = delete;
        deferral& operator=(const deferral&) = delete;
    };

    static bool deferred() noexcept;
    // Gives a record made under a deferral the next identity of the process.
    static void assign(instance_data& record) noexcept { record.identity_ = instance_data::counter_.fetch_add(1); }
    // Takes the next `count` identities of the process at once and returns the first, for records
    // that are then given them one after the other.
    static std::uint32_t reserve(std::uint32_t count) noexcept { return instance_data::counter_.fetch_add(count); }
    static void assign(instance_data& record, std::uint32_t identity) noexcept { record.identity_ = identity; }
};

} // namespace kestrum::impl
