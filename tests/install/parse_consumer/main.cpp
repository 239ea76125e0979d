// A program of the installed parsing library alone: it reads a text on the calling thread.
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/reading_threads.h"

#include <iostream>
#include <string>

int main() {
    kestrum::set_reading_threads(1);
    kestrum::logger log;
    std::string text;
    const kestrum::file model(text.data(), 0, log);
    if (kestrum::reading_threads() != 1 || model.status != 1) {
        std::cerr << "reading threads " << kestrum::reading_threads() << ", status " << model.status << "\n";
        return 1;
    }
    return 0;
}
