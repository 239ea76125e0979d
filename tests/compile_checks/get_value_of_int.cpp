// Must not compile: an attribute is never read as an int (an INT value is a long long), and the
// compiler's message says so instead of the read going through bool.
#include "kestrum/express.h"

int read(const express::entity& instance) { return instance.get_value<int>("Count"); }
