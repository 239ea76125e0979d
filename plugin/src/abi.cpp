#include "kestrum/config.h"
#include "kestrum/plugin.h"

#include <stdexcept>

namespace kestrum::plugin {

namespace {

constexpr std::uint32_t plugin_api_version = 2;

} // namespace

abi_info host_abi(bool safe_instance) {
    abi_info info;
    info.api = plugin_api_version;
    info.pointer_size = sizeof(void*);
    info.debug = KESTRUM_ABI_DEBUG != 0;
    info.safe_instance = safe_instance;
#if defined(__clang__)
    info.compiler = "clang";
    info.compiler_version = std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
                            std::to_string(__clang_patchlevel__);
#else
    info.compiler = "gcc";
    info.compiler_version = std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                            std::to_string(__GNUC_PATCHLEVEL__);
#endif
    info.library_version = KESTRUM_LIBRARY_VERSION;
    return info;
}

void validate_abi(const abi_info& plugin) {
    const abi_info host = host_abi(true);
    if (plugin.api == host.api && plugin.pointer_size == host.pointer_size && plugin.debug == host.debug &&
        plugin.safe_instance == host.safe_instance && plugin.compiler == host.compiler &&
        plugin.compiler_version == host.compiler_version) {
        return;
    }
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    throw std::runtime_error(
        "Incompatible plugin ABI (plugin api " + std::to_string(plugin.api) + ", host api " +
        std::to_string(host.api) + ") (plugin compiler " + plugin.compiler + " " + plugin.compiler_version +
        ", host compiler " + host.compiler + " " + host.compiler_version + ") (plugin pointer size " +
        std::to_string(plugin.pointer_size) + ", host pointer size " + std::to_string(host.pointer_size) +
        ") (plugin debug " + flag(plugin.debug) + ", host debug " + flag(host.debug) +
        ") (plugin safe instance " + flag(plugin.safe_instance) + ", host safe instance " +
        flag(host.safe_instance) + ")");
}

} // namespace kestrum::plugin
