#include "kestrum/settings.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <array>
#include <charconv>
#include <istream>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace kestrum::geom::settings_detail {

void throw_not_set(const char* name) {
    throw std::runtime_error(std::string("Setting '") + name + "' is not set and has no default");
}

namespace {

// Upper-cased by ASCII rules: a process locale that maps 'i' to a dotted capital must not hide
// "TRIANGULATED" from a host that wrote it in lower case.
std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

template <class Enum, std::size_t N>
std::istream& read_enumeration(std::istream& in, Enum& out, const std::array<std::string_view, N>& names) {
    std::string token;
    if (!(in >> token)) {
        return in;
    }
    const std::string upper = ascii_upper(std::move(token));
    for (std::size_t i = 0; i < N; ++i) {
        if (upper == names[i]) {
            out = static_cast<Enum>(i);
            return in;
        }
    }
    in.setstate(std::ios_base::failbit);
    return in;
}

} // namespace

std::istream& operator>>(std::istream& in, IteratorOutputOptions& out) {
    return read_enumeration(in, out, std::array<std::string_view, 3>{"TRIANGULATED", "NATIVE", "SERIALIZED"});
}

std::istream& operator>>(std::istream& in, OutputDimensionalityTypes& out) {
    return read_enumeration(
        in, out, std::array<std::string_view, 3>{"CURVES", "SURFACES_AND_SOLIDS", "CURVES_SURFACES_AND_SOLIDS"});
}

std::istream& operator>>(std::istream& in, TriangulationMethod& out) {
    return read_enumeration(
        in, out, std::array<std::string_view, 3>{"TRIANGLE_MESH", "POLYHEDRON_WITHOUT_HOLES", "POLYHEDRON_WITH_HOLES"});
}

} // namespace kestrum::geom::settings_detail

namespace {

// The whole piece as a number in the "C" conventions, whatever the global locale (a decimal comma
// would otherwise cut 0.5 short); an optional sign, and nothing else around the digits.
template <class T>
T number_piece(const std::string& piece) {
    const char* first = piece.data();
    const char* last = first + piece.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') {
        ++first;
    }
    T value{};
    const auto [end, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || end != last) {
        throw boost::bad_lexical_cast(typeid(std::string), typeid(T));
    }
    return value;
}

void add_piece(std::set<int>& out, const std::string& piece) { out.insert(number_piece<int>(piece)); }
void add_piece(std::vector<double>& out, const std::string& piece) { out.push_back(number_piece<double>(piece)); }
void add_piece(std::set<std::string>& out, const std::string& piece) { out.insert(piece); }

} // namespace

template <class Container>
std::istream& istream_helper(std::istream& in, Container& out) {
    std::string token;
    in >> token;
    // Every piece counts, empty ones too: "1,,2" is a malformed list, not the list 1, 2.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = token.find(',', start);
        add_piece(out, token.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return in;
        }
        start = comma + 1;
    }
}

template std::istream& istream_helper(std::istream&, std::set<int>&);
template std::istream& istream_helper(std::istream&, std::set<std::string>&);
template std::istream& istream_helper(std::istream&, std::vector<double>&);

namespace std {

istream& operator>>(istream& in, set<int>& out) { return istream_helper(in, out); }
istream& operator>>(istream& in, set<string>& out) { return istream_helper(in, out); }
istream& operator>>(istream& in, vector<double>& out) { return istream_helper(in, out); }

} // namespace std
