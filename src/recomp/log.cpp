// The runtime's log lines, raw progress text and the fatal path.
#include "recomp/log.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "port/install_state.h"
#include "port/run_log.h"
#include "port/run_state.h"
#include "recomp/core/trace.h"

namespace recomp {

void log(const char* fmt, ...) {
    // TK_LOG_TIME turns the prefix on whatever its value, even "0".
    static const bool timeOn = std::getenv("TK_LOG_TIME") != nullptr;
    std::string text;
    if (timeOn) {
        static const auto reference = std::chrono::steady_clock::now();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - reference).count();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%9.2f ", ms);
        text = prefix;
    }
    const size_t start = text.size();
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    char line[2048];
    const int n = std::vsnprintf(line, sizeof line, fmt, copy);
    va_end(copy);
    const size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len < sizeof line) {
        text.append(line, len);
    } else {
        text.resize(start + len + 1);
        std::vsnprintf(text.data() + start, len + 1, fmt, ap);
        text.resize(start + len);
    }
    va_end(ap);
    if (port::runLogFile()) port::writeRunLog(text.data() + start, std::min(len, sizeof line - 1));
    // One write per line: lines of other threads never land inside it.
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void printRaw(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void fatal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    char message[1024];
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);

    const std::string& cause = port::installState().probableCause;
    std::string reason = message;
    if (!cause.empty()) reason += "; probable cause: " + cause;
    port::setFatalReason(reason.c_str());

    bool runLog = port::runLogFile() != nullptr;
    if (runLog) port::writeRunLog(std::string("[recomp FATAL] ") + message);

    // The error stream gets the message whole, not the cut copy.
    std::fputs("[recomp FATAL] ", stderr);
    std::vfprintf(stderr, fmt, again);
    va_end(again);
    std::fputc('\n', stderr);

    if (!cause.empty()) {
        std::string line = "[recomp FATAL] probable cause: " + cause;
        if (runLog) port::writeRunLog(line);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    printRecentGuestCalls();
    std::fflush(stderr);
    std::abort();
}

void apiFatalMessage(const char* message) { fatal("%s", message); }

void Ctx::unimplemented(u32 addr, u32 insn) { fatal("unimplemented instruction %08X at %08X", insn, addr); }

} // namespace recomp
