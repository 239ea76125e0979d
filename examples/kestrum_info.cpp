#include "kestrum/version.h"

#include <iostream>

int main() {
    std::cout << "kestrum " << KESTRUM_VERSION << "\n";
    return 0;
}
