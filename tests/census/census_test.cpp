// The census itself, run as every test is, with the census preloaded: a wait in the libraries' code
// with cancellation enabled is recorded however many chosen test points came before it, also in a
// child that ends by _exit, and so is an entry reached within another call; the outermost calls'
// entries, a wait held off and the test's own wait are not. A process whose soft limits forbid the
// report a file or its size has its waits recorded all the same and keeps its limits; one whose hard
// limit forbids the report ends with the reason.

#include "support/temp_directory.h"
#include "kestrum/library_call.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <csignal>

#include <link.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" void census_probe_wait();
extern "C" void census_probe_held_wait();
extern "C" void census_probe_call_without_entry();

namespace {

bool census_loaded() {
    return ::dl_iterate_phdr(
               [](dl_phdr_info* info, std::size_t, void*) {
                   return std::strstr(info->dlpi_name, "kestrum_cancellation_census") != nullptr ? 1 : 0;
               },
               nullptr) != 0;
}

// The report's folder, for the census of this process and its children, for as long as it lives.
class reports_to {
public:
    explicit reports_to(const std::filesystem::path& folder) {
        if (const char* now = std::getenv("KESTRUM_CENSUS_REPORTS")) {
            before_ = now;
        }
        ::setenv("KESTRUM_CENSUS_REPORTS", folder.c_str(), 1);
    }
    reports_to(const reports_to&) = delete;
    reports_to& operator=(const reports_to&) = delete;
    ~reports_to() { ::setenv("KESTRUM_CENSUS_REPORTS", before_.c_str(), 1); }

private:
    std::string before_;
};

// The records of the folder, each as its text.
std::vector<std::string> records(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ostringstream text;
        text << std::ifstream(file.path()).rdbuf();
        std::string all = text.str();
        for (std::size_t at = 0; (at = all.find("census: ", at)) != std::string::npos; ++at) {
            found.push_back(all.substr(at, all.find("\n\n", at) - at));
        }
    }
    return found;
}

TEST(cancellation_census, records_each_unchosen_point_of_the_libraries_and_only_those) {
    if (!census_loaded()) {
        GTEST_SKIP() << "the census is preloaded by ctest";
    }
    const kestrum::test::temp_directory folder;
    {
        const reports_to report(folder.path());
        for (int i = 0; i < 20000; ++i) {
            const kestrum::impl::library_call entry;
        }
        census_probe_held_wait();
        ::usleep(1);
        census_probe_wait();
        census_probe_call_without_entry();
        const pid_t child = ::fork();
        if (child == 0) {
            census_probe_wait();
            ::_exit(0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
    }
    const std::vector<std::string> found = records(folder.path());
    ASSERT_EQ(found.size(), 3U) << ::testing::PrintToString(found);
    int waits = 0;
    for (const std::string& record : found) {
        const bool wait = record.rfind("census: usleep reached with cancellation enabled\n", 0) == 0;
        waits += wait ? 1 : 0;
        EXPECT_TRUE(wait || record.rfind("census: pthread_testcancel reached with cancellation enabled, at an entry "
                                         "within another call of the libraries\n",
                                         0) == 0)
            << record;
        EXPECT_NE(record.find(wait ? "census_probe_wait" : "census_probe_call_without_entry"), std::string::npos)
            << record;
    }
    EXPECT_EQ(waits, 2);
}

// A limit a child sets on itself: the soft one, and the hard one too where `hard` says so.
struct lowered {
    decltype(RLIMIT_FSIZE) resource;
    rlim_t to;
    bool hard;
};

// Forks a child that lowers the limits, reaches a wait in the libraries' code with its standard error
// going to `error_to`, and exits with 0 when its limits are then those it set; gives its wait status.
int wait_under(const std::vector<lowered>& limits, int error_to) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(error_to, 2);
        std::vector<std::pair<lowered, rlimit>> now_set;
        for (const lowered& l : limits) {
            rlimit limit{};
            ::getrlimit(l.resource, &limit);
            limit.rlim_cur = l.to;
            limit.rlim_max = l.hard ? l.to : limit.rlim_max;
            if (::setrlimit(l.resource, &limit) != 0) {
                ::_exit(2);
            }
            now_set.emplace_back(l, limit);
        }
        census_probe_wait();
        for (const auto& [l, before] : now_set) {
            rlimit now{};
            ::getrlimit(l.resource, &now);
            if (now.rlim_cur != before.rlim_cur || now.rlim_max != before.rlim_max) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    int status = -1;
    return ::waitpid(child, &status, 0) == child ? status : -1;
}

TEST(cancellation_census, records_under_soft_limits_that_forbid_its_file_and_puts_them_back) {
    if (!census_loaded()) {
        GTEST_SKIP() << "the census is preloaded by ctest";
    }
    const std::pair<const char*, std::vector<lowered>> cases[] = {
        {"no file may be opened", {{RLIMIT_NOFILE, 0, false}}},
        {"no file may grow", {{RLIMIT_FSIZE, 0, false}}},
        {"neither", {{RLIMIT_NOFILE, 0, false}, {RLIMIT_FSIZE, 0, false}}},
    };
    for (const auto& [name, limits] : cases) {
        SCOPED_TRACE(name);
        const kestrum::test::temp_directory folder;
        int status = -1;
        {
            const reports_to report(folder.path());
            status = wait_under(limits, 2);
        }
        EXPECT_EQ(status, 0);
        const std::vector<std::string> found = records(folder.path());
        ASSERT_EQ(found.size(), 1U) << ::testing::PrintToString(found);
        EXPECT_EQ(found[0].rfind("census: usleep reached with cancellation enabled\n", 0), 0U) << found[0];
        EXPECT_NE(found[0].find("census_probe_wait"), std::string::npos) << found[0];
    }
}

TEST(cancellation_census, ends_with_the_reason_where_the_hard_limit_forbids_the_report) {
    if (!census_loaded()) {
        GTEST_SKIP() << "the census is preloaded by ctest";
    }
    const kestrum::test::temp_directory folder;
    int error[2] = {-1, -1};
    ASSERT_EQ(::pipe(error), 0);
    int status = -1;
    {
        const reports_to report(folder.path());
        status = wait_under({{RLIMIT_FSIZE, 0, true}}, error[1]);
    }
    ::close(error[1]);
    std::string text(512, '\0');
    const ssize_t length = ::read(error[0], text.data(), text.size());
    ::close(error[0]);
    text.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(text, "census of cancellation points: the report cannot be written (File too large)\n");
}

} // namespace
