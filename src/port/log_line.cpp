// The shell's log lines: the run log first, so that a stream nobody reads never holds it, then the stream.
#include "port/log_line.h"

#include "port/diagnostics/safe_text.h"
#include "port/run_log.h"
#include "port/stream_writer.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace port::detail {

void streamLine(std::string_view text, bool error) {
    // The streams are last_run.log itself (a regular file): the text goes there in order with the rest.
    if (runLogIsStdout()) {
        (void)writeAll(error ? STDERR_FILENO : STDOUT_FILENO, text.data(), text.size());
        return;
    }
    streamText(error ? StdStream::Error : StdStream::Output, text);
}

void logLine(const std::string& text, bool error) {
    std::string_view line = text;
    while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    writeRunLog(line);
    std::string out(line);
    out += '\n';
    streamLine(out, error);
}

void logLineV(const char* format, va_list args, bool error) {
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else if (n >= 0) {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(size_t(n));
    }
    logLine(text, error);
}

void logLinef(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    logLineV(format, ap);
    va_end(ap);
}

} // namespace port::detail
