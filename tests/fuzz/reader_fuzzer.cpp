// libFuzzer entry point: every input is read in each way the reader accepts bytes.

#include "fuzz/read_every_way.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrum::fuzz::read_every_way(std::string_view(reinterpret_cast<const char*>(data), size), KESTRUM_LIBRARY_DIR);
    return 0;
}
