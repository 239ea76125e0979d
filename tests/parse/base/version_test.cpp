#include "kestrum/plugin.h"
#include "kestrum/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

TEST(version, is_version_number_plus_revision) {
    EXPECT_TRUE(std::regex_match(KESTRUM_VERSION, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+\+[0-9a-z]+)")))
        << KESTRUM_VERSION;
}

// The program refers to the anchor too; its address must still lie in the library, not in a copy.
TEST(version, anchor_lies_in_the_parsing_library) {
    EXPECT_TRUE(std::filesystem::equivalent(kestrum::plugin::module_directory(&kestrum_libvorlex_anchor),
                                            KESTRUM_LIBRARY_DIR));
}
