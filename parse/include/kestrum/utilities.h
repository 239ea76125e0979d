#pragma once

#include <string>

namespace kestrum {

// The factor of an SI prefix word such as "KILO" (upper case, exact); 1 for anything else.
double si_prefix_to_value(const std::string& prefix);

// True when every character is '0' or '1' (so also for the empty string).
bool valid_binary_string(const std::string& s);

// Replaces every blank by "_", in place.
void sanitate_material_name(std::string& s);

// Drops control characters that XML cannot hold and writes the five special characters as references.
void escape_xml(std::string& s);

// Turns the five named references "&amp;", "&quot;", "&apos;", "&lt;", "&gt;" back into their characters
// in one pass; every other text stays.
void unescape_xml(std::string& s);

namespace path {

// Moves `from` onto `to`, replacing an existing target; true on success. A failed move leaves the target
// as it was.
bool rename_file(const std::string& from, const std::string& to);

// Removes the file. Returns true when the removal FAILED and false when it succeeded.
bool delete_file(const std::string& path);

// Moves `from` onto `to` in one step, replacing an existing target; true on success.
bool atomic_rename_file(const std::string& from, const std::string& to);

} // namespace path

} // namespace kestrum
