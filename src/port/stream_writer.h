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

// How much may wait for a stream. Past the first bound lines wait only while the stream takes lines: once it
// has taken nothing for `stall`, they are dropped. Past the second they are dropped whatever it does, so that
// a stream slower than the lines come holds no more than that.
struct StreamBound {
    size_t lines = 4096;
    size_t bytes = 1024 * 1024;
    std::chrono::milliseconds stall{2000};
    size_t mostLines = 65536;
    size_t mostBytes = 16 * 1024 * 1024;
};

// Why a line was dropped for a stream.
enum class DropReason {
    Idle,   // the stream had taken nothing for the bound's stall
    Behind, // the stream was taking lines, but slower than they came, and the most that may wait was waiting
};

// Lines dropped for a stream, by why.
struct StreamDrops {
    uint64_t idle = 0;
    uint64_t behind = 0;
    uint64_t total() const { return idle + behind; }
};

// The first line dropped for a reason since the stream last had nothing waiting: what was waiting for it.
struct DropNote {
    const char* name;
    DropReason why;
    size_t waitingLines;
    size_t waitingBytes;
    std::chrono::milliseconds stall;
};

// What a stream's writer tells, on its own thread; null: nothing.
struct StreamHooks {
    // A write to fd failed with `error` (errno); its text is not written again.
    void (*failed)(int fd, int error) = nullptr;
    // The stream has taken all that waited, and count lines said that `dropped` lines since it last had
    // nothing waiting were not shown.
    void (*countShown)(const char* name, StreamDrops dropped) = nullptr;
    // The first line dropped for its reason since the stream last had nothing waiting, called on the thread
    // that logged it.
    void (*dropping)(const DropNote& note) = nullptr;
};

// The writer's clock, which tests replace to make a stall without waiting for one.
using StreamClock = std::chrono::steady_clock::time_point (*)();

// Lines queued for one destination (standard output, error, or both when they are one file) and the thread
// that writes them. A line the bound does not let wait is not queued but counted, and the stream, once it
// shows lines again, gets one line with that count and why before the next. A regular file or the null
// device, which never hold a write, take each line at once on the thread that queues it. The thread writes
// with write(2) on the descriptor, never through stdio, so that no stdio lock is held while a write waits;
// the descriptor's settings are left alone (no O_NONBLOCK on a terminal the shell shares).
class StreamWriter {
public:
    // `name` says the destination in the hooks' notes ("standard output"); the thread starts here.
    StreamWriter(std::string name, StreamBound bound = {}, StreamHooks hooks = {},
                 StreamClock clock = std::chrono::steady_clock::now);
    // The thread, which may be held in a write, is left to end with the process; it writes nothing more.
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Queues text for fd (a '\n' is not added) and returns at once; false when it was dropped at the bound.
    // A text larger than a bound's bytes passes that bound only into an empty queue.
    bool queue(int fd, std::string_view text);
    // Waits up to `limit` until everything queued, and the count line owed, is written; true when it was.
    bool finish(std::chrono::milliseconds limit);
    // Lines queued or in a write not yet done, and lines dropped that no count line has said yet.
    uint64_t notShown() const;
    // Lines queued and not yet in a write.
    uint64_t queuedLines() const;
    // Lines dropped since the start.
    uint64_t droppedTotal() const;
    // Bytes the stream has taken since the start.
    uint64_t bytesTaken() const;
    const std::string& name() const;

    // The stream's line for `dropped` lines that it did not show.
    static std::string countLine(StreamDrops dropped);
    // Why they were not shown, as the count line says it ("the output took none for a while").
    static std::string dropsReason(StreamDrops dropped);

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
// For tests: the bound and clock of the process's writers, set before its first line.
void setStreamWriting(StreamBound bound, StreamClock clock);
} // namespace detail

} // namespace port
