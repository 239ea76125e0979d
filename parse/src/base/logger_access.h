#pragma once

// What the libraries above the parsing library ask of a logger beyond its public interface.

#include "kestrum/logger.h"

#include <string>

namespace kestrum::impl {

struct logger_access {
    // As the logger's coded message(), for a report that must go out whatever state its instance is
    // in. Where message() throws because the instance's text cannot be written (memory runs out, or
    // its record cannot be read), this names the instance by its number and type and says that its
    // text could not be written, and why.
    static void message_naming_instance(logger& log, logger::severity level, const char (&category)[4],
                                        unsigned short number, const std::string& text,
                                        const express::base& instance);
};

} // namespace kestrum::impl
