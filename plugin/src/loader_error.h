#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrum::plugin::impl {

// A refusal of the dynamic loader. It is a std::system_error, as every loader error is, but its text
// is the loader's own reason: the error number that goes with it ("Bad file descriptor" for a library
// that did not open, "Illegal seek" for a symbol not found) says nothing about what went wrong.
class loader_error : public std::system_error {
public:
    loader_error(std::error_code code, const std::string& text) : std::system_error(code), text_(text) {}

    const char* what() const noexcept override { return text_.what(); }

private:
    // Copied without throwing, as an exception must be.
    std::runtime_error text_;
};

} // namespace kestrum::plugin::impl
