// The writer of the standard streams: a thread of its own takes their lines from a bounded queue, so that
// no thread of the game or the window waits on a stream nobody reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace port {

// How much a stream's queue holds; lines past it are dropped for the stream.
struct StreamBound {
    size_t lines = 4096;
    size_t bytes = 1024 * 1024;
};

// What a stream's writer tells, on its own thread; null: nothing.
struct StreamHooks {
    // A write to fd failed with `error` (errno); its text is not written again.
    void (*failed)(int fd, int error) = nullptr;
    // The count line was written: `dropped` lines were not shown before it.
    void (*countShown)(const char* name, uint64_t dropped) = nullptr;
    // The first line dropped after lines were shown (the queue had reached its bound), called on the
    // thread that logged it.
    void (*dropping)(const char* name, size_t queuedLines) = nullptr;
};

// Lines queued for one destination (standard output, error, or both when they are one file) and the thread
// that writes them. A line that finds the queue at its bound is not queued but counted, and the stream, once
// it takes lines again, gets one line with that count before the next. The thread writes with write(2) on
// the descriptor, never through stdio, so that no stdio lock is held while a write waits; the descriptor's
// settings are left alone (no O_NONBLOCK on a terminal the shell shares).
class StreamWriter {
public:
    // `name` says the destination in the hooks' notes ("standard output"); the thread starts here.
    StreamWriter(std::string name, StreamBound bound = {}, StreamHooks hooks = {});
    // The thread, which may be held in a write, is left to end with the process; it writes nothing more.
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Queues text for fd (a '\n' is not added) and returns at once; false when it was dropped at the bound.
    // A text larger than the bound's bytes is taken only into an empty queue.
    bool queue(int fd, std::string_view text);
    // Waits up to `limit` until everything queued, and the count line owed, is written; true when it was.
    bool finish(std::chrono::milliseconds limit);
    // Lines queued or in a write not yet done, and lines dropped that no count line has said yet.
    uint64_t notShown() const;
    // Lines queued and not yet in a write.
    uint64_t queuedLines() const;
    // Lines dropped since the start.
    uint64_t droppedTotal() const;
    const std::string& name() const;

    // The stream's line for `dropped` lines that it did not show.
    static std::string countLine(uint64_t dropped);

private:
    struct State;
    // The thread's loop; it keeps the state alive while a write holds it.
    static void run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The process's standard streams, written by StreamWriter threads (one when both streams are one file).
enum class StdStream { Output, Error };

// Queues text for the stream (as given: no line end added) and returns at once. The first call starts the
// writer and has exit() give it up to a second (see finishStreamLines).
void streamText(StdStream stream, std::string_view text);
// Gives the writers up to `limit` to write what is queued, what the capture's pipes hold first
// (stream_capture.h), and returns then, whatever they are waiting on; true when all was written. At the end of a run (`atEnd`) what stdio holds for a stream that takes text
// now is written first, and lines still not shown are counted in the run log, once for each count.
bool finishStreamLines(std::chrono::milliseconds limit = std::chrono::seconds(1), bool atEnd = true);

namespace detail {
// Has exit() and quick_exit() call finishStreamLines, as the first line does; for what comes to the
// writers later (the capture's text).
void finishStreamLinesAtExit();
} // namespace detail

} // namespace port
