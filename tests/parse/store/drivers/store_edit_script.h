#pragma once

// A script of public edits of the test schema, each step exactly one edit of the model, so that a
// store interrupted between two steps holds the model after some number of whole steps. The same
// script replayed in memory gives the text each prefix of it must leave.

#include <algorithm>
#include <string>
#include <vector>

#include "kestrum/file.h"
#include "kestrum/header_section_handles.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"

namespace store_script {

constexpr int step_count = 48;

// Steps whose edit is an unbatch (after instances were recorded for it).
inline bool is_unbatch(int step) { return step % 8 == 7; }

inline std::vector<express::base> points(kestrum::file& f) {
    std::vector<express::base> all = f.instances_by_type_excl_subtypes("IfcCartesianPoint");
    std::sort(all.begin(), all.end(), [](const express::base& a, const express::base& b) { return a.id() < b.id(); });
    return all;
}

// The source of copied instances.
inline const char* source_data() {
    return "#1=IFCCARTESIANPOINT((5.,6.,7.));\n#2=IFCPOLYLINE((#1,#1));\n";
}

// Step `step` of the script; `source` supplies instances to copy. Recording removals for an
// unbatch writes nothing; the unbatch is the step's edit.
inline void run_step(kestrum::file& f, kestrum::file& source, int step) {
    const auto type = [&](const char* name) { return f.schema()->declaration_by_name(name); };
    const double k = step;
    switch (step % 8) {
    case 0:
        f.create(type("IfcCartesianPoint"));
        break;
    case 1:
        points(f).back().set_attribute_value(0, std::vector<double>{k, k + 0.5, -k});
        break;
    case 2:
        f.create(type("IfcPolyline"), 1000 + step);
        break;
    case 3: {
        std::vector<express::base> all = points(f);
        if (!all.empty()) {
            all.push_back(all.front());
        }
        f.instance_by_id(1000 + step - 1).set_attribute_value(0, all);
        break;
    }
    case 4:
        f.add_entity(source.instance_by_id(2));
        break;
    case 5:
        f.header->file_name().setname("step " + std::to_string(step));
        break;
    case 6:
        if (const std::vector<express::base> all = points(f); !all.empty()) {
            f.remove_entity(all.front());
        }
        break;
    default: {
        f.batch_mode = true;
        const std::vector<express::base> all = points(f);
        for (std::size_t i = 0; i < all.size() && i < 2; ++i) {
            f.remove_entity(all[i]);
        }
        f.unbatch();
        break;
    }
    }
}

} // namespace store_script
