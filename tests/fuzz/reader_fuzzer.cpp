// libFuzzer entry point: every short input is read in each way the reader accepts bytes; a longer
// one is read once, as a memory block.

#include "fuzz/read_every_way.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Reading every way reads an input a dozen times, twice with chunks of a few bytes on three
// threads, which costs a thousand times what reading it once does. Up to this length that still
// leaves the fuzzer hundreds of inputs a second to explore with; longer ones are read once, with
// the written text's reading back still checked.
constexpr std::size_t longest_read_every_way = 2048;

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
