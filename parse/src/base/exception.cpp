/*
 * Composes the full message while the exception is constructed, so what() only returns a pointer
 * into the stored string, valid while that object lives.
 */
#include "kestrum/exception.h"

namespace kestrum {

exception::exception(const std::string& message) : message_(message) {}

exception::~exception() = default;

const char* exception::what() const noexcept { return message_.c_str(); }

// The one-character string is needed because adding a bare char to a literal would move the
// pointer; ')' at 12 gives "Unexpected ')' at offset 12".
invalid_token_exception::invalid_token_exception(std::size_t offset, char c)
    : exception("Unexpected '" + std::string(1, c) + "' at offset " + std::to_string(offset)) {}

invalid_token_exception::invalid_token_exception(std::size_t offset, const std::string& token,
                                                 const std::string& expected)
    : exception("token " + token + " at offset " + std::to_string(offset) + " invalid " + expected) {}

} // namespace kestrum
