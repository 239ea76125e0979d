// Must not compile: the report that names its instance whatever state it is in is the libraries'
// own, kept out of the installed headers.
#include "kestrum/logger.h"

void report(kestrum::logger& log) { log.message_naming_instance(kestrum::logger::error, "GEO", 52, "text", {}); }
