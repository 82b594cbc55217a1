// The standard streams' writer threads: bounded queues, the lines dropped from a stalled or slow stream and
// their count, the bounded finish.
#include "port/stream_writer.h"

#include "port/run_log.h"
#include "port/stream_capture.h"

#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace port {

namespace {

// One write takes at most this much of the queue (but a longer line): a pipe takes a write of PIPE_BUF
// bytes whole or not at all, so the lines it has shown are known exactly.
constexpr size_t kBatchBytes = PIPE_BUF;

struct Entry {
    int fd;
    std::string text;
    StreamDrops droppedBefore; // lines dropped right before this one, said by the count line ahead of it
};

void add(StreamDrops& to, DropReason why) { ++(why == DropReason::Idle ? to.idle : to.behind); }

} // namespace

struct StreamWriter::State {
    std::string name;
    StreamBound bound;
    StreamHooks hooks;
    StreamClock clock;
    mutable std::mutex mu;
    std::condition_variable wake; // the writer waits for text
    std::condition_variable idle; // finish waits for the writer
    std::deque<Entry> queue;
    size_t queuedBytes = 0;
    uint64_t writingLines = 0; // lines of the write under way
    uint64_t writtenLines = 0; // of those, the lines the stream has taken whole
    size_t writingBytes = 0;   // bytes of the write under way not yet taken
    bool writing = false;
    StreamDrops pendingDropped; // dropped after the last entry queued
    int pendingFd = 1;
    uint64_t unshownDropped = 0; // dropped, and no count line written for them yet
    uint64_t droppedTotal = 0;
    // Since the stream last had nothing waiting: the reasons (bits) whose first drop was said, and the lines
    // dropped that count lines have said.
    unsigned noted = 0;
    StreamDrops episode;
    // When the stream last took bytes, or was given text with nothing waiting: how long it has taken none.
    std::chrono::steady_clock::time_point progressAt;
    uint64_t bytesTaken = 0;
    bool stop = false;

    bool settled() const { return queue.empty() && !writing && pendingDropped.total() == 0; }
    void countSaid(StreamDrops counted) {
        unshownDropped -= counted.total();
        episode.idle += counted.idle;
        episode.behind += counted.behind;
    }
};

void StreamWriter::run(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "stream writer");
    std::vector<size_t> ends; // where each line of the write ends in it
    std::unique_lock lock(s->mu);
    for (;;) {
        s->wake.wait(lock, [&] { return s->stop || !s->queue.empty() || s->pendingDropped.total() != 0; });
        if (s->stop)
            return;
        // One write of the entries at the front that go to one descriptor; a count line owed starts a write.
        std::string batch;
        ends.clear();
        int fd = s->pendingFd;
        StreamDrops counted;
        if (!s->queue.empty()) {
            fd = s->queue.front().fd;
            while (!s->queue.empty()) {
                Entry& e = s->queue.front();
                const bool afterDrops = e.droppedBefore.total() != 0;
                if (e.fd != fd || (!ends.empty() && (afterDrops || batch.size() + e.text.size() > kBatchBytes)))
                    break;
                if (afterDrops) {
                    counted = e.droppedBefore;
                    batch = StreamWriter::countLine(counted);
                }
                batch += e.text;
                ends.push_back(batch.size());
                s->queuedBytes -= e.text.size();
                s->queue.pop_front();
            }
        } else {
            counted = s->pendingDropped;
            s->pendingDropped = {};
            batch = StreamWriter::countLine(counted);
        }
        const size_t countEnd = counted.total() ? StreamWriter::countLine(counted).size() : 0;
        s->writing = true;
        s->writingLines = ends.size();
        s->writtenLines = 0;
        s->writingBytes = batch.size();
        lock.unlock();
        // A stream may take part of the write and hold the rest: what it took is shown, line by line.
        int error = 0;
        bool countSaid = counted.total() == 0;
        for (size_t at = 0; at < batch.size();) {
            const ssize_t n = ::write(fd, batch.data() + at, batch.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            // A descriptor another program made non-blocking (a terminal it shares): this thread waits.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, -1) >= 0 || errno == EINTR)
                    continue;
            }
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            at += size_t(n);
            const size_t done = size_t(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
            const bool sayCount = !countSaid && at >= countEnd;
            {
                std::lock_guard written(s->mu);
                s->writtenLines = done;
                s->writingBytes = batch.size() - at;
                s->bytesTaken += uint64_t(n);
                s->progressAt = s->clock();
                if (sayCount)
                    s->countSaid(counted);
            }
            if (sayCount)
                countSaid = true;
        }
        if (error && s->hooks.failed)
            s->hooks.failed(fd, error);
        lock.lock();
        // A count line the stream refused is not written again: its lines are dropped for good.
        if (!countSaid)
            s->countSaid(counted);
        // Nothing waits any more: the lines dropped since the stream last had nothing waiting are said, once.
        if (s->queue.empty() && s->pendingDropped.total() == 0 && s->episode.total() != 0) {
            const StreamDrops shown = s->episode;
            s->episode = {};
            s->noted = 0;
            if (s->hooks.countShown) {
                lock.unlock();
                s->hooks.countShown(s->name.c_str(), shown);
                lock.lock();
            }
        }
        s->writing = false;
        s->writingLines = 0;
        s->writtenLines = 0;
        s->writingBytes = 0;
        s->idle.notify_all();
    }
}

