// The stand-in mapping over the sample models: every representation it refuses names an entity
// outside its subset, and everything it maps converts through the polyhedral kernel.

#include "plugins/ifc_standin/subset.h"
#include "geometry/standin/standin_fixture.h"

#include "kestrum/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrum::geom::test {
namespace {

// Collects the .ifc files directly inside the two sample folders, without descending into
// subfolders.
std::vector<std::string> sample_files() {
    std::vector<std::string> files;
    for (const char* folder : {"ifc4x3", "real"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(KESTRUM_SHARED_DIR) + "/samples/" + folder)) {
            if (entry.path().extension() == ".ifc") {
                files.push_back(entry.path().string());
            }
        }
    }
    // Directory iteration order is unspecified, so sorting keeps the order of samples, and of any
    // failures, the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

bool in_subset(const std::string& name) {
    return std::any_of(geom::standin::subset.begin(), geom::standin::subset.end(),
                       [&](const geom::standin::subset_entry& e) { return e.name == name; });
}

TEST(standin_samples, every_refused_entity_lies_outside_the_subset) {
    const std::string prefix = "Unsupported ";
    for (const std::string& path : sample_files()) {
        standin_model s(path, true);
        std::vector<geometry_conversion_task> tasks;
        s.mapping->get_representations(tasks, {});
        // A product that converts to an empty result raises neither count, so a sample whose tasks
        // yield nothing but empty results fails the check at the end.
        std::size_t refused = 0;
        std::size_t converted = 0;
        for (const auto& task : tasks) {
            // The try block spans the whole product loop: the first throw abandons the task's
            // remaining products. A task therefore adds at most one to refused, while products
            // converted before the throw stay counted.
            try {
                for (const auto& product : task.products) {
                    if (!s.convert(product, task.representation).empty()) {
                        ++converted;
                    }
                }
            } catch (const std::runtime_error& e) {
                const std::string text = e.what();
                // A search with rfind from position 0 can match only at the start. Stopping here
                // on a mismatch protects the substr below, which throws when the text is shorter
                // than the prefix.
                ASSERT_EQ(text.rfind(prefix, 0), 0u) << path << ": " << text;
                const std::string name = text.substr(prefix.size());
                EXPECT_FALSE(in_subset(name)) << path << ": " << name;
                EXPECT_EQ(s.file->schema()->declaration_by_name(name)->name(), name) << path;
                ++refused;
            }
        }
        // Something of every sample with Body geometry gets through or is refused by name.
        EXPECT_EQ(tasks.empty(), converted + refused == 0) << path;
    }
}

} // namespace
} // namespace kestrum::geom::test
