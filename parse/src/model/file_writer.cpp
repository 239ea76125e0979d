// The whole model as an exchange file.

#include <algorithm>
#include <locale>
#include <ostream>
#include <variant>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "model/block_output.h"
#include "text/instance_text.h"
#include "kestrum/library_call.h"

namespace kestrum {

namespace {

void write_instances(std::ostream& os, const file& f) {
    if (const auto* store = std::get_if<impl::rocks_db_file_storage>(&f.storage)) {
        store->write_instances(os);
        return;
    }
    // Sorting (id, handle) pairs reads every id once; the records themselves are not copied. The
    // map is read directly: a view's walk copies every id first, to go on through edits that
    // writing never makes.
    std::vector<std::pair<std::uint32_t, express::base>> instances;
    if (const auto* memory = std::get_if<impl::in_memory_file_storage>(&f.storage)) {
        instances.reserve(memory->by_id.size());
        for (const auto& [id, record] : memory->by_id) {
            instances.emplace_back(id, express::base(record));
        }
    }
    std::sort(instances.begin(), instances.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : instances) {
        if (entry.second.declaration()->as_entity() != nullptr) {
            impl::write_instance(os, entry.second, true) << ";\n";
        }
    }
}

void write_model(std::ostream& os, const file& f) {
    f.header->write(os);
    write_instances(os, f);
    os << "ENDSEC;\n";
    os << "END-ISO-10303-21;\n";
}

} // namespace

std::ostream& operator<<(std::ostream& os, const file& f) {
    const impl::library_call call;
    if (!f.header) {
        throw exception("A file that was never opened has no header to write");
    }
    impl::block_output block(os);
    std::ostream text(&block);
    text.imbue(std::locale::classic());
    // What the target throws on a refused block (when its exception mask asks for it) reaches the
    // caller instead of being kept in this stream's state.
    text.exceptions(std::ios::badbit);
    try {
        write_model(text, f);
    } catch (...) {
        // The text before the failure stays written.
        block.hand_over();
        throw;
    }
    block.hand_over();
    return os.flush();
}

} // namespace kestrum
