// Folder locks: flock on O_CLOEXEC descriptors of the folders, dropped by forked children.
#include "port/folder_lock.h"

#include "files/file_id.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace port {

namespace {

// Config, data, cache and the program folder, and the new folders a data move leaves.
constexpr int kMaxHeld = 16;

std::mutex g_mutex;
std::atomic<int> g_fds[kMaxHeld];
int g_count = 0;

// A forked child shares the lock of its parent's descriptor: a box process left behind by a dead
// program would keep the folders locked against the next start.
void dropInChild() {
    for (std::atomic<int>& fd : g_fds) {
        const int f = fd.exchange(-1);
        if (f >= 0) close(f);
    }
}

void prepare() {
    for (std::atomic<int>& fd : g_fds) fd.store(-1);
    pthread_atfork(nullptr, nullptr, dropInChild);
}

} // namespace

FolderHold holdFolder(const std::filesystem::path& folder) {
    static std::once_flag once;
    std::call_once(once, prepare);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FolderHold::Unlockable;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return FolderHold::Unlockable;
    }
    std::lock_guard lock(g_mutex);
    // A second descriptor of a folder this process holds would be refused by its own lock.
    for (int i = 0; i < g_count; ++i) {
        const int held = g_fds[i].load();
        if (held >= 0 && easel::fs::file_id_of(held) == easel::fs::file_id(st)) {
            close(fd);
            return FolderHold::Held;
        }
    }
    int r;
    do
        r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? FolderHold::Busy : FolderHold::Unlockable;
    }
    if (g_count == kMaxHeld) {
        close(fd);
        return FolderHold::Unlockable;
    }
    g_fds[g_count++].store(fd);
    return FolderHold::Held;
}

namespace testing {

void releaseFolders() {
    std::lock_guard lock(g_mutex);
    for (int i = 0; i < g_count; ++i) {
        const int fd = g_fds[i].exchange(-1);
        if (fd >= 0) close(fd);
    }
    g_count = 0;
}

} // namespace testing

} // namespace port
