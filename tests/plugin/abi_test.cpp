/*
 * Checks the ABI record that a plugin must match before the host accepts it. One test pins the
 * host's own record, one shows that the library version is ignored, and a table of altered records
 * pins the refusal text. Expected messages are templates, because the compiler version and debug
 * flag depend on the build; expand fills them in before the comparison.
 */
#include "kestrum/config.h"
#include "kestrum/plugin.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using kestrum::plugin::abi_info;
using kestrum::plugin::host_abi;
using kestrum::plugin::validate_abi;

// The project is built with GCC; the records below name it.
namespace {

// Joins the three GCC version macros with dots, so 13, 2 and 1 give "13.2.1".
std::string compiler_version() {
    return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__);
}

// Fills "{v}" with this build's compiler version and "{d}"/"{!d}" with its debug flag and the other one.
std::string expand(std::string text) {
    const std::pair<std::string, std::string> fields[] = {
        {"{v}", compiler_version()},
        {"{d}", KESTRUM_ABI_DEBUG ? "1" : "0"},
        {"{!d}", KESTRUM_ABI_DEBUG ? "0" : "1"},
    };
    for (const auto& [key, value] : fields) {
        // Searches again from the start after each replacement, which ends only because no value
        // contains its own key. "{d}" does not occur inside "{!d}", so the order of the fields
        // does not matter.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

} // namespace

TEST(abi, host_record_describes_this_build) {
    for (const bool safe : {true, false}) {
        const abi_info host = host_abi(safe);
        // The API number, pointer size and library version are literals on purpose: changing any
        // of them in the library makes this test fail until it is updated too. A pointer size of 8
        // also ties the test to 64-bit builds.
        EXPECT_EQ(host.api, 2u);
        EXPECT_EQ(host.pointer_size, 8u);
        EXPECT_EQ(host.debug, KESTRUM_ABI_DEBUG != 0);
        EXPECT_EQ(host.safe_instance, safe);
        EXPECT_EQ(host.compiler, "gcc");
        EXPECT_EQ(host.compiler_version, compiler_version());
        EXPECT_EQ(host.library_version, "0.1.0");
    }
}

TEST(abi, accepts_a_record_that_differs_only_in_library_version) {
    // The unchanged host record is the baseline: were it refused, the refusals in the next test
    // would prove nothing about the changed fields.
    EXPECT_NO_THROW(validate_abi(host_abi(true)));
    abi_info plugin = host_abi(true);
    plugin.library_version = "9.9.9";
    EXPECT_NO_THROW(validate_abi(plugin));
}

// One mismatch is enough to refuse, yet the message lists all the compared fields for both sides,
// including those that agree. The library version is absent because it is not compared.
TEST(abi, refusal_names_every_field) {
    const struct {
        const char* what;
        std::function<void(abi_info&)> change;
        const char* message;
    } cases[] = {
        {"api", [](abi_info& a) { a.api = 1; },
         "Incompatible plugin ABI (plugin api 1, host api 2) (plugin compiler gcc {v}, host compiler gcc {v}) "
         "(plugin pointer size 8, host pointer size 8) (plugin debug {d}, host debug {d}) "
         "(plugin safe instance 1, host safe instance 1)"},
        {"safe instance", [](abi_info& a) { a = host_abi(false); },
         "Incompatible plugin ABI (plugin api 2, host api 2) (plugin compiler gcc {v}, host compiler gcc {v}) "
         "(plugin pointer size 8, host pointer size 8) (plugin debug {d}, host debug {d}) "
         "(plugin safe instance 0, host safe instance 1)"},
        {"compiler", [](abi_info& a) { a.compiler = "clang", a.compiler_version = "17.0.0"; },
         "Incompatible plugin ABI (plugin api 2, host api 2) (plugin compiler clang 17.0.0, host compiler gcc {v}) "
         "(plugin pointer size 8, host pointer size 8) (plugin debug {d}, host debug {d}) "
         "(plugin safe instance 1, host safe instance 1)"},
        {"compiler version", [](abi_info& a) { a.compiler_version = "11.3.0"; },
         "Incompatible plugin ABI (plugin api 2, host api 2) (plugin compiler gcc 11.3.0, host compiler gcc {v}) "
         "(plugin pointer size 8, host pointer size 8) (plugin debug {d}, host debug {d}) "
         "(plugin safe instance 1, host safe instance 1)"},
        {"pointer size", [](abi_info& a) { a.pointer_size = 4; },
         "Incompatible plugin ABI (plugin api 2, host api 2) (plugin compiler gcc {v}, host compiler gcc {v}) "
         "(plugin pointer size 4, host pointer size 8) (plugin debug {d}, host debug {d}) "
         "(plugin safe instance 1, host safe instance 1)"},
        {"debug", [](abi_info& a) { a.debug = !a.debug; },
         "Incompatible plugin ABI (plugin api 2, host api 2) (plugin compiler gcc {v}, host compiler gcc {v}) "
         "(plugin pointer size 8, host pointer size 8) (plugin debug {!d}, host debug {d}) "
         "(plugin safe instance 1, host safe instance 1)"},
        {"everything", [](abi_info& a) { a = abi_info{3, 4, !a.debug, false, "clang", "17.0.0", ""}; },
         "Incompatible plugin ABI (plugin api 3, host api 2) (plugin compiler clang 17.0.0, host compiler gcc {v}) "
         "(plugin pointer size 4, host pointer size 8) (plugin debug {!d}, host debug {d}) "
         "(plugin safe instance 0, host safe instance 1)"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh matching record, so changes do not add up from one case
        // to the next. It is built with safe instance on, the value the messages give for the
        // host.
        abi_info plugin = host_abi(true);
        c.change(plugin);
        try {
            validate_abi(plugin);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            // expand returns a std::string, which makes this compare text; two C strings would be
            // compared by address.
            EXPECT_EQ(e.what(), expand(c.message)) << c.what;
        }
    }
}
