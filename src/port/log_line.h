// One log line of the shell: the run log, then the standard stream's writer.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace port::detail {

// Hands the line to the run log, then queues it for standard output (or error) with a line end added when
// missing; never waits on the stream.
void logLine(const std::string& text, bool error = false);
// logLine of printf-style text.
void logLinef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLineV(const char* format, va_list args, bool error = false) __attribute__((format(printf, 1, 0)));
// The stream's part of a line (or of progress text), as given: queued for the stream's writer, or, where
// the standard streams were taken over by the run log, written there at once.
void streamLine(std::string_view text, bool error = false);

} // namespace port::detail
