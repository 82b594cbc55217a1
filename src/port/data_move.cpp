// The move procedures: check, copy into staging, switch by renaming, then remove the old data.
#include "port/data_move.h"

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/log_line.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace port {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFreeSpaceMargin = 67108864; // 64 MiB above the data's size

// Consulted before the file operations that a test can make fail. While it is empty, fault()
// answers with no error and the real operation runs.
testing::FileOpFault g_fault;

std::error_code fault(testing::FileOp op, const fs::path& p) {
    return g_fault ? g_fault(op, p) : std::error_code();
}

// An injected error takes the place of the rename: the file system is left alone and the caller
// sees the error in ec as if the system had reported it.
void renamePath(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec = fault(testing::FileOp::Rename, from);
    if (!ec)
        fs::rename(from, to, ec);
}

void createFolders(const fs::path& p, std::error_code& ec) {
    ec = fault(testing::FileOp::CreateFolder, p);
    if (!ec)
        fs::create_directories(p, ec);
}

// Removes a path with everything in it; true when nothing is left.
bool removeCompletely(const fs::path& p) {
    // The plain remove handles files, links and empty folders. A folder with contents makes it
    // fail, and only then is the recursive removal tried. A path that is already missing gives
    // false without an error, so it counts as removed.
    std::error_code ec;
    if (!fs::remove(p, ec) && ec) {
        ec.clear();
        fs::remove_all(p, ec);
    }
    // The link itself is looked at, not its target, so a dangling link still counts as something
    // left behind.
    std::error_code ec2;
    return !fs::exists(fs::symlink_status(p, ec2));
}

bool isLinkStatus(const fs::file_status& st) { return fs::is_symlink(st); }

// An entry of a folder listing; the listing's own error in ec.
std::vector<fs::path> listFolder(const fs::path& folder, std::error_code& ec) {
    // On an error the entries read so far are still returned, so a caller that needs the complete
    // listing has to test ec.
    std::vector<fs::path> out;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path());
    return out;
}

std::string name(const fs::path& p) { return p.filename().string(); }

// With 100 MiB to move, at least 164 MiB must be free. A free space of UINT64_MAX, which freeSpace
// gives when it is unknown, does not refuse a move.
bool freeSpaceRefuses(uint64_t needed, uint64_t freeBytes) {
    // Unsigned: a huge size wraps instead of passing, so compare against the margin separately.
    return needed > UINT64_MAX - kFreeSpaceMargin || freeBytes < needed + kFreeSpaceMargin;
}

// One destination folder with its staging folder. The flag tells which of the two paths currently
// holds the copied data, and rollBack relies on it.
struct MoveTarget {
    fs::path folder;
    fs::path staging;
    bool installed = false;
};

// Returns the index of the folder's entry, adding one when it is new, so kinds that share a system
// folder share one target and one staging folder. An index stays valid when a later push_back
// reallocates the vector; a reference would not.
size_t targetFor(std::vector<MoveTarget>& targets, const fs::path& folder) {
    for (size_t i = 0; i < targets.size(); ++i)
        if (targets[i].folder == folder)
            return i;
    // Staging is a sibling of the final folder, made by appending to its name, so the later switch
    // is a rename within one parent folder.
    targets.push_back({folder, fs::path(folder.string() + ".tk-tmp"), false});
    return targets.size() - 1;
}

// Undoes a move to the system folders at any stage: targets already switched lose their final
// folder, the others their staging folder. This loses no portable data, because the portable
// folder is still complete whenever it is called.
void rollBack(std::vector<MoveTarget>& targets) {
    for (auto& t : targets)
        removeCompletely(t.installed ? t.folder : t.staging);
}

} // namespace

MovedFileKind classifyMovedFile(const std::string& n) {
    // What the config folder holds (settings and its temporary, backup and set-aside copies, the install and
    // run state and the run logs), so each is found again where it is read.
    for (const char* config : {"settings.ini", "install.ini", "last_run_state.ini", "last_run.log", "previous_run.log",
                               ".last_exit_status"}) {
        size_t len = std::strlen(config);
        // The name must end after the prefix or go on with a dot: "settings.ini" and
        // "settings.ini.bak" are settings, while "settings.ini2" falls through to Data.
        if (n.compare(0, len, config) == 0 && (n.size() == len || n[len] == '.'))
            return MovedFileKind::Config;
    }
    // rfind with position 0 can only match at the start, so this is a prefix test.
    if (n.rfind("pipeline_cache.", 0) == 0 || n.rfind("dawn_cache.", 0) == 0)
        return MovedFileKind::Cache;
    return MovedFileKind::Data;
}

