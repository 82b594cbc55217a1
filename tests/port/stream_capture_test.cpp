// The capture of what is printed on the standard streams behind the writer's back: the line splitter's
// pieces, the pipe reader's bounds and drain, and the process's pipes at 1 and 2 (each in a child of its own:
// the test program's own streams stay as they are).
#include "port/diagnostics/crash_handlers.h"
#include "port/log_line.h"
#include "port/stream_capture.h"
#include "port/stream_writer.h"
#include "port_fixture.h"
#include "stream_test_clock.h"
#include "support/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace porttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tktest::readFile;

// [SECTION] The line splitter

// Pieces are whole lines, and pieces of the bound's length of longer lines with the line's end on the last;
// the same pieces however the bytes arrived (in one piece, byte by byte, in threes), what is left waits, and
// a flush hands that on as it is.
TEST(LineSplitterTest, CutsTheSamePiecesWhereverTheBytesWereCut) {
    struct Case {
        const char* name;
        size_t bytes;
        std::string text;
        std::vector<std::string> pieces;
        std::string waiting;
    };
    const Case cases[] = {
        {"whole lines, an empty one among them", 8, "a\nbc\n\n", {"a\n", "bc\n", "\n"}, ""},
        {"a partial line waits", 8, "a\nbc", {"a\n"}, "bc"},
        {"a line of the bound's length is one piece", 4, "abcd\nef", {"abcd\n"}, "ef"},
        {"a longer line in pieces of the bound, its end with the last", 4, "abcdefghij\nk", {"abcd", "efgh", "ij\n"},
         "k"},
        {"a long partial line leaves at most the bound waiting", 4, "abcdefghi", {"abcd", "efgh"}, "i"},
        {"the bound's length waits for what comes after it", 4, "abcdefgh", {"abcd"}, "efgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const size_t step : {c.text.size(), size_t(1), size_t(3)}) {
            SCOPED_TRACE("taken " + std::to_string(step) + " bytes at a time");
            port::LineSplitter splitter(c.bytes);
            std::vector<std::string> got;
            const auto out = [&](std::string_view piece) { got.emplace_back(piece); };
            size_t counted = 0;
            for (size_t at = 0; at < c.text.size(); at += step)
                counted += splitter.take(std::string_view(c.text).substr(at, step), out);
            EXPECT_EQ(got, c.pieces);
            EXPECT_EQ(counted, c.pieces.size());
            EXPECT_EQ(splitter.waiting(), c.waiting.size());
            got.clear();
            splitter.flush(out);
            EXPECT_EQ(got, c.waiting.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.waiting});
            EXPECT_EQ(splitter.waiting(), 0u);
        }
    }
}

// [SECTION] The pipe's reader

// What a reader's sink was handed, in order, and when.
struct Handed {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> pieces;
    std::vector<Clock::time_point> at;

    port::PipeReader::Sink sink() {
        return [this](std::string_view piece) {
            std::lock_guard lock(mu);
            pieces.emplace_back(piece);
            at.push_back(Clock::now());
            cv.notify_all();
        };
    }
    // Waits until `count` pieces were handed on (ten seconds at most); false when they were not.
    bool waitFor(size_t count) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return pieces.size() >= count; });
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mu);
        return pieces;
    }
    std::string joined() {
        std::lock_guard lock(mu);
        std::string all;
        for (const std::string& p : pieces) all += p;
        return all;
    }
};

