#pragma once

// Views through which a file reaches its lookups (instances by id, instances by GlobalId) whichever
// storage is active. The transformers present a container of stored records or numbers as a map to
// instance handles; variant_map points at the view of the active storage and dispatches each
// operation to it. None of them owns the container it shows.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kestrum/express.h"

namespace kestrum {

// A map whose values the file sees converted by F (a std::function); G (a std::function, or void
// where the file never inserts) converts an inserted value back into the stored form.
template <typename Map, typename F, typename G = void>
class map_transformer {
public:
    using key_type = typename Map::key_type;
    using value_type = std::pair<key_type, typename F::result_type>;

    class iterator {
    public:
        iterator() = default;
        iterator(typename Map::iterator it, const F* f) : it_(it), f_(f) {}

        // An empty conversion function throws std::bad_function_call.
        value_type operator*() const { return value_type(it_->first, (*f_)(it_->second)); }
        iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const iterator& other) const { return it_ == other.it_; }

    private:
        typename Map::iterator it_;
        const F* f_ = nullptr;
    };

    map_transformer() = default;
    map_transformer(Map* map, F f)
        requires std::is_void_v<G>
        : map_(map), f_(std::move(f)) {}
    template <typename H = G>
        requires(!std::is_void_v<H>)
    map_transformer(Map* map, F f, H g) : map_(map), f_(std::move(f)), g_(std::move(g)) {}

    iterator begin() const { return iterator(map_->begin(), &f_); }
    iterator end() const { return iterator(map_->end(), &f_); }
    iterator find(const key_type& key) const { return iterator(map_->find(key), &f_); }
    std::size_t erase(const key_type& key) const { return map_->erase(key); }

    template <typename K, typename H = G>
        requires(!std::is_void_v<H>)
    std::pair<iterator, bool> insert(const std::pair<K, express::base>& entry) const {
        const auto [it, inserted] = map_->insert({entry.first, g_(entry.second)});
        return {iterator(it, &f_), inserted};
    }

private:
    struct no_function {};

    Map* map_ = nullptr;
    F f_;
    [[no_unique_address]] std::conditional_t<std::is_void_v<G>, no_function, G> g_;
};

// A set seen as a map from each element to F(element).
template <typename Set, typename F>
class set_to_map_transformer {
public:
    using key_type = typename Set::key_type;
    using value_type = std::pair<key_type, typename F::result_type>;

    class iterator {
    public:
        iterator() = default;
        iterator(typename Set::iterator it, const F* f) : it_(it), f_(f) {}

        value_type operator*() const { return value_type(*it_, (*f_)(*it_)); }
        iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const iterator& other) const { return it_ == other.it_; }

    private:
        typename Set::iterator it_;
        const F* f_ = nullptr;
    };

    set_to_map_transformer() = default;
    set_to_map_transformer(Set* set, F f) : set_(set), f_(std::move(f)) {}

    iterator begin() const { return iterator(set_->begin(), &f_); }
    iterator end() const { return iterator(set_->end(), &f_); }
    auto erase(const key_type& key) const { return set_->erase(key); }

private:
    Set* set_ = nullptr;
    F f_;
};

namespace impl {

// How variant_map works on one kind of view: by default through the view's own members.
template <typename View>
struct view_access {
    using iterator = typename View::iterator;

    static iterator begin(View& view) { return view.begin(); }
    static iterator end(View& view) { return view.end(); }
    template <typename K>
    static iterator find(View& view, const K& key) {
        return view.find(key);
    }
    template <typename K>
    static std::size_t erase(View& view, const K& key) {
        return static_cast<std::size_t>(view.erase(key));
    }
    template <typename K>
    static std::pair<iterator, bool> insert(View& view, const std::pair<K, express::base>& entry) {
        return view.insert(entry);
    }
    static auto entry(const iterator& it) { return *it; }
};

// The in-memory GlobalId map keeps its keys as 22 characters; a text of any other length is no
// GlobalId and is never looked up, stored or erased.
template <typename Hash, typename Equal, typename Allocator>
struct view_access<std::unordered_map<std::array<char, 22>, express::base, Hash, Equal, Allocator>> {
    using map = std::unordered_map<std::array<char, 22>, express::base, Hash, Equal, Allocator>;
    using iterator = typename map::iterator;

    static std::optional<std::array<char, 22>> key(const std::string& text) {
        if (text.size() != 22) {
            return std::nullopt;
        }
        std::array<char, 22> key;
        text.copy(key.data(), key.size());
        return key;
    }

