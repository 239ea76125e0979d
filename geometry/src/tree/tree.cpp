/*
 * Gives a spatial tree its fallback behaviour: adding, selecting, clash, distance and style
 * operations throw an exception that names the backend and the refused operation. Loading from a
 * geometry iterator is implemented here on top of add_element(), so it works only where a backend
 * supplies that method. Two helpers need no backend state: one turns bytes into text, the other
 * tests whether a triangle list forms a closed, consistently wound surface.
 */
#include "kestrum/tree.h"

#include "kestrum/element.h"
#include "kestrum/exception.h"
#include "kestrum/iterator.h"
#include "kestrum/library_call.h"

#include <boost/container_hash/hash.hpp>

#include <cstdint>
#include <unordered_set>
#include <utility>

namespace kestrum::geom {

namespace {

using directed_edge = std::pair<std::int64_t, std::int64_t>;

// The standard library has no hash for std::pair. Start and end are mixed in order because an edge
// and its reverse are different keys.
struct edge_hash {
    std::size_t operator()(const directed_edge& e) const {
        std::size_t seed = 0;
        boost::hash_combine(seed, e.first);
        boost::hash_combine(seed, e.second);
        return seed;
    }
};

} // namespace

tree::~tree() = default;

// Throws on every call, which is why the value-returning methods below need no return statement.
void tree::refuse(const char* operation) const {
    throw kestrum::exception("Tree backend '" + backend_name() + "' does not support " + operation);
}

void tree::add_file(kestrum::file&, const geom::settings&) { refuse("add_file()"); }

void tree::add_element(geom::element*) { refuse("add_element()"); }

std::vector<express::base> tree::select_box(const express::base&, bool, double) const {
    refuse("select_box(entity)");
}

std::vector<express::base> tree::select_box(const point&) const { refuse("select_box(point)"); }

std::vector<express::base> tree::select_box(const box&, bool) const { refuse("select_box(bounds)"); }

std::vector<express::base> tree::select(const express::base&, bool, double) const { refuse("select(entity)"); }

std::vector<express::base> tree::select(const geom::element*, bool, double) const { refuse("select(element)"); }

std::vector<express::base> tree::select(const point&, double) const { refuse("select(point)"); }

std::vector<express::base> tree::select_ray(const point&, const point&, double) const { refuse("select_ray()"); }

std::vector<clash> tree::clash_intersection_many(const std::vector<express::base>&, const std::vector<express::base>&,
                                                 double, bool) const {
    refuse("clash_intersection_many()");
}

std::vector<clash> tree::clash_collision_many(const std::vector<express::base>&, const std::vector<express::base>&,
                                              bool) const {
    refuse("clash_collision_many()");
}

std::vector<clash> tree::clash_clearance_many(const std::vector<express::base>&, const std::vector<express::base>&,
                                              double, bool) const {
    refuse("clash_clearance_many()");
}

const std::vector<double>& tree::distances() const { refuse("distances()"); }

const std::vector<double>& tree::protrusion_distances() const { refuse("protrusion_distances()"); }

bool tree::enable_face_styles() const { refuse("enable_face_styles()"); }

void tree::enable_face_styles(bool) { refuse("enable_face_styles(bool)"); }

const std::vector<std::shared_ptr<taxonomy::style>>& tree::styles() const { refuse("styles()"); }

// When initialize() returns false, nothing is added and no error is raised here.
void tree::add_file(geom::iterator& it) {
    const kestrum::impl::library_call call;
    if (!it.initialize()) {
        return;
    }
    do {
        // The element is owned for one pass only and destroyed before next() runs, so
        // add_element() must not keep the raw pointer.
        const std::unique_ptr<element> e = it.get();
        add_element(e.get());
    } while (!it.next().expired());
}

// Each byte becomes two lowercase hexadecimal digits, high half first: 0x3F gives "3f". Empty
// input gives empty text.
std::string tree::uint8_to_b64(const std::vector<unsigned char>& bytes) const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    return text;
}

// The set holds the reversed edges still awaited. Triangle 0,1,2 leaves (1,0), (2,1) and (0,2)
// waiting; a following 0,2,1 supplies all three, so the result is true.
bool tree::is_manifold(const std::vector<int>& indices) {
    std::unordered_set<directed_edge, edge_hash> open;
    open.max_load_factor(1.0f);
    // Only whole triangles: a shorter last group is left alone rather than read past the end.
    const std::size_t whole = indices.size() - indices.size() % 3;
    for (std::size_t i = 0; i < whole; i += 3) {
        const std::int64_t corners[3] = {indices[i], indices[i + 1], indices[i + 2]};
        for (int k = 0; k < 3; ++k) {
            // The modulo closes the triangle, pairing corner 2 with corner 0.
            const directed_edge edge{corners[k], corners[(k + 1) % 3]};
            // A successful erase means a neighbour ran along this edge the opposite way; otherwise
            // its reverse is awaited.
            if (open.erase(edge) == 0) {
                open.insert({edge.second, edge.first});
            }
        }
    }
    // Anything left is a border or a neighbour with flipped winding. An empty index list returns
    // true.
    return open.empty();
}

} // namespace kestrum::geom