StreamWriter::StreamWriter(std::string name, StreamBound bound, StreamHooks hooks, StreamClock clock)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->bound = bound;
    state_->hooks = hooks;
    state_->clock = clock ? clock : std::chrono::steady_clock::now;
    std::thread(run, state_).detach();
}

StreamWriter::~StreamWriter() {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->queue.clear();
    state_->wake.notify_all();
}

namespace {
// A file a write never waits on for a reader (its disk answers, full or not), or the null device.
bool neverWaits(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || detail::isNullDevice(st));
}

// Writes all of text; 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        at += size_t(n);
    }
    return 0;
}
} // namespace

bool StreamWriter::queue(int fd, std::string_view text) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.stop)
        return false;
    // A regular file (output sent to a file) or the null device takes every line at once, as last_run.log
    // does on the thread that logs it: a burst faster than the writer thread must not cost it lines. Under
    // the lock, with nothing queued before it, so the order of the lines stays.
    const bool settled = s.settled();
    if (settled && neverWaits(fd)) {
        const int error = writeAll(fd, text);
        lock.unlock();
        if (error && s.hooks.failed)
            s.hooks.failed(fd, error);
        return error == 0;
    }
    const bool alone = s.queue.empty() && !s.writing; // a line longer than a bound passes it alone
    const auto within = [&](size_t lines, size_t bytes) {
        return s.queue.size() < lines && (s.queuedBytes + text.size() <= bytes || alone);
    };
    // A queue past its first bound is no stall: lines wait on while the stream takes any.
    std::optional<DropReason> drop;
    if (!within(s.bound.lines, s.bound.bytes)) {
        if (!settled && s.clock() - s.progressAt >= s.bound.stall)
            drop = DropReason::Idle;
        else if (!within(s.bound.mostLines, s.bound.mostBytes))
            drop = DropReason::Behind;
    }
    if (drop) {
        add(s.pendingDropped, *drop);
        s.pendingFd = fd;
        ++s.unshownDropped;
        ++s.droppedTotal;
        const unsigned bit = 1u << unsigned(*drop);
        const bool first = !(s.noted & bit);
        s.noted |= bit;
        const DropNote note{s.name.c_str(), *drop, s.queue.size() + size_t(s.writingLines - s.writtenLines),
                            s.queuedBytes + s.writingBytes, s.bound.stall};
        s.wake.notify_one(); // an idle writer (a bound of none) owes the count line now
        lock.unlock();
        if (first && s.hooks.dropping)
            s.hooks.dropping(note);
        return false;
    }
    if (settled)
        s.progressAt = s.clock();
    s.queue.push_back({fd, std::string(text), s.pendingDropped});
    s.pendingDropped = {};
    s.queuedBytes += text.size();
    s.wake.notify_one();
    return true;
}

