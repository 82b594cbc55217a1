// The standard streams' writer threads: bounded queues, the count of lines dropped, the bounded finish.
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
    uint64_t droppedBefore; // lines dropped right before this one, said by the count line ahead of it
};

} // namespace

struct StreamWriter::State {
    std::string name;
    StreamBound bound;
    StreamHooks hooks;
    mutable std::mutex mu;
    std::condition_variable wake; // the writer waits for text
    std::condition_variable idle; // finish waits for the writer
    std::deque<Entry> queue;
    size_t queuedBytes = 0;
    uint64_t writingLines = 0; // lines of the write under way
    uint64_t writtenLines = 0; // of those, the lines the stream has taken whole
    bool writing = false;
    uint64_t pendingDropped = 0; // dropped after the last entry queued
    int pendingFd = 1;
    uint64_t unshownDropped = 0; // dropped, and no count line written for them yet
    uint64_t droppedTotal = 0;
    bool dropping = false; // lines were dropped and no count line has been written since
    bool stop = false;

    bool settled() const { return queue.empty() && !writing && pendingDropped == 0; }
};

void StreamWriter::run(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "stream writer");
    std::vector<size_t> ends; // where each line of the write ends in it
    std::unique_lock lock(s->mu);
    for (;;) {
        s->wake.wait(lock, [&] { return s->stop || !s->queue.empty() || s->pendingDropped != 0; });
        if (s->stop)
            return;
        // One write of the entries at the front that go to one descriptor; a count line owed starts a write.
        std::string batch;
        ends.clear();
        int fd = s->pendingFd;
        uint64_t counted = 0;
        if (!s->queue.empty()) {
            fd = s->queue.front().fd;
            while (!s->queue.empty()) {
                Entry& e = s->queue.front();
                if (e.fd != fd || (!ends.empty() && (e.droppedBefore || batch.size() + e.text.size() > kBatchBytes)))
                    break;
                if (e.droppedBefore) {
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
            s->pendingDropped = 0;
            batch = StreamWriter::countLine(counted);
        }
        const size_t countEnd = counted ? StreamWriter::countLine(counted).size() : 0;
        s->writing = true;
        s->writingLines = ends.size();
        s->writtenLines = 0;
        lock.unlock();
        // A stream may take part of the write and hold the rest: what it took is shown, line by line.
        int error = 0;
        bool countSaid = counted == 0;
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
                if (sayCount) {
                    s->unshownDropped -= counted;
                    s->dropping = s->unshownDropped != 0;
                }
            }
            if (sayCount) {
                countSaid = true;
                if (s->hooks.countShown)
                    s->hooks.countShown(s->name.c_str(), counted);
            }
        }
        if (error && s->hooks.failed)
            s->hooks.failed(fd, error);
        lock.lock();
        // A count line the stream refused is not written again: its lines are dropped for good.
        if (!countSaid) {
            s->unshownDropped -= counted;
            s->dropping = s->unshownDropped != 0;
        }
        s->writing = false;
        s->writingLines = 0;
        s->writtenLines = 0;
        s->idle.notify_all();
    }
}

StreamWriter::StreamWriter(std::string name, StreamBound bound, StreamHooks hooks) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->bound = bound;
    state_->hooks = hooks;
    std::thread(run, state_).detach();
}

StreamWriter::~StreamWriter() {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->queue.clear();
    state_->wake.notify_all();
}

namespace {
// A file a write never waits on for a reader (its disk answers, full or not).
bool isRegularFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
    // A regular file (output sent to a file) takes every line at once, as last_run.log does on the thread
    // that logs it: a burst faster than the writer thread must not cost such a file lines. Under the lock,
    // with nothing queued before it, so the order of the lines stays.
    if (s.settled() && isRegularFile(fd)) {
        const int error = writeAll(fd, text);
        lock.unlock();
        if (error && s.hooks.failed)
            s.hooks.failed(fd, error);
        return error == 0;
    }
    const bool fits = s.queue.size() < s.bound.lines &&
                      (s.queuedBytes + text.size() <= s.bound.bytes || (s.queue.empty() && !s.writing));
    if (!fits) {
        ++s.pendingDropped;
        s.pendingFd = fd;
        ++s.unshownDropped;
        ++s.droppedTotal;
        const bool first = !s.dropping;
        s.dropping = true;
        const size_t waiting = s.queue.size() + size_t(s.writingLines - s.writtenLines);
        lock.unlock();
        if (first && s.hooks.dropping)
            s.hooks.dropping(s.name.c_str(), waiting);
        return false;
    }
    s.queue.push_back({fd, std::string(text), s.pendingDropped});
    s.pendingDropped = 0;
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

const std::string& StreamWriter::name() const { return state_->name; }

std::string StreamWriter::countLine(uint64_t dropped) {
    return "[log] " + std::to_string(dropped) +
           (dropped == 1 ? " line was" : " lines were") +
           " not shown here (the output took none for a while); last_run.log has every line\n";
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

void noteCountShown(const char* name, uint64_t dropped) {
    writeRunLog(std::string("[log] ") + name + " takes lines again: " + std::to_string(dropped) +
                (dropped == 1 ? " line was" : " lines were") + " not shown there");
}

// On the thread that queued the line, which may be the capture's reader: the run log is written without its
// look at stdio's streams (see writeRunLogLine).
void noteDropping(const char* name, size_t waiting) {
    detail::writeRunLogLine(std::string("[log] ") + name + " takes no lines: past the " + std::to_string(waiting) +
                " waiting for it, lines are not shown there until it takes lines again (this log has them all)");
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

Writers* makeWriters() {
    const StreamHooks hooks{noteFailure, noteCountShown, noteDropping};
    auto* made = new Writers;
    if (sameFile(streamFd(StdStream::Output), streamFd(StdStream::Error))) {
        made->output = made->error = new StreamWriter("standard output and error", {}, hooks);
    } else {
        made->output = new StreamWriter("standard output", {}, hooks);
        made->error = new StreamWriter("standard error", {}, hooks);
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
            writeRunLog("[log] the run ends with " + std::to_string(missing) +
                        (missing == 1 ? " line" : " lines") + " not shown on " + all[i]->name() +
                        " (it took none in time)");
    }
    return done;
}

} // namespace port
