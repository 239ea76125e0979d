#pragma once

// Filing the instances of a full read in file order: by GlobalId, by name and, on one thread, in
// their type lists, keeping track of the names that are taken more than once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/heap_room.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "read/global_id_key.h"
#include "text/type_list_order.h"

namespace kestrum::impl {

// A file that names two instances alike is malformed, but it is read: the later instance takes the
// name. The replaced record then has no owner, and anything still pointing at it would hold an
// expired handle (its type list could no longer be sorted) or describe references that no longer
// exist. Names filed more than once are kept with the position in the parser's inverse records
// where the records of the surviving (last) instance begin.
using replaced_names = std::unordered_map<std::uint32_t, std::size_t>;

class instance_filing {
public:
    // Files into `storage` the instances of a read with `schema` of `text_bytes` bytes of text;
    // `max_id` is raised to the largest name filed.
    instance_filing(in_memory_file_storage& storage, const schema_definition& schema, std::size_t text_bytes,
                    unsigned& max_id);
    instance_filing(const instance_filing&) = delete;
    instance_filing& operator=(const instance_filing&) = delete;

    // Files one instance whose type list holds it already, or is made from the records filed by
    // name at the end. `first_inverse` is where its records begin among the parser's inverse
    // records.
    void file(std::uint32_t name, const declaration* decl, std::shared_ptr<instance_data> record,
              const global_id_key& global_id, std::size_t first_inverse);
    // The same for an instance that goes to the end of its type list first.
    void list_and_file(std::uint32_t name, const declaration* decl, std::shared_ptr<instance_data> record,
                       const global_id_key& global_id, std::size_t first_inverse);

    const replaced_names& replaced() const noexcept { return replaced_; }

    // Sorts the type lists that `list_and_file` filled out of name order.
    void sort_type_lists();
    // Takes the replaced records out of the type lists that `list_and_file` filled, which are
    // still in file order.
    void unlist_replaced_records();
    // Lets go of the replaced records.
    void forget_replaced_records() noexcept { replaced_records_.clear(); }

private:
    std::vector<express::base>& type_list(const declaration* decl);

    in_memory_file_storage& storage_;
    unsigned& max_id_;
    replaced_names replaced_;
    std::vector<std::shared_ptr<instance_data>> replaced_records_;
    type_list_order order_;
    // The type list of each declaration by schema index, looked up in the map once per declaration
    // rather than once per instance.
    std::vector<std::vector<express::base>*> lists_;
    heap_room room_;
};

} // namespace kestrum::impl
