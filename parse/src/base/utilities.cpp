#include "kestrum/utilities.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace kestrum {

double si_prefix_to_value(const std::string& prefix) {
    // Literal constants: computing the factors would round differently from the decimal values.
    static constexpr std::array<std::pair<std::string_view, double>, 16> factors = {{
        {"EXA", 1e18},
        {"PETA", 1e15},
        {"TERA", 1e12},
        {"GIGA", 1e9},
        {"MEGA", 1e6},
        {"KILO", 1e3},
        {"HECTO", 1e2},
        {"DECA", 1e1},
        {"DECI", 1e-1},
        {"CENTI", 1e-2},
        {"MILLI", 1e-3},
        {"MICRO", 1e-6},
        {"NANO", 1e-9},
        {"PICO", 1e-12},
        {"FEMTO", 1e-15},
        {"ATTO", 1e-18},
    }};
    for (const auto& [word, factor] : factors) {
        if (prefix == word) {
            return factor;
        }
    }
    return 1.0;
}

bool valid_binary_string(const std::string& s) { return s.find_first_not_of("01") == std::string::npos; }

void sanitate_material_name(std::string& s) {
    for (char& c : s) {
        if (c == ' ') {
            c = '_';
        }
    }
}

void escape_xml(std::string& s) {
    // Each character maps on its own: the references inserted are never escaped again.
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    s = std::move(out);
}

void unescape_xml(std::string& s) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> references = {{
        {"&amp;", '&'},
        {"&quot;", '"'},
        {"&apos;", '\''},
        {"&lt;", '<'},
        {"&gt;", '>'},
    }};
    std::string out;
    out.reserve(s.size());
    const std::string_view text = s;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [reference, character] : references) {
                if (text.substr(i, reference.size()) == reference) {
                    out += character;
                    i += reference.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    s = std::move(out);
}

namespace path {

// A single rename replaces an existing target atomically, so the target is never removed beforehand: a
// move that fails (missing source, another file system, no permission) must not cost the target.
bool rename_file(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

bool delete_file(const std::string& path) { return std::remove(path.c_str()) != 0; }

bool atomic_rename_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace path

} // namespace kestrum
