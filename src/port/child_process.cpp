// Child processes started with posix_spawn, waited for with a pidfd so cancel and time limits act at once.
#include "port/child_process.h"

#include "files/regular_file.h"
#include "port/data_dirs.h"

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
#include <ctime>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace port {

namespace {

// How often a wait with a cancel flag looks at it.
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

int killAndReap(pid_t pid, int result) {
    // The child leads its own process group: its helpers go too.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitFor(pid);
    return result;
}

int waitLimited(pid_t pid, const ChildOptions& options) {
    using Clock = std::chrono::steady_clock;
    const bool limited = options.timeLimit.count() > 0;
    const Clock::time_point deadline = Clock::now() + options.timeLimit;
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    int result = 1;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result = exitCodeOf(status);
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (options.cancel && options.cancel->load()) {
            result = killAndReap(pid, kChildCancelled);
            break;
        }
        Clock::time_point now = Clock::now();
        if (limited && now >= deadline) {
            result = killAndReap(pid, kChildTimedOut);
            break;
        }
        long long waitMs = options.cancel ? kCancelPollMs : 1000;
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
    return result;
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

// Reads the detached program's output until it has ended and reaps it: its pidfd (or, without one, a
// look every kDetachedPollMs) says when, so a helper it left behind that holds the pipe keeps nothing
// waiting. Only the last kDetachedOutputKept bytes are kept.
constexpr int kDetachedPollMs = 200;

DetachedEnd reapDetached(pid_t pid, int readFd) {
    DetachedEnd end;
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    bool open = true;
    // Reads what the pipe holds now; its end (or an error) closes it for good.
    const auto drain = [&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(readFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = n < 0 && errno == EAGAIN;
                return;
            }
            end.output.append(buf, size_t(n));
            if (end.output.size() > kDetachedOutputKept)
                end.output.erase(0, end.output.size() - kDetachedOutputKept);
        }
    };
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        if (open) fds[count++] = {readFd, POLLIN, 0};
        if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
        if (count > 0)
            ::poll(fds, count, pidfd >= 0 ? -1 : kDetachedPollMs);
        else
            ::poll(nullptr, 0, kDetachedPollMs);
        if (open) drain();
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            end.exitCode = exitCodeOf(status);
            break;
        }
        if (r < 0 && errno != EINTR) {
            end.exitCode = 1;
            break;
        }
    }
    if (open) drain();
    if (pidfd >= 0) ::close(pidfd);
    return end;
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

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (outFd >= 0) close(outFd);
    if (rc != 0) {
        if (options.startError) *options.startError = rc;
        return -1;
    }

    // Failing to lower the priority only costs responsiveness.
    if (options.niceIncrement > 0)
        setpriority(PRIO_PROCESS, id_t(pid), std::min(19, getpriority(PRIO_PROCESS, 0) + options.niceIncrement));
    if (!options.cancel && options.timeLimit.count() <= 0) return waitFor(pid);
    return waitLimited(pid, options);
}

bool startDetached(const std::string& program, const std::vector<std::string>& args,
                   std::function<void(const DetachedEnd&)> onEnd, int* startError) {
    const auto fail = [&](int error) {
        if (startError) *startError = error;
        return false;
    };
    // The program's output goes to a pipe this side drains: a terminal the game left, or a full pipe of
    // the game's own output, never holds it, and what it says of a failure reaches the log.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    // The reaper is made before the program: without a thread to reap it, it is not started at all.
    auto pidOf = std::make_shared<std::promise<pid_t>>();
    std::thread reaper;
    try {
        reaper = std::thread([pidFuture = pidOf->get_future(), readFd = out[0], onEnd = std::move(onEnd)]() mutable {
            const pid_t pid = pidFuture.get();
            if (pid > 0) {
                DetachedEnd end = reapDetached(pid, readFd);
                if (onEnd) onEnd(end);
            }
            ::close(readFd);
        });
    } catch (const std::system_error& e) {
        ::close(out[0]);
        ::close(out[1]);
        return fail(e.code().value() != 0 ? e.code().value() : EAGAIN);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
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
    ::close(out[1]);
    pidOf->set_value(rc == 0 ? pid : -1);
    // The program may outlive the caller's frame (a browser opener): it is reaped off the caller's thread.
    reaper.detach();
    return rc == 0 ? true : fail(rc);
}

} // namespace port