// Copies one file or a whole tree, depth first, and stops at the first failure with errorText set.
// What was copied up to then stays in the destination; both moves copy into staging folders and
// discard those.
bool copyTree(const fs::path& source, const fs::path& destination, std::string& errorText) {
    std::error_code ec;
    // The first query describes the entry itself, the second follows a link. A link whose target
    // is gone therefore fails with the system's message, and one with a live target is refused by
    // the link test further down.
    fs::file_status link = fs::symlink_status(source, ec);
    fs::file_status st = ec ? fs::file_status() : fs::status(source, ec);
    // Skipping an entry would lose it when the sources are removed after the switch: it fails the move.
    if (ec) {
        errorText = "could not copy " + displayPath(source) + ": " + ec.message();
        return false;
    }
    if (isLinkStatus(link)) {
        errorText = "could not copy " + displayPath(source) + ": it is a symbolic link, which a move does not carry";
        return false;
    }
    if (!fs::is_directory(st)) {
        ec = fault(testing::FileOp::Copy, source);
        if (!ec)
            fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            errorText = "could not copy " + displayPath(source) + ": " + ec.message();
            return false;
        }
        // A copy counts only when both sizes can be read and agree. file_size returns the same
        // value for each failure, so the errors must be tested along with the sizes, or two
        // failures would look like a match.
        std::error_code sec, dec;
        uintmax_t ss = fs::file_size(source, sec);
        uintmax_t ds = fs::file_size(destination, dec);
        if (sec && dec) {
            errorText = "could not copy " + displayPath(source) + ": " + sec.message();
            return false;
        }
        if (sec || dec || ss != ds) {
            errorText = "could not copy " + displayPath(source) + ": " + std::make_error_code(std::errc::io_error).message();
            return false;
        }
        return true;
    }
    // The folder is made before its entries are listed, so an empty folder is carried over too.
    createFolders(destination, ec);
    if (ec) {
        errorText = "could not create " + displayPath(destination) + ": " + ec.message();
        return false;
    }
    std::vector<fs::path> entries = listFolder(source, ec);
    if (ec) {
        errorText = "could not read " + displayPath(source) + ": " + ec.message();
        return false;
    }
    for (const fs::path& e : entries)
        if (!copyTree(e, destination / e.filename(), errorText))
            return false;
    return true;
}

