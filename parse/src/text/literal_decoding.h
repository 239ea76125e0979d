#pragma once

#include <string>

namespace kestrum {

class logger;

namespace impl {

// The decoded text of a literal given as a whole string (quotes are added when missing), with what
// its decoding says written to `log`.
std::string decode_spf_string(const std::string& text, logger& log);

} // namespace impl
} // namespace kestrum
