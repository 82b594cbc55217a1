// The program's version, and the line in which --version says it.
#include "port/program_version.h"

#include <algorithm>

#ifndef TK_PROGRAM_VERSION
#error "TK_PROGRAM_VERSION must be defined by the build"
#endif

namespace port::update {

namespace {
// Joins a fixed name and the build's version text into one line, and finds the version in such a
// line again by the same name, so changing the constant changes both directions.
constexpr const char* kProgramName = "Tamro's Korvath Recompiled ";
} // namespace

const char* programVersion() { return TK_PROGRAM_VERSION; }

std::string versionLine() { return std::string(kProgramName) + programVersion(); }

std::string versionInAnswer(const std::string& output) {
    const std::string name = kProgramName;
    for (size_t at = 0; at < output.size();) {
        const size_t end = std::min(output.find('\n', at), output.size());
        if (output.compare(at, name.size(), name) == 0 && at + name.size() <= end) {
            const size_t from = at + name.size();
            const size_t to = output.find_first_of(" \t\r\n", from);
            // `to` is npos when no blank follows, so min() stops at the line's end: a last line
            // ending in "1.2" without a line break still gives "1.2".
            return output.substr(from, std::min(to, end) - from);
        }
        at = end + 1;
    }
    return {};
}

} // namespace port::update
