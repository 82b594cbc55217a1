// Installing a staged update: every file moved in with the old one kept aside, restart, and rollback when
// a file cannot be moved in or the new program does not start.
#include "port/update/update_internal.h"

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/settings/settings.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <cstdio>
#include <cerrno>
#include <cstring>

namespace port::update {

using namespace detail;

namespace {

// The cleanup list is a few lines per update; one larger than this is not read to be put back.
constexpr uint64_t kListLimit = 1 << 20;

struct InstallRecord {
    fs::path target;
    fs::path aside; // empty when nothing was replaced
};

// A rename, or a copy and delete across file systems; an existing destination is replaced.
bool moveFile(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    fs::rename(from, to, ec);
    if (ec != std::errc::cross_device_link) return !ec;
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::remove(from, ec);
    return !ec;
}

bool entryExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The ".old" name, or ".old2", ".old3"... when an older aside file cannot be removed.
fs::path asideName(const fs::path& target) {
    for (int n = 1; n < 1000; n++) {
        fs::path candidate = target.string() + ".old" + (n == 1 ? std::string() : std::to_string(n));
        if (!entryExists(candidate)) return candidate;
        std::error_code ec;
        fs::remove(candidate, ec);
        if (!entryExists(candidate)) return candidate;
    }
    return target.string() + ".old";
}

std::string relativeText(const fs::path& p, const fs::path& folder) {
    return displayPath(p.lexically_relative(folder));
}

// Makes the folders of path below the install folder that are missing, noting each it made, outermost first.
void makeFolders(const fs::path& path, const fs::path& folder, std::vector<fs::path>& made) {
    std::vector<fs::path> missing;
    for (fs::path p = path; p != folder && isWithinFolder(p, folder) && !entryExists(p); p = p.parent_path())
        missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code ec;
        if (!fs::create_directory(*it, ec)) return; // the move that needs it fails and says why
        made.push_back(*it);
    }
}

// Puts back what the journal moved, newest first: the new file goes, the old one returns to its name, and
// the folders made for new files go once empty. The count of files that could not be put back (each logged).
size_t rollBack(const std::vector<InstallRecord>& journal, const std::vector<fs::path>& madeFolders) {
    size_t failed = 0;
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        std::error_code e;
        fs::remove(it->target, e);
        if (!it->aside.empty()) {
            if (!moveFile(it->aside, it->target, e)) {
                log("rollback of %s failed: %s", displayPath(it->target).c_str(), e.message().c_str());
                failed++;
            }
        } else if (e) {
            log("rollback of %s failed: %s", displayPath(it->target).c_str(), e.message().c_str());
            failed++;
        }
    }
    for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) {
        std::error_code e;
        fs::remove(*it, e); // only an empty folder goes
    }
    return failed;
}

std::mutex g_beforeRestartMutex;
std::function<void()> g_beforeRestart;

void beforeRestart() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_beforeRestartMutex);
        hook = g_beforeRestart;
    }
    if (hook) hook();
}

} // namespace

bool isWithinFolder(const fs::path& path, const fs::path& folder) {
    // Case-sensitive: on this system two names differing in case are two files.
    fs::path p = path.lexically_normal(), f = folder.lexically_normal();
    auto pi = p.begin();
    for (const fs::path& element : f) {
        if (element.empty()) continue;
        if (pi == p.end() || *pi != element) return false;
        ++pi;
    }
    for (; pi != p.end(); ++pi)
        if (*pi == "..") return false;
    return true;
}

