#include "census/library_code.h"

#include "census/report.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <time.h>

namespace kestrum::census {
namespace {

struct range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// The code of the libraries and plug-ins a test program loads fits many times over; more fails the
// census rather than leaving code unrecognised.
constexpr std::size_t most_ranges = 1024;
constexpr std::size_t most_folders = 8;

struct loaded_objects {
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    bool operator==(const loaded_objects&) const = default;
};

// Which addresses of the libraries' code are their own functions, as found so far: a slot holds the
// address shifted left by one and the answer in the lowest bit (0 for an empty slot). A full table
// only means asking again.
constexpr std::size_t most_answers = 8192;
std::atomic<std::uint64_t> answers[most_answers];

// An inline function of another library's headers (RocksDB's, the standard library's) that the
// libraries' build also compiled is bound, by the loader, for every caller in the process: its code
// lies among the libraries' but is not theirs. Such copies are weak definitions that name none of
// the libraries' own types.
bool own_function(std::uintptr_t address) {
    Dl_info info{};
    void* entry = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(address), &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr ||
        info.dli_sname == nullptr) {
        return true;
    }
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    return ELF64_ST_BIND(symbol->st_info) != STB_WEAK || std::strstr(info.dli_sname, "kestrum") != nullptr;
}

struct code_map {
    range libraries[most_ranges];
    std::size_t library_count = 0;
    range own[most_ranges];
    std::size_t own_count = 0;
    loaded_objects made_at{~0ULL, ~0ULL};
};

code_map map;
pthread_rwlock_t map_lock = PTHREAD_RWLOCK_INITIALIZER;

char folders[most_folders][PATH_MAX];
std::size_t folder_count = 0;
pthread_once_t folders_read = PTHREAD_ONCE_INIT;

// The folders of KESTRUM_CENSUS_LIBRARIES, a list separated by colons, as the system resolves them.
void read_folders() {
    const char* given = std::getenv("KESTRUM_CENSUS_LIBRARIES");
    while (given != nullptr && *given != '\0') {
        const char* end = std::strchr(given, ':');
        const std::size_t length = end ? static_cast<std::size_t>(end - given) : std::strlen(given);
        char folder[PATH_MAX];
        if (length > 0 && length < sizeof folder) {
            std::memcpy(folder, given, length);
            folder[length] = '\0';
            if (folder_count == most_folders) {
                cannot_record("more library folders than the census keeps");
            }
            if (::realpath(folder, folders[folder_count]) != nullptr) {
                ++folder_count;
            }
        }
        given = end ? end + 1 : nullptr;
    }
}

bool in_library_folder(const char* name) {
    char path[PATH_MAX];
    if (name == nullptr || name[0] == '\0' || ::realpath(name, path) == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < folder_count; ++i) {
        const std::size_t length = std::strlen(folders[i]);
        if (std::strncmp(path, folders[i], length) == 0 && path[length] == '/') {
            return true;
        }
    }
    return false;
}

loaded_objects now_loaded() {
    loaded_objects now;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            *static_cast<loaded_objects*>(data) = {info->dlpi_adds, info->dlpi_subs};
            return 1;
        },
        &now);
    return now;
}

void add(range* ranges, std::size_t& count, range r) {
    if (count == most_ranges) {
        cannot_record("more code ranges than the census keeps");
    }
    ranges[count++] = r;
}

int note_object(dl_phdr_info* info, std::size_t, void*) {
    const auto own_code = reinterpret_cast<std::uintptr_t>(&note_object);
    range code[64];
    std::size_t count = 0;
    bool own = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& part = info->dlpi_phdr[i];
        if (part.p_type != PT_LOAD || (part.p_flags & PF_X) == 0) {
            continue;
        }
        if (count == std::size(code)) {
            cannot_record("an object with more code parts than the census keeps");
        }
        code[count] = {info->dlpi_addr + part.p_vaddr, info->dlpi_addr + part.p_vaddr + part.p_memsz};
        own = own || (own_code >= code[count].begin && own_code < code[count].end);
        ++count;
    }
    const bool library = !own && in_library_folder(info->dlpi_name);
    for (std::size_t i = 0; i < count; ++i) {
        if (own) {
            add(map.own, map.own_count, code[i]);
        } else if (library) {
            add(map.libraries, map.library_count, code[i]);
        }
    }
    return 0;
}

bool within(const range* ranges, std::size_t count, std::uintptr_t address) {
    for (std::size_t i = 0; i < count; ++i) {
        if (address >= ranges[i].begin && address < ranges[i].end) {
            return true;
        }
    }
    return false;
}

// A child forked while another thread examined its stack must not inherit a held lock: the map is
// whole at the fork, and the child, which has only the forking thread, starts with a lock of its own.
[[gnu::constructor]] void hold_the_map_over_forks() {
    ::pthread_atfork([] { ::pthread_rwlock_wrlock(&map_lock); }, [] { ::pthread_rwlock_unlock(&map_lock); },
                     [] { map_lock = PTHREAD_RWLOCK_INITIALIZER; });
}

// A child that a program made with a bare clone, as its helpers are, keeps the lock as another
// thread held it at that moment, with no thread left to let it go: the census gives up with the
// reason rather than wait for good.
timespec soon() {
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += 30;
    return at;
}

void read_lock() {
    const timespec until = soon();
    if (::pthread_rwlock_timedrdlock(&map_lock, &until) != 0) {
        cannot_record("the map of the libraries' code stayed locked");
    }
}

void write_lock() {
    const timespec until = soon();
    if (::pthread_rwlock_timedwrlock(&map_lock, &until) != 0) {
        cannot_record("the map of the libraries' code stayed locked");
    }
}

} // namespace

bool libraries_named() {
    ::pthread_once(&folders_read, &read_folders);
    return folder_count > 0;
}

library_code::library_code() {
    read_lock();
    for (loaded_objects now = now_loaded(); !(map.made_at == now); now = now_loaded()) {
        ::pthread_rwlock_unlock(&map_lock);
        write_lock();
        if (!(map.made_at == now)) {
            map.library_count = 0;
            map.own_count = 0;
            for (auto& answer : answers) {
                answer.store(0, std::memory_order_relaxed);
            }
            ::dl_iterate_phdr(&note_object, nullptr);
            map.made_at = now;
        }
        ::pthread_rwlock_unlock(&map_lock);
        read_lock();
    }
}

library_code::~library_code() { ::pthread_rwlock_unlock(&map_lock); }

bool library_code::loaded() const { return map.library_count > 0; }

bool library_code::contains(std::uintptr_t address) const {
    if (!within(map.libraries, map.library_count, address)) {
        return false;
    }
    const std::uint64_t key = static_cast<std::uint64_t>(address) << 1;
    std::size_t slot = (key * 0x9E3779B97F4A7C15ULL) >> 51;
    for (std::size_t probe = 0; probe < 16; ++probe, slot = (slot + 1) % most_answers) {
        const std::uint64_t answer = answers[slot].load(std::memory_order_relaxed);
        if ((answer & ~std::uint64_t{1}) == key) {
            return (answer & 1) != 0;
        }
        if (answer == 0) {
            const bool own = own_function(address);
            std::uint64_t empty = 0;
            answers[slot].compare_exchange_strong(empty, key | (own ? 1 : 0));
            return own;
        }
    }
    return own_function(address);
}

bool library_code::census_own(std::uintptr_t address) const { return within(map.own, map.own_count, address); }

} // namespace kestrum::census
