// Where a store's manifest stands: the manifest CURRENT names and its size, which moves with every
// record a writer adds and with every new manifest; nothing where it cannot be told.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store/manifest_position.h"
#include "support/temp_directory.h"

namespace {

using kestrum::impl::manifest_position;
using kestrum::impl::manifest_position_of;

TEST(manifest_position, names_the_current_manifest_and_moves_with_it) {
    kestrum::test::temp_directory directory;
    const std::string path = directory.path().string();
    EXPECT_EQ(manifest_position_of(path), std::nullopt) << "no CURRENT";
    directory.write("CURRENT", "MANIFEST-000005\n");
    EXPECT_EQ(manifest_position_of(path), std::nullopt) << "a manifest that is not there";
    directory.write("MANIFEST-000005", "records");
    EXPECT_EQ(manifest_position_of(path), (manifest_position{"MANIFEST-000005", 7}));
    std::ofstream(directory.path() / "MANIFEST-000005", std::ios::app) << " and one more";
    EXPECT_EQ(manifest_position_of(path), (manifest_position{"MANIFEST-000005", 20}));
    directory.write("MANIFEST-000009", "records");
    directory.write("CURRENT", "MANIFEST-000009\n");
    EXPECT_EQ(manifest_position_of(path), (manifest_position{"MANIFEST-000009", 7}));
    for (const char* current : {"", "\n", "../MANIFEST-000009\n"}) {
        directory.write("CURRENT", current);
        EXPECT_EQ(manifest_position_of(path), std::nullopt) << "CURRENT holding \"" << current << "\"";
    }
}

} // namespace
