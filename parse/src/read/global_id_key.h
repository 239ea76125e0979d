#pragma once

// The GlobalId under which a freshly read instance is filed, read where the instance was parsed.
// On several threads that is a worker, which has the instance's row in its cache; the thread that
// files the instances in file order then only inserts the key.

#include <array>
#include <cstdint>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"

namespace kestrum::impl {

// Whether instances of a declaration are filed by GlobalId, answered for every declaration of the
// schema up front, so that the threads of a read can ask at once.
class global_id_types {
public:
    global_id_types(const schema_definition& schema, const declaration* ifcroot);

    bool operator()(const declaration* decl) const {
        const auto index = static_cast<std::size_t>(decl->schema_index());
        return index < answers_.size() ? answers_[index] != 0 : decl->is(*ifcroot_);
    }
    // The answers by schema index, 1 for a declaration filed by GlobalId.
    const std::vector<std::uint8_t>& by_schema_index() const { return answers_; }

private:
    const declaration* ifcroot_;
    std::vector<std::uint8_t> answers_;
};

struct global_id_key {
    enum class state : std::uint8_t {
        // Not filed by GlobalId: no IfcRoot instance, or a GlobalId text not 22 characters long.
        none,
        ready,
        // Attribute 0 is held as something other than text: the filing thread converts it through
        // the read view, which may log why it cannot.
        unread,
    };

    state kind = state::none;
    std::array<char, 22> text{};
};

global_id_key read_global_id_key(const global_id_types& filed_by_id, const declaration* decl,
                                 const instance_data& record);

// Files an instance under its GlobalId, the last of those that share one, with a warning for each
// that is shared.
void file_by_global_id(in_memory_file_storage& storage, const std::array<char, 22>& key, express::base handle);

} // namespace kestrum::impl