struct OwnPipe {
    int fds[2] = {-1, -1};
    OwnPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~OwnPipe() { closeWriteEnd(), closeReadEnd(); }
    void write(std::string_view text) {
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
            ASSERT_GT(n, 0) << std::strerror(errno);
            at += size_t(n);
        }
    }
    void closeWriteEnd() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    void closeReadEnd() {
        if (fds[0] >= 0) close(fds[0]);
        fds[0] = -1;
    }
    // The reader owns the read end from here on.
    int giveReadEnd() { return std::exchange(fds[0], -1); }
    // What /proc/self/fd shows for either end ("pipe:[INODE]").
    std::string link() const {
        struct stat st;
        return fstat(fds[1] >= 0 ? fds[1] : fds[0], &st) == 0 ? "pipe:[" + std::to_string(st.st_ino) + "]" : "";
    }
    // Everything until every write end has closed, or `seconds` have passed.
    std::string readToEnd(int seconds = 10) {
        std::string out;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        char buf[8192];
        while (Clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};

// A partial line goes on once it has waited its bound, never before, and what comes after it is a line of
// its own; a line longer than the bound goes in pieces at once, without that wait.
TEST(PipeReaderTest, APartialLineWaitsItsBoundAndALongLineGoesInPieces) {
    {
        SCOPED_TRACE("the wait");
        OwnPipe pipe;
        Handed handed;
        constexpr auto kWait = 300ms;
        port::PipeReader reader(pipe.giveReadEnd(), handed.sink(), {64, kWait});
        ASSERT_TRUE(reader.ok());
        const auto written = Clock::now();
        pipe.write("one\ntwo\nthr");
        ASSERT_TRUE(handed.waitFor(3)) << testing::PrintToString(handed.copy());
        EXPECT_EQ(handed.copy(), (std::vector<std::string>{"one\n", "two\n", "thr"}));
        EXPECT_GE(handed.at[2] - written, kWait) << "the partial line went before its bound";
        pipe.write("ee\n");
        ASSERT_TRUE(handed.waitFor(4));
        EXPECT_EQ(handed.copy().back(), "ee\n");
    }
    {
        SCOPED_TRACE("a long line");
        OwnPipe pipe;
        Handed handed;
        port::PipeReader reader(pipe.giveReadEnd(), handed.sink(), {16, std::chrono::hours(1)});
        ASSERT_TRUE(reader.ok());
        pipe.write(std::string(40, 'x'));
        ASSERT_TRUE(handed.waitFor(2)) << "the pieces of the bound's length waited for the line's end";
        EXPECT_EQ(handed.copy(), (std::vector<std::string>{std::string(16, 'x'), std::string(16, 'x')}));
        // Its writers gone, the pipe's last bytes go on at once.
        pipe.closeWriteEnd();
        ASSERT_TRUE(handed.waitFor(3)) << "the partial line at the pipe's end waited";
        EXPECT_EQ(handed.copy().back(), std::string(8, 'x'));
    }
}

// Lines written fast from another thread in pieces of any size come out whole and in order: every piece a
// whole line or a piece of the bound's length, nothing lost.
TEST(PipeReaderTest, HandsOnEveryLineInOrderWhileTheyComeFast) {
    OwnPipe pipe;
    Handed handed;
    constexpr size_t kBytes = 100;
    port::PipeReader reader(pipe.giveReadEnd(), handed.sink(), {kBytes, std::chrono::hours(1)});
    ASSERT_TRUE(reader.ok());
    std::mt19937 random(7);
    std::string text;
    for (int i = 0; text.size() < (2u << 20); ++i)
        text += "line " + std::to_string(i) + " " + std::string(random() % 300, char('a' + i % 26)) + "\n";
    std::thread writer([&] {
        std::mt19937 sizes(11);
        for (size_t at = 0; at < text.size();) {
            const size_t n = std::min(text.size() - at, size_t(1 + sizes() % 9000));
            pipe.write(std::string_view(text).substr(at, n));
            at += n;
        }
        pipe.closeWriteEnd();
    });
    writer.join();
    const auto end = Clock::now() + 30s;
    while (handed.joined().size() < text.size() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(handed.joined(), text);
    for (const std::string& p : handed.copy())
        ASSERT_TRUE(p.back() == '\n' ? p.size() <= kBytes + 1 : p.size() == kBytes) << "piece \"" << p << "\"";
}

// A drain hands on what the pipe holds, the partial line too, however long its bound; with the sink held on
// the reader's thread it returns at its deadline instead of waiting for it.
TEST(PipeReaderTest, ADrainHandsOnWhatThePipeHoldsWithinItsDeadline) {
    OwnPipe pipe;
    Handed handed;
    std::mutex holdMu;
    std::condition_variable holdCv;
    bool hold = false, held = false;
    port::PipeReader reader(
        pipe.giveReadEnd(),
        [&, sink = handed.sink()](std::string_view piece) {
            std::unique_lock lock(holdMu);
            if (hold) {
                held = true;
                holdCv.notify_all();
                holdCv.wait(lock, [&] { return !hold; });
            }
            lock.unlock();
            sink(piece);
        },
        {1024, std::chrono::hours(1)});
    ASSERT_TRUE(reader.ok());
    pipe.write("a\nb\npartial");
    EXPECT_TRUE(reader.drain(Clock::now() + 10s));
    EXPECT_EQ(handed.copy(), (std::vector<std::string>{"a\n", "b\n", "partial"}));

    {
        std::lock_guard lock(holdMu);
        hold = true;
    }
    pipe.write("held\n");
    {
        std::unique_lock lock(holdMu);
        ASSERT_TRUE(holdCv.wait_for(lock, 10s, [&] { return held; })) << "the reader did not take the line";
    }
    auto drained = std::async(std::launch::async, [&] { return reader.drain(Clock::now() + 200ms); });
    const bool returned = drained.wait_for(10s) == std::future_status::ready;
    {
        std::lock_guard lock(holdMu);
        hold = false;
    }
    holdCv.notify_all();
    ASSERT_TRUE(returned) << "the drain waited past its deadline for the held reader";
    EXPECT_FALSE(drained.get());
    ASSERT_TRUE(handed.waitFor(4));
    EXPECT_EQ(handed.copy().back(), "held\n");
}

// [SECTION] The process's streams

class StreamCaptureTest : public ShellTest {
protected:
    // Runs fn in a forked child whose standard output and error are `out` and `err`, ending with exit() (its
    // handlers run); its wait status, or -1 when it had not ended within `seconds` (it is killed then).
    int statusOfChild(int out, int err, const std::function<int()>& fn, int seconds = 15) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            std::exit(fn());
        }
        int status = 0;
        return tktest::endedWithin(pid, seconds, &status) ? status : -1;
    }
    std::string log() const { return readFile(configFolder() / "last_run.log"); }
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

bool exitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Text printed on the streams directly (stdio's stderr, write(2), stdio's stdout) while they are pipes
// nobody reads holds no thread: the run ends within the writer's bound, last_run.log has every line in order
// under its stream's mark, and the end counts them all as not shown; nothing reached the pipes. One pipe
// stands for both streams when they are one file, one each when they differ. The program's own lines go to
// the writer directly, once each in the log, without a mark.
TEST_F(StreamCaptureTest, TextPrintedIntoStreamsNobodyReadsHoldsNoThreadAndIsLogged) {
    struct Case {
        const char* name;
        bool oneFile;
    };
    for (const Case c : {Case{"one file", true}, Case{"two files", false}}) {
        SCOPED_TRACE(c.name);
        HeldPipe out, err;
        ASSERT_TRUE(out.ok() && err.ok());
        constexpr int kLines = 6000; // past the writer's bound of 4096 lines
        const int status = statusOfChild(out.fds[1], c.oneFile ? out.fds[1] : err.fds[1], [] {
            port::captureStandardStreams();
            port::setupRunLogs();
            port::detail::logLine("[test] the program's own line");
            port::detail::logLine("[test] the program's own error", true);
            for (int i = 0; i < kLines; ++i) {
                const std::string line = "[library] line " + std::to_string(i);
                if (i % 3 == 0) {
                    std::fprintf(stderr, "%s\n", line.c_str());
                } else if (i % 3 == 1) {
                    // A line in two writes, as a library writes a message and its end.
                    if (write(STDERR_FILENO, line.data(), line.size()) < 0 || write(STDERR_FILENO, "\n", 1) < 0)
                        return 10;
                } else {
                    std::printf("%s\n", line.c_str());
                    std::fflush(stdout);
                }
            }
            return 0;
        });
        const std::string text = log();
        ASSERT_NE(status, -1) << "a thread that printed waited on the stream\n" << text.substr(0, 2000);
        EXPECT_TRUE(exitedWith(status, 0)) << status;
        EXPECT_EQ(out.take(), out.filler) << "nothing but the filler went into the pipe";
        EXPECT_EQ(err.take(), err.filler);

        const std::vector<std::string> lines = logLines();
        // Where the next line is looked for: one place, or one for each stream, whose pipes are read apart
        // (each stream's lines are in order among themselves).
        size_t from[2] = {0, 0};
        for (int i = 0; i < kLines; ++i) {
            const bool output = i % 3 == 2;
            const std::string mark = c.oneFile ? "[stdout/stderr] " : output ? "[stdout] " : "[stderr] ";
            const std::string want = mark + "[library] line " + std::to_string(i);
            size_t& at = from[c.oneFile || output ? 0 : 1];
            const auto found = std::find(lines.begin() + std::ptrdiff_t(at), lines.end(), want);
            ASSERT_NE(found, lines.end()) << want << " (in order)\n" << text.substr(0, 4000);
            at = size_t(found - lines.begin()) + 1;
        }
        const std::regex ends(
            "\\[log\\] the run ends with ([0-9]+) lines not shown on standard (output and error|output|error) \\(it "
            "took none in the end's 1 s wait\\)");
        uint64_t counted = 0;
        int counts = 0;
        for (const std::string& l : lines) {
            std::smatch m;
            if (std::regex_match(l, m, ends)) {
                counted += std::stoull(m[1]);
                ++counts;
            }
        }
        EXPECT_EQ(counts, c.oneFile ? 1 : 2) << text.substr(text.size() - std::min<size_t>(text.size(), 2000));
        EXPECT_EQ(counted, uint64_t(kLines + 2)) << "every line is counted as not shown";
        for (const char* own : {"[test] the program's own line", "[test] the program's own error"}) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), own), 1) << own;
            EXPECT_EQ(text.find(std::string("] ") + own), std::string::npos) << own << " came through the pipe";
        }
    }
}

