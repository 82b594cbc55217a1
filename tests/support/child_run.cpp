// Running a function in a forked child whose text comes back through a pipe.
#include "child_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tktest {

namespace {

// A fork with the parent's stdio flushed, so that the child does not write its buffered text again.
pid_t forkFlushed() {
    // fork copies unflushed stdio buffers, so text still pending here would come out twice once
    // both processes flushed. A null stream flushes every open output stream.
    std::fflush(nullptr);
    return fork();
}

// Reaps the child, starting the wait again when a signal handler interrupts it.
int waitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

} // namespace

ChildRun runInChild(const std::function<void(const ChildWrite& write)>& fn, int seconds, std::string_view timedFrom,
                    std::string_view doneAt) {
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        run.stopped = "no pipe";
        return run;
    }
    const pid_t pid = forkFlushed();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        run.stopped = "no child process";
        return run;
    }
    if (pid == 0) {
        close(fds[0]);
        fn([&](std::string_view text) {
            // A pipe may take only part of the text, so the loop goes on from the bytes already
            // accepted.
            for (size_t at = 0; at < text.size();) {
                const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) _exit(1);
                at += size_t(n);
            }
        });
        // _exit skips atexit handlers, static destructors and the stdio flush, which belong to the
        // parent's test program.
        _exit(0);
    }
    // While the parent held a write end, read would never report end of file after the child's
    // exit.
    close(fds[1]);
    bool timed = timedFrom.empty();
    bool done = false; // doneAt was written
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        // Until timedFrom has been seen, poll waits without limit. A limit already used up gives
        // 0, the same as a poll that timed out.
        const int ready = !timed ? poll(&p, 1, -1) : left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            kill(pid, SIGKILL);
            run.stopped = timedFrom.empty() ? "still running after " + std::to_string(seconds) + " s"
                                            : "still running " + std::to_string(seconds) + " s after writing \"" +
                                                  std::string(timedFrom) + "\"";
            break;
        }
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buf, size_t(n));
        // The search covers all the output so far, because a marker can arrive split over two
        // reads, such as "rea" and then "dy".
        if (!timed && run.output.find(timedFrom) != std::string::npos) {
            timed = true;
            end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        }
        // Checked only once the clock runs, though one read may bring both markers and satisfy
        // both tests.
        if (timed && !doneAt.empty() && run.output.find(doneAt) != std::string::npos) {
            kill(pid, SIGKILL);
            done = true;
            break;
        }
    }
    close(fds[0]);
    const int status = waitStatus(pid);
    // After the parent's own SIGKILL the status says nothing about the code under test, so it is
    // not judged.
    if (!run.stopped.empty() || done) return run;
    if (WIFSIGNALED(status))
        run.stopped = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.stopped = "exited with status " + std::to_string(WEXITSTATUS(status));
    return run;
}

int exitCodeInChild(const std::function<int()>& fn) {
    const pid_t pid = forkFlushed();
    if (pid < 0) return -1;
    // Only the low 8 bits of the result reach the parent: 256 arrives as 0, and -1 as 255.
    if (pid == 0) _exit(fn());
    const int status = waitStatus(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool endedWithin(pid_t pid, int seconds, int* status) {
    // A bound, not a pause: the wait ends as the child does.
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    // A pidfd turns readable when its process ends, and polling it does not reap the child.
    pollfd p{pidfd, POLLIN, 0};
    int ready = -1;
    if (pidfd >= 0) {
        while ((ready = poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {}
        close(pidfd);
    }
    // ready is still -1 when no pidfd could be opened, so the child is then killed at once and
    // reported as not ended. The pid cannot have been reused, as the child is reaped only below.
    const bool ended = ready == 1;
    if (!ended) kill(pid, SIGKILL);
    *status = waitStatus(pid);
    return ended;
}

} // namespace tktest
