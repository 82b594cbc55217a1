// The standard streams' writer: a stream that takes nothing holds no thread that logs, lines past the
// queue's bound are dropped and counted once the stream takes lines again, and the end of a run waits
// for a held stream no longer than its bound while last_run.log keeps every line.
#include "port/log_line.h"
#include "port/stream_writer.h"
#include "port_fixture.h"
#include "support/child_run.h"

#include <fcntl.h>
#include <signal.h>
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
    std::atomic<int> countShown{0};
    std::atomic<uint64_t> counted{0};
    std::atomic<int> failed{0};
} g_heard;

port::StreamHooks recordingHooks() {
    g_heard.dropping = 0;
    g_heard.countShown = 0;
    g_heard.counted = 0;
    g_heard.failed = 0;
    port::StreamHooks h;
    h.failed = [](int, int) { ++g_heard.failed; };
    h.countShown = [](const char*, uint64_t n) {
        ++g_heard.countShown;
        g_heard.counted = n;
    };
    h.dropping = [](const char*, size_t) { ++g_heard.dropping; };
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

// Reads the pipe on a thread until the writer has written everything.
std::string drainUntilSettled(HeldPipe& pipe, port::StreamWriter& writer) {
    std::atomic<bool> settled{false};
    std::string got;
    std::thread reader([&] {
        while (!settled.load()) {
            got += pipe.take();
            std::this_thread::sleep_for(1ms);
        }
        got += pipe.take();
    });
    const bool finished = writer.finish(30s);
    settled = true;
    reader.join();
    EXPECT_TRUE(finished) << "the writer did not write what it held once the stream was read";
    return got;
}

// Queues `count` lines named `name` and their number; what the stream is to show of them: the lines that
// were queued, in order, each run of lines dropped said by a count line where it was.
std::string queueLines(port::StreamWriter& writer, int fd, const std::string& name, int count, size_t length,
                       uint64_t& dropped, std::vector<bool>& taken) {
    std::string shown;
    uint64_t run = 0;
    taken.clear();
    for (int i = 0; i < count; ++i) {
        std::string l = name + " " + std::to_string(i) + " ";
        l += std::string(std::max(length, l.size() + 1) - l.size() - 1, char('a' + i % 26)) + '\n';
        const bool ok = writer.queue(fd, l);
        taken.push_back(ok);
        if (!ok) {
            ++dropped;
            ++run;
            continue;
        }
        if (run) shown += port::StreamWriter::countLine(run);
        run = 0;
        shown += l;
    }
    if (run) shown += port::StreamWriter::countLine(run);
    return shown;
}

// Lines past the bound, of lines or of bytes, are dropped for the stream while it takes nothing; the
// thread that logs never waits; once the stream takes lines again it gets every line queued, in order,
// then one line with the number dropped, then the lines that come after. A second hold counts its own. A
// stream that another program made non-blocking is waited for the same way, its lines never lost.
TEST(StreamWriterTest, AHeldStreamDropsPastItsBoundAndSaysHowManyOnceItTakesLinesAgain) {
    struct Case {
        const char* name;
        port::StreamBound bound;
        size_t lineLength;
        bool nonBlocking; // the pipe made non-blocking by another program that shares it
    };
    const Case cases[] = {
        {"a bound of lines", {8, 1 << 20}, 20, false},
        {"a bound of bytes", {1000, 600}, 100, false},
        {"a stream made non-blocking", {8, 1 << 20}, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldPipe pipe;
        ASSERT_TRUE(pipe.ok());
        if (c.nonBlocking) ASSERT_EQ(fcntl(pipe.fds[1], F_SETFL, fcntl(pipe.fds[1], F_GETFL) | O_NONBLOCK), 0);
        port::StreamWriter writer("the test's stream", c.bound, recordingHooks());
        constexpr int kLines = 60;
        uint64_t droppedInAll = 0;
        int countsBefore = 0;
        for (int hold = 1; hold <= 2; ++hold) {
            SCOPED_TRACE("hold " + std::to_string(hold));
            if (hold == 2) {
                pipe.filler = std::string(pipe.room - 1, 'g') + '\n';
                ASSERT_EQ(write(pipe.fds[1], pipe.filler.data(), pipe.filler.size()), ssize_t(pipe.filler.size()));
            }
            uint64_t dropped = 0;
            std::vector<bool> taken;
            std::string queued; // what the stream is to show
            ASSERT_TRUE(returnsWhileHeld(pipe, [&] {
                queued = queueLines(writer, pipe.fds[1], "line", kLines, c.lineLength, dropped, taken);
            })) << "queueing lines waited on the stream";
            droppedInAll += dropped;
            EXPECT_GT(dropped, 0u);
            EXPECT_EQ(writer.notShown(), uint64_t(kLines)) << "nothing went into the full pipe";
            EXPECT_EQ(g_heard.dropping.load(), hold) << "the first line dropped is said, once a hold";
            EXPECT_EQ(g_heard.countShown.load(), countsBefore) << "no count line while the stream takes nothing";
            EXPECT_FALSE(writer.finish(50ms));
            // Lines are dropped only past the bound (the held write may take lines out of the queue, which
            // then takes more).
            const size_t firstDropped = size_t(std::find(taken.begin(), taken.end(), false) - taken.begin());
            EXPECT_GE(firstDropped, std::min<size_t>(c.bound.lines, c.bound.bytes / c.lineLength));

            EXPECT_EQ(drainUntilSettled(pipe, writer), pipe.filler + queued);
            int counts = 0;
            for (size_t at = queued.find("[log] "); at != std::string::npos; at = queued.find("[log] ", at + 1))
                ++counts;
            EXPECT_EQ(g_heard.countShown.load(), countsBefore + counts);
            countsBefore = g_heard.countShown.load();
            EXPECT_EQ(writer.notShown(), 0u);

            // The next line comes alone: its count was said.
            ASSERT_TRUE(writer.queue(pipe.fds[1], "after\n"));
            EXPECT_EQ(drainUntilSettled(pipe, writer), "after\n");
        }
        EXPECT_EQ(writer.droppedTotal(), droppedInAll);
        EXPECT_EQ(g_heard.failed.load(), 0);
    }
}

// A line taken while the lines before a drop are still held in a write waits behind the count line, which
// stands where the lines were dropped: ahead of it, not at the end of what was held.
TEST(StreamWriterTest, TheCountLineStandsWhereTheLinesWereDropped) {
    HeldPipe pipe;
    ASSERT_TRUE(pipe.ok());
    port::StreamWriter writer("the test's stream", {2, 1 << 20}, recordingHooks());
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
        ASSERT_FALSE(writer.queue(pipe.fds[1], "dropped\n"));
    }));
    // The reader takes the filler: A goes, and the write of B and C is held in its turn.
    std::string got(pipe.room, '\0');
    ASSERT_EQ(read(pipe.fds[0], got.data(), got.size()), ssize_t(got.size()));
    EXPECT_EQ(got, pipe.filler);
    ASSERT_TRUE(waitUntilInAWrite());
    ASSERT_TRUE(writer.queue(pipe.fds[1], "E\n"));
    EXPECT_EQ(writer.notShown(), 4u) << "A, B and C's write, the line dropped and E";
    EXPECT_EQ(drainUntilSettled(pipe, writer), a + "B\nC\n" + port::StreamWriter::countLine(1) + "E\n");
    EXPECT_EQ(g_heard.countShown.load(), 1);
}