// What is printed just before exit() reaches the stream and the run log at the end, however long the partial
// line's own wait: here all of it is stdio's buffered text, which only the end puts into the pipe, with a
// partial line at its end.
TEST_F(StreamCaptureTest, WhatIsPrintedJustBeforeTheEndReachesTheStream) {
    OwnPipe pipe;
    const int status = statusOfChild(pipe.fds[1], pipe.fds[1], [] {
        port::captureStandardStreams();
        port::setupRunLogs();
        std::printf("buffered by stdio\nlast words");
        return 0;
    });
    pipe.closeWriteEnd();
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_EQ(pipe.readToEnd(), "buffered by stdio\nlast words");
    const std::vector<std::string> lines = logLines();
    for (const char* want : {"[stdout/stderr] buffered by stdio", "[stdout/stderr] last words"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << log();
}

// A thread that holds stdio's lock of stderr while it prints into the pipe (as fprintf does, here more than
// the pipe holds) waits only for the reader, which never waits for that lock: not for its own line in the run
// log, nor for the note that lines are dropped while the stream takes nothing (the writer's clock says at
// each look that it has taken nothing for an hour).
TEST_F(StreamCaptureTest, APrinterHoldingStdiosLockIsNeverWaitedForByTheReader) {
    HeldPipe held;
    ASSERT_TRUE(held.ok());
    constexpr int kLines = 6000; // past the writer's bound: its drops are noted
    const int status = statusOfChild(held.fds[1], held.fds[1], [] {
        port::detail::setStreamWriting({}, anHourPerLook);
        port::captureStandardStreams();
        port::setupRunLogs();
        flockfile(stderr);
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "[library] locked line " + std::to_string(i) + " " + std::string(200, 'l') + "\n";
            if (write(STDERR_FILENO, line.data(), line.size()) != ssize_t(line.size())) return 10;
        }
        funlockfile(stderr);
        return 0;
    });
    ASSERT_NE(status, -1) << "the reader and the printer waited for each other\n" << log().substr(0, 2000);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    const std::vector<std::string> lines = logLines();
    const auto locked = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("[stdout/stderr] [library] locked line ");
    });
    EXPECT_EQ(locked, kLines);
    const auto noted = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("[log] standard output and error has taken nothing for 2 s: past the ");
    });
    EXPECT_EQ(noted, 1) << "the note of the lines dropped";
}

