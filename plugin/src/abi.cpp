/*
 * Compares the build record a plug-in reports with the host's own and turns a mismatch into an
 * exception; both records come from the same inline function, compiled separately into each
 * binary.
 */
#include "kestrum/plugin.h"

#include <stdexcept>

namespace kestrum::plugin {

abi_info host_abi(bool safe_instance) { return impl::compiled_abi(safe_instance); }

void validate_abi(const abi_info& plugin) {
    // The host's flag is fixed to true, so a plug-in that reports safe_instance as false is
    // refused.
    const abi_info host = host_abi(true);
    // Compiler versions must agree to the patch level: 13.1.0 against 13.2.0 is refused. A
    // difference in library_version alone is accepted.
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
