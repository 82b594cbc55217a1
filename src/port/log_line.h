// One log line of the shell: standard output (or error) and the run log.
#pragma once

#include "port/run_log.h"

#include <cstdio>
#include <string>

namespace port::detail {

// Prints the line (a line end is added when missing), flushes, and hands it to the run log.
inline void logLine(const std::string& text, bool error = false) {
    FILE* out = error ? stderr : stdout;
    std::fputs(text.c_str(), out);
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', out);
    std::fflush(out);
    std::string copy = text;
    while (!copy.empty() && copy.back() == '\n')
        copy.pop_back();
    writeRunLog(copy);
}

} // namespace port::detail