// The program a restart starts finds the player's stream at 1 and 2, not the capture's pipe, and inherits
// nothing else; a restart the system refused leaves the capture as it was.
TEST_F(StreamCaptureTest, ARestartedProgramFindsTheRealStreams) {
    OwnPipe pipe;
    const fs::path args = tmp / "args.txt", fds = tmp / "fds.txt", streams = tmp / "streams.txt";
    setenv("PORT_ECHO_ARGS_OUT", args.c_str(), 1);
    setenv("PORT_ECHO_FDS_OUT", fds.c_str(), 1);
    setenv("PORT_ECHO_STREAMS_OUT", streams.c_str(), 1);
    const fs::path missing = tmp / "no-such-program";
    const int status = statusOfChild(pipe.fds[1], pipe.fds[1], [&] {
        port::captureStandardStreams();
        port::setupRunLogs();
        port::restartWithSetup(false, missing);
        if (write(STDERR_FILENO, "after the refused restart\n", 26) != 26) return 10;
        if (!port::finishStreamLines(10s, false)) return 11;
        port::restartWithSetup(false, PORT_ECHO_ARGS);
        return 12;
    });
    for (const char* v : {"PORT_ECHO_ARGS_OUT", "PORT_ECHO_FDS_OUT", "PORT_ECHO_STREAMS_OUT"}) unsetenv(v);
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << log();
    const std::string real = pipe.link();
    EXPECT_EQ(readFile(streams), real + "\n" + real + "\n") << "what 1 and 2 led to in the restarted program";
    EXPECT_EQ(readFile(fds), "") << "descriptors the restarted program inherited";
    pipe.closeWriteEnd();
    const std::string shown = pipe.readToEnd();
    EXPECT_NE(shown.find("after the refused restart\n"), std::string::npos) << shown;
    const std::vector<std::string> lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[stdout/stderr] after the refused restart"), lines.end()) << log();
}