// Gathers the system folders into one portable folder. Up to the rename of the staging folder each
// failure returns false with the sources untouched; after it the move has succeeded, and trouble
// with removing the old folders is only reported in noteText.
bool moveDataToPortable(std::string& errorText, std::string& noteText) {
    fs::path program = programFolder(); // the layout is still being decided
    fs::path portable = toLongPath(program / "portable");
    fs::path tmp = toLongPath(program / "portable.tk-tmp");
    std::error_code ec;

    // An empty real folder is removed to free the name for the rename. A file, a link or a folder
    // with contents stops the move.
    fs::file_status pst = fs::symlink_status(portable, ec);
    if (!ec && fs::exists(pst)) {
        std::error_code lec;
        if (fs::is_directory(pst) && fs::is_empty(portable, lec) && !lec) {
            fs::remove(portable, lec);
        } else {
            errorText = displayPath(portable) + " already exists and is not empty";
            return false;
        }
    }

    std::vector<fs::path> sources;
    for (const fs::path& s : systemFolders())
        sources.push_back(toLongPath(s));

    // The entries of all sources end up side by side in one folder, so their top-level names must
    // differ. Two folders that both hold "settings.ini" would overwrite one another; this is found
    // before anything is copied.
    std::vector<std::vector<fs::path>> listings;
    std::vector<std::string> names;
    for (const fs::path& s : sources) {
        std::error_code sec;
        // A system folder that was never made contributes an empty listing and is no error.
        if (!fs::exists(fs::symlink_status(s, sec))) {
            listings.emplace_back();
            continue;
        }
        std::vector<fs::path> entries = listFolder(s, sec);
        if (sec) {
            errorText = "could not read " + displayPath(s) + ": " + sec.message();
            return false;
        }
        for (const fs::path& e : entries) {
            for (const std::string& n : names)
                if (n == name(e)) {
                    errorText = "two system folders both hold " + n;
                    return false;
                }
            names.push_back(name(e));
        }
        listings.push_back(std::move(entries));
    }

    uint64_t needed = 0;
    for (const fs::path& s : sources)
        needed += folderSize(s);
    uint64_t freeBytes = freeSpace(program);
    if (freeSpaceRefuses(needed, freeBytes)) {
        errorText = "not enough free space in " + displayPath(program) + " (" + formatMegabytes(needed) + " needed, " +
                    formatMegabytes(freeBytes) + " free)";
        return false;
    }

    // Staging left by an interrupted move is cleared first, so that stale files cannot end up in
    // the new portable folder.
    removeCompletely(tmp);
    createFolders(tmp, ec);
    if (ec) {
        errorText = "could not create " + displayPath(tmp) + ": " + ec.message();
        return false;
    }
    for (const auto& entries : listings)
        for (const fs::path& e : entries)
            if (!copyTree(e, tmp / e.filename(), errorText)) {
                removeCompletely(tmp);
                return false;
            }

    // This is the switch: the complete copy gets its final name in one step, so a partly filled
    // folder never appears as "portable".
    renamePath(tmp, portable, ec);
    if (ec) {
        errorText = "could not rename " + displayPath(tmp) + " to " + displayPath(portable) + ": " + ec.message();
        removeCompletely(tmp);
        return false;
    }
    detail::logLinef("[data] copied %s into %s", formatMegabytes(needed).c_str(), displayPath(portable).c_str());

    // The data is already in place, so a source that cannot be removed adds a note for the player
    // and does not fail the move.
    for (const fs::path& s : sources)
        if (!removeCompletely(s))
            noteText += "The old folder " + displayPath(s) + " could not be removed completely; delete it by hand. ";
    return true;
}

