// The capture of what is printed on the standard streams behind our back: the line splitter, the pipe's
// reader thread, and the process's pipes at 1 and 2.
#include "port/stream_capture.h"

#include "port/run_log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace port {

size_t LineSplitter::take(std::string_view text, const Out& out) {
    pending_.append(text);
    size_t start = 0;
    size_t pieces = 0;
    while (start < pending_.size()) {
        const size_t nl = pending_.find('\n', start);
        const size_t end = nl == std::string::npos ? pending_.size() : nl;
        // A line longer than the bound goes in pieces; its end goes with its last piece, so that a line of
        // exactly the bound's length is one piece however it arrived.
        while (end - start > bytes_) {
            out(std::string_view(pending_).substr(start, bytes_));
            start += bytes_;
            ++pieces;
        }
        if (nl == std::string::npos)
            break;
        out(std::string_view(pending_).substr(start, nl + 1 - start));
        start = nl + 1;
        ++pieces;
    }
    pending_.erase(0, start);
    return pieces;
}

void LineSplitter::flush(const Out& out) {
    if (pending_.empty())
        return;
    const std::string text = std::move(pending_);
    pending_.clear();
    out(text);
}

// [SECTION] The pipe's reader

namespace {

// One read takes at most this much; one turn of the thread at most kReadsPerTurn reads, so that a drain
// waiting for the lock gets it between turns while a library prints without a pause.
constexpr size_t kReadBytes = 64 * 1024;
constexpr int kReadsPerTurn = 16;

enum class ReadResult { More, Empty, Ended };

} // namespace

struct PipeReader::State {
    int readFd = -1;
    int wakeFd = -1;
    Sink sink;
    LineBound bound;
    LineSplitter splitter{bound.bytes};
    std::timed_mutex mu; // held while text is read and handed on
    std::chrono::steady_clock::time_point partialSince;
    bool ended = false; // every write end is closed (under mu)
    std::atomic<bool> stop{false};
    std::vector<char> buffer = std::vector<char>(kReadBytes);
    std::thread thread;

    // One read of what the pipe holds and its pieces handed on; under mu.
    ReadResult readSome() {
        const ssize_t n = ::read(readFd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            return ReadResult::More;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadResult::Empty;
        if (n <= 0) {
            ended = true;
            splitter.flush(sink);
            return ReadResult::Ended;
        }
        const bool waited = splitter.waiting() != 0;
        const size_t pieces = splitter.take(std::string_view(buffer.data(), size_t(n)), sink);
        // The partial line's wait starts with its first byte.
        if (splitter.waiting() && (!waited || pieces))
            partialSince = std::chrono::steady_clock::now();
        return ReadResult::More;
    }

    void run() {
        pthread_setname_np(pthread_self(), "stream reader");
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(mu);
                if (ended)
                    return;
                if (splitter.waiting()) {
                    const auto left = partialSince + bound.wait - std::chrono::steady_clock::now();
                    if (left <= std::chrono::steady_clock::duration::zero())
                        splitter.flush(sink);
                    else
                        timeout = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
                }
            }
            pollfd p[2] = {{readFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(p, 2, timeout);
            if (stop.load())
                return;
            if (ready <= 0 || !p[0].revents)
                continue;
            std::lock_guard lock(mu);
            for (int i = 0; i < kReadsPerTurn; ++i)
                if (readSome() != ReadResult::More)
                    break;
        }
    }
};

PipeReader::PipeReader(int readFd, Sink sink, LineBound bound) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.readFd = readFd;
    s.sink = std::move(sink);
    s.bound = bound;
    s.splitter = LineSplitter(bound.bytes);
    ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0)
        return;
    try {
        s.thread = std::thread([&s] { s.run(); });
    } catch (const std::system_error&) {
    }
}

PipeReader::~PipeReader() {
    State& s = *state_;
    s.stop = true;
    if (s.wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(s.wakeFd, &one, sizeof one);
    }
    if (s.thread.joinable())
        s.thread.join();
    if (s.wakeFd >= 0)
        ::close(s.wakeFd);
    if (s.readFd >= 0)
        ::close(s.readFd);
}

bool PipeReader::ok() const { return state_->thread.joinable(); }

int PipeReader::readFd() const { return state_->readFd; }

