// The standard streams' writer: a stream that takes nothing holds no thread that logs, lines past the
// queue's bound are dropped and counted once the stream takes lines again, and the end of a run waits
// for a held stream no longer than its bound while last_run.log keeps every line.
#include "port/log_line.h"
#include "port/stream_capture.h"
#include "port/stream_writer.h"
#include "port_fixture.h"
#include "stream_test_clock.h"
#include "support/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace porttest {
namespace {

using namespace std::chrono_literals;
using tktest::readFile;

// What the writer's hooks said.
struct Heard {
    std::atomic<int> dropping{0};
    std::atomic<int> droppingIdle{0};
    std::atomic<int> droppingBehind{0};
    std::atomic<int> countShown{0};
    std::atomic<uint64_t> countedIdle{0};
    std::atomic<uint64_t> countedBehind{0};
    std::atomic<int> failed{0};
} g_heard;

port::StreamHooks recordingHooks() {
    g_heard.dropping = 0;
    g_heard.droppingIdle = 0;
    g_heard.droppingBehind = 0;
    g_heard.countShown = 0;
    g_heard.countedIdle = 0;
    g_heard.countedBehind = 0;
    g_heard.failed = 0;
    port::StreamHooks h;
    h.failed = [](int, int) { ++g_heard.failed; };
    h.countShown = [](const char*, port::StreamDrops d) {
        ++g_heard.countShown;
        g_heard.countedIdle += d.idle;
        g_heard.countedBehind += d.behind;
    };
    h.dropping = [](const port::DropNote& n) {
        ++g_heard.dropping;
        ++(n.why == port::DropReason::Idle ? g_heard.droppingIdle : g_heard.droppingBehind);
    };
    return h;
}

// Runs fn, which queues lines for the held pipe, on a thread of its own: false when it has not returned
// within ten seconds (a thread that waits on the stream); the pipe is then read until it has.
bool returnsWhileHeld(HeldPipe& pipe, const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    const bool inTime = done;
    while (!done) {
        pipe.take();
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    return inTime;
}

// Reads with `take` on a thread until the writer has written everything.
std::string drainUntilSettled(const std::function<std::string()>& take, port::StreamWriter& writer) {
    std::atomic<bool> settled{false};
    std::string got;
    std::thread reader([&] {
        while (!settled.load()) {
            got += take();
            std::this_thread::sleep_for(1ms);
        }
        got += take();
    });
    const bool finished = writer.finish(30s);
    settled = true;
    reader.join();
    EXPECT_TRUE(finished) << "the writer did not write what it held once the stream was read";
    return got;
}
std::string drainUntilSettled(HeldPipe& pipe, port::StreamWriter& writer) {
    return drainUntilSettled([&] { return pipe.take(); }, writer);
}

// Whether a stream showed what it was to show; else where they part, with a little around it (a stream's
// text is long).
::testing::AssertionResult sameText(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const size_t from = at > 200 ? at - 200 : 0;
    return ::testing::AssertionFailure() << "the texts part at byte " << at << " (got " << got.size() << " bytes, "
                                         << want.size() << " wanted)\ngot:    ..." << got.substr(from, 400)
                                         << "\nwanted: ..." << want.substr(from, 400);
}

port::StreamDrops dropsOf(port::DropReason why, uint64_t n) {
    return why == port::DropReason::Idle ? port::StreamDrops{n, 0} : port::StreamDrops{0, n};
}

// Lines queued for a stream, numbered, and what the stream is to show of them: the lines that were
// queued, in order, each run of lines dropped said by a count line (for `why`) where it was.
struct Burst {
    port::StreamWriter& writer;
    int fd;
    size_t length;
    port::DropReason why;
    std::string shown;
    uint64_t run = 0, dropped = 0, queued = 0;
    int next = 0;
    std::vector<bool> taken;

    Burst(port::StreamWriter& w, int f, size_t l, port::DropReason y) : writer(w), fd(f), length(l), why(y) {}
    bool add() {
        const int i = next++;
        std::string l = "line " + std::to_string(i) + " ";
        l += std::string(std::max(length, l.size() + 1) - l.size() - 1, char('a' + i % 26)) + '\n';
        const bool ok = writer.queue(fd, l);
        taken.push_back(ok);
        if (!ok) {
            ++dropped;
            ++run;
            return false;
        }
        if (run) shown += port::StreamWriter::countLine(dropsOf(why, run));
        run = 0;
        shown += l;
        ++queued;
        return true;
    }
    void add(int count) {
        for (int i = 0; i < count; ++i) add();
    }
    std::string expected() const { return shown + (run ? port::StreamWriter::countLine(dropsOf(why, run)) : ""); }
    size_t firstDropped() const { return size_t(std::find(taken.begin(), taken.end(), false) - taken.begin()); }
};

// A stream that takes nothing for the bound's stall: lines past the first bound, of lines or of bytes, are
// dropped for it; the thread that logs never waits; once the stream takes lines again it gets every line
// queued, in order, then one line with the number dropped and that the output took none, then the lines
// that come after. A second hold counts its own. A stream that another program made non-blocking is waited
// for the same way, its lines never lost.
TEST(StreamWriterTest, AStreamThatTakesNothingForAWhileDropsPastItsBoundAndSaysSo) {
    struct Case {
        const char* name;
        port::StreamBound bound;
        size_t lineLength;
        bool nonBlocking; // the pipe made non-blocking by another program that shares it
    };
    const Case cases[] = {
        {"a bound of lines", {8, 1 << 20, 1s}, 20, false},
        {"a bound of bytes", {1000, 600, 1s}, 100, false},
        {"a stream made non-blocking", {8, 1 << 20, 1s}, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldPipe pipe;
        ASSERT_TRUE(pipe.ok());
        if (c.nonBlocking) ASSERT_EQ(fcntl(pipe.fds[1], F_SETFL, fcntl(pipe.fds[1], F_GETFL) | O_NONBLOCK), 0);
        port::StreamWriter writer("the test's stream", c.bound, recordingHooks(), testNow);
        constexpr int kLines = 60;
        uint64_t droppedInAll = 0;
        int countsBefore = 0;
        for (int hold = 1; hold <= 2; ++hold) {
            SCOPED_TRACE("hold " + std::to_string(hold));
            if (hold == 2) {
                pipe.filler = std::string(pipe.room - 1, 'g') + '\n';
                ASSERT_EQ(write(pipe.fds[1], pipe.filler.data(), pipe.filler.size()), ssize_t(pipe.filler.size()));
            }
            Burst burst{writer, pipe.fds[1], c.lineLength, port::DropReason::Idle};
            ASSERT_TRUE(returnsWhileHeld(pipe, [&] {
                burst.add();
                advanceTestClock(c.bound.stall);
                burst.add(kLines - 1);
            })) << "queueing lines waited on the stream";
            droppedInAll += burst.dropped;
            EXPECT_GT(burst.dropped, 0u);
            EXPECT_EQ(writer.notShown(), uint64_t(kLines)) << "nothing went into the full pipe";
            EXPECT_EQ(g_heard.droppingIdle.load(), hold) << "the first line dropped is said, once a hold";
            EXPECT_EQ(g_heard.droppingBehind.load(), 0);
            EXPECT_EQ(g_heard.countShown.load(), countsBefore) << "no count line while the stream takes nothing";
            EXPECT_FALSE(writer.finish(50ms));
            // Lines are dropped only past the bound (the held write may take lines out of the queue, which
            // then takes more).
            EXPECT_GE(burst.firstDropped(), std::min<size_t>(c.bound.lines, c.bound.bytes / c.lineLength));

            const std::string got = drainUntilSettled(pipe, writer);
            EXPECT_TRUE(sameText(got, pipe.filler + burst.expected()));
            EXPECT_NE(got.find(" not shown here (the output took none for a while); last_run.log has every line\n"),
                      std::string::npos);
            EXPECT_EQ(g_heard.countShown.load(), countsBefore + 1) << "the hold's end is said once";
            countsBefore = g_heard.countShown.load();
            EXPECT_EQ(writer.notShown(), 0u);

            // The next line comes alone: its count was said.
            ASSERT_TRUE(writer.queue(pipe.fds[1], "after\n"));
            EXPECT_EQ(drainUntilSettled(pipe, writer), "after\n");
        }
        EXPECT_EQ(writer.droppedTotal(), droppedInAll);
        EXPECT_EQ(g_heard.countedIdle.load(), droppedInAll);
        EXPECT_EQ(g_heard.countedBehind.load(), 0u);
        EXPECT_EQ(g_heard.failed.load(), 0);
    }
}

// A stream the writer writes into and the test reads, full at first so that the writer's first write waits
// for the test's reading: a pipe, a terminal (a pty in its usual settings) or a socket.
struct ReadStream {
    enum Kind { Pipe, Terminal, Socket };
    int writeFd = -1, readFd = -1;
    std::string filler;
    bool terminal = false;

    explicit ReadStream(Kind kind) : terminal(kind == Terminal) {
        if (kind == Pipe) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return;
            fcntl(fds[1], F_SETPIPE_SZ, 4096);
            readFd = fds[0];
            writeFd = fds[1];
        } else if (kind == Socket) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
            const int small = 4096;
            setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            readFd = fds[0];
            writeFd = fds[1];
        } else {
            readFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (readFd < 0 || grantpt(readFd) != 0 || unlockpt(readFd) != 0) return;
            writeFd = ::open(ptsname(readFd), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        if (writeFd < 0) return;
        // As full as it gets: the writer's next write waits.
        const int flags = fcntl(writeFd, F_GETFL);
        fcntl(writeFd, F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(512, 'f');
        for (;;) {
            const ssize_t n = write(writeFd, chunk.data(), chunk.size());
            if (n <= 0) break;
            filler.append(size_t(n), 'f');
        }
        fcntl(writeFd, F_SETFL, flags);
    }
    ~ReadStream() {
        for (int fd : {readFd, writeFd})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return writeFd >= 0 && !filler.empty(); }
    // Up to `most` bytes, waiting up to ten seconds for the first; a terminal's "\r\n" read as "\n".
    std::string read(size_t most, int waitMs = 10000) {
        pollfd p{readFd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return {};
        std::string got(most, '\0');
        const ssize_t n = ::read(readFd, got.data(), most);
        got.resize(n > 0 ? size_t(n) : 0);
        if (terminal) std::erase(got, '\r');
        return got;
    }
};

// A stream that takes lines, slower than they come, is no stream that takes nothing: however far past its
// first bound the queue goes, lines wait on while the stream takes any, as long as it does (the test's clock
// moves on only after the writer has seen the stream take some), and it loses none and gets no count line.
// The memory stays bounded: past the most that may wait, lines are dropped all the same, and the count line
// says that the output took lines slower than they came.
TEST(StreamWriterTest, AStreamThatTakesLinesSlowerThanTheyComeLosesNoneUpToTheMostThatMayWait) {
    struct Case {
        const char* name;
        ReadStream::Kind kind;
        size_t mostLines, mostBytes;
        bool drops;
    };
    const Case cases[] = {
        {"a pipe", ReadStream::Pipe, 1 << 20, 1 << 24, false},
        {"a terminal", ReadStream::Terminal, 1 << 20, 1 << 24, false},
        {"a socket", ReadStream::Socket, 1 << 20, 1 << 24, false},
        {"a pipe past the most lines that may wait", ReadStream::Pipe, 64, 1 << 24, true},
        {"a socket past the most bytes that may wait", ReadStream::Socket, 1 << 20, 8192, true},
    };
    constexpr size_t kLength = 100;
    constexpr int kBurst = 600; // while the stream is full: far past the first bound
    constexpr int kLater = 600; // while it is read, more after each write it took than a write takes
    constexpr int kEach = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadStream stream(c.kind);
        ASSERT_TRUE(stream.ok());
        const port::StreamBound bound{16, 2048, 1s, c.mostLines, c.mostBytes};
        port::StreamWriter writer("the test's stream", bound, recordingHooks(), testNow);
        Burst burst{writer, stream.writeFd, kLength, port::DropReason::Behind};
        burst.add(kBurst);
        // Read a little at a time; each time the writer has started a write since the last look (it has seen
        // the stream take the one before), a quarter of the stall passes and more lines come.
        std::string got;
        uint64_t started = burst.queued - writer.queuedLines();
        while (burst.next < kBurst + kLater) {
            if (writer.queuedLines() == 0) burst.add(kEach); // the writer caught up: the burst goes on
            const std::string piece = stream.read(256);
            if (piece.empty()) {
                ADD_FAILURE() << "the stream got nothing for ten seconds";
                break;
            }
            got += piece;
            const uint64_t now = burst.queued - writer.queuedLines();
            if (now == started) continue;
            advanceTestClock(bound.stall / 4);
            burst.add(kEach);
            started = burst.queued - writer.queuedLines();
        }
        got += drainUntilSettled([&] { return stream.read(4096, 0); }, writer);
        // What the writer wrote last may still be on its way through a terminal or a socket (waited for
        // only while what came is what was to come).
        const std::string want = stream.filler + burst.expected();
        while (got.size() < want.size() && want.compare(0, got.size(), got) == 0) {
            const std::string piece = stream.read(4096);
            if (piece.empty()) break;
            got += piece;
        }
        EXPECT_TRUE(sameText(got, want));
        EXPECT_EQ(g_heard.droppingIdle.load(), 0) << "no stall was said";
        EXPECT_EQ(g_heard.countedIdle.load(), 0u);
        EXPECT_EQ(writer.droppedTotal(), burst.dropped);
        EXPECT_EQ(writer.notShown(), 0u);
        if (!c.drops) {
            EXPECT_EQ(burst.dropped, 0u);
            EXPECT_EQ(got.find("[log]"), std::string::npos) << "a count line";
            EXPECT_EQ(g_heard.dropping.load(), 0);
            continue;
        }
        EXPECT_GT(burst.dropped, 0u);
        EXPECT_NE(got.find(" not shown here (the output took lines slower than they came and no more could wait for "
                           "it); last_run.log has every line\n"),
                  std::string::npos);
        EXPECT_GE(burst.firstDropped(), std::min<size_t>(c.mostLines, c.mostBytes / kLength));
        EXPECT_GE(g_heard.droppingBehind.load(), 1);
        EXPECT_EQ(g_heard.droppingBehind.load(), g_heard.countShown.load())
            << "one note that lines are dropped, and one that the stream caught up, for each time it fell behind";
        EXPECT_EQ(g_heard.countedBehind.load(), burst.dropped);
    }
}

// A line taken while the lines before a drop are still held in a write waits behind the count line, which
// stands where the lines were dropped: ahead of it, not at the end of what was held.
TEST(StreamWriterTest, TheCountLineStandsWhereTheLinesWereDropped) {
    HeldPipe pipe;
    ASSERT_TRUE(pipe.ok());
    const port::StreamBound bound{2, 1 << 20, 1s};
    port::StreamWriter writer("the test's stream", bound, recordingHooks(), testNow);
    // A fills the pipe's room again once the filler is read, so the write after it is held too.
    const std::string a = std::string(pipe.room - 2, 'A') + "\n";
    const auto waitUntilInAWrite = [&] {
        for (int i = 0; i < 10000 && writer.queuedLines() != 0; ++i) std::this_thread::sleep_for(1ms);
        return writer.queuedLines() == 0;
    };
    ASSERT_TRUE(returnsWhileHeld(pipe, [&] {
        ASSERT_TRUE(writer.queue(pipe.fds[1], a));
        ASSERT_TRUE(waitUntilInAWrite());
        ASSERT_TRUE(writer.queue(pipe.fds[1], "B\n"));
        ASSERT_TRUE(writer.queue(pipe.fds[1], "C\n"));
        advanceTestClock(bound.stall);
        ASSERT_FALSE(writer.queue(pipe.fds[1], "dropped\n"));
    }));
    // The reader takes the filler: A goes, and the write of B and C is held in its turn.
    std::string got(pipe.room, '\0');
    ASSERT_EQ(read(pipe.fds[0], got.data(), got.size()), ssize_t(got.size()));
    EXPECT_EQ(got, pipe.filler);
    ASSERT_TRUE(waitUntilInAWrite());
    ASSERT_TRUE(writer.queue(pipe.fds[1], "E\n"));
    EXPECT_EQ(writer.notShown(), 4u) << "A, B and C's write, the line dropped and E";
    EXPECT_EQ(drainUntilSettled(pipe, writer), a + "B\nC\n" + port::StreamWriter::countLine({1, 0}) + "E\n");
    EXPECT_EQ(g_heard.countShown.load(), 1);
}

// Lines dropped for both reasons before the stream shows lines again are counted in one line that says how
// many for each: first past the most that may wait before any stall, then past the first bound once the
// stream has taken nothing for the stall. Each reason's first drop is said once.
TEST(StreamWriterTest, ACountLineSaysWhyForEachOfItsLines) {
    HeldPipe pipe;
    ASSERT_TRUE(pipe.ok());
    const port::StreamBound bound{2, 1 << 20, 1s, 4, 1 << 20};
    port::StreamWriter writer("the test's stream", bound, recordingHooks(), testNow);
    Burst burst{writer, pipe.fds[1], 10, port::DropReason::Behind};
    ASSERT_TRUE(returnsWhileHeld(pipe, [&] {
        // The first line alone in the held write, then 4 wait and 7 are dropped.
        burst.add();
        for (int i = 0; i < 10000 && writer.queuedLines() != 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(writer.queuedLines(), 0u);
        burst.add(11);
        advanceTestClock(bound.stall);
        burst.add(3);
    }));
    const uint64_t behind = 7;
    EXPECT_EQ(burst.dropped, behind + 3); // the pipe is read all the same: a writer held at the end would
                                          // meet a closed pipe
    EXPECT_EQ(g_heard.droppingBehind.load(), 1);
    EXPECT_EQ(g_heard.droppingIdle.load(), 1);
    const std::string count = port::StreamWriter::countLine({3, behind});
    EXPECT_EQ(count, "[log] " + std::to_string(burst.dropped) + " lines were not shown here (3 while the output took "
                     "none for a while, " + std::to_string(behind) + " while it took lines slower than they came and "
                     "no more could wait for it); last_run.log has every line\n");
    EXPECT_TRUE(sameText(drainUntilSettled(pipe, writer), pipe.filler + burst.shown + count));
    EXPECT_EQ(g_heard.countedIdle.load(), 3u);
    EXPECT_EQ(g_heard.countedBehind.load(), behind);
}

// Output sent to a regular file or the null device never holds a writer, so it takes every line at once,
// as last_run.log does: none is dropped, however far a burst outruns the writer's thread (here a bound of
// no lines at all), and the lines of two threads stay whole and in each thread's order.
TEST(StreamWriterTest, ARegularFileOrTheNullDeviceTakesEveryLineWhateverTheBound) {
    tktest::TempDir tmp{"stream-file"};
    const fs::path path = tmp / "out.txt";
    for (const fs::path& to : {path, fs::path("/dev/null")}) {
        SCOPED_TRACE(to.string());
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        {
            port::StreamWriter writer("the test's file", {0, 0, 0ms, 0, 0}, recordingHooks(), testNow);
            constexpr int kLines = 2000;
            std::thread other([&] {
                for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer.queue(fd, "b" + std::to_string(i) + "\n"));
            });
            for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer.queue(fd, "a" + std::to_string(i) + "\n"));
            other.join();
            EXPECT_EQ(writer.droppedTotal(), 0u);
            EXPECT_EQ(writer.notShown(), 0u);
            if (to == path) {
                std::istringstream lines(readFile(path));
                int next[2] = {0, 0};
                for (std::string line; std::getline(lines, line);) {
                    ASSERT_TRUE(line.size() > 1 && (line[0] == 'a' || line[0] == 'b')) << line;
                    EXPECT_EQ(line.substr(1), std::to_string(next[line[0] - 'a']++));
                }
                EXPECT_EQ(next[0], kLines);
                EXPECT_EQ(next[1], kLines);
            }
        }
        EXPECT_EQ(g_heard.dropping.load(), 0);
        ::close(fd);
    }
}

// finish() returns at its limit while the stream holds the write, and a writer can be destroyed then.
TEST(StreamWriterTest, FinishAndTheEndWaitNoLongerThanTheirBound) {
    HeldPipe pipe;
    ASSERT_TRUE(pipe.ok());
    auto writer = std::make_unique<port::StreamWriter>("the test's stream");
    ASSERT_TRUE(writer->queue(pipe.fds[1], "held\n"));
    bool finished = true;
    ASSERT_TRUE(returnsWhileHeld(pipe, [&] { finished = writer->finish(200ms); })) << "finish() waited past its limit";
    EXPECT_FALSE(finished);
    EXPECT_EQ(writer->notShown(), 1u);
    ASSERT_TRUE(returnsWhileHeld(pipe, [&] { writer.reset(); })) << "the writer's end waited on the stream";
    // The thread, let go, ends its write and nothing after (the pipe may be closed then).
    std::string got;
    for (int i = 0; i < 2000 && got.size() < pipe.filler.size() + 5; ++i) {
        got += pipe.take();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got.substr(std::min(got.size(), pipe.filler.size())), "held\n");
}

// The process's own streams: a run whose output goes into a pipe that is never read logs on, ends within
// the bound at exit(), and its last_run.log has every line, the note of why lines were dropped (once) and the
// count of those the pipe did not show: it took nothing for the stall (the writers' clock says, at each look,
// that it has taken nothing for an hour), or the most that may wait was waiting before any stall.
class ProcessStreamsTest : public ShellTest {};

TEST_F(ProcessStreamsTest, ARunIntoAPipeNobodyReadsEndsInTimeWithEveryLineInItsLog) {
    struct Case {
        const char* name;
        port::StreamBound bound;
        port::StreamClock clock;
        bool full; // the pipe's room taken first: it shows nothing of the run
        const char* note;
    };
    const Case cases[] = {
        {"a stall", {}, anHourPerLook, false,
         "\\[log\\] standard output and error has taken nothing for 2 s: past the [0-9]+ lines \\([0-9.]+ (KiB|MiB)\\) "
         "waiting for it, lines are not shown there until it takes lines again \\(this log has them all\\)"},
        {"the most that may wait", {16, 1 << 20, std::chrono::hours(1), 64, 1 << 24}, nullptr, true,
         "\\[log\\] standard output and error takes lines slower than they come: [0-9]+ lines \\([0-9.]+ (KiB|MiB)\\) "
         "wait for it, the most that may, and lines past them are not shown there until it has taken some of them "
         "\\(this log has them all\\)"},
    };
    constexpr int kLines = 6000; // past the bound of 4096 lines
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        HeldPipe pipe(c.full);
        ASSERT_TRUE(pipe.ok());
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(pipe.fds[1], STDOUT_FILENO);
            dup2(pipe.fds[1], STDERR_FILENO);
            port::detail::setStreamWriting(c.bound, c.clock);
            port::setupRunLogs();
            for (int i = 0; i < kLines; ++i) port::detail::logLine("[test] line " + std::to_string(i), i % 3 == 0);
            std::exit(0);
        }
        close(pipe.fds[1]);
        pipe.fds[1] = -1;
        // A correct child ends within about a second.
        int status = 0;
        const bool hung = !tktest::endedWithin(pid, 15, &status);
        const std::string log = readFile(configFolder() / "last_run.log");
        ASSERT_FALSE(hung) << "the run waited on its output\n" << log;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // What the pipe shows: whole lines from the first on.
        std::string shown = pipe.take();
        ASSERT_TRUE(shown.starts_with(pipe.filler));
        shown.erase(0, pipe.filler.size());
        int whole = 0;
        for (size_t at = 0;; ++whole) {
            const std::string line = "[test] line " + std::to_string(whole) + "\n";
            if (shown.compare(at, line.size(), line) != 0) {
                EXPECT_EQ(at, shown.size()) << "the pipe shows more than the lines in order";
                break;
            }
            at += line.size();
        }
        if (!c.full) EXPECT_GT(whole, 0);
        EXPECT_LT(whole, kLines) << "the pipe cannot hold them all";

        // The log: every line in order, the note that lines were not shown and the count at the end.
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::vector<std::string> logged;
        for (const std::string& l : lines)
            if (l.starts_with("[test] ")) logged.push_back(l);
        ASSERT_EQ(logged.size(), size_t(kLines)) << log.substr(0, 4000);
        for (int i = 0; i < kLines; ++i) ASSERT_EQ(logged[size_t(i)], "[test] line " + std::to_string(i));
        const std::regex note(c.note);
        // The writer's first write may come only in the end's wait, on a loaded machine.
        const std::regex ends("\\[log\\] the run ends with ([0-9]+) lines not shown on standard output and error "
                              "\\(it (took none in the end's 1 s wait|was still taking lines when the end's 1 s wait "
                              "was over)\\)");
        std::string notes;
        for (const std::string& l : lines)
            if (l.starts_with("[log]") && !std::regex_match(l, ends)) notes += l + "\n";
        EXPECT_TRUE(std::regex_match(notes, std::regex(std::string(c.note) + "\n"))) << "one note, of why:\n" << notes;
        std::smatch m;
        ASSERT_FALSE(lines.empty());
        ASSERT_TRUE(std::regex_match(lines.back(), m, ends)) << "the count is the log's last line\n" << lines.back();
        EXPECT_EQ(std::stoull(m[1]), uint64_t(kLines - whole)) << "every line not in the pipe is counted";
    }
}

// An output that takes lines, but slower than the end's wait allows, is said to be still taking them when
// the wait is over, not to have taken none: the test reads the pipe slowly but steadily (256 bytes each
// 10 ms at most), and the lines are far more than it can read in the wait.
TEST_F(ProcessStreamsTest, AnOutputStillTakingLinesAtTheEndIsSaidToBe) {
    HeldPipe pipe(false);
    ASSERT_TRUE(pipe.ok());
    constexpr int kLines = 6000;
    const auto line = [](int i) { return "[test] line " + std::to_string(i) + " " + std::string(180, 'e'); };
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe.fds[0]);
        dup2(pipe.fds[1], STDOUT_FILENO);
        dup2(pipe.fds[1], STDERR_FILENO);
        port::detail::setStreamWriting({16, 1 << 20, std::chrono::hours(1)}, nullptr);
        port::setupRunLogs();
        for (int i = 0; i < kLines; ++i) port::detail::logLine(line(i));
        port::finishStreamLines(3s, true);
        std::_Exit(0); // the end's note above is the one judged
    }
    close(pipe.fds[1]);
    pipe.fds[1] = -1;
    std::string shown;
    char buf[256];
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{pipe.fds[0], POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        const ssize_t n = read(pipe.fds[0], buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, size_t(n));
        std::this_thread::sleep_for(10ms);
    }
    int status = 0;
    ASSERT_TRUE(tktest::endedWithin(pid, 30, &status)) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = readFile(configFolder() / "last_run.log");
    const std::regex ends("\\[log\\] the run ends with ([0-9]+) lines not shown on standard output and error \\(it "
                          "was still taking lines when the end's 3 s wait was over\\)");
    std::smatch m;
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    ASSERT_TRUE(std::regex_search(last, m, ends)) << last;
    const uint64_t got = uint64_t(std::count(shown.begin(), shown.end(), '\n'));
    EXPECT_LT(got, uint64_t(kLines));
    // Lines the writer wrote after the note, before the run ended, were counted and then shown.
    EXPECT_GE(std::stoull(m[1]) + got, uint64_t(kLines));
    EXPECT_LE(std::stoull(m[1]) + got, uint64_t(kLines) + 4096 / 190);
}

