// Runs a program with a folder covered by a small tmpfs that is already full, in a mount namespace of
// a user namespace of its own, so no root is needed: full_disk_run <folder> <program> [arguments...].
// The program runs as the caller's user. Exit 77 when the system grants no user namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool writeText(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

[[noreturn]] void fail(const char* what, int code = 1) {
    std::fprintf(stderr, "full_disk_run: %s: %s\n", what, std::strerror(errno));
    _exit(code);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: full_disk_run <folder> <program> [arguments...]\n");
        return 2;
    }
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("no user namespace", 77);
    // The caller's own ids inside: the program is no more privileged than its caller.
    if (!writeText("/proc/self/setgroups", "deny") && errno != ENOENT) fail("setgroups");
    if (!writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) fail("uid_map");
    if (!writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) fail("gid_map");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
    if (mount("tmpfs", argv[1], "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) fail("tmpfs", 77);
    // Fill it: whole blocks, then single bytes, until the disk says no more.
    const std::string filler = std::string(argv[1]) + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("filler");
    static char block[4096];
    while (write(fd, block, sizeof block) == ssize_t(sizeof block)) {
    }
    while (write(fd, block, 1) == 1) {
    }
    if (errno != ENOSPC) fail("filling the disk");
    close(fd);
    execv(argv[2], argv + 2);
    fail("exec");
}