// A child made by fork() prints through the parent's reader while the parent runs; once the parent has
// ended, its writes into the pipe fail instead of waiting for a reader that no longer exists.
TEST_F(StreamCaptureTest, AForkedChildPrintsThroughTheParentAndIsNotHeldOnceItHasEnded) {
    OwnPipe pipe, report;
    int parentEnd[2];
    ASSERT_EQ(pipe2(parentEnd, O_CLOEXEC), 0);
    const int status = statusOfChild(pipe.fds[1], pipe.fds[1], [&] {
        port::captureStandardStreams();
        port::setupRunLogs();
        const pid_t first = fork();
        if (first == 0) {
            const char text[] = "from the forked child\n";
            _exit(write(STDERR_FILENO, text, sizeof text - 1) == ssize_t(sizeof text - 1) ? 0 : 1);
        }
        int firstStatus = 0;
        if (first < 0 || waitpid(first, &firstStatus, 0) != first || !WIFEXITED(firstStatus)) return 10;
        if (!port::finishStreamLines(10s, false)) return 11;
        // The second outlives this process: it waits for its end (the last write end of parentEnd closes),
        // then prints more than the pipe holds.
        if (fork() == 0) {
            close(parentEnd[1]);
            signal(SIGPIPE, SIG_IGN);
            alarm(30); // held in its write, it ends all the same
            pollfd p{parentEnd[0], POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) _exit(1);
            const std::string chunk(4096, 'c');
            int error = 0;
            for (int i = 0; i < 64 && !error; ++i)
                if (write(STDERR_FILENO, chunk.data(), chunk.size()) < 0) error = errno;
            const std::string said = error == EPIPE ? "refused\n" : "wrote " + std::to_string(error) + "\n";
            (void)!write(report.fds[1], said.data(), said.size());
            _exit(0);
        }
        return 0;
    });
    close(parentEnd[1]);
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << log();
    const std::vector<std::string> lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[stdout/stderr] from the forked child"), lines.end()) << log();
    report.closeWriteEnd();
    EXPECT_EQ(report.readToEnd(), "refused\n") << "the child still printing after its parent's end was held";
    close(parentEnd[0]);
}

