#pragma once

// The libraries' version text: major.minor.patch, "+", and the source revision of the build.
extern "C" const char* const KESTRUM_VERSION;
