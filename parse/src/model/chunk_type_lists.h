#pragma once

// The type lists of a full read on several threads: each worker lists the instances of its chunk
// per declaration, and the lists of every chunk are joined in file order once the read is over, so
// that the thread filing the instances appends nothing to them one by one.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "model/parallel_reading.h"

namespace kestrum::impl {

// The instances of one chunk per declaration, each list in file order.
class chunk_type_lists {
public:
    void add(const declaration* decl, const std::shared_ptr<instance_data>& record) {
        // Instances of one type often come in runs.
        if (lists_.empty() || lists_[last_].first != decl) {
            const auto [slot, added] = slots_.try_emplace(decl, lists_.size());
            if (added) {
                lists_.emplace_back(decl, std::vector<express::base>());
            }
            last_ = slot->second;
        }
        lists_[last_].second.emplace_back(record);
    }

private:
    friend class type_list_pieces;

    std::vector<std::pair<const declaration*, std::vector<express::base>>> lists_;
    std::unordered_map<const declaration*, std::size_t> slots_;
    std::size_t last_ = 0;
};

// The lists of the chunks filed so far, per declaration in file order.
class type_list_pieces {
public:
    void add(chunk_type_lists&& chunk) {
        for (auto& [decl, list] : chunk.lists_) {
            pieces_[decl].push_back(std::move(list));
        }
    }

    // Appends the pieces of each declaration to its type list of `storage`, on `threads` threads
    // that each take the largest list not yet taken: the lists are fresh memory, whose first touch
    // is most of the cost.
    void join_into(in_memory_file_storage& storage, unsigned threads) {
        struct joining {
            std::size_t size;
            std::vector<std::vector<express::base>>* pieces;
            std::vector<express::base>* list;
        };
        std::vector<joining> lists;
        lists.reserve(pieces_.size());
        for (auto& [decl, pieces] : pieces_) {
            std::vector<express::base>& list = storage.by_type[decl];
            std::size_t size = list.size();
            for (const auto& piece : pieces) {
                size += piece.size();
            }
            lists.push_back({size, &pieces, &list});
        }
        std::sort(lists.begin(), lists.end(), [](const joining& a, const joining& b) { return a.size > b.size; });
        std::atomic<std::size_t> next{0};
        on_threads(std::min<std::size_t>(threads, lists.size()), [&](std::size_t) {
            for (std::size_t i = next.fetch_add(1); i < lists.size(); i = next.fetch_add(1)) {
                lists[i].list->reserve(lists[i].size);
                for (auto& piece : *lists[i].pieces) {
                    lists[i].list->insert(lists[i].list->end(), std::make_move_iterator(piece.begin()),
                                          std::make_move_iterator(piece.end()));
                    std::vector<express::base>().swap(piece);
                }
            }
        });
        pieces_.clear();
    }

private:
    std::unordered_map<const declaration*, std::vector<std::vector<express::base>>> pieces_;
};

} // namespace kestrum::impl