// A crash report goes to the stream itself, whole, within its guard, and to the run log once: not into the
// pipe, whose reader and writer would not pass it on before the process ends.
TEST_F(StreamCaptureTest, ACrashReportReachesTheStreamItselfAndTheLogOnce) {
    OwnPipe pipe;
    const int status = statusOfChild(pipe.fds[1], pipe.fds[1], [] {
        port::captureStandardStreams();
        port::setupRunLogs();
        port::installCrashHandlers();
        std::abort();
        return 0;
    });
    pipe.closeWriteEnd();
    EXPECT_TRUE(exitedWith(status, 3)) << status;
    const std::string shown = pipe.readToEnd();
    const std::string text = log();
    const std::string head = "=== crash: abort() ===\n";
    EXPECT_NE(shown.find(head), std::string::npos) << shown;
    // The report's last line: the symbolised frames after the raw ones.
    const size_t symbolised = shown.rfind("  #00 ");
    EXPECT_NE(symbolised, shown.find("  #00 ")) << "the report stopped before its symbolised frames\n" << shown;
    size_t heads = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) ++heads;
    EXPECT_EQ(heads, 1u) << text;
    EXPECT_EQ(text.find("[stdout/stderr] ==="), std::string::npos) << "the report went through the pipe\n" << text;
}

// The stream's reader goes away: the stream's own descriptor takes the null device (and stays close-on-exec),
// the run log says so once, and what libraries print after that is still in the run log.
TEST_F(StreamCaptureTest, AStreamWhoseReaderWentAwayTakesTheNullDeviceAndTheLogGoesOn) {
    OwnPipe pipe;
    pipe.closeReadEnd();
    const fs::path logPath = configFolder() / "last_run.log";
    const int status = statusOfChild(pipe.fds[1], pipe.fds[1], [&] {
        port::ignoreClosedPipes();
        port::captureStandardStreams();
        port::setupRunLogs();
        port::detail::logLine("[test] into the closed pipe");
        const std::string note = "[log] the reader of standard output and error went away";
        const auto end = Clock::now() + 10s;
        while (readFile(logPath).find(note) == std::string::npos)
            if (Clock::now() > end) return 10;
            else std::this_thread::sleep_for(5ms);
        const int saved = port::streamFd(port::StdStream::Error);
        struct stat st, nul;
        if (saved <= STDERR_FILENO || fstat(saved, &st) != 0 || stat("/dev/null", &nul) != 0 || st.st_rdev != nul.st_rdev)
            return 11;
        if (!(fcntl(saved, F_GETFD) & FD_CLOEXEC)) return 12;
        if (fstat(STDERR_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return 13;
        if (write(STDERR_FILENO, "printed after\n", 14) != 14) return 14;
        return port::finishStreamLines(10s, false) ? 0 : 15;
    });
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << log();
    const std::vector<std::string> lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[stdout/stderr] printed after"), lines.end()) << log();
}

// A terminal's stdio output keeps its line buffering, which stdio would give up on finding our pipe at 1: a
// line printed without a flush shows while the program runs.
TEST_F(StreamCaptureTest, ATerminalStillGetsStdioLinesAtOnce) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    }
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    OwnPipe go;
    std::string shown;
    std::thread reader([&] {
        const auto end = Clock::now() + 10s;
        char buf[512];
        while (shown.find("at once") == std::string::npos && Clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, size_t(n));
        }
        go.closeWriteEnd();
    });
    const int status = statusOfChild(terminal, terminal, [&] {
        port::captureStandardStreams();
        std::printf("at once\n");
        go.closeWriteEnd();
        pollfd p{go.fds[0], POLLIN, 0};
        poll(&p, 1, 20000); // the test's reader has the line, or gave up
        return 0;
    }, 30);
    reader.join();
    close(terminal);
    close(master);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_NE(shown.find("at once"), std::string::npos) << "the line waited in stdio's buffer: \"" << shown << "\"";
}

} // namespace
} // namespace porttest
