// Memory that runs out while an edit of a store reads the value it replaces: the edit is refused
// with std::bad_alloc and changes nothing, whether the record is sound or damaged; running out of
// memory is never taken for damage. The allocation that fails is the one that decodes a long text
// of a chosen length, through a replaced global operator new, so this program runs on its own.

#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/store/wall_store.h"
#include "support/failing_allocations.h"
#include "support/imported_store.h"
#include "support/store_records.h"
#include "support/temp_directory.h"

namespace {

namespace wall_store = kestrum::test::wall_store;

// A text no other allocation of an edit has the size of: decoding it allocates its length and one.
constexpr std::size_t long_text = 3001;

std::string sound_text_record() { return "G" + std::string(long_text, 'a'); }

// A list of texts whose first element decodes and whose second runs past the record's end.
std::string damaged_list_record() {
    return "N" + kestrum::test::stored_number(long_text) + std::string(long_text, 'a') +
           kestrum::test::stored_number(std::uint64_t{1} << 40);
}

TEST(store_failing_allocations, an_edit_that_runs_out_of_memory_is_refused_and_changes_nothing) {
    using kestrum::file;
    constexpr std::size_t description = wall_store::description;
    const auto set_text = [](std::size_t index) {
        return [index](file& f) { f.instance_by_id(wall_store::wall).set_attribute_value(index, std::string("x")); };
    };
    const auto unset = [](std::size_t index) {
        return [index](file& f) { f.instance_by_id(wall_store::wall).unset_attribute_value(index); };
    };
    const auto set_global_id = [](file& f) {
        f.instance_by_id(wall_store::wall).set_attribute_value(0, std::string("2DWgwt6o1FOx7466fPk$jl"));
    };
    const auto remove = [](file& f) { f.remove_entity(f.instance_by_id(wall_store::wall)); };
    const std::string sound = sound_text_record();
    const std::string damaged = damaged_list_record();
    const struct {
        const char* name;
        // The wall's attribute that holds the long text.
        std::size_t index;
        const std::string& record;
        bool damaged;
        std::function<void(file&)> edit;
    } cases[] = {
        {"setting a sound attribute", description, sound, false, set_text(description)},
        {"unsetting a sound attribute", description, sound, false, unset(description)},
        {"setting a damaged attribute", description, damaged, true, set_text(description)},
        {"unsetting a damaged attribute", description, damaged, true, unset(description)},
        {"setting the GlobalId", wall_store::global_id, sound, false, set_global_id},
        {"removal", wall_store::global_id, sound, false, remove},
    };
    kestrum::test::temp_directory directory;
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (directory.path() / c.name).string();
        std::unique_ptr<kestrum::file> f = wall_store::open(path, log, {{wall_store::attribute_key(c.index), c.record}});
        const std::string stored = kestrum::test::store_contents(path);
        // A damaged record cannot be written as text, so the session's text is compared only when
        // the records are sound.
        const std::string session = c.damaged ? std::string() : kestrum::test::session_text(*f);
        messages.str("");
        kestrum::test::fail_next_allocation_of(long_text + 1);
        EXPECT_THROW(c.edit(*f), std::bad_alloc);
        kestrum::test::fail_next_allocation_of(0);
        EXPECT_EQ(kestrum::test::store_contents(path), stored);
        if (!c.damaged) {
            EXPECT_EQ(kestrum::test::session_text(*f), session);
        }
        EXPECT_FALSE(f->instance_by_id(wall_store::wall).expired());
        EXPECT_EQ(messages.str(), "");
        // With memory enough the same edit goes through: the record, damaged or not, is replaced.
        EXPECT_NO_THROW(c.edit(*f));
    }
}

} // namespace
