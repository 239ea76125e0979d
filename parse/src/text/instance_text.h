#pragma once

#include <boost/dynamic_bitset/dynamic_bitset.hpp>

#include <string>

namespace kestrum::impl {

// The shortest text that reads back as the same double, always with a "." and with an upper-case
// "E" exponent only where that is shorter than the fixed form; independent of the process locale.
std::string format_double(double x);

// The exchange-file binary literal, quotes included: the count of padding bits, then the bits as
// upper-case hexadecimal digits, most significant first.
std::string format_binary(const boost::dynamic_bitset<>& bits);

} // namespace kestrum::impl
