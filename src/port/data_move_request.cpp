// Data-move requests: whether a move may be asked for, the request file across the restart, and carrying it out.
#include "port/data_move.h"

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/log_line.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace port {

namespace fs = std::filesystem;

namespace {

// Slack demanded on top of the data's own size: 67108864 bytes is 64 MiB.
constexpr uint64_t kFreeSpaceMargin = 67108864;
int g_waitLimitMs = 15000;

// The first test keeps the sum in the second from wrapping: without it, a size near UINT64_MAX
// plus the margin would come out small and be accepted. With 100 MiB to move, 164 MiB free is just
// enough and one byte less is refused.
bool refuses(uint64_t needed, uint64_t freeBytes) {
    return needed > UINT64_MAX - kFreeSpaceMargin || freeBytes < needed + kFreeSpaceMargin;
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM also means it exists,
// but belongs to somebody this process may not signal.
bool processAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

} // namespace

fs::path dataMoveRequestPath() { return programFolder() / ".tk-data-move"; }

// The tests run in order and the first that fails supplies the text, so the cheap layout checks
// come before the folder sizes are added up.
std::string dataMoveStatus(bool toPortable) {
    const DataLayout& layout = dataLayout();
    if (toPortable) {
        if (layout.portable)
            return "This installation is already portable.";
        if (!canWriteProgramFolder())
            return "The program folder " + displayPath(layout.programFolder) +
                   " cannot be written (e.g. Program Files). Move the game to a folder you own first.";
        fs::path portable = layout.programFolder / "portable";
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link named "portable" is refused below
        // even when it points to an empty folder.
        fs::file_status st = fs::symlink_status(toLongPath(portable), ec);
        if (!ec && fs::exists(st)) {
            std::error_code lec;
            // An existing empty folder is accepted. One whose contents cannot be listed counts as
            // not empty.
            if (!fs::is_directory(st) || !fs::is_empty(toLongPath(portable), lec) || lec)
                return displayPath(portable) + " already exists and is not empty.";
        }
        uint64_t needed = 0;
        for (const fs::path& s : systemFolders())
            needed += folderSize(s);
        uint64_t freeBytes = freeSpace(layout.programFolder);
        if (refuses(needed, freeBytes))
            return "Not enough free space next to the program (" + formatMegabytes(needed) + " needed, " +
                   formatMegabytes(freeBytes) + " free).";
        return {};
    }
    if (!layout.portable)
        return "This installation is not portable.";
    if (layout.portableForced)
        return "Portable mode is forced by the environment variable TK_PORTABLE=1; remove it first.";
    // Every system folder has to be free of data, and the first that is not gets named.
    for (const fs::path& s : systemFolders())
        if (!holdsNoData(s))
            return displayPath(s) +
                   " already holds data (another installation of the game?). Move or delete it first; nothing is "
                   "overwritten.";
    uint64_t needed = folderSize(layout.dataFolder);
    uint64_t freeBytes = freeSpace(systemDataFolder(false));
    if (refuses(needed, freeBytes))
        return "Not enough free space for the system folder (" + formatMegabytes(needed) + " needed, " +
               formatMegabytes(freeBytes) + " free).";
    return {};
}

std::string requestDataMove(bool toPortable) {
    std::string status = dataMoveStatus(toPortable);
    if (!status.empty())
        return status;
    fs::path request = dataMoveRequestPath();
    // performPendingDataMove reads this back after the restart: the direction on one line, then
    // the process to wait for, e.g. "to-portable" and "pid=4242".
    std::string text = std::string(toPortable ? "to-portable" : "to-system") + "\npid=" + std::to_string(getpid()) + "\n";
    std::error_code ec;
    if (!detail::writeWholeFile(toLongPath(request), text, ec))
        return "Could not write " + displayPath(request) + ".";
    detail::logLinef("[data] restarting to move the data %s",
                     toPortable ? "into the portable folder" : "to the system folder");
    // Control comes back here only when the restart did not happen.
    restartWithSetup(false, {});
    fs::remove(toLongPath(request), ec);
    return "The game could not restart; start it again to move the data.";
}

bool waitForProcessExit(uint32_t pid, int limitMs) {
    // The restart replaces the requesting program in place (same process id): nothing to wait for then.
    if (pid == 0 || pid_t(pid) == getpid())
        return true;
    // The descriptor stands for this one process, so a later reuse of its number cannot mislead
    // the wait. It becomes readable when the process ends.
    int fd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, limitMs);
        while (r < 0 && errno == EINTR);
        close(fd);
        // Zero is a timeout and a negative value a failed poll; both count as not ended, so the
        // caller does not move anything.
        return r > 0;
    }
    // errno is still the one left by pidfd_open: no such process means it has already ended. Other
    // errors, such as a kernel without the call, fall through to polling.
    if (errno == ESRCH)
        return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // The process is tested before the deadline, so even a limit of 0 gets one real check.
    while (processAlive(pid_t(pid))) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Without a request, or with one naming no known direction, both parameters stay untouched.
void performPendingDataMove(std::string& moveMessage, bool& moveFailed) {
    fs::path request = toLongPath(dataMoveRequestPath());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(request, ec)) || ec)
        return;
    std::string text;
    std::error_code rec;
    detail::readWholeFile(request, text, rec, 64 * 1024); // unreadable: no direction, so nothing moves
    // Gone before anything else: a failed or interrupted move is never repeated by itself.
    fs::remove(request, ec);

    std::string direction;
    uint32_t pid = 0;
    size_t pos = 0;
    // A last line without a newline is still read. For "to-system\npid=42\n" (17 characters) pos
    // goes 0, 10, 17, then 18; the pass at 17 yields an empty line, which is ignored.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 3 && line.rfind("pid=", 0) == 0) {
            char* stop = nullptr;
            unsigned long long v = std::strtoull(line.c_str() + 4, &stop, 10);
            // Text without digits or a number beyond 32 bits becomes 0, which waitForProcessExit
            // takes as nobody to wait for.
            pid = (stop == line.c_str() + 4 || v > UINT32_MAX) ? 0 : uint32_t(v);
        } else if (direction.empty() && !line.empty()) {
            // The first line that is neither empty nor a pid wins; later ones are ignored.
            direction = line;
        }
    }
    bool toPortable = direction == "to-portable";
    if (!toPortable && direction != "to-system")
        return;
    detail::logLinef("[data] moving the data %s",
                     toPortable ? "into the portable folder" : "back to the system folders");

    std::string errorText, noteText;
    bool ok = false;
    if (!waitForProcessExit(pid, g_waitLimitMs))
        // Its files may still be open and written: moving them now could lose data.
        errorText = "the previous instance of the game (process " + std::to_string(pid) + ") is still running";
    else
        ok = toPortable ? moveDataToPortable(errorText, noteText) : moveDataToSystem(errorText, noteText);
    if (ok) {
        moveMessage = std::string(toPortable ? "The data was moved into the portable folder. "
                                             : "The data was moved back to the system folder. ") +
                      noteText;
    } else {
        // The closing sentence of the message relies on both move functions leaving the data in
        // place when they fail; keep that true when changing them.
        moveFailed = true;
        moveMessage = std::string("Moving the data ") +
                      (toPortable ? "into the portable folder" : "back to the system folder") + " failed: " + errorText +
                      ". Nothing was changed; the data is where it was.";
    }
    detail::logLinef("[data] %s", moveMessage.c_str());
}

namespace testing {
void setProcessWaitLimit(int ms) { g_waitLimitMs = ms; }
} // namespace testing

} // namespace port