bool StreamWriter::finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    return state_->idle.wait_for(lock, limit, [&] { return state_->settled(); });
}

uint64_t StreamWriter::notShown() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size() + (state_->writingLines - state_->writtenLines) + state_->unshownDropped;
}

uint64_t StreamWriter::queuedLines() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
}

uint64_t StreamWriter::droppedTotal() const {
    std::lock_guard lock(state_->mu);
    return state_->droppedTotal;
}

uint64_t StreamWriter::bytesTaken() const {
    std::lock_guard lock(state_->mu);
    return state_->bytesTaken;
}

const std::string& StreamWriter::name() const { return state_->name; }

namespace {
constexpr const char* kIdle = "took none for a while";
constexpr const char* kBehind = "took lines slower than they came and no more could wait for it";

std::string linesText(uint64_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }
} // namespace

std::string StreamWriter::dropsReason(StreamDrops d) {
    if (d.behind == 0)
        return std::string("the output ") + kIdle;
    if (d.idle == 0)
        return std::string("the output ") + kBehind;
    return std::to_string(d.idle) + " while the output " + kIdle + ", " + std::to_string(d.behind) + " while it " +
           kBehind;
}

std::string StreamWriter::countLine(StreamDrops dropped) {
    const uint64_t n = dropped.total();
    return "[log] " + linesText(n) + (n == 1 ? " was" : " were") + " not shown here (" + dropsReason(dropped) +
           "); last_run.log has every line\n";
}

// [SECTION] The process's standard streams

namespace {

struct Writers {
    StreamWriter* output;
    StreamWriter* error; // the same writer when both streams are one file
    std::atomic<uint64_t> saidAtEnd[2] = {0, 0};
};

// The process's writers, made at the first line. Found under a lock of static storage rather than through
// an atomic: a sanitizer that sees only this uninstrumented library's locks sees the writers made before
// they are used.
std::mutex g_writersMutex;
Writers* g_writers = nullptr;

bool sameFile(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void noteFailure(int fd, int error) {
    if (error == EPIPE) {
        detail::dropStreamsWithoutReader();
        return;
    }
    // Another failure (a full disk) is said once for each stream; the stream is left as it is.
    static std::atomic<bool> said[2] = {false, false};
    const int output = streamFd(StdStream::Output), errors = streamFd(StdStream::Error);
    const int which = fd == output ? 0 : fd == errors ? 1 : -1;
    if (which < 0 || said[which].exchange(true))
        return;
    const char* name = output == errors ? "standard output and error" : which == 0 ? "standard output" : "standard error";
    writeRunLog(std::string("[log] ") + name + " refused a line (" + std::strerror(error) +
                "): what it refuses is in this log only");
}

void noteCountShown(const char* name, StreamDrops dropped) {
    writeRunLog(std::string("[log] ") + name + " has caught up: " + linesText(dropped.total()) +
                (dropped.total() == 1 ? " was" : " were") + " not shown there (" +
                StreamWriter::dropsReason(dropped) + ")");
}

std::string durationText(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string bytesText(size_t bytes) {
    if (bytes < 1024 * 1024)
        return std::to_string((bytes + 1023) / 1024) + " KiB";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

// On the thread that queued the line, which may be the capture's reader: the run log is written without its
// look at stdio's streams (see writeRunLogLine).
void noteDropping(const DropNote& n) {
    const std::string waiting = linesText(n.waitingLines) + " (" + bytesText(n.waitingBytes) + ")";
    if (n.why == DropReason::Idle)
        detail::writeRunLogLine(std::string("[log] ") + n.name + " has taken nothing for " + durationText(n.stall) +
                                ": past the " + waiting + " waiting for it, lines are not shown there until it "
                                "takes lines again (this log has them all)");
    else
        detail::writeRunLogLine(std::string("[log] ") + n.name + " takes lines slower than they come: " + waiting +
                                " wait for it, the most that may, and lines past them are not shown there until it "
                                "has taken some of them (this log has them all)");
}

void finishAtExit() { finishStreamLines(); }

// A child made by fork() has no writer threads: its first line makes writers of its own (the parent's,
// whose locks another thread may have held at the fork, are left alone). The lock is held across the fork.
void lockWritersForFork() { g_writersMutex.lock(); }
void unlockWritersAfterFork() { g_writersMutex.unlock(); }
void forgetWritersInChild() {
    g_writers = nullptr;
    g_writersMutex.unlock();
}

// What stdio still holds for the streams (a library's text): written where the stream takes text now, else
// left, as a held stream must not hold the end of the run.
void flushStdioIfTaken() {
    FILE* const files[2] = {stdout, stderr};
    for (int i = 0; i < 2; ++i) {
        if (__fpending(files[i]) == 0)
            continue;
        pollfd p{i + 1, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT))
            std::fflush(files[i]);
    }
}

StreamBound g_bound;
StreamClock g_clock = std::chrono::steady_clock::now;

Writers* makeWriters() {
    const StreamHooks hooks{noteFailure, noteCountShown, noteDropping};
    auto* made = new Writers;
    if (sameFile(streamFd(StdStream::Output), streamFd(StdStream::Error))) {
        made->output = made->error = new StreamWriter("standard output and error", g_bound, hooks, g_clock);
    } else {
        made->output = new StreamWriter("standard output", g_bound, hooks, g_clock);
        made->error = new StreamWriter("standard error", g_bound, hooks, g_clock);
    }
    return made;
}

void registerEnd() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::atexit(finishAtExit);
        std::at_quick_exit(finishAtExit);
        pthread_atfork(lockWritersForFork, unlockWritersAfterFork, forgetWritersInChild);
    });
}

