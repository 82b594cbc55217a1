// One log line of the shell: standard output (or error) and the run log.
#pragma once

#include "port/run_log.h"

#include <cstdio>
#include <string>

namespace port::detail {

// Prints the line (a line end is added when missing), flushes, and hands it to the run log.
inline void logLine(const std::string& text, bool error = false) {
    FILE* out = error ? stderr : stdout;
    // One write per line: lines of other threads never land inside it.
    if (!text.empty() && text.back() == '\n') {
        std::fwrite(text.data(), 1, text.size(), out);
    } else {
        const std::string line = text + '\n';
        std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fflush(out);
    std::string copy = text;
    while (!copy.empty() && copy.back() == '\n')
        copy.pop_back();
    writeRunLog(copy);
}

} // namespace port::detail
