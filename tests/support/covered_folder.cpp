// Namespaces and the tmpfs that covers a test's folder.
#include "covered_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tktest {

namespace {

// The text goes out in a single write because the kernel takes an id map whole, and only once per
// namespace.
bool writeProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// Shared by coverFolder, which starts its message with this text, and coverFailureCode, which
// recognises it.
constexpr const char kNoNamespaceStep[] = "no user namespace";

// Reads errno, so it has to be called before anything else can change it.
bool failed(std::string& why, const char* step) {
    why = std::string(step) + ": " + std::strerror(errno);
    return false;
}

} // namespace

bool coverFolder(const std::filesystem::path& folder, Cover cover, std::string& why) {
    // Both ids are read before unshare, since in a new user namespace without a map they would
    // show as the overflow id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed(why, kNoNamespaceStep);
    // The caller's own ids inside: nothing runs more privileged than the caller.
    if (!writeProcFile("/proc/self/setgroups", "deny") && errno != ENOENT) return failed(why, "setgroups");
    // The fields are the id inside, the id outside and the length: "1000 1000 1" maps user 1000 to
    // itself and nobody else.
    if (!writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
        return failed(why, "uid_map");
    // An unprivileged process may write this map only after setgroups has been denied, hence the
    // order.
    if (!writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return failed(why, "gid_map");
    // Keeps the tmpfs mounted below from spreading to other mount namespaces.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed(why, "private mounts");
    const unsigned long flags = MS_NOSUID | MS_NODEV | (cover == Cover::ReadOnly ? MS_RDONLY : 0);
    // The mount hides what the folder held without deleting it. At 256k, 64 blocks of 4096 bytes
    // fill it.
    if (mount("tmpfs", folder.c_str(), "tmpfs", flags, "size=256k,mode=0700") != 0) return failed(why, "tmpfs");
    if (cover == Cover::ReadOnly) return true;
    // Fill it: whole blocks, then single bytes, until the disk says no more.
    const std::string filler = (folder / "filler").string();
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failed(why, "filler");
    static char block[4096];
    while (write(fd, block, sizeof block) == ssize_t(sizeof block)) {
    }
    // Single bytes use up whatever a short block write left, and the loop ends on a failed write
    // whose errno is tested next, before close can change it.
    while (write(fd, block, 1) == 1) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    if (!full) return failed(why, "filling the disk");
    return true;
}

int coverFailureCode(const std::string& why) {
    // A prefix test, because the error text follows the step: "no user namespace: ..." gives 77,
    // "tmpfs: ..." gives 78.
    return why.starts_with(kNoNamespaceStep) ? kNoNamespace : kNotCovered;
}

int runWithCoveredFolder(const std::filesystem::path& folder, Cover cover, const std::function<int()>& fn,
                         std::string* why) {
    // The child says why it could not cover the folder through a pipe.
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) {
        if (why) *why = std::string("pipe: ") + std::strerror(errno);
        return kNotCovered;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        if (why) *why = std::string("fork: ") + std::strerror(errno);
        close(said[0]);
        close(said[1]);
        return kNotCovered;
    }
    if (pid == 0) {
        close(said[0]);
        std::string step;
        if (!coverFolder(folder, cover, step)) {
            const bool told = write(said[1], step.data(), step.size()) == ssize_t(step.size());
            // A reason that did not get through whole gives kNotCovered, so a test never skips
            // without saying why.
            _exit(told ? coverFailureCode(step) : kNotCovered);
        }
        // Closed before fn runs, so the parent's read loop ends once the folder is covered.
        close(said[1]);
        _exit(fn());
    }
    close(said[1]);
    std::string step;
    char buf[256];
    for (ssize_t n; (n = read(said[0], buf, sizeof buf)) != 0;) {
        if (n > 0) step.append(buf, size_t(n));
        else if (errno != EINTR) break;
    }
    close(said[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (why) *why = step;
    // fn's own result shares this range with 77 and 78; an empty step tells that the cover itself
    // succeeded. A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tktest
