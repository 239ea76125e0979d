// Merging records whose geometry is the very same item, so that it is converted once for all
// their products.

#include "conversion/iterator/task_preparation.h"

#include "kestrum/logger.h"
#include "kestrum/taxonomy.h"

#include <unordered_map>

namespace kestrum::geom {

namespace {

// The products gathered for one shared item, and what the first record that had it gives the
// merged item: its source instance and the style its single-child wrappers carried.
struct shared_item {
    std::shared_ptr<taxonomy::item> key;
    express::base source;
    std::shared_ptr<taxonomy::style> style;
    std::vector<std::pair<express::base, std::shared_ptr<taxonomy::matrix4>>> placed_products;
};

} // namespace

void impl::merge_shared_items(std::vector<geometry_conversion_result>& records, kestrum::logger& logger) {
    // Entries in the order their keys first appear, so that every run merges alike.
    std::vector<shared_item> entries;
    std::unordered_map<const taxonomy::item*, std::size_t> entry_of;
    for (const auto& record : records) {
        Eigen::Matrix4d wrappers = Eigen::Matrix4d::Identity();
        std::shared_ptr<taxonomy::style> style;
        std::shared_ptr<taxonomy::item> key = record.item;
        while (const auto c = taxonomy::dcast<taxonomy::collection>(key)) {
            if (c->children.size() != 1) {
                break;
            }
            if (c->matrix) {
                wrappers = wrappers * c->matrix->ccomponents();
            }
            // Kernels give a result the style of its nearest container, so the innermost wins.
            if (c->surface_style) {
                style = c->surface_style;
            }
            key = c->children.front();
        }
        const auto [at, added] = entry_of.emplace(key.get(), entries.size());
        if (added) {
            entries.push_back({key, record.item->instance, style, {}});
        }
        auto& placed = entries[at->second].placed_products;
        for (const auto& [product, placement] : record.placed_products) {
            std::shared_ptr<taxonomy::matrix4> moved;
            if (placement) {
                moved.reset(static_cast<taxonomy::matrix4*>(placement->clone_()));
                moved->components() = placement->ccomponents() * wrappers;
            } else {
                moved = taxonomy::make<taxonomy::matrix4>(wrappers);
            }
            placed.emplace_back(product, moved);
        }
    }
    if (entries.size() >= records.size()) {
        return;
    }
    const std::size_t before = records.size();
    std::vector<geometry_conversion_result> merged;
    for (auto& entry : entries) {
        geometry_conversion_result record;
        record.index = static_cast<int>(merged.size());
        // A new container keeps the first representation's identity (and so its cache key) and
        // the style that the removed wrappers carried.
        if (auto g = taxonomy::dcast<taxonomy::geom_item>(entry.key)) {
            auto wrapper = taxonomy::make<taxonomy::collection>(entry.source);
            wrapper->children.push_back(std::move(g));
            wrapper->surface_style = entry.style;
            record.item = wrapper;
        } else {
            record.item = entry.key;
        }
        record.placed_products = std::move(entry.placed_products);
        merged.push_back(std::move(record));
    }
    records = std::move(merged);
    logger.message(kestrum::logger::notice, "SYS", 26,
                   "Merged " + std::to_string(before) + " tasks into " + std::to_string(records.size()) +
                       " tasks due to permissive shape reuse",
                   express::base());
}

} // namespace kestrum::geom
