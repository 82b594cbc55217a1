// Close-on-exec file access, whole-file reads with a size limit, and replacement through a synced temporary file.
#include "port/file_io.h"

#include "files/regular_file.h"
#include "port/data_dirs.h"
#include "port/log_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace port {

namespace {

std::atomic<testing::SaveFault> g_fault{testing::SaveFault::None};

bool faultAt(testing::SaveFault step) { return g_fault.load() == step; }

std::error_code lastError() { return {errno, std::generic_category()}; }

// write() until done; false with errno set on a failure.
bool writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Opens the file with `flags` through open_regular and writes it whole; the close is checked too (a full
// disk can show only there). A file this call created (O_EXCL) and could not write whole is removed.
bool writeFile(const std::filesystem::path& path, std::string_view content, std::error_code& ec, int flags, mode_t mode) {
    ec.clear();
    const easel::fs::OpenResult opened = easel::fs::open_regular(path.c_str(), flags, mode);
    if (!opened) {
        ec = easel::fs::open_error(opened);
        return false;
    }
    const int fd = opened.fd;
    if (!writeAll(fd, content))
        ec = lastError();
    if (::close(fd) != 0 && !ec)
        ec = lastError();
    if (ec && (flags & O_EXCL))
        ::unlink(path.c_str());
    return !ec;
}

} // namespace

namespace detail {

FILE* openFile(const std::filesystem::path& path, const char* mode) {
    return easel::fs::fopen_regular(path.c_str(), mode);
}

bool readWholeFile(const std::filesystem::path& path, std::string& out, std::error_code& ec, uint64_t limit) {
    return easel::fs::read_regular(path.c_str(), out, ec, limit);
}

bool readSmallFile(const std::filesystem::path& path, std::string& out, std::error_code& ec, uint64_t limit) {
    if (readWholeFile(path, out, ec, limit))
        return true;
    if (ec != std::errc::file_too_large)
        return false;
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert(path.string()).second)
            return false;
    }
    // Its size as it is now; a file that grew past the limit while being read shows its new one.
    struct stat st{};
    const std::string size = ::stat(path.c_str(), &st) == 0 ? std::to_string(uint64_t(st.st_size)) + " bytes"
                                                            : "more than that";
    logLine("[files] " + displayPath(path) + " is " + size + ", over the limit of " + std::to_string(limit) +
                " bytes for it: not read",
            true);
    return false;
}

bool writeWholeFile(const std::filesystem::path& path, std::string_view content, std::error_code& ec) {
    return writeFile(path, content, ec, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

bool writeNewFile(const std::filesystem::path& path, std::string_view content, std::error_code& ec) {
    return writeFile(path, content, ec, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

bool replaceFile(const std::filesystem::path& path, std::string_view content, ReplaceFailure& failure, bool durable) {
    std::filesystem::path tmp = path.string() + ".tmp";
    failure = {};
    // A pipe or a device of that name is not replaced (a folder refuses the rename itself).
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        easel::fs::OpenResult kind;
        kind.kind = st.st_mode & S_IFMT;
        failure.what = "could not replace";
        failure.path = path;
        failure.ec = easel::fs::open_error(kind);
        return false;
    }
    // The replaced file's permission bits: a file the player made private stays so.
    mode_t keptMode = 0;
    bool keepMode = false;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        keptMode = st.st_mode & 07777;
        keepMode = true;
    }
    failure.path = tmp;
    int fd = -1;
    if (faultAt(testing::SaveFault::OpenTemp)) {
        errno = EACCES;
    } else {
        // Created new, so nothing of that name is written through: what an earlier save left behind (or a
        // link or a pipe put there) is removed first.
        for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
            const easel::fs::OpenResult r = easel::fs::open_regular(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            fd = r.fd;
            errno = r.error;
            if (fd < 0 && (r.error != EEXIST || attempt == 1 || ::unlink(tmp.c_str()) != 0))
                break;
        }
    }
    if (fd < 0) {
        failure.what = "could not create";
        failure.ec = lastError();
        return false;
    }
    if (keepMode && ::fchmod(fd, keptMode) != 0) {
        failure.what = "could not write";
        failure.ec = lastError();
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        return false;
    }
    bool written, synced = false;
    if (faultAt(testing::SaveFault::Write)) {
        // An injected write failure stops at the halfway point, so the temporary file is left partly written.
        writeAll(fd, content.substr(0, content.size() / 2));
        errno = ENOSPC;
        written = false;
    } else {
        written = writeAll(fd, content);
    }
    if (written) {
        if (faultAt(testing::SaveFault::Sync))
            errno = EIO;
        else
            synced = !durable || ::fsync(fd) == 0;
    }
    if (!written || !synced) {
        failure.what = "could not write";
        failure.ec = lastError();
    }
    if (::close(fd) != 0 && !failure.what) {
        failure.what = "could not write";
        failure.ec = lastError();
    }
    if (!failure.what) {
        std::error_code ec;
        if (faultAt(testing::SaveFault::Rename))
            ec = std::make_error_code(std::errc::permission_denied);
        else
            std::filesystem::rename(tmp, path, ec);
        if (!ec && !durable)
            return true;
        if (!ec) {
            // The rename itself reaches the disk with its folder.
            int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
            return true;
        }
        failure.what = "could not replace";
        failure.path = path;
        failure.ec = ec;
    }
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return false;
}

bool linkedFile(const std::filesystem::path& path, std::filesystem::path& target, std::string& why) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        target = path;
        return true;
    }
    // realpath follows the whole chain (and the links of the folders on the way) as the kernel would.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        const int error = errno;
        if (error == ELOOP) {
            why = "is a link that leads round in a loop";
        } else if (error == ENOENT) {
            std::error_code ec;
            const std::filesystem::path to = std::filesystem::read_symlink(path, ec);
            why = "is a link to a place that is not there";
            if (!ec) why += ", " + displayPath(fromLongPath(to));
        } else {
            why = "is a link that cannot be followed (" + std::generic_category().message(error) + ")";
        }
        return false;
    }
    target = resolved;
    std::free(resolved);
    if (::stat(target.c_str(), &st) != 0) {
        why = "is a link to " + displayPath(fromLongPath(target)) + ", which cannot be looked at (" +
              std::generic_category().message(errno) + ")";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "is a link to " + displayPath(fromLongPath(target)) + ", which is " + easel::fs::kind_name(st.st_mode & S_IFMT) +
              ", not a file";
        return false;
    }
    return true;
}

bool moveAsideUnique(const std::filesystem::path& from, const std::filesystem::path& to, std::filesystem::path& moved,
                     std::error_code& ec) {
    for (int n = 1; n <= 99; ++n) {
        const std::filesystem::path name = n == 1 ? to : std::filesystem::path(to.string() + "." + std::to_string(n));
        // RENAME_NOREPLACE: a copy set aside earlier is never written over.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            moved = name;
            ec.clear();
            return true;
        }
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL) {
            ec = lastError();
            return false;
        }
        // A file system without the flag: a hard link refuses an existing name just the same.
        if (::link(from.c_str(), name.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            ec = lastError();
            return false;
        }
        ::unlink(from.c_str());
        moved = name;
        ec.clear();
        return true;
    }
    ec = std::make_error_code(std::errc::file_exists);
    return false;
}

std::string singleLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            out += c;
    return out;
}

} // namespace detail

namespace testing {

void injectSaveFault(SaveFault fault) { g_fault.store(fault); }

} // namespace testing

} // namespace port
