// Child processes started with posix_spawn, waited for with a pidfd so cancel and time limits act at once.
#include "port/child_process.h"

#include "files/regular_file.h"
#include "port/data_dirs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace port {

namespace {

// How often a wait with a cancel flag looks at it.
constexpr int kCancelPollMs = 20;

int exitCodeOf(int status, int* endSignal) {
    if (endSignal) *endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

int waitFor(pid_t pid, int* endSignal = nullptr) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    return exitCodeOf(status, endSignal);
}

int killAndReap(pid_t pid, int result) {
    // The child leads its own process group: its helpers go too.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitFor(pid);
    return result;
}

// outputFd: the program's output file when its size is watched, else -1.
int waitLimited(pid_t pid, const ChildOptions& options, int outputFd) {
    using Clock = std::chrono::steady_clock;
    const bool limited = options.timeLimit.count() > 0;
    const bool watched = outputFd >= 0 && options.outputLimit > 0;
    const Clock::time_point deadline = Clock::now() + options.timeLimit;
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    int result = 1;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result = exitCodeOf(status, options.endSignal);
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (options.cancel && options.cancel->load()) {
            result = killAndReap(pid, kChildCancelled);
            break;
        }
        if (watched && outputWritten(outputFd) > options.outputLimit) {
            result = killAndReap(pid, kChildOutputTooLarge);
            break;
        }
        Clock::time_point now = Clock::now();
        if (limited && now >= deadline) {
            result = killAndReap(pid, kChildTimedOut);
            break;
        }
        long long waitMs = options.cancel || watched ? kCancelPollMs : 1000;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            waitMs = std::min<long long>(waitMs, left);
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, int(waitMs));
        } else {
            timespec ts{time_t(waitMs / 1000), long(waitMs % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    if (pidfd >= 0) close(pidfd);
    // One that stopped at the full sink by itself (its write failed) wrote too much all the same.
    if (watched && result >= 0 && outputWritten(outputFd) > options.outputLimit) return kChildOutputTooLarge;
    return result;
}

// The caller's environment with the entries given set over it.
std::vector<char*> environmentWith(const std::vector<std::string>& entries) {
    std::vector<char*> env;
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        const std::string_view name = nameOf(*e);
        if (std::none_of(entries.begin(), entries.end(), [&](const std::string& s) { return nameOf(s) == name; }))
            env.push_back(*e);
    }
    for (const std::string& entry : entries) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    return env;
}

// A new program gets the signals this one ignores (SIGPIPE above all) or blocks back at their defaults.
void defaultSignals(posix_spawnattr_t& attr, short& flags) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

std::vector<char*> argVector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

int runChild(const std::filesystem::path& program, const std::vector<std::string>& args, const ChildOptions& options) {
    const std::string exe = displayPath(fromLongPath(program));
    int outFd = -1;
    if (options.outputFd >= 0) {
        outFd = fcntl(options.outputFd, F_DUPFD_CLOEXEC, 0);
        if (outFd < 0) {
            if (options.startError) *options.startError = errno;
            return -1;
        }
    } else if (!options.outputFile.empty()) {
        const easel::fs::OpenResult opened =
            easel::fs::open_regular(toLongPath(options.outputFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        outFd = opened.fd;
        if (outFd < 0) {
            if (options.outputRequired) {
                // A file that is no regular file (a pipe) has no errno of its own.
                if (options.startError) *options.startError = opened.error != 0 ? opened.error : EINVAL;
                return -1;
            }
            outFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        if (options.errorsToOutput) posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    }
    std::string cwd;
    if (!options.workingFolder.empty()) {
        cwd = toLongPath(options.workingFolder).string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETPGROUP;
    defaultSignals(attr, flags);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv = argVector(exe, args);
    std::vector<char*> env = options.environment.empty() ? std::vector<char*>() : environmentWith(options.environment);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), env.empty() ? environ : env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // A watched output stays open here to be measured while the program runs.
    const bool watched = options.outputLimit > 0 && outFd >= 0;
    if (outFd >= 0 && (!watched || rc != 0)) close(outFd);
    if (rc != 0) {
        if (options.startError) *options.startError = rc;
        return -1;
    }

    // Failing to lower the priority only costs responsiveness.
    if (options.niceIncrement > 0)
        setpriority(PRIO_PROCESS, id_t(pid), std::min(19, getpriority(PRIO_PROCESS, 0) + options.niceIncrement));
    if (!options.cancel && options.timeLimit.count() <= 0 && !watched) return waitFor(pid, options.endSignal);
    const int result = waitLimited(pid, options, watched ? outFd : -1);
    if (watched) close(outFd);
    return result;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args,
                   std::function<void(const DetachedEnd&)> onEnd, int* startError) {
    const auto fail = [&](int error) {
        if (startError) *startError = error;
        return false;
    };
    // The program's output goes to a file, never to a pipe: a file manager or browser it starts and leaves
    // running (a launcher that forks and returns) writes there after its end and after ours, where a pipe
    // would have lost its reader and ended it at its next line (SIGPIPE is at its default in it). A
    // terminal the game left, or a full pipe of the game's own output, holds none of them either. The file
    // keeps what a failure's log line needs and refuses the rest: a browser that writes for days takes no
    // more. Without such a file what it says is lost, which costs the log line, never the open.
    bool kept = false;
    const int out = openOutputSink(kDetachedOutputKept, kept);
    if (out < 0) return fail(errno);
    // The reaper is made before the program: without a thread to reap it, it is not started at all.
    auto pidOf = std::make_shared<std::promise<pid_t>>();
    std::thread reaper;
    try {
        reaper = std::thread([pidFuture = pidOf->get_future(), out, kept, onEnd = std::move(onEnd)]() mutable {
            const pid_t pid = pidFuture.get();
            if (pid > 0) {
                DetachedEnd end;
                end.exitCode = waitFor(pid);
                if (kept) end.output = outputTail(out, kDetachedOutputKept);
                if (onEnd) onEnd(end);
            }
            ::close(out);
        });
    } catch (const std::system_error& e) {
        ::close(out);
        return fail(e.code().value() != 0 ? e.code().value() : EAGAIN);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    defaultSignals(attr, flags);
    posix_spawnattr_setflags(&attr, flags);
    std::vector<char*> argv = argVector(program, args);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    pidOf->set_value(rc == 0 ? pid : -1);
    // The program may outlive the caller's frame (a browser opener): it is reaped off the caller's thread.
    reaper.detach();
    return rc == 0 ? true : fail(rc);
}

int openOutputSink(uint64_t cap, bool& kept) {
    int fd = memfd_create("program output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Its size is the cap from the start (the pages not written take no memory); sealed, no holder can
    // make it larger, nor smaller to write more.
    if (fd >= 0 && (ftruncate(fd, off_t(cap)) != 0 ||
                    fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)) {
        ::close(fd);
        fd = -1;
    }
    kept = fd >= 0;
    return kept ? fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

uint64_t outputWritten(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at > 0 ? uint64_t(at) : 0;
}

std::string outputTail(int fd, size_t limit) {
    // The file is as large as its cap: what was written ends at the writers' offset.
    const uint64_t end = outputWritten(fd);
    const uint64_t from = end > limit ? end - limit : 0;
    std::string text(size_t(end - from), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, off_t(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    text.resize(got);
    return text;
}

std::string saidOnOneLine(const std::string& output, size_t kept) {
    std::string line;
    for (char c : output) {
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        if (control && !line.empty() && line.back() != ' ') line += ' ';
        if (!control) line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line.size() > kept ? "..." + line.substr(line.size() - kept) : line;
}

} // namespace port