void installStagedUpdate() {
    UpdaterState& u = updater();
    fs::path staged;
    std::string tag;
    {
        std::lock_guard lock(u.mutex);
        if (u.state != State::Ready || u.busy) return;
        staged = u.stagedRoot;
        tag = u.shown.tag;
        u.state = State::Installing;
    }
    const fs::path folder = installFolder();
    log("installing %s from %s into %s", tag.c_str(), displayPath(staged).c_str(), displayPath(folder).c_str());

    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code se;
        if (fs::is_regular_file(it->path(), se)) files.push_back(it->path().lexically_relative(staged));
    }
    // A fixed order makes the journal and the cleanup list the same on every system.
    std::sort(files.begin(), files.end());
    if (files.empty()) return setState(State::Failed, "The staged update is empty.");

    std::vector<InstallRecord> journal;
    std::vector<fs::path> madeFolders;
    std::string error;
    for (const fs::path& rel : files) {
        const std::string relText = displayPath(rel);
        if (isPortableMarker(*rel.begin())) {
            log("skipped %s (portable data)", relText.c_str());
            continue;
        }
        const fs::path target = folder / rel;
        if (!isWithinFolder(target, folder)) {
            error = "bad path in the package";
            break;
        }
        makeFolders(target.parent_path(), folder, madeFolders);
        fs::path aside;
        if (entryExists(target)) {
            aside = asideName(target);
            if (!moveFile(target, aside, ec)) {
                error = "could not move " + relText + " aside: " + ec.message();
                break;
            }
        }
        if (!moveFile(staged / rel, target, ec)) {
            error = "could not install " + relText + ": " + ec.message();
            std::error_code back;
            if (!aside.empty()) moveFile(aside, target, back);
            break;
        }
        journal.push_back({target, aside});
    }

    if (!error.empty()) {
        log("install failed: %s; rolling back %zu files", error.c_str(), journal.size());
        rollBack(journal, madeFolders);
        return setState(State::Failed, "Installing failed (" + error + "); the old version was kept.");
    }

    // The list as it was, to put back when the new program does not start and its old files return.
    const fs::path listPath = folder / "update-cleanup.txt";
    std::string listBefore;
    std::error_code listRead;
    port::detail::readWholeFile(toLongPath(listPath), listBefore, listRead, kListLimit);
    const bool listExisted = listRead != std::errc::no_such_file_or_directory;
    const bool listKnown = !listRead || !listExisted; // read whole, or known to be missing
    bool listed = false;
    if (std::any_of(journal.begin(), journal.end(), [](const InstallRecord& r) { return !r.aside.empty(); })) {
        std::string text;
        for (const InstallRecord& r : journal)
            if (!r.aside.empty()) text += relativeText(r.aside, folder) + '\n';
        FILE* list = port::detail::openFile(toLongPath(listPath), "ab");
        bool noted = list && std::fwrite(text.data(), 1, text.size(), list) == text.size();
        int error = errno;
        if (list && std::fclose(list) != 0 && noted) {
            noted = false;
            error = errno;
        }
        listed = list != nullptr;
        if (!noted)
            log("the old files to remove later could not be noted in %s (%s); they stay beside the new ones",
                displayPath(listPath).c_str(), std::strerror(error));
    }
    removeTree(folder / "upd");
    log("installed %zu files; restarting", journal.size());

    saveSettings();
    beforeRestart();
    const int cause = restartWithSetup(false, programPath());
    // Still here: the new program did not start. The player keeps the version that runs now.
    const std::string why = systemMessage(cause);
    log("the new version could not be started (%s); putting the old version back", why.c_str());
    const size_t failed = rollBack(journal, madeFolders);
    if (listed && listKnown) {
        std::error_code removed;
        port::detail::ReplaceFailure failure;
        if (!listExisted) {
            if (!fs::remove(toLongPath(listPath), removed) && removed)
                log("%s could not be removed: %s", displayPath(listPath).c_str(), removed.message().c_str());
        } else if (!port::detail::replaceFile(toLongPath(listPath), listBefore, failure)) {
            log("%s was not put back: %s %s (%s)", displayPath(listPath).c_str(), failure.what,
                displayPath(failure.path).c_str(), failure.ec.message().c_str());
        }
    }
    if (failed == 0)
        return setState(State::Failed, "The new version could not be started (" + why +
                                           "); the old version was put back.");
    const std::string count = failed == 1 ? "1 file" : std::to_string(failed) + " files";
    setState(State::Failed, "The new version could not be started (" + why + "), and " + count +
                                " of the old version could not be put back (the log names " +
                                (failed == 1 ? "it" : "them") + "). Download the game again from the release page.");
}

namespace testing {

void setBeforeRestart(std::function<void()> hook) {
    std::lock_guard lock(g_beforeRestartMutex);
    g_beforeRestart = std::move(hook);
}

} // namespace testing

} // namespace port::update
