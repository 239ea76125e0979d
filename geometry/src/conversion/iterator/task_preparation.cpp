/*
 * Turns tasks into records and maps them, either all in one pass through map_up_front or one by
 * one through map_record on the converting thread. Mapping fills the item and the placed products;
 * release_inputs drops them again after conversion if that conversion mapped them, and
 * discard_failed goes through it too.
 */
#include "conversion/iterator/task_preparation.h"

#include "kestrum/taxonomy.h"

namespace kestrum::geom::impl {

std::vector<geometry_conversion_result> records_of(std::vector<geometry_conversion_task>& tasks) {
    std::vector<geometry_conversion_result> records;
    records.reserve(tasks.size());
    for (auto& task : tasks) {
        geometry_conversion_result record;
        record.index = task.index;
        record.representation = task.representation;
        record.products = std::move(task.products);
        records.push_back(std::move(record));
    }
    return records;
}

void map_record(abstract_mapping& mapping, geometry_conversion_result& record) {
    record.item = mapping.map(record.representation);
    if (!record.item) {
        return;
    }
    // Placements are appended, so mapping a record twice would list each product twice.
    for (const auto& product : record.products) {
        const auto placed = taxonomy::cast<taxonomy::geom_item>(mapping.map(product));
        record.placed_products.emplace_back(product, placed->matrix);
    }
}

void release_inputs(geometry_conversion_result& record, bool mapped_here) {
    // Only the pointers are emptied: element_queue::append reads natives[i] for each element, so
    // both lists must keep equal length.
    for (auto& native : record.natives) {
        native.reset();
    }
    if (mapped_here) {
        record.item.reset();
        // Swapping with an empty temporary gives the storage back, which clear() would keep.
        std::vector<std::pair<express::base, std::shared_ptr<taxonomy::matrix4>>>().swap(record.placed_products);
    }
}

void discard_failed(geometry_conversion_result& record, bool mapped_here) {
    std::vector<std::unique_ptr<element>>().swap(record.elements);
    std::vector<std::unique_ptr<native_element>>().swap(record.natives);
    release_inputs(record, mapped_here);
}

void map_up_front(abstract_mapping& mapping, std::vector<geometry_conversion_result>& records) {
    std::vector<geometry_conversion_result> mapped;
    for (auto& record : records) {
        map_record(mapping, record);
        if (record.item) {
            // The products now live in placed_products, so product_count needs `mapped` true from
            // here on.
            record.representation = express::base();
            record.products.clear();
            mapped.push_back(std::move(record));
        }
    }
    // If the second of three records maps to nothing, the third moves to position 1, so position
    // and task index can differ.
    records = std::move(mapped);
}

std::size_t product_count(const std::vector<geometry_conversion_result>& records, bool mapped) {
    std::size_t products = 0;
    for (const auto& record : records) {
        products += mapped ? record.placed_products.size() : record.products.size();
    }
    return products;
}

} // namespace kestrum::geom::impl
