/*
 * Turns the requested report type into a throw of one of two file-local classes, which handlers
 * elsewhere can name only by a base class.
 */
#include "base/invalid_data.h"

#include <stdexcept>

#include "kestrum/exception.h"

namespace kestrum::impl {

namespace {

const char* const invalid_data = "Invalid data encountered";

class damaged_record_exception final : public exception, public damaged_record {
public:
    damaged_record_exception() : exception(invalid_data) {}
};

class damaged_record_runtime_error final : public std::runtime_error, public damaged_record {
public:
    damaged_record_runtime_error() : std::runtime_error(invalid_data) {}
};

} // namespace

void throw_invalid_data(reported_as type) {
    if (type == reported_as::runtime_error) {
        throw damaged_record_runtime_error();
    }
    // Every value other than runtime_error ends here, so no path returns, as the noreturn
    // declaration requires.
    throw damaged_record_exception();
}

} // namespace kestrum::impl
