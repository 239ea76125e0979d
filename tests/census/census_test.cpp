// The census itself, run as every test is, with the census preloaded: a wait in the libraries' code
// with cancellation enabled is recorded however many chosen test points came before it, also in a
// child that ends by _exit, and so is an entry reached within another call; the outermost calls'
// entries, a wait held off and the test's own wait are not.

#include "support/temp_directory.h"
#include "kestrum/library_call.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <link.h>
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

} // namespace
