// The default conversion of collections. Mapped items nest collections in collections as deep as a
// model makes them, so the lowering keeps the collections it is inside of in a list of its own: a
// nested collection is converted as convert would convert it (cache, reports, error handling), but
// without a call per level.

#include "kestrum/abstract_kernel.h"

#include "threads/forced_unwind.h"
#include "kestrum/taxonomy.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace kestrum::geom::kernels {

namespace {

using namespace taxonomy;

// A collection being converted: where its results begin and which child comes next.
struct open_collection {
    std::shared_ptr<collection> item;
    std::size_t start;
    std::size_t next = 0;
};

// The collection's placement and style given to the results its children appended.
void place_and_style(const collection& c, abstract_kernel::results& out, std::size_t start) {
    for (std::size_t i = start; i < out.size(); ++i) {
        if (c.matrix) {
            out[i].prepend(c.matrix);
        }
        if (!out[i].style && c.surface_style) {
            out[i].style = c.surface_style;
        }
    }
}

} // namespace

bool abstract_kernel::convert_impl(std::shared_ptr<collection> outermost, results& out) {
    std::vector<open_collection> open;
    open.push_back({std::move(outermost), out.size()});
    // The outcome of the nested collection that ended last, for the one that contains it.
    std::optional<bool> nested_outcome;
    for (;;) {
        // Set once the innermost open collection has ended.
        std::optional<bool> outcome;
        try {
            open_collection& top = open.back();
            bool descended = false;
            if (nested_outcome && !*nested_outcome && !last_in_chain) {
                outcome = false;
            }
            nested_outcome.reset();
            while (!outcome && !descended && top.next < top.item->children.size()) {
                const std::shared_ptr<item> child = top.item->children[top.next++];
                if (child && child->kind() == kinds::collection) {
                    if (!served_from_cache(child, out)) {
                        // From here on `top` is no longer the innermost collection.
                        open.push_back({std::static_pointer_cast<collection>(child), out.size()});
                        descended = true;
                    }
                } else if (!convert(child, out) && !last_in_chain) {
                    outcome = false;
                }
            }
            if (!outcome && !descended) {
                place_and_style(*top.item, out, top.start);
                outcome = out.size() > top.start;
            }
        } catch (...) {
            kestrum::impl::pass_on_forced_unwind();
            std::exception_ptr failure = std::current_exception();
            for (;;) {
                if (open.size() == 1) {
                    std::rethrow_exception(failure);
                }
                try {
                    outcome = recover(open.back().item, failure, out);
                    break;
                } catch (...) {
                    kestrum::impl::pass_on_forced_unwind();
                    failure = std::current_exception();
                    open.pop_back();
                }
            }
        }
        if (!outcome) {
            continue;
        }
        open_collection ended = std::move(open.back());
        open.pop_back();
        if (open.empty()) {
            return *outcome;
        }
        if (*outcome) {
            remember(ended.item, out, ended.start);
        }
        nested_outcome = *outcome;
    }
}

bool abstract_kernel::recover(const item_ptr& item, const std::exception_ptr& failure, results& out) {
    std::exception_ptr left;
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const not_implemented_error&) {
            // As the dispatch does when a conversion is missing.
            return retry_upgraded(item, out);
        }
    } catch (...) {
        kestrum::impl::pass_on_forced_unwind();
        left = std::current_exception();
    }
    if (first_in_chain) {
        std::rethrow_exception(left);
    }
    report_failure(item, left);
    return false;
}

} // namespace kestrum::geom::kernels
