// Must not compile: a list of BOOLEAN or LOGICAL values has no std::vector<bool> reading, and the
// compiler's message names the types that can be read.
#include "kestrum/express.h"

#include <vector>

std::vector<bool> read(const express::entity& instance) { return instance.get_value<std::vector<bool>>("Flags"); }
