#pragma once

// What the loads of a lazily indexed model's instances did that their readers have not seen yet,
// and which loads failed, per record. A failed load is never tried again: its later readers get
// what it threw, without a parse and without a message. A model made ready for readers on several
// threads loads all its instances at once, but a load that had something to say keeps its row
// and messages aside until the instance's first reader comes, so that what is written, and when,
// is what one thread reading on demand would write: the log does not depend on how many threads
// read the model.

#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/message_capture.h"
#include "kestrum/instance_data.h"
#include "kestrum/variant_array.h"

namespace kestrum::impl {

// Used under the loading lock of the storage that owns the records.
class load_reports {
public:
    using said = std::vector<message_capture::entry>;

    // A load that no reader has seen: what it said and, when it succeeded, the row it made.
    struct untold {
        said messages;
        std::optional<variant_array> row;
    };

    // What the record's load threw, or null for a record whose load has not failed.
    std::exception_ptr failure_of(const instance_data& record) const;
    // Remembers that the record's load failed with `failure`.
    void fail(const instance_data& record, std::exception_ptr failure);

    // Keeps a load for the record's first reader.
    void keep(const instance_data& record, untold load);
    // Whether a load is kept for the record.
    bool keeps(const instance_data& record) const { return untold_.count(&record) != 0; }
    // The load kept for the record, handed over once.
    std::optional<untold> take(const instance_data& record);

private:
    std::unordered_map<const instance_data*, std::exception_ptr> failures_;
    std::unordered_map<const instance_data*, untold> untold_;
};

} // namespace kestrum::impl
