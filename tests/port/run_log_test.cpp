// Run logs: rotation, whole lines from many threads, and the take-over of the standard streams.
#include "port/run_log.h"
#include "port_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace porttest {
namespace {

using tktest::readFile;

class RunLogTest : public ShellTest {
protected:
    fs::path logPath() const { return configFolder() / "last_run.log"; }
    fs::path previousPath() const { return configFolder() / "previous_run.log"; }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
};

TEST_F(RunLogTest, HeaderLineEndsAndTwoStartsInARow) {
    EXPECT_EQ(port::runLogFile(), nullptr);
    port::writeRunLog("before setup"); // does nothing, harmlessly

    port::setupRunLogs();
    ASSERT_NE(port::runLogFile(), nullptr);
    EXPECT_FALSE(fs::exists(previousPath())) << "a first start makes no previous_run.log";
    port::writeRunLog("first run");
    port::writeRunLog("ends in a line feed\n");
    port::writeRunLog("");
    FILE* first = port::runLogFile();
    port::setupRunLogs(); // a second call changes nothing
    EXPECT_EQ(port::runLogFile(), first);

    auto text = readFile(logPath());
    auto l = lines(text);
    ASSERT_EQ(l.size(), 4u) << text;
    EXPECT_TRUE(std::regex_match(l[0], std::regex("Tamro's Korvath Recompiled [0-9.]+, started [0-9]{8}-[0-9]{6}")))
        << l[0];
    EXPECT_EQ(l[1], "first run");
    EXPECT_EQ(l[2], "ends in a line feed");
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(text.back(), '\n');

    restart();
    port::setupRunLogs();
    port::writeRunLog("second run");
    EXPECT_EQ(readFile(previousPath()), text);
    EXPECT_EQ(lines(readFile(logPath())).back(), "second run");
}

TEST_F(RunLogTest, TimestampIsFifteenCharacters) {
    std::string t = port::timestampText();
    EXPECT_TRUE(std::regex_match(t, std::regex("20[0-9]{2}[01][0-9][0-3][0-9]-[0-2][0-9][0-5][0-9][0-6][0-9]"))) << t;
}

TEST_F(RunLogTest, LinesFromEightThreadsNeverInterleave) {
    port::setupRunLogs();
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Lengths vary so that split writes would show; half come with their own line end.
                std::string line = "T" + std::to_string(t) + " #" + std::to_string(i) + " " +
                                   std::string(size_t(17 * (i % 13) + t), char('a' + t));
                if (i % 2)
                    line += '\n';
                port::writeRunLog(line);
            }
        });
    for (auto& th : threads)
        th.join();

    auto l = lines(readFile(logPath()));
    ASSERT_EQ(l.size(), size_t(1 + kThreads * kLines));
    std::set<std::string> seen;
    std::regex shape("T([0-9]) #([0-9]+) ([a-h]*)");
    for (size_t i = 1; i < l.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l[i], m, shape)) << "line " << i << ": " << l[i];
        int t = std::stoi(m[1]), n = std::stoi(m[2]);
        EXPECT_EQ(m[3].str(), std::string(size_t(17 * (n % 13) + t), char('a' + t))) << l[i];
        seen.insert(l[i]);
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

// Starts setupConsole/setupRunLogs in a child whose standard streams go nowhere, as a desktop start.
int startWithoutConsole(const std::vector<std::string>& args, const char* tkConsole,
                        const std::function<void()>& body) {
    return tktest::exitCodeInChild([&] {
        setsid(); // no controlling terminal
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
        if (tkConsole)
            setenv("TK_CONSOLE", tkConsole, 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        port::setupConsole(int(args.size()), argv.data());
        port::setupRunLogs();
        body();
        return 0;
    });
}

TEST_F(RunLogTest, WithoutConsoleTheStandardStreamsLandInTheLogInOrder) {
    int rc = startWithoutConsole({"tamros-korvath"}, nullptr, [] {
        if (!port::runLogIsStdout() || port::runLogFile() != stdout)
            _exit(10);
        std::printf("one\n");
        std::fprintf(stderr, "two\n");
        std::puts("three");
        port::writeRunLog("not doubled");
        std::fputs("four", stderr);
        std::printf("-five\n");
        write(2, "six\n", 4);
    });
    ASSERT_EQ(rc, 0);
    auto l = lines(readFile(logPath()));
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end()),
              (std::vector<std::string>{"one", "two", "three", "four-five", "six"}));
}

// Without a console the standard streams take the descriptor the run log was opened and judged on, never
// its path again: what is put at last_run.log in between (another file, or a pipe that would hold the start)
// gets nothing, and the output lands in the file that was opened.
fs::path g_opened, g_moved;
bool g_putPipe = false;

