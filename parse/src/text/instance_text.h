#pragma once

#include <boost/dynamic_bitset/dynamic_bitset.hpp>

#include <iosfwd>
#include <string>

namespace express {
class base;
}

namespace kestrum {
class instance_data;
}

namespace kestrum::impl {

// The shortest text that reads back as the same double, always with a "." and with an upper-case
// "E" exponent only where that is shorter than the fixed form; independent of the process locale.
std::string format_double(double x);

// The exchange-file binary literal, quotes included: the count of padding bits, then the bits as
// upper-case hexadecimal digits, most significant first.
std::string format_binary(const boost::dynamic_bitset<>& bits);

// What the public `to_string`s write, for the libraries' own writers, which are inside a call
// already: the attributes of `record`, "(...)", and the instance `handle` refers to, "#id=NAME(...)"
// for an entity of a data section and "NAME(...)" otherwise.
std::ostream& write_attributes(std::ostream& os, const instance_data& record, bool upper);
std::ostream& write_instance(std::ostream& os, const express::base& handle, bool upper);

} // namespace kestrum::impl
