#pragma once

// Values that the lazy index scan passes over, each written in place of one attribute value: the
// parse refuses some, so that the load of the instance holding one fails, and reads past the
// others with a message.

#include <string>
#include <vector>

namespace kestrum::test {

struct damaged_value {
    const char* name;
    std::string value;
    bool load_fails;
};

inline const std::vector<damaged_value>& damaged_values() {
    static const std::vector<damaged_value> values{
        {"a token that is no value", "1x2", true},
        {"a character that starts no token", "@", true},
        {"a control character", "\x01", true},
        {"a byte outside ASCII outside a string", "\xff", true},
        {"a reference to no instance", "#99", false},
        {"one attribute too many", "$,$", false},
        {"a typed value of no type", "IFCNOSUCHTYPE(1.)", false},
        {"an enumeration where none is expected", ".X.", false},
        {"a real too large", "1.E999", false},
    };
    return values;
}

} // namespace kestrum::test
