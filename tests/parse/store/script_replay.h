#pragma once

// What a store the edit script worked on must hold: the same steps replayed in memory.

#include <string>

#include "parse/model_fixture.h"
#include "parse/store/drivers/store_edit_script.h"

namespace store_script {

// The data section after the first `steps` steps of the script.
inline std::string text_after(int steps) {
    editing_test::model m(editing_test::test_schema());
    editing_test::model source(source_data());
    for (int step = 0; step < steps; ++step) {
        run_step(*m.f, *source.f, step);
    }
    return editing_test::data_section(*m.f);
}

} // namespace store_script
