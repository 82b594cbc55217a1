// The run logs last_run.log and previous_run.log, and the console decision at start.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace port {

// Decides whether the program keeps its standard streams; the first statement of the program.
void setupConsole(int argc, char** argv);
// A reader of standard output or error that goes away (`| head`, a pager that was quit) costs the lines
// it would have read, never the run: SIGPIPE is ignored from here on (the programs we start get it
// back), and a stream whose pipe has lost its reader is pointed at the null device once a write to it
// failed (the stream's writer, or stdio's at the next line of the run log); the run log says so once and
// goes on with every line.
void ignoreClosedPipes();
// Rotates last_run.log to previous_run.log and opens a new log; a later call does nothing.
void setupRunLogs();
// Appends one whole line (a '\n' is added when missing) and flushes; any thread, any time. First a
// standard stream whose last write failed on a pipe without a reader is taken off that pipe.
void writeRunLog(const char* text, size_t length);
inline void writeRunLog(std::string_view text) { writeRunLog(text.data(), text.size()); }
// The run log's stream, or null before setup (or when it could not be opened).
FILE* runLogFile();
// The run log's descriptor for crash handlers (write() only), or -1.
int runLogFd();
// The standard streams were taken over by the run log.
bool runLogIsStdout();
// Local time as "%Y%m%d-%H%M%S".
std::string timestampText();

namespace detail {
// writeRunLog without its look at stdio's standard streams, whose locks a thread printing into the capture's
// pipe may hold while it waits for the pipe's reader (stream_capture.h): for that reader and what it calls.
void writeRunLogLine(std::string_view text);
// After a write to standard output or error failed: each of the two whose reader went away (a closed
// pipe) takes the null device, and the run log says so.
void dropStreamsWithoutReader();
// The descriptor's file is the null device.
bool isNullDevice(const struct stat& st);
} // namespace detail

namespace testing {
// Closes the run log and clears its state so a test can set it up again.
void resetRunLog();
// Runs `hook` after last_run.log is opened and before the standard streams take it over (null: none).
void setAfterRunLogOpen(void (*hook)());
} // namespace testing

} // namespace port
