// Removal at start-up of what the previous version's install left: moved-aside ".old" files and work folders.
#include "port/update/unpack.h"
#include "port/update/update_internal.h"

#include "port/data_dirs.h"
#include "port/file_io.h"

#include <cctype>
#include <thread>

namespace port::update {

using namespace detail;

namespace {

// Deletes in the background what an earlier install left in the install folder.
// startOldFileCleanup looks for leftovers and starts a detached thread only if there are some. The
// thread reads the list that installStagedUpdate appended to, keeps the entries that pass the name
// and folder checks, and tries to delete them in several passes. It then removes the work folders
// and either deletes the list or rewrites it with what remains for a later start. The retry
// settings are shared with the testing hook under a mutex.
struct Retry {
    std::mutex mutex;
    // The first pass does not wait, so the defaults give up after 39 waits of 250 ms, just under
    // 10 seconds.
    int passes = 40;
    std::chrono::milliseconds wait{250};
};
Retry& retry() {
    static Retry r;
    return r;
}

// Only names the installer makes: "name.old" or "name.oldN".
bool isAsideName(const std::string& name) {
    size_t dot = name.rfind(".old");
    if (dot == std::string::npos || dot == 0) return false;
    // Only digits may follow: "game.old2" passes, "game.old.txt" does not.
    for (size_t i = dot + 4; i < name.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Inside the folder also once every link in the entry's parent folders is resolved.
bool resolvesWithin(const fs::path& entry, const fs::path& folder) {
    std::error_code e1, e2;
    // The parent is resolved, not the entry, because an entry that is itself a link is removed as
    // a link. A missing parent gives an error and so a refusal.
    fs::path parent = fs::canonical(entry.parent_path(), e1);
    fs::path root = fs::canonical(folder, e2);
    return !e1 && !e2 && isWithinFolder(parent, root);
}

} // namespace

void startOldFileCleanup() {
    if (programPath().empty()) return;
    const fs::path folder = installFolder();
    auto exists = [](const fs::path& p) {
        std::error_code ec;
        // Does not follow links, so a dangling link counts as present.
        return fs::exists(fs::symlink_status(p, ec));
    };
    bool work = exists(folder / "upd");
    if (!exists(folder / "update-cleanup.txt") && !work && !exists(folder / "update.tmp")) return;
    try {
        // The thread gets its own copies of both paths, so it can outlive this call.
        std::thread(oldFileCleanupThread, folder, folder / "update-cleanup.txt").detach();
    } catch (const std::system_error& e) {
        log("could not start the old-file cleanup: %s", e.what());
    }
}

int oldFileCleanupThread(fs::path folder, fs::path listPath) {
    std::vector<fs::path> pending;
    std::string text;
    if (readFileText(listPath, text)) {
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            // A last line without a newline is still taken.
            std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            start = nl == std::string::npos ? text.size() : nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            for (char& c : line)
                if (c == '\\') c = '/';
            fs::path p = folder / line;
            // Checked after joining, since an absolute line would replace the folder in the join.
            // Refused entries are not deleted and drop out of a rewritten list.
            if (isAsideName(p.filename().string()) && isWithinFolder(p, folder) && resolvesWithin(p, folder))
                pending.push_back(p);
        }
    }

    int passes;
    std::chrono::milliseconds wait;
    {
        // Copied out so the lock is not held while sleeping between passes.
        std::lock_guard lock(retry().mutex);
        passes = retry().passes;
        wait = retry().wait;
    }
    for (int pass = 0; pass < passes && !pending.empty(); pass++) {
        if (pass > 0) std::this_thread::sleep_for(wait);
        std::vector<fs::path> left;
        for (const fs::path& p : pending) {
            // fs::remove unlinks a link itself and never follows it.
            std::error_code ec;
            fs::remove(p, ec);
            // A file that is already gone gives no error and counts as done.
            if (!ec) continue;
            std::error_code se;
            fs::file_status st = fs::symlink_status(p, se);
            if (!se && fs::exists(st)) left.push_back(p);
        }
        pending = std::move(left);
    }

    removeTree(folder / "upd");
    removeTree(folder / "update.tmp");

    std::error_code ec;
    if (pending.empty()) {
        fs::remove(listPath, ec);
        log("removed the previous version's files");
        return 0;
    }
    // Rewritten through a temporary file, so a crash leaves the old list or the new one, never half of it.
    std::string list;
    // Relative to the folder, as the installer writes them, so the next start joins them to the
    // same paths.
    for (const fs::path& p : pending) list += displayPath(p.lexically_relative(folder)) + '\n';
    port::detail::ReplaceFailure failure;
    if (!port::detail::replaceFile(listPath, list, failure))
        log("the list of old files %s not rewritten: %s %s (%s)", displayPath(listPath).c_str(), failure.what,
            displayPath(failure.path).c_str(), failure.ec.message().c_str());
    log("%zu old files still in use; deleted at a later start", pending.size());
    return 0;
}

namespace testing {

void setCleanupRetry(int passes, std::chrono::milliseconds wait) {
    std::lock_guard lock(retry().mutex);
    // Zero or fewer passes restores the defaults, which must match those in Retry.
    retry().passes = passes > 0 ? passes : 40;
    retry().wait = passes > 0 ? wait : std::chrono::milliseconds(250);
}

} // namespace testing

} // namespace port::update
