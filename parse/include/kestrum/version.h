#pragma once

// The libraries' version text: major.minor.patch, "+", and the source revision of the build.
extern "C" const char* const KESTRUM_VERSION;

// An object of the parsing library whose address tells where the library was loaded from, so that
// plug-ins are looked for next to it. Declared weak so that programs reach it through the global offset
// table: a direct reference would let the linker copy the object into the program, and its address
// would then name the program's directory, for the library's own look-ups too.
extern "C" __attribute__((weak)) const char kestrum_libvorlex_anchor;
