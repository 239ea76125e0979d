/*
 * Gives two error types fixed literal texts, so asking for them allocates nothing.
 */
#include "kestrum/kernel_errors.h"

namespace kestrum {

const char* not_implemented_error::what() const noexcept { return "Not implemented."; }

const char* not_supported_error::what() const noexcept { return "Not supported."; }

} // namespace kestrum