// Output sent to a regular file never holds a writer, so it takes every line at once, as last_run.log does:
// none is dropped, however far a burst outruns the writer's thread (here a bound of no lines at all), and
// the lines of two threads stay whole and in each thread's order.
TEST(StreamWriterTest, ARegularFileTakesEveryLineWhateverTheBound) {
    tktest::TempDir tmp{"stream-file"};
    const fs::path path = tmp / "out.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        port::StreamWriter writer("the test's file", {0, 0}, recordingHooks());
        constexpr int kLines = 2000;
        std::thread other([&] {
            for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer.queue(fd, "b" + std::to_string(i) + "\n"));
        });
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer.queue(fd, "a" + std::to_string(i) + "\n"));
        other.join();
        EXPECT_EQ(writer.droppedTotal(), 0u);
        EXPECT_EQ(writer.notShown(), 0u);
        std::istringstream lines(readFile(path));
        int next[2] = {0, 0};
        for (std::string line; std::getline(lines, line);) {
            ASSERT_TRUE(line.size() > 1 && (line[0] == 'a' || line[0] == 'b')) << line;
            EXPECT_EQ(line.substr(1), std::to_string(next[line[0] - 'a']++));
        }
        EXPECT_EQ(next[0], kLines);
        EXPECT_EQ(next[1], kLines);
    }
    EXPECT_EQ(g_heard.dropping.load(), 0);
    ::close(fd);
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
// the bound at exit(), and its last_run.log has every line and the count of those the pipe did not show.
class ProcessStreamsTest : public ShellTest {};

TEST_F(ProcessStreamsTest, ARunIntoAPipeNobodyReadsEndsInTimeWithEveryLineInItsLog) {
    HeldPipe pipe(false);
    ASSERT_TRUE(pipe.ok());
    constexpr int kLines = 6000; // past the bound of 4096 lines
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipe.fds[1], STDOUT_FILENO);
        dup2(pipe.fds[1], STDERR_FILENO);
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
    const std::string shown = pipe.take();
    int whole = 0;
    for (size_t at = 0;; ++whole) {
        const std::string line = "[test] line " + std::to_string(whole) + "\n";
        if (shown.compare(at, line.size(), line) != 0) {
            EXPECT_EQ(at, shown.size()) << "the pipe shows more than the lines in order";
            break;
        }
        at += line.size();
    }
    EXPECT_GT(whole, 0);
    EXPECT_LT(whole, kLines) << "the pipe cannot hold them all";

    // The log: every line in order, the note that lines were not shown and the count at the end.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::vector<std::string> logged;
    for (const std::string& l : lines)
        if (l.starts_with("[test] ")) logged.push_back(l);
    ASSERT_EQ(logged.size(), size_t(kLines)) << log;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(logged[size_t(i)], "[test] line " + std::to_string(i));
    const std::regex takesNone("\\[log\\] standard output and error takes no lines: past the [0-9]+ waiting for it, "
                               "lines are not shown there until it takes lines again \\(this log has them all\\)");
    const std::regex ends("\\[log\\] the run ends with ([0-9]+) lines not shown on standard output and error \\(it "
                          "took none in time\\)");
    const auto notes =
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, takesNone); });
    EXPECT_EQ(notes, 1) << log;
    std::smatch m;
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(std::regex_match(lines.back(), m, ends)) << "the count is the log's last line\n" << log;
    EXPECT_EQ(std::stoull(m[1]), uint64_t(kLines - whole)) << "every line not in the pipe is counted";
}

} // namespace
} // namespace porttest