// Spreads the portable folder over the system folders by the kind of each top-level entry. The
// order matters: stage the copies, install them, remove the marker, then set the portable folder
// aside. Each step before the last can be undone by removing the new copies and restoring the
// marker.
bool moveDataToSystem(std::string& errorText, std::string& noteText) {
    fs::path program = programFolder(); // the layout is still being decided
    fs::path portable = toLongPath(program / "portable");
    std::error_code ec;
    fs::file_status pst = fs::symlink_status(portable, ec);
    if (ec || isLinkStatus(pst) || !fs::is_directory(pst)) {
        errorText = "there is no portable folder " + displayPath(portable);
        return false;
    }

    std::vector<MoveTarget> targets;
    // All three folders are registered up front, so each is checked for existing data and created
    // even when no portable entry belongs in it.
    for (FolderKind k : {FolderKind::Config, FolderKind::Data, FolderKind::Cache})
        targetFor(targets, toLongPath(systemFolder(k, false)));

    struct Pair {
        fs::path entry;
        size_t target;
    };
    std::vector<Pair> pairs;
    std::vector<fs::path> entries = listFolder(portable, ec);
    if (ec) {
        errorText = "could not read " + displayPath(portable) + ": " + ec.message();
        return false;
    }
    for (const fs::path& e : entries) {
        if (name(e).starts_with(kWriteProbePrefix)) // a probe a crash left behind
            continue;
        MovedFileKind kind = classifyMovedFile(name(e));
        FolderKind folderKind = kind == MovedFileKind::Config ? FolderKind::Config
                                : kind == MovedFileKind::Cache ? FolderKind::Cache
                                                               : FolderKind::Data;
        pairs.push_back({e, targetFor(targets, toLongPath(systemFolder(folderKind, false)))});
    }

    // All targets are checked before any is changed. A folder with nothing but launcher logs
    // passes, and its logs are dealt with at the switch.
    for (const MoveTarget& t : targets)
        if (!holdsNoData(t.folder)) {
            errorText = displayPath(t.folder) + " already holds data (another installation?); move or delete it first";
            return false;
        }

    uint64_t needed = folderSize(portable);
    uint64_t freeBytes = freeSpace(targets.front().folder);
    if (freeSpaceRefuses(needed, freeBytes)) {
        errorText = "not enough free space for " + displayPath(targets.front().folder) + " (" +
                    formatMegabytes(needed) + " needed, " + formatMegabytes(freeBytes) + " free)";
        return false;
    }

    // Every staging folder exists before the first copy, since the pairs may go to any target in
    // any order.
    for (MoveTarget& t : targets) {
        removeCompletely(t.staging);
        createFolders(t.staging, ec);
        if (ec) {
            errorText = "could not create " + displayPath(t.staging) + ": " + ec.message();
            rollBack(targets);
            return false;
        }
    }
    for (const Pair& p : pairs)
        if (!copyTree(p.entry, targets[p.target].staging / p.entry.filename(), errorText)) {
            rollBack(targets);
            return false;
        }

    // Targets are switched one after another, so a failure can find some installed and others
    // still staged; rollBack handles that mix.
    for (MoveTarget& t : targets) {
        std::error_code fec;
        if (fs::exists(fs::symlink_status(t.folder, fec))) {
            // Launcher logs already there stay, unless the portable folder brings a file of the same name.
            std::error_code lec;
            // The old folder has to go before staging can take its name, so its logs are moved
            // into staging first. When both hold "last_run.log", the portable one wins and the old
            // one goes with the folder.
            for (const fs::path& e : listFolder(t.folder, lec)) {
                std::error_code sec;
                if (fs::exists(fs::symlink_status(t.staging / e.filename(), sec)))
                    continue;
                std::error_code rec;
                renamePath(e, t.staging / e.filename(), rec);
            }
            removeCompletely(t.folder);
        }
        renamePath(t.staging, t.folder, ec);
        if (ec) {
            errorText = "could not rename " + displayPath(t.staging) + " to " + displayPath(t.folder) + ": " + ec.message();
            rollBack(targets);
            return false;
        }
        // Set directly after the rename: from here on a rollback has to remove the final folder,
        // because the staging path no longer exists.
        t.installed = true;
    }

    fs::path marker = toLongPath(program / "portable.txt");
    bool markerRemoved = false;
    std::error_code mec;
    bool markerWasFolder = false;
    // Written back after a failed switch when the marker was a file whose own text could not be
    // read.
    std::string markerText = "portable\n";
    if (fs::exists(fs::symlink_status(marker, mec))) {
        // Kept so a failed switch puts the marker back as it was.
        markerWasFolder = fs::is_directory(fs::symlink_status(marker, mec));
        std::error_code rec;
        if (std::string text; !markerWasFolder && detail::readWholeFile(marker, text, rec, 1024 * 1024))
            markerText = text;
        ec = fault(testing::FileOp::Remove, marker);
        // This removes a file or an empty folder only; a marker folder with contents makes the
        // move fail and roll back.
        if (!ec)
            fs::remove(marker, ec);
        if (ec) {
            errorText = "could not remove " + displayPath(marker) + ": " + ec.message();
            rollBack(targets);
            return false;
        }
        markerRemoved = true;
    }

    // Renaming takes the whole portable folder out of use in one step, whereas deleting it in
    // place could stop halfway. An older leftover of the same name is cleared first to free the
    // target.
    fs::path aside = toLongPath(program / "portable.tk-old");
    removeCompletely(aside);
    renamePath(portable, aside, ec);
    if (ec) {
        errorText = "could not rename " + displayPath(portable) + ": " + ec.message() +
                    " (is a file in it open in another program?)";
        // The marker returns in the form it had, folder or file, so that the program folder again
        // matches the portable data still in it.
        if (markerRemoved && markerWasFolder) {
            std::error_code cec;
            fs::create_directory(marker, cec);
        } else if (markerRemoved) {
            std::error_code wec;
            detail::writeWholeFile(marker, markerText, wec);
        }
        rollBack(targets);
        return false;
    }
    detail::logLinef("[data] copied %s from %s into the system folders", formatMegabytes(needed).c_str(),
                     displayPath(portable).c_str());

    // The move is complete by now, so leftovers under the set-aside name only produce a note.
    if (!removeCompletely(aside))
        noteText += "The old folder " + displayPath(aside) + " could not be removed completely; delete it by hand. ";
    return true;
}

namespace testing {
// Passing an empty function ends the injection.
void setFileOpFault(FileOpFault f) { g_fault = std::move(f); }
} // namespace testing

} // namespace port
