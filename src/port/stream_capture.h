// What libraries and the programs we start print on the standard streams themselves: a pipe of our own takes
// their place, and a thread drains it into the streams' writer and last_run.log, so that a stream that takes
// nothing holds no thread that prints.
#pragma once

#include "port/stream_writer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace port {

// How long a partial line waits for its end before it goes on as it is.
struct LineBound {
    // A line longer than this goes on in pieces of this many bytes (its line end with the last).
    size_t bytes = 16 * 1024;
    // A partial line goes on as it is once it has waited this long.
    std::chrono::milliseconds wait{200};
};

// Cuts bytes into the pieces a reader hands on: whole lines with their '\n', and pieces of `bytes` of a line
// longer than that. Where the bytes were cut on their way does not change the pieces.
class LineSplitter {
public:
    using Out = std::function<void(std::string_view piece)>;
    explicit LineSplitter(size_t bytes) : bytes_(bytes ? bytes : 1) {}
    // Hands on every piece the text completes; the rest waits. The number of pieces handed on.
    size_t take(std::string_view text, const Out& out);
    // Hands on what waits as it is, if anything.
    void flush(const Out& out);
    // Bytes waiting for their line's end.
    size_t waiting() const { return pending_.size(); }

private:
    size_t bytes_;
    std::string pending_;
};

// A pipe's read end drained by a thread of its own at once, always: its text goes to `sink` in pieces
// (LineSplitter's, and a partial line once it has waited the bound). The sink runs on that thread (or on a
// drain's) and must not wait on anything that prints.
class PipeReader {
public:
    using Sink = std::function<void(std::string_view piece)>;
    // Takes readFd (made non-blocking: the pipe is ours alone) and starts the thread; ok() says whether it runs.
    PipeReader(int readFd, Sink sink, LineBound bound = {});
    // Stops the thread and closes the read end.
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool ok() const;
    // Hands on what the pipe holds now, the partial line too, unless the deadline comes first; true when
    // it was all handed on.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // The read end, for a child made by fork() to close: it must not keep the pipe open for writers once
    // this process has ended.
    int readFd() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where a standard stream's text is written: the stream's own descriptor, kept above 2 while library text is
// captured, else 1 or 2. Async-signal-safe.
int streamFd(StdStream stream);

// At the start of the program: standard output and error that could hold a writer (a pipe, a socket, a
// terminal; not a regular file or the null device) are kept as close-on-exec copies for the streams' writer,
// and a pipe of our own takes their place at 1 and 2 (one for both when they are one file). Its text goes to
// the writer and to last_run.log, marked with the stream's name. A later call does nothing.
void captureStandardStreams();

// Before an exec: the streams' own descriptors back at 1 and 2, so that the new program finds them and not
// a pipe whose reader ends with this one. After an exec that failed, retakeStandardStreams puts the pipes
// back. Nothing when nothing was captured.
void releaseStandardStreams();
void retakeStandardStreams();

namespace detail {
// Hands what the capture's pipes hold on to the writer and the run log before `deadline` (finishStreamLines
// does it first); true when all was. Nothing in a child made by fork(), which has no reader.
bool drainCapturedStreams(std::chrono::steady_clock::time_point deadline);
} // namespace detail

} // namespace port
