/*
 * Builds functions over a range from start to end in layers: spans laid end to end form a
 * piecewise function, two of those form a gradient function, and a gradient with a further
 * piecewise function forms a cant function. Only the ranges are worked out here; no function is
 * evaluated. A composite asks the functions below it for their limits on each call and keeps no
 * copy of the result. The composites' constructors reject empty references first, which is what
 * lets those calls dereference them untested.
 */
#include "kestrum/taxonomy/function_items.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kestrum::geom::taxonomy {

namespace {

// The domains read the referenced functions without a test, so an empty one is refused up front.
template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> f, const char* message) {
    if (!f) {
        throw std::invalid_argument(message);
    }
    return f;
}

} // namespace

// Relies on end() not being built on length(). A class that does so, as piecewise_function does,
// needs its own length(), or the two would call each other without end.
double function_item::length() const {
    const double e = end();
    return e - start();
}

span_function::~span_function() = default;

functor_item::functor_item(double length, std::shared_ptr<span_function> span, std::int32_t family, std::int32_t shape,
                           const express::base& instance)
    : function_item(instance), length(length), span(std::move(span)), family(family), shape(shape) {}

double functor_item::start() const { return 0.0; }

double functor_item::end() const { return length; }

item* functor_item::clone_() const { return new functor_item(*this); }

piecewise_function::piecewise_function(double start, const spans_type& spans, const express::base& instance)
    : function_item(instance), start_(start), spans_(spans) {
    for (const auto& span : spans_) {
        required(span, "Piecewise function with an empty span");
    }
}

piecewise_function::piecewise_function(double start, const std::vector<std::shared_ptr<piecewise_function>>& parts,
                                       const express::base& instance)
    : function_item(instance), start_(start) {
    for (const auto& part : parts) {
        required(part, "Piecewise function with an empty part");
        // Takes over the spans, not the part, so the result stays flat. The part's own start is
        // not read: with start 5, a part with spans of 10 and 20 and another with one of 30 give
        // the range 5 to 65.
        spans_.insert(spans_.end(), part->spans_.begin(), part->spans_.end());
    }
}

double piecewise_function::start() const { return start_; }

double piecewise_function::end() const { return start_ + length(); }

double piecewise_function::length() const {
    // Without spans the sum stays 0 and end() equals start().
    double sum = 0.0;
    for (const auto& span : spans_) {
        sum += span->length();
    }
    return sum;
}

// The copy shares its spans with this object, and item's copy constructor carries over the
// identity and the remembered hash.
item* piecewise_function::clone_() const { return new piecewise_function(*this); }

gradient_function::gradient_function(std::shared_ptr<const piecewise_function> horizontal,
                                     std::shared_ptr<const piecewise_function> vertical, const express::base& instance)
    : function_item(instance),
      horizontal(required(std::move(horizontal), "Gradient function without a horizontal function")),
      vertical(required(std::move(vertical), "Gradient function without a vertical function")) {}

// The range is where both functions are defined: 0 to 100 and 10 to 80 give 10 to 80.
double gradient_function::start() const { return std::max(horizontal->start(), vertical->start()); }

double gradient_function::end() const { return std::min(horizontal->end(), vertical->end()); }

item* gradient_function::clone_() const { return new gradient_function(*this); }

cant_function::cant_function(std::shared_ptr<const gradient_function> gradient,
                             std::shared_ptr<const piecewise_function> cant, const express::base& instance)
    : function_item(instance),
      gradient(required(std::move(gradient), "Cant function without a gradient function")),
      cant(required(std::move(cant), "Cant function without a cant function")) {}

// The gradient's start is already the later of its two, so this is the latest of three.
double cant_function::start() const { return std::max(gradient->start(), cant->start()); }

double cant_function::end() const { return std::min(gradient->end(), cant->end()); }

item* cant_function::clone_() const { return new cant_function(*this); }

offset_function::offset_function(std::shared_ptr<const function_item> basis,
                                 std::shared_ptr<const piecewise_function> offset, const express::base& instance)
    : function_item(instance),
      basis(required(std::move(basis), "Offset function without a basis function")),
      offset(required(std::move(offset), "Offset function without an offset function")) {}

// The basis alone sets the range; the offset function's limits take no part.
double offset_function::start() const { return basis->start(); }

double offset_function::end() const { return basis->end(); }

item* offset_function::clone_() const { return new offset_function(*this); }

} // namespace kestrum::geom::taxonomy
