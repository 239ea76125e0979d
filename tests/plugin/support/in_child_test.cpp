// The test helper that runs a step in a child process: a child that cannot be started fails the
// test instead of passing for a step that said nothing.

#include "support/in_child.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace kestrum::test {
namespace {

TEST(in_child, gives_back_what_the_step_returned) { EXPECT_EQ(in_child([] { return std::string("said"); }), "said"); }

// With no process left to the user, the fork fails. The superuser is not held to the limit, so the
// outer child runs as nobody.
TEST(in_child, a_child_that_cannot_start_fails_the_test) {
    const std::string said = in_child([] {
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
                return std::string("cannot become nobody");
            }
        }
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
            return std::string("no process limit");
        }
        testing::TestPartResultArray failures;
        std::string inner;
        {
            const testing::ScopedFakeTestPartResultReporter intercept(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            inner = in_child([] { return std::string("ran"); });
        }
        std::string failed;
        for (int i = 0; i < failures.size(); ++i) {
            failed += failures.GetTestPartResult(i).failed() ? "failed" : "passed";
        }
        return inner + "; " + failed;
    });
    if (said == "cannot become nobody" || said == "no process limit") {
        GTEST_SKIP() << said;
    }
    EXPECT_EQ(said, "no child process: Resource temporarily unavailable; failed");
}

} // namespace
} // namespace kestrum::test
