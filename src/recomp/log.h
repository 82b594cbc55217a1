// The runtime's log lines and its one fatal path.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// One line on standard output (newline added), copied to the run log.
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Text on standard output as it stands, flushed (progress text).
void printRaw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports an unrecoverable error (run log, crash reason, error stream, recent
// guest calls) and aborts. Declared in ctx.h as well.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// fatal("%s", message): the module's fatalMessage.
[[noreturn]] void apiFatalMessage(const char* message);

} // namespace recomp
