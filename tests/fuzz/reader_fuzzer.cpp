// libFuzzer entry point: every short input is read in each way the reader accepts bytes; a longer
// one is read once, as a memory block.

#include "fuzz/read_every_way.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Reading every way reads an input a dozen times, twice on three threads with chunks of a few
// bytes. Inputs up to this length are read so; longer ones are read once, as a memory block, with
// the reading back of the written text still checked, so that a minute's fuzzing tries many inputs.
constexpr std::size_t longest_read_every_way = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (size <= longest_read_every_way) {
        kestrum::fuzz::read_every_way(bytes, KESTRUM_LIBRARY_DIR);
    } else {
        kestrum::fuzz::search_plugins_in(KESTRUM_LIBRARY_DIR);
        kestrum::fuzz::read_memory_block(std::string(bytes));
    }
    return 0;
}