bool PipeReader::drain(std::chrono::steady_clock::time_point deadline) {
    State& s = *state_;
    std::unique_lock lock(s.mu, std::defer_lock);
    if (!lock.try_lock_until(deadline))
        return false;
    while (!s.ended) {
        if (s.readSome() == ReadResult::Empty)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    s.splitter.flush(s.sink);
    return true;
}

// [SECTION] The process's standard streams

namespace {

// A pipe of ours standing for one stream, or for both when they are one file.
struct CapturePipe {
    int targets[2] = {-1, -1}; // the descriptors it stands at (1, 2)
    int targetCount = 0;
    int saved = -1;   // the stream's own descriptor, above 2
    int writeFd = -1; // our write end, above 2, put at the targets again after a failed exec
    PipeReader* reader = nullptr;
};

struct Capture {
    CapturePipe pipes[2];
    int count = 0;
    pid_t owner = 0; // the process whose thread reads the pipes (not a child made by fork())
};

std::atomic<int> g_streamFd[2] = {STDOUT_FILENO, STDERR_FILENO};
std::mutex g_captureMutex;
// Made once and never freed: its readers run until the process ends.
std::atomic<Capture*> g_capture{nullptr};

bool sameFile(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A stream a write may wait on: anything but a regular file or the null device (a pipe, a socket, a
// terminal, another device).
bool canHoldAWriter(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !detail::isNullDevice(st);
}

// A copy of fd above the standard streams, close-on-exec; the original is closed. -1 on failure.
int aboveStreams(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// The captured text: the run log gets every piece as a line with the stream's mark, the stream's writer
// the piece as it was printed. Neither waits on a stream, nor takes a lock of stdio's standard streams, which
// a thread printing into the pipe may hold while it waits for this reader.
PipeReader::Sink sinkFor(StdStream stream, const char* mark) {
    return [stream, mark](std::string_view piece) {
        std::string_view text = piece;
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        std::string line = mark;
        if (!text.empty())
            line.append(" ").append(text);
        detail::writeRunLogLine(line);
        streamText(stream, piece);
    };
}

// A fork() child has no reader thread: its writes into the pipes are drained by the parent's reader while
// the parent runs, and once the parent has ended they fail (no reader) rather than wait for one, as the
// child holds no read end.
void closeReadEndsInChild() {
    Capture* c = g_capture.load();
    if (!c)
        return;
    for (int i = 0; i < c->count; ++i)
        ::close(c->pipes[i].reader->readFd());
}

// One pipe for the descriptors `fds` (one file); false when it could not be set up, the stream then left as
// it was.
bool startPipe(CapturePipe& p, std::initializer_list<int> fds, StdStream stream, const char* mark) {
    const int first = *fds.begin();
    p.saved = ::fcntl(first, F_DUPFD_CLOEXEC, 3);
    if (p.saved < 0)
        return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ::close(p.saved);
        return false;
    }
    // Above 2: with standard input closed, the pipe's read end would be descriptor 0 otherwise.
    const int readFd = aboveStreams(ends[0]);
    p.writeFd = aboveStreams(ends[1]);
    if (readFd < 0 || p.writeFd < 0) {
        for (int fd : {readFd, p.writeFd, p.saved})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    p.reader = new PipeReader(readFd, sinkFor(stream, mark));
    if (!p.reader->ok()) {
        delete p.reader;
        ::close(p.writeFd);
        ::close(p.saved);
        return false;
    }
    // The writer writes to the saved copy from here on; the pipe takes the stream's place.
    for (int fd : fds)
        g_streamFd[fd - 1].store(p.saved);
    for (int fd : fds) {
        if (::dup2(p.writeFd, fd) < 0) {
            for (int done : fds)
                ::dup2(p.saved, done);
            for (int put : fds)
                g_streamFd[put - 1].store(put);
            // The reader stays, idle: a thread printing may be in a write to the pipe.
            return false;
        }
        p.targets[p.targetCount++] = fd;
    }
    return true;
}

} // namespace

int streamFd(StdStream stream) { return g_streamFd[stream == StdStream::Output ? 0 : 1].load(); }

void captureStandardStreams() {
    std::lock_guard lock(g_captureMutex);
    static bool done = false;
    if (done)
        return;
    done = true;
    if (runLogIsStdout())
        return;
    const bool want[2] = {canHoldAWriter(STDOUT_FILENO), canHoldAWriter(STDERR_FILENO)};
    if (!want[0] && !want[1])
        return;
    // stdio buffers whole lines for a terminal and asks the descriptor which it is: with our pipe there it
    // would keep a library's text until its buffer is full.
    const bool outputToTerminal = want[0] && ::isatty(STDOUT_FILENO);
    std::fflush(stdout);
    std::fflush(stderr);
    auto* c = new Capture;
    c->owner = ::getpid();
    if (want[0] && want[1] && sameFile(STDOUT_FILENO, STDERR_FILENO)) {
        if (startPipe(c->pipes[c->count], {STDOUT_FILENO, STDERR_FILENO}, StdStream::Error, "[stdout/stderr]"))
            ++c->count;
    } else {
        if (want[0] && startPipe(c->pipes[c->count], {STDOUT_FILENO}, StdStream::Output, "[stdout]"))
            ++c->count;
        if (want[1] && startPipe(c->pipes[c->count], {STDERR_FILENO}, StdStream::Error, "[stderr]"))
            ++c->count;
    }
    if (outputToTerminal && streamFd(StdStream::Output) != STDOUT_FILENO) {
        // A buffer of our own: glibc sets up a stream already used (by a parent before fork()) for line
        // buffering only when it is given one.
        static char lineBuffer[BUFSIZ];
        std::setvbuf(stdout, lineBuffer, _IOLBF, sizeof lineBuffer);
    }
    if (c->count == 0) {
        delete c;
        return;
    }
    g_capture.store(c);
    pthread_atfork(nullptr, nullptr, closeReadEndsInChild);
    // What is printed just before exit() reaches the writers within their bound, also in a run that has
    // not logged a line of its own.
    detail::finishStreamLinesAtExit();
}

namespace {

// Puts the real streams (or our pipes) back at the descriptors the capture took.
void pointStandardStreams(bool real) {
    std::lock_guard lock(g_captureMutex);
    Capture* c = g_capture.load();
    if (!c)
        return;
    for (int i = 0; i < c->count; ++i)
        for (int t = 0; t < c->pipes[i].targetCount; ++t)
            ::dup2(real ? c->pipes[i].saved : c->pipes[i].writeFd, c->pipes[i].targets[t]);
}

} // namespace

void releaseStandardStreams() {
    pointStandardStreams(true);
}

void retakeStandardStreams() {
    pointStandardStreams(false);
}

namespace detail {

bool drainCapturedStreams(std::chrono::steady_clock::time_point deadline) {
    Capture* c = g_capture.load();
    if (!c || c->owner != ::getpid())
        return true;
    bool all = true;
    for (int i = 0; i < c->count; ++i)
        all = c->pipes[i].reader->drain(deadline) && all;
    return all;
}

} // namespace detail

} // namespace port
