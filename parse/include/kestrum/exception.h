#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace kestrum {

// The parsing library's own error: one English message, fixed at construction.
class exception : public std::exception {
public:
    explicit exception(const std::string& message);
    ~exception() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

// Offered to callers that want to tell an attribute index error apart; the libraries never throw it.
class attribute_out_of_range_exception : public exception {
public:
    using exception::exception;
};

// A malformed token in STEP text.
class invalid_token_exception : public exception {
public:
    invalid_token_exception(std::size_t offset, char c);
    invalid_token_exception(std::size_t offset, const std::string& token, const std::string& expected);
};

} // namespace kestrum
