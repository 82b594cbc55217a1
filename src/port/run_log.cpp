// The run log: rotation at start, whole-line appends from any thread, the take-over of the standard streams.
#include "port/run_log.h"

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/stream_capture.h"
#include "port/stream_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>

#ifndef TK_PROGRAM_VERSION
#define TK_PROGRAM_VERSION "0.0.0"
#endif

namespace port {

namespace {

std::atomic<FILE*> g_runLog{nullptr};
std::atomic<int> g_runLogFd{-1};
std::recursive_mutex g_writeMutex;
std::atomic<bool> g_runLogIsStdout{false};
bool g_noConsole = false;
void (*g_afterOpen)() = nullptr;
std::mutex g_streamMutex; // one look at the standard streams at a time

// A stream whoever started us connected: open, and not the null device.
bool usableStream(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && !detail::isNullDevice(st);
}

// A pipe or socket that has lost its reader: every write to it fails with EPIPE.
bool readerGone(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return false;
    pollfd p{fd, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
}

// After a failed write to standard output or error: each of the two whose reader went away takes the
// null device, so that no line is written into the closed pipe again. The run log's note, or empty. The
// streams are where their writer writes them: their own descriptors, which the capture keeps above 2.
std::string takeStreamsOffClosedPipes() {
    // Another thread looking already does it all (and a crash report on this thread must not wait).
    std::unique_lock lock(g_streamMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return {};
    // Both are looked at: one pipe often takes both (2>&1), and the other may not have failed yet.
    bool gone[2] = {false, false};
    const int fds[2] = {streamFd(StdStream::Output), streamFd(StdStream::Error)};
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && fds[1] == fds[0]) {
            gone[1] = gone[0];
            break;
        }
        if (!readerGone(fds[i]))
            continue;
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0)
            continue;
        // A copy the capture keeps stays close-on-exec; 1 and 2 are passed on.
        gone[i] = (fds[i] > STDERR_FILENO ? dup3(null, fds[i], O_CLOEXEC) : dup2(null, fds[i])) >= 0;
        close(null);
    }
    // Another failure (a full disk) is not this one: the streams are left as they are.
    clearerr(stdout);
    clearerr(stderr);
    if (!gone[0] && !gone[1])
        return {};
    const char* which = gone[0] && gone[1] ? "standard output and error"
                        : gone[0]          ? "standard output"
                                           : "standard error";
    return std::string("[log] the reader of ") + which +
           " went away (a closed pipe): nothing more is written there; this log goes on";
}

// The same after a write through stdio (a test's, a library's) failed.
std::string dropFailedStdioStreams() {
    if (!ferror(stdout) && !ferror(stderr))
        return {};
    return takeStreamsOffClosedPipes();
}

bool hasControllingTerminal() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

void setupConsole(int argc, char** argv) {
    const char* env = std::getenv("TK_CONSOLE");
    bool wanted = env && env[0] == '1';
    bool refused = env && env[0] == '0';
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--console") == 0)
            wanted = true;
    if (refused)
        wanted = false;

    if (usableStream(STDOUT_FILENO) || usableStream(STDERR_FILENO))
        return;
    // No terminal can be opened for us here: --console keeps the standard streams as they are.
    if (wanted)
        return;
    // A shell user who sent everything to the null device meant it; a desktop start has no terminal.
    if (!refused && hasControllingTerminal())
        return;
    g_noConsole = true;
}

void ignoreClosedPipes() {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void setupRunLogs() {
    if (g_runLog.load())
        return;
    std::filesystem::path dir;
    try {
        dir = configDir();
    } catch (const std::exception&) {
        return;
    }
    std::filesystem::path logPath = toLongPath(dir / "last_run.log");
    std::error_code ec;
    if (std::filesystem::exists(logPath, ec))
        std::filesystem::rename(logPath, toLongPath(dir / "previous_run.log"), ec);

    FILE* f = detail::openFile(logPath, "wb");
    if (!f)
        return;
    g_runLogFd.store(fileno(f));
    g_runLog.store(f);
    std::string header = std::string("Tamro's Korvath Recompiled ") + TK_PROGRAM_VERSION + ", started " + timestampText();
    writeRunLog(header);

    if (!g_noConsole)
        return;
    if (g_afterOpen)
        g_afterOpen();
    // The standard streams take the descriptor that was judged a regular file, never the path again (a pipe
    // put there since would hold the start). A copy above them first: the log may have been given 1 or 2.
    std::fflush(f);
    const int log = fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
    if (log < 0)
        return; // the log stays a file of its own
    // What the writer holds for the old streams (the null device) goes there, not into the log.
    finishStreamLines(std::chrono::milliseconds(200), false);
    std::fflush(stdout);
    std::fflush(stderr);
    if (dup2(log, STDOUT_FILENO) < 0) {
        close(log);
        return;
    }
    dup2(log, STDERR_FILENO);
    close(log);
    g_runLog.store(nullptr);
    std::fclose(f);
    clearerr(stdout);
    clearerr(stderr);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    g_runLogIsStdout.store(true);
    g_runLogFd.store(fileno(stdout));
    g_runLog.store(stdout);
}

namespace {

// The line, with the note of a stream taken off its closed pipe before it when there is one.
void appendRunLog(const std::string& dropped, const char* text, size_t length) {
    FILE* f = g_runLog.load();
    if (!f || g_runLogIsStdout.load())
        return;
    bool addNewline = length == 0 || text[length - 1] != '\n';
    // One lock across the text, its line end and the flush, so lines of several threads never mix.
    // It is recursive, so a crash report raised on the writing thread itself cannot deadlock.
    std::lock_guard lock(g_writeMutex);
    if (!dropped.empty()) {
        std::fputs(dropped.c_str(), f);
        std::fputc('\n', f);
    }
    if (length)
        std::fwrite(text, 1, length, f);
    if (addNewline)
        std::fputc('\n', f);
    std::fflush(f);
}

} // namespace

void writeRunLog(const char* text, size_t length) { appendRunLog(dropFailedStdioStreams(), text, length); }

namespace detail {

void writeRunLogLine(std::string_view text) { appendRunLog({}, text.data(), text.size()); }

bool isNullDevice(const struct stat& st) {
    struct stat nul;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &nul) == 0 && S_ISCHR(nul.st_mode) && st.st_rdev == nul.st_rdev;
}

void dropStreamsWithoutReader() {
    const std::string note = takeStreamsOffClosedPipes();
    if (!note.empty())
        writeRunLog(note);
}

} // namespace detail

FILE* runLogFile() { return g_runLog.load(); }

int runLogFd() {
    FILE* f = g_runLog.load();
    return f ? g_runLogFd.load() : -1;
}

bool runLogIsStdout() { return g_runLogIsStdout.load(); }

std::string timestampText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

namespace testing {

void setAfterRunLogOpen(void (*hook)()) { g_afterOpen = hook; }

void resetRunLog() {
    FILE* f = g_runLog.exchange(nullptr);
    g_runLogFd.store(-1);
    if (f && f != stdout)
        std::fclose(f);
    g_runLogIsStdout.store(false);
    g_noConsole = false;
}

} // namespace testing

} // namespace port
