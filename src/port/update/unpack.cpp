// Package unpacking: bsdtar lists the archive, every entry is checked, then bsdtar extracts it securely.
#include "port/update/unpack.h"

#include "port/child_process.h"
#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/update/update_internal.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

namespace port::update {

using namespace detail;

namespace {

// A listing reads only the zip's directory; extraction writes the whole program with its compiler.
constexpr std::chrono::milliseconds kListingLimit{120000};
constexpr std::chrono::milliseconds kExtractionLimit{900000};

// Test overrides: an empty program means searching PATH, and a limit of zero means the built-in
// one.
struct TarSettings {
    std::mutex mutex;
    fs::path program;
    std::chrono::milliseconds listing{0}, extraction{0};
};
TarSettings& tarSettings() {
    static TarSettings s;
    return s;
}

// A final newline adds no extra line, but empty lines in between are kept. readTypedListing pairs
// lines by index, and refusedEntry must see an entry with an empty name.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    // The regular-file test is needed because a folder can pass the X_OK check as well.
    return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

// Runs tar in the work folder; an empty result is success, else the error text.
std::string runTar(const std::vector<std::string>& args, const fs::path& workFolder, const fs::path& output,
                   std::chrono::milliseconds limit, const std::atomic<bool>* cancel, const char* what) {
    ChildOptions options;
    // tar runs inside the work folder, so the arguments can name the package without a path and
    // extraction lands there.
    options.workingFolder = workFolder;
    options.outputFile = output;
    options.cancel = cancel;
    options.timeLimit = limit;
    int code = runChild(tarProgram(), args, options);
    // Cancelling and running out of time have their own codes and texts, tested before the general
    // case that reports a tar exit code.
    if (code == kChildCancelled) return kUnpackCancelled;
    if (code == kChildTimedOut) return std::string(what) + " the package took too long; stopped";
    if (code != 0) return std::string(what) + " the package failed (tar exit " + std::to_string(code) + ")";
    return {};
}

} // namespace

// Looks at the test setting first, then PATH in order, then one fixed location. An empty path
// means no bsdtar was found; unpackPackage tests for that before it runs anything.
fs::path tarProgram() {
    {
        TarSettings& s = tarSettings();
        std::lock_guard lock(s.mutex);
        if (!s.program.empty()) return s.program;
    }
    // Only absolute PATH entries: a relative one would make the current folder choose the program.
    if (const char* path = std::getenv("PATH")) {
        std::stringstream parts(path);
        std::string dir;
        while (std::getline(parts, dir, ':')) {
            if (dir.empty() || dir[0] != '/') continue;
            fs::path candidate = fs::path(dir) / "bsdtar";
            if (isExecutableFile(candidate)) return candidate;
        }
    }
    fs::path fallback = "/usr/bin/bsdtar";
    return isExecutableFile(fallback) ? fallback : fs::path();
}

bool readFileText(const fs::path& path, std::string& out) {
    std::error_code ec;
    return port::detail::readWholeFile(toLongPath(path), out, ec);
}

// Gives a name only when each entry lies under the same folder: "App/a" and "App/b" give "App",
// while "App/a" and "b" give nothing. A single entry at the top level must prevent stripping,
// since tar would leave that entry out.
std::string commonTopFolder(const std::string& listing) {
    std::string top;
    bool first = true;
    for (std::string line : splitLines(listing)) {
        while (line.size() > 1 && line.compare(0, 2, "./") == 0) line.erase(0, 2);
        // The entry "./" for the root itself is empty once its prefix is removed, and says nothing
        // about a top folder.
        if (line.empty()) continue;
        size_t sep = line.find_first_of("/\\");
        if (sep == std::string::npos || sep == 0) return {};
        std::string folder = line.substr(0, sep);
        if (first) {
            top = folder;
            first = false;
        } else if (folder != top) {
            return {};
        }
    }
    return top;
}

bool readTypedListing(const std::string& names, const std::string& verbose, std::vector<ArchiveEntry>& out) {
    out.clear();
    std::vector<std::string> n = splitLines(names), v = splitLines(verbose);
    if (n.size() != v.size()) return false;
    for (size_t i = 0; i < n.size(); i++) {
        // Both listings escape the same way, so the verbose line holds the name as the short one shows it.
        if (v[i].empty() || v[i].find(n[i]) == std::string::npos) return false;
        // The first character of a verbose line is the entry's type, such as '-' for a file in
        // "-rw-r--r--" or 'd' for a folder.
        out.push_back({n[i], v[i][0]});
    }
    return true;
}

// An empty result means all entries are acceptable; otherwise the first bad one is named.
std::string refusedEntry(const std::vector<ArchiveEntry>& entries) {
    for (const ArchiveEntry& e : entries) {
        if (e.name.empty()) return "the package contains an entry without a name; refused";
        if (e.name[0] == '/') return "the package contains an absolute path (" + e.name + "); refused";
        size_t start = 0;
        for (;;) {
            size_t sep = e.name.find('/', start);
            // Compares whole path components, so "a/../b" is refused while "a..b" passes.
            if (e.name.compare(start, sep == std::string::npos ? std::string::npos : sep - start, "..") == 0)
                return "the package contains a path leaving its folder (" + e.name + "); refused";
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
        if (e.type == 'l' || e.type == 'h') return "the package contains a link (" + e.name + "); refused";
        // Whatever is neither a file nor a folder is refused, so an unknown type letter fails too.
        // Links are tested before this only to get their own wording.
        if (e.type != '-' && e.type != 'd') return "the package contains a special file (" + e.name + "); refused";
    }
    return {};
}

// Nothing is extracted until both listings have been read and all entries checked. An empty error
// at the end is success. After a failed extraction, files already written stay in the work folder
// for the caller to deal with.
void unpackPackage(std::string& error, const fs::path& package, const fs::path& workFolder,
                   const std::atomic<bool>* cancel) {
    error.clear();
    if (tarProgram().empty()) {
        error = "this system has no bsdtar (the libarchive-tools package is needed)";
        return;
    }
    std::chrono::milliseconds listingLimit = kListingLimit, extractionLimit = kExtractionLimit;
    {
        TarSettings& s = tarSettings();
        std::lock_guard lock(s.mutex);
        // Copied under the lock and used after it, so the mutex is not held while tar runs.
        if (s.listing.count() > 0) listingLimit = s.listing;
        if (s.extraction.count() > 0) extractionLimit = s.extraction;
    }
    // The package has a fixed local name in the work folder; "--" ends the options all the same.
    const std::string file = package.filename().string();
    const fs::path namesFile = workFolder / "list.txt";
    const fs::path typesFile = workFolder / "list-types.txt";

    error = runTar({"-t", "-f", file, "--"}, workFolder, namesFile, listingLimit, cancel, "listing");
    // The short listing gives bare names and the verbose one the types. Both go to files in the
    // work folder, and the second run is skipped when the first failed.
    if (error.empty()) error = runTar({"-t", "-v", "-f", file, "--"}, workFolder, typesFile, listingLimit, cancel, "listing");
    std::string names, types;
    readFileText(namesFile, names);
    readFileText(typesFile, types);
    std::error_code ec;
    // Removed before the error is returned, so they do not stay behind after a failure, and before
    // extraction, so they do not mix with the program's files.
    fs::remove(namesFile, ec);
    fs::remove(typesFile, ec);
    if (!error.empty()) return;

    std::vector<ArchiveEntry> entries;
    if (!readTypedListing(names, types, entries)) {
        error = "the package's listing could not be read";
        return;
    }
    error = refusedEntry(entries);
    if (!error.empty()) return;

    std::string top = commonTopFolder(names);
    log("package top folder: %s", top.empty() ? "(none)" : top.c_str());

    // Without -P bsdtar refuses "..", strips a leading "/" and never writes through a link.
    std::vector<std::string> args = {"-x", "--no-same-owner", "--no-same-permissions", "-f", file};
    // With a common top folder its contents land directly in the work folder, where findStagedRoot
    // looks first.
    if (!top.empty()) args.insert(args.end(), {"--strip-components", "1"});
    args.push_back("--");
    error = runTar(args, workFolder, {}, extractionLimit, cancel, "unpacking");
    if (!error.empty()) return;

    // A second check after extraction: no link may have come out of it.
    fs::recursive_directory_iterator it(toLongPath(workFolder), fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // is_symlink asks about the entry itself, not its target, and the iterator's options do
        // not let it descend through linked folders.
        if (it->is_symlink(ec)) {
            error = "the package contains a link (" + displayPath(it->path().filename()) + "); refused";
            return;
        }
    }
}

// Accepts the work folder itself or exactly one direct subfolder holding the program; an empty
// path means there was none or more than one.
fs::path findStagedRoot(const fs::path& workFolder) {
    std::error_code ec;
    if (fs::exists(workFolder / kProgramName, ec)) return workFolder;
    fs::path found;
    for (fs::directory_iterator it(toLongPath(workFolder), ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps a failed probe of one entry from ending the loop, which
        // watches ec.
        std::error_code e2;
        if (!fs::is_directory(it->path(), e2) || !fs::exists(it->path() / kProgramName, e2)) continue;
        if (!found.empty()) return {};
        found = it->path();
    }
    return found;
}

namespace testing {

void setTarProgram(const fs::path& path) {
    TarSettings& s = tarSettings();
    std::lock_guard lock(s.mutex);
    s.program = path;
}

void setTarTimeLimits(std::chrono::milliseconds listing, std::chrono::milliseconds extraction) {
    TarSettings& s = tarSettings();
    std::lock_guard lock(s.mutex);
    // Values are stored unchecked; unpackPackage uses only those above zero, from its next call
    // on.
    s.listing = listing;
    s.extraction = extraction;
}

} // namespace testing

} // namespace port::update