TEST_F(RunLogTest, WithoutConsoleTheStreamsTakeTheFileThatWasOpened) {
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a named pipe put at last_run.log" : "another file put at last_run.log");
        fs::remove_all(configFolder());
        g_opened = logPath();
        g_moved = configFolder() / "opened.log";
        g_putPipe = pipe;
        port::testing::setAfterRunLogOpen([] {
            alarm(5); // a start held on the pipe ends the child
            fs::rename(g_opened, g_moved);
            if (g_putPipe)
                mkfifo(g_opened.c_str(), 0600);
            else
                tktest::writeFile(g_opened, "");
        });
        const int rc = startWithoutConsole({"tamros-korvath"}, nullptr, [] {
            std::printf("to stdout\n");
            std::fprintf(stderr, "to stderr\n");
            alarm(0);
        });
        port::testing::setAfterRunLogOpen(nullptr);
        EXPECT_EQ(rc, 0);
        const auto l = lines(readFile(g_moved)); // the header, then the streams' lines
        EXPECT_EQ(std::vector<std::string>(l.begin() + std::min<size_t>(1, l.size()), l.end()),
                  (std::vector<std::string>{"to stdout", "to stderr"}));
        if (pipe)
            EXPECT_TRUE(fs::is_fifo(logPath()));
        else
            EXPECT_EQ(readFile(logPath()), "");
    }
}

TEST_F(RunLogTest, ConsoleRequestsAndRefusals) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* tkConsole;
        bool takenOver;
    };
    const Case cases[] = {
        {"--console keeps the streams", {"p", "--console"}, nullptr, false},
        {"TK_CONSOLE=1 keeps the streams", {"p"}, "1", false},
        {"TK_CONSOLE=0 wins over --console", {"p", "--console"}, "0", true},
        {"other TK_CONSOLE values", {"p"}, "yes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(configFolder());
        int rc = startWithoutConsole(c.args, c.tkConsole, [&] {
            _exit(port::runLogIsStdout() == c.takenOver ? 0 : 11);
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(RunLogTest, RedirectedOutputIsLeftAloneAndCopied) {
    fs::path outFile = tmp / "stdout.txt";
    int rc = tktest::exitCodeInChild([&] {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        char* argv[] = {const_cast<char*>("p"), nullptr};
        port::setupConsole(1, argv);
        port::setupRunLogs();
        if (port::runLogIsStdout())
            return 12;
        std::printf("to stdout\n");
        std::fflush(stdout);
        port::writeRunLog("to the log");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(readFile(outFile), "to stdout\n");
    EXPECT_EQ(lines(readFile(logPath())).back(), "to the log");
}

// A standard stream whose reader went away costs neither the run (SIGPIPE) nor another write into the pipe:
// it takes the null device at the next line of the log, which says so once and keeps every line. A stream
// that fails otherwise (a full disk) stays as it is and is not said to have lost its reader.
TEST_F(RunLogTest, AStreamWhoseReaderWentAwayIsDroppedOnceAndTheLogGoesOn) {
    const fs::path fds = tmp / "fds.txt";
    const int rc = tktest::exitCodeInChild([&] {
        port::ignoreClosedPipes();
        int p[2];
        const int full = open("/dev/full", O_WRONLY);
        if (pipe(p) != 0 || full < 0 || dup2(p[1], 1) < 0 || dup2(full, 2) < 0)
            return 20;
        close(p[0]); // the reader goes away
        close(p[1]);
        port::setupRunLogs();
        // Each line flushed, as the program's are.
        std::printf("into the closed pipe\n");
        std::fflush(stdout);
        std::fprintf(stderr, "onto the full disk\n");
        port::writeRunLog("one");
        std::printf("to the null device\n");
        std::fflush(stdout);
        std::fprintf(stderr, "still onto the full disk\n");
        port::writeRunLog("two");
        port::writeRunLog("three");
        char one[64] = {}, two[64] = {};
        if (readlink("/proc/self/fd/1", one, sizeof one - 1) < 0 ||
            readlink("/proc/self/fd/2", two, sizeof two - 1) < 0)
            return 21;
        tktest::writeFile(fds, std::string(one) + " " + two);
        return 0;
    });
    ASSERT_EQ(rc, 0) << "a write into the closed pipe ended the process";
    EXPECT_EQ(readFile(fds), "/dev/null /dev/full");
    auto l = lines(readFile(logPath()));
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end()),
              (std::vector<std::string>{"[log] the reader of standard output went away (a closed pipe): nothing more "
                                        "is written there; this log goes on",
                                        "one", "two", "three"}));
}

TEST_F(RunLogTest, UnwritableConfigFolderMeansNoRunLog) {
    fs::create_directories(configFolder().parent_path());
    tktest::writeFile(configFolder(), "a file where the folder should be");
    port::setupRunLogs();
    EXPECT_EQ(port::runLogFile(), nullptr);
    port::writeRunLog("goes nowhere");
}

} // namespace
} // namespace porttest
