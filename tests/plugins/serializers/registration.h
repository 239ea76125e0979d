#pragma once

// The registration entry point of a serializer test plug-in, as its build asks:
// TEST_REGISTRATION_BINDS exports `function` under `symbol`, TEST_REGISTRATION_THROWS exports a
// function that throws instead, TEST_REGISTRATION_MISSING exports nothing.

#include <stdexcept>

#if defined(TEST_REGISTRATION_BINDS)
#define KESTRUM_TEST_SERIALIZER_REGISTRATION(REGISTRY, SYMBOL, FUNCTION)                                     \
    extern "C" __attribute__((visibility("default"))) REGISTRY::registration_function SYMBOL;                  \
    REGISTRY::registration_function SYMBOL = &FUNCTION;
#elif defined(TEST_REGISTRATION_THROWS)
#define KESTRUM_TEST_SERIALIZER_REGISTRATION(REGISTRY, SYMBOL, FUNCTION)                                     \
    extern "C" __attribute__((visibility("default"))) REGISTRY::registration_function SYMBOL;                  \
    REGISTRY::registration_function SYMBOL = [](REGISTRY&, const kestrum::plugin::module&) {                   \
        throw std::runtime_error("registration refused");                                                     \
    };
#else
#define KESTRUM_TEST_SERIALIZER_REGISTRATION(REGISTRY, SYMBOL, FUNCTION)
#endif
