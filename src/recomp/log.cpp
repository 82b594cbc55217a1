// The runtime's log lines, raw progress text and the fatal path.
#include "recomp/log.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "port/install_state.h"
#include "port/log_line.h"
#include "port/run_log.h"
#include "port/run_state.h"
#include "port/stream_writer.h"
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
    // The run log first, so that a stream nobody reads never holds it.
    if (port::runLogFile()) port::writeRunLog(text.data() + start, std::min(len, sizeof line - 1));
    text += '\n';
    port::detail::streamLine(text);
}

void printRaw(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[1024];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    port::detail::streamLine(text);
}

void fatal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again, again2;
    va_copy(again, ap);
    va_copy(again2, ap);
    char message[1024];
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);

    const std::string& cause = port::installState().probableCause;
    std::string reason = message;
    if (!cause.empty()) reason += "; probable cause: " + cause;
    port::setFatalReason(reason.c_str());

    // The run log first: the error stream may be one nobody reads.
    bool runLog = port::runLogFile() != nullptr;
    if (runLog) port::writeRunLog(std::string("[recomp FATAL] ") + message);

    // The error stream gets the message whole, not the cut copy.
    const int n = std::vsnprintf(nullptr, 0, fmt, again);
    va_end(again);
    std::string whole = "[recomp FATAL] ";
    if (n >= 0) {
        const size_t at = whole.size();
        whole.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(whole.data() + at, static_cast<size_t>(n) + 1, fmt, again2);
        whole.resize(at + static_cast<size_t>(n));
    }
    va_end(again2);
    port::detail::streamLine(whole + '\n', true);

    if (!cause.empty()) port::detail::logLine("[recomp FATAL] probable cause: " + cause, true);
    printRecentGuestCalls();
    // The writer gets a moment for the lines above; the abort does not wait on the stream longer.
    port::finishStreamLines();
    std::abort();
}

void apiFatalMessage(const char* message) { fatal("%s", message); }

void Ctx::unimplemented(u32 addr, u32 insn) { fatal("unimplemented instruction %08X at %08X", insn, addr); }

} // namespace recomp
