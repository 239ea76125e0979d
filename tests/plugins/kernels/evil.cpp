// A library that writes a marker file (named by KESTRUM_TEST_MARKER) as soon as it is loaded, so
// that a test can tell whether a name from outside ever led the loader to it.

#include <cstdio>
#include <cstdlib>

namespace {

struct marker_writer {
    marker_writer() {
        if (const char* path = std::getenv("KESTRUM_TEST_MARKER")) {
            if (std::FILE* f = std::fopen(path, "w")) {
                std::fclose(f);
            }
        }
    }
} writer;

} // namespace