Writers& writers() {
    registerEnd();
    std::lock_guard lock(g_writersMutex);
    if (!g_writers)
        g_writers = makeWriters();
    return *g_writers;
}

} // namespace

void streamText(StdStream stream, std::string_view text) {
    Writers& w = writers();
    if (stream == StdStream::Output)
        w.output->queue(streamFd(StdStream::Output), text);
    else
        w.error->queue(streamFd(StdStream::Error), text);
}

namespace detail {

void finishStreamLinesAtExit() { registerEnd(); }

void setStreamWriting(StreamBound bound, StreamClock clock) {
    std::lock_guard lock(g_writersMutex);
    g_bound = bound;
    g_clock = clock ? clock : std::chrono::steady_clock::now;
}

} // namespace detail

bool finishStreamLines(std::chrono::milliseconds limit, bool atEnd) {
    if (atEnd)
        flushStdioIfTaken();
    const auto end = std::chrono::steady_clock::now() + limit;
    // What libraries printed into the capture's pipes goes to the writers first, within the same bound.
    const bool drained = detail::drainCapturedStreams(end);
    Writers* w = nullptr;
    {
        std::lock_guard lock(g_writersMutex);
        w = g_writers;
    }
    if (!w)
        return drained;
    StreamWriter* const all[2] = {w->output, w->error};
    const uint64_t takenBefore[2] = {all[0]->bytesTaken(), all[1]->bytesTaken()};
    bool done = drained;
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && all[1] == all[0])
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (all[i]->finish(std::max(left, std::chrono::milliseconds(0))))
            continue;
        done = false;
        const uint64_t missing = all[i]->notShown();
        if (atEnd && missing && w->saidAtEnd[i].exchange(missing) != missing)
            writeRunLog("[log] the run ends with " + linesText(missing) + " not shown on " + all[i]->name() + " (" +
                        (all[i]->bytesTaken() != takenBefore[i]
                             ? "it was still taking lines when the end's " + durationText(limit) + " wait was over"
                             : "it took none in the end's " + durationText(limit) + " wait") +
                        ")");
    }
    return done;
}

} // namespace port
