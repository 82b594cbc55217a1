// Tool processes and the compile workers of the module build.
#include "setup/tool_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "port/data_dirs.h"
#include "setup/module_flags.h"
#include "setup/module_key.h"

extern char** environ;

namespace setup {

namespace {

// Tools run below the program's own priority so the window stays responsive.
constexpr int kToolNice = 10;
// How often a cancellable wait looks at the flag.
constexpr int kCancelPollMs = 20;

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    return exitCodeOf(status);
}

int waitCancellable(pid_t pid, const std::atomic<bool>& cancel) {
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) close(pidfd);
            return exitCodeOf(status);
        }
        if (r < 0 && errno != EINTR) {
            if (pidfd >= 0) close(pidfd);
            return 1;
        }
        if (cancel.load()) {
            // The tool leads its own process group: its helpers go too.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitFor(pid);
            if (pidfd >= 0) close(pidfd);
            return kToolCancelled;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, kCancelPollMs);
        } else {
            timespec ts{0, kCancelPollMs * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
}

} // namespace

int runTool(const fs::path& program, const std::vector<std::string>& args, const fs::path& log,
            const std::atomic<bool>* cancel) {
    const std::string exe = port::displayPath(port::fromLongPath(program));
    int logFd = open(port::toLongPath(log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) logFd = open("/dev/null", O_WRONLY | O_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (logFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (logFd >= 0) close(logFd);
    if (rc != 0) return -1;

    // Failing to lower the priority only costs responsiveness.
    setpriority(PRIO_PROCESS, id_t(pid), std::min(19, getpriority(PRIO_PROCESS, 0) + kToolNice));
    return cancel ? waitCancellable(pid, *cancel) : waitFor(pid);
}

std::u16string toWide(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = uint8_t(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            i++;
        } else {
            uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            bool ok = true;
            for (size_t k = 1; k < len; k++) {
                unsigned char d = uint8_t(s[i + k]);
                ok = ok && (d & 0xC0) == 0x80;
                v = v << 6 | (d & 0x3F);
            }
            static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                cp = v;
                i += len;
            } else {
                i++;
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

bool writeTextFile(const fs::path& path, std::string_view text, std::string* reason) {
    int fd = open(port::toLongPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (reason) *reason = std::strerror(errno);
        return false;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (reason) *reason = n < 0 ? std::strerror(errno) : "nothing was written";
            close(fd);
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    // A full disk can show only at close.
    if (close(fd) != 0) {
        if (reason) *reason = std::strerror(errno);
        return false;
    }
    return true;
}

bool biggerFileFirst(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    uintmax_t sb = fs::file_size(port::toLongPath(b), eb);
    if (eb) return false;
    uintmax_t sa = fs::file_size(port::toLongPath(a), ea);
    if (ea) return true;
    return sb < sa;
}

unsigned compileWorkerCount(unsigned hardwareThreads, size_t sources) {
    size_t n = std::min<size_t>(hardwareThreads, sources);
    return unsigned(std::max<size_t>(n, 1));
}

namespace testing {
namespace {
std::atomic<unsigned> g_hardwareThreads{0};
}
void setHardwareThreads(unsigned n) { g_hardwareThreads = n; }
unsigned hardwareThreads() {
    unsigned n = g_hardwareThreads.load();
    return n ? n : std::thread::hardware_concurrency();
}
} // namespace testing

void compileWorker(CompileQueue& q) {
    const std::atomic<bool>* cancel = q.progress ? q.progress->cancel : nullptr;
    for (;;) {
        fs::path source;
        {
            std::lock_guard lock(q.mutex);
            if (q.next >= q.sources.size() || !q.firstError.empty() || (cancel && cancel->load())) return;
            source = q.sources[q.next++];
        }
        const std::string stem = source.stem().string();
        const fs::path obj = q.buildDir / "obj" / (stem + ".o");
        const fs::path log = q.buildDir / "obj" / (stem + ".log");
        std::vector<std::string> args(kClangFlags.begin(), kClangFlags.end());
        args.push_back("-I" + port::displayPath(q.buildDir / "include"));
        args.push_back("-c");
        args.push_back(port::displayPath(source));
        args.push_back("-o");
        args.push_back(port::displayPath(obj));
        const int code = runTool(q.clang, args, log, cancel);

        std::lock_guard lock(q.mutex);
        if (code != 0 && code != kToolCancelled && q.firstError.empty())
            q.firstError = "Compiling " + source.filename().string() + " failed (exit " + std::to_string(code) +
                           "):\n" + readTextFile(log).substr(0, 2000);
        q.done++;
        if (q.progress && q.progress->progress) {
            const size_t n = q.sources.size();
            q.progress->progress("Compiling the game (" + std::to_string(q.done) + "/" + std::to_string(n) + ")",
                                 0.02f + 0.93f * float(q.done) / float(n));
        }
    }
}

} // namespace setup
