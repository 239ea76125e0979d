/*
 * Defines constants with C linkage, the version text among them.
 */
#include "kestrum/version.h"

extern "C" const char* const KESTRUM_VERSION = KESTRUM_VERSION_TEXT;

extern "C" const char kestrum_libvorlex_anchor = 0;