// A burst of 6,000 lines logged on the main thread into an output that takes lines, slower than they come:
// a terminal and a socket the test reads a little at a time, all the while, and the null device. Each line
// reaches it in order, no line says that lines were not shown, and last_run.log has no note of a drop. The
// run's first bound lets only one line wait, so that a writer that drops at that bound loses lines (the lines
// are more than the terminal or the socket holds); the stall is longer than the test, so that none is judged
// here (the writer's tests judge it with a clock of their own).
TEST_F(ProcessStreamsTest, ABurstIntoAnOutputThatTakesLinesLosesNone) {
    enum Kind { Terminal, Socket, Null };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {{"a terminal", Terminal}, {"a socket", Socket}, {"the null device", Null}};
    constexpr int kLines = 6000;
    const auto line = [](int i) { return "[test] line " + std::to_string(i) + " " + std::string(180, char('a' + i % 26)); };
    std::string all;
    for (int i = 0; i < kLines; ++i) all += line(i) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        int readFd = -1, childFd = -1;
        if (c.kind == Terminal) {
            readFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(readFd, 0);
            ASSERT_EQ(grantpt(readFd), 0);
            ASSERT_EQ(unlockpt(readFd), 0);
            childFd = ::open(ptsname(readFd), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else if (c.kind == Socket) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            readFd = fds[0];
            childFd = fds[1];
        } else {
            childFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        ASSERT_GE(childFd, 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (readFd >= 0) close(readFd);
            dup2(childFd, STDOUT_FILENO);
            dup2(childFd, STDERR_FILENO);
            port::detail::setStreamWriting({1, 1 << 20, std::chrono::hours(1)}, nullptr);
            port::captureStandardStreams();
            port::setupRunLogs();
            for (int i = 0; i < kLines; ++i) port::detail::logLine(line(i), i % 3 == 0);
            // The test's reader is slow: the end's own second is not what this judges.
            std::exit(port::finishStreamLines(60s, false) ? 0 : 10);
        }
        close(childFd);
        // Slow but steady: a few hundred bytes at a time until the child's last copy of the stream closes.
        std::string shown;
        if (readFd >= 0) {
            const auto end = std::chrono::steady_clock::now() + 90s;
            char buf[256];
            while (std::chrono::steady_clock::now() < end) {
                pollfd p{readFd, POLLIN, 0};
                if (poll(&p, 1, 1000) != 1) continue;
                const ssize_t n = read(readFd, buf, sizeof buf);
                if (n <= 0) break; // the socket's end, the terminal's EIO
                shown.append(buf, size_t(n));
                std::this_thread::sleep_for(100us);
            }
            close(readFd);
        }
        int status = 0;
        ASSERT_TRUE(tktest::endedWithin(pid, 30, &status)) << "the run did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string log = readFile(configFolder() / "last_run.log");
        if (c.kind == Terminal) std::erase(shown, '\r');
        if (readFd >= 0) EXPECT_TRUE(sameText(shown, all)) << "every line, in order, and nothing else";
        std::istringstream in(log);
        int logged = 0;
        std::string notes;
        for (std::string l; std::getline(in, l);) {
            if (l.starts_with("[log]")) notes += l + "\n";
            logged += l.starts_with("[test] line ");
        }
        EXPECT_EQ(notes, "") << "notes of lines not shown";
        EXPECT_EQ(logged, kLines);
    }
}

} // namespace
} // namespace porttest
