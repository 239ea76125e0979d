#pragma once

#include <exception>

namespace kestrum {

// Thrown by a geometry kernel operation the kernel does not offer.
class not_implemented_error : public std::exception {
public:
    const char* what() const noexcept override;
};

// Exported for kernel plug-ins that refuse an input they cannot handle.
class not_supported_error : public std::exception {
public:
    const char* what() const noexcept override;
};

} // namespace kestrum
