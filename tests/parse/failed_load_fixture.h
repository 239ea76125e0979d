#pragma once

// Kinds of damage in an attribute list that the lazy index scan passes over but the parse of the
// instance refuses, in a small model: #2 is damaged, #1 and #3 (a polyline through both) are not.
// (Damage that the scan meets, such as a string or list left open or a reference without a
// number, makes the open read the file in full; damage that the parse reads past, such as a wrong
// number of attributes, an unknown type or enumeration, a real too large or a reference to no
// instance, is logged by the load, which succeeds.)

#include <cstddef>
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "parse/streamer_fixture.h"
#include "support/damaged_values.h"

namespace kestrum::test {

struct damage_kind {
    const char* name;
    // The damaged instance after "#2=".
    std::string instance;
    // What the parse of the damaged instance logs before it fails, in the model's text.
    std::function<std::vector<std::string>(const std::string& text)> parse_says;
};

inline std::vector<std::string> says_nothing(const std::string&) { return {}; }

// The first kind, an instance with a GlobalId, warns before it fails; each other kind is a point
// with a value whose parse fails.
inline const std::vector<damage_kind>& damage_kinds() {
    static const std::vector<damage_kind> kinds = [] {
        std::vector<damage_kind> made{
            {"a warning, then a token that is no value",
             "IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'caf\xE9',1x2,$,$,$,$,$);",
             [](const std::string& text) {
                 return std::vector<std::string>{
                     "warning SYN003: Byte outside UTF-8 text found in a string literal at offset " +
                     std::to_string(text.find('\xE9')) +
                     ". It is read as an ISO 8859-1 character; it is recommended to escape such characters."};
             }},
        };
        for (const damaged_value& damaged : damaged_values()) {
            if (damaged.load_fails) {
                made.push_back({damaged.name, "IFCCARTESIANPOINT((" + damaged.value + ",0.,0.));", says_nothing});
            }
        }
        return made;
    }();
    return kinds;
}

// Instances #4 to #8, whose loads log without failing: each holds a value the parse reads past
// with a message.
inline const std::string loads_that_log = [] {
    std::string instances;
    int id = 4;
    for (const damaged_value& damaged : damaged_values()) {
        if (!damaged.load_fails) {
            instances += "#" + std::to_string(id++) + "=IFCPROPERTYSINGLEVALUE('a'," + damaged.value + ",$,$);\n";
        }
    }
    return instances;
}();

// The model, with `more` instances after #3.
inline std::string damaged_model(const damage_kind& kind, const std::string& more = "") {
    return spf_file("#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=" + kind.instance + "\n#3=IFCPOLYLINE((#1,#2));\n" + more);
}

// What an access threw: the exception's type and text, both empty when it threw nothing.
struct failure {
    std::string type;
    std::string text;
    bool operator==(const failure&) const = default;
};

inline void PrintTo(const failure& f, std::ostream* os) { *os << f.type << ": " << f.text; }

template <typename Access>
failure failure_of(const Access& access) {
    try {
        access();
    } catch (const std::exception& e) {
        return {typeid(e).name(), e.what()};
    }
    return {};
}

// A text as a JSON log shows it: each byte outside ASCII read as its ISO 8859-1 character (the
// texts here hold no UTF-8 of their own).
inline std::string as_json_logs_it(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            shown += c;
        } else {
            shown += static_cast<char>(0xC0 | (byte >> 6));
            shown += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return shown;
}

// Appends to `expected` what the first load of the damaged instance #2 of `text` logs: what its
// parse says, then the Error that names the instance with the failure's text.
inline void add_failed_load(std::vector<std::string>& expected, const damage_kind& kind, const std::string& text,
                            const std::string& failure_text) {
    for (const std::string& said : kind.parse_says(text)) {
        expected.push_back(said);
    }
    expected.push_back("error: Instance #2 could not be loaded: " + as_json_logs_it(failure_text));
}

inline std::size_t count_of(const std::string& needle, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

} // namespace kestrum::test