    static iterator begin(map& view) { return view.begin(); }
    static iterator end(map& view) { return view.end(); }
    static iterator find(map& view, const std::string& text) {
        const auto k = key(text);
        return k ? view.find(*k) : view.end();
    }
    static std::size_t erase(map& view, const std::string& text) {
        const auto k = key(text);
        return k ? view.erase(*k) : 0;
    }
    static std::pair<iterator, bool> insert(map& view, const std::pair<std::string, express::base>& entry) {
        const auto k = key(entry.first);
        if (!k) {
            return {view.end(), false};
        }
        return view.emplace(*k, entry.second);
    }
    static std::pair<std::string, express::base> entry(const iterator& it) {
        return {std::string(it->first.data(), it->first.size()), it->second};
    }
};

} // namespace impl

// Points at the view of whichever storage is active (A or B), or at nothing. An empty view
// answers as an empty map: begin, end and find give the empty iterator, erase 0 and insert
// (end, false).
template <typename A, typename B>
class variant_map {
    using access_a = impl::view_access<A>;
    using access_b = impl::view_access<B>;

public:
    using value_type = decltype(access_a::entry(std::declval<const typename access_a::iterator&>()));

    class iterator {
    public:
        using position = std::variant<std::monostate, typename access_a::iterator, typename access_b::iterator>;

        iterator() = default;
        explicit iterator(position at) : at_(std::move(at)) {}
        iterator(const iterator& other) : at_(other.at_) {}
        iterator& operator=(const iterator& other) {
            at_ = other.at_;
            return *this;
        }

        value_type operator*() const {
            return std::visit(
                [](const auto& it) -> value_type {
                    using I = std::remove_cvref_t<decltype(it)>;
                    if constexpr (std::is_same_v<I, std::monostate>) {
                        throw std::out_of_range("Dereferencing an empty view iterator");
                    } else if constexpr (std::is_same_v<I, typename access_a::iterator>) {
                        return access_a::entry(it);
                    } else {
                        return value_type(access_b::entry(it));
                    }
                },
                at_);
        }
        // The entry lives in the iterator until the next call or the iterator's end.
        const value_type* operator->() {
            current_ = std::make_unique<value_type>(**this);
            return current_.get();
        }
        iterator& operator++() {
            std::visit(
                [](auto& it) {
                    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(it)>, std::monostate>) {
                        ++it;
                    }
                },
                at_);
            return *this;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        position at_;
        std::unique_ptr<value_type> current_;
    };

    variant_map() = default;
    explicit variant_map(A* view) : view_(view) {}
    explicit variant_map(B* view) : view_(view) {}

    void set(A* view) { view_ = view; }
    void set(B* view) { view_ = view; }
    void reset() { view_ = std::monostate(); }

    iterator begin() const {
        return dispatch([](auto& access, auto& view) { return access.begin(view); }, iterator());
    }
    iterator end() const {
        return dispatch([](auto& access, auto& view) { return access.end(view); }, iterator());
    }
    template <typename K>
    iterator find(const K& key) const {
        return dispatch([&key](auto& access, auto& view) { return access.find(view, key); }, iterator());
    }
    template <typename K>
    std::size_t erase(const K& key) const {
        switch (view_.index()) {
        case 1:
            return access_a::erase(*std::get<1>(view_), key);
        case 2:
            return access_b::erase(*std::get<2>(view_), key);
        default:
            return 0;
        }
    }
    // Erases the entry the iterator stands on, by its key.
    std::size_t erase(iterator it) const { return erase(it->first); }

    template <typename K>
    std::pair<iterator, bool> insert(const std::pair<K, express::base>& entry) const {
        switch (view_.index()) {
        case 1: {
            auto [it, inserted] = access_a::insert(*std::get<1>(view_), entry);
            return {iterator(typename iterator::position(std::in_place_index<1>, it)), inserted};
        }
        case 2: {
            auto [it, inserted] = access_b::insert(*std::get<2>(view_), entry);
            return {iterator(typename iterator::position(std::in_place_index<2>, it)), inserted};
        }
        default:
            return {end(), false};
        }
    }

private:
    template <typename Op>
    iterator dispatch(Op op, iterator none) const {
        switch (view_.index()) {
        case 1: {
            access_a access;
            return iterator(typename iterator::position(std::in_place_index<1>, op(access, *std::get<1>(view_))));
        }
        case 2: {
            access_b access;
            return iterator(typename iterator::position(std::in_place_index<2>, op(access, *std::get<2>(view_))));
        }
        default:
            return none;
        }
    }

    std::variant<std::monostate, A*, B*> view_;
};

} // namespace kestrum
