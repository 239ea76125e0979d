#pragma once

#include "kestrum/representation.h"

#include <string>
#include <vector>

namespace kestrum::geom {

class native;

// Every result written by the kernel into one text, with one colour and one style id per result.
class serialization : public representation {
public:
    explicit serialization(const native& n);

    // The kernel's text of all results combined, in file units when units are converted back.
    std::string text;
    // Red, green, blue and opacity per result; -1, -1, -1, 1 for a result without style.
    std::vector<double> colours;
    // Per result: the instance id of its style, or -1.
    std::vector<int> style_ids;
};

} // namespace kestrum::geom
