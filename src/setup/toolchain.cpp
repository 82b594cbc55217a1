// Finding the module build's tools and running them from a short folder when
// the program lies too deep for the compiler.
#include "setup/toolchain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "port/data_dirs.h"
#include "port/log_line.h"

namespace setup {

namespace {

constexpr const char* kClangName = "clang++";
constexpr const char* kLldName = "ld.lld";

// Follows symbolic links, so a dangling link fails like a missing file. It shows only that the
// path exists, not that it can be run.
bool statable(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(port::toLongPath(p), ec);
    return !ec;
}

// One static folder shared by the setter and systemLlvmBin; empty means that no override is set.
fs::path& systemLlvmOverride() {
    static fs::path folder;
    return folder;
}

} // namespace

fs::path systemLlvmBin() { return systemLlvmOverride().empty() ? fs::path(kSystemLlvmBin) : systemLlvmOverride(); }

namespace testing {
void setSystemLlvmBin(const fs::path& folder) { systemLlvmOverride() = folder; }
} // namespace testing

std::vector<fs::path> llvmCandidateFolders() {
    std::vector<fs::path> out;
    out.push_back(programFolder() / "llvm" / "bin");
    if (const char* dir = std::getenv("TK_LLVM_DIR")) out.push_back(fs::path(dir));
    out.push_back(systemLlvmBin());
    // Relative entries would run whatever compiler the current folder holds.
    if (const char* path = std::getenv("PATH")) {
        std::string all(path);
        size_t start = 0;
        // `<=` lets the entry after the last colon be handled; `end` is then the text's size and
        // the next `start` lies beyond it, which ends the loop.
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            std::string entry = all.substr(start, end - start);
            // "/usr/bin:bin::/opt/bin" adds /usr/bin and /opt/bin; the relative and the empty
            // entry are dropped.
            if (!entry.empty() && entry[0] == '/') out.push_back(fs::path(entry));
            start = end + 1;
        }
    }
    return out;
}

namespace {

// Makes the path absolute without resolving symbolic links, so the tool keeps the name it was
// found under. If that fails, the path is used as given.
fs::path plain(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(port::toLongPath(p), ec);
    return port::fromLongPath(ec ? p : a);
}

// `size` and `time` may be compared only when `ok` is set; after a failed query they hold error
// values.
struct Stamp {
    bool ok = false;
    uintmax_t size = 0;
    fs::file_time_type time{};
};

Stamp stampOf(const fs::path& p) {
    Stamp s;
    std::error_code e1, e2;
    s.size = fs::file_size(port::toLongPath(p), e1);
    s.time = fs::last_write_time(port::toLongPath(p), e2);
    s.ok = !e1 && !e2;
    return s;
}

std::string identityOf(const fs::path& tool) {
    std::error_code ec;
    // Resolving links makes the identity follow the real file: when a link is pointed at another
    // compiler, the text changes although the link's own path does not.
    fs::path real = fs::canonical(port::toLongPath(tool), ec);
    if (ec) real = tool;
    Stamp s = stampOf(real);
    return port::displayPath(real) + " " + std::to_string(s.size) + " " +
           std::to_string(s.time.time_since_epoch().count());
}

} // namespace

fs::path programFolder() { return port::programFolder(); }

bool findLlvmBin(fs::path& clang, fs::path& lld, std::string& error) {
    for (const fs::path& dir : llvmCandidateFolders()) {
        // Both tools must lie in the same folder, so a clang++ from one installation is not paired
        // with an ld.lld from another.
        if (!statable(dir / kClangName) || !statable(dir / kLldName)) continue;
        clang = plain(dir / kClangName);
        lld = plain(dir / kLldName);
        return true;
    }
    error = "The bundled compiler (llvm/bin/clang++ and ld.lld next to the game) is missing. Reinstall the game, "
            "or set TK_LLVM_DIR to an LLVM bin directory.";
    return false;
}

// `tool` is changed only when the short path is ready for use; on failure it keeps its value and
// `error` is filled.
bool shortenCompilerPath(fs::path& tool, std::string& error) {
    const std::string held = tool.string();
    // The length is counted in bytes, and a path of exactly kMaxToolPath still runs where it lies.
    if (held.size() <= kMaxToolPath) return true;
    const fs::path dir = port::dataDir() / "llvm";
    // The file name is kept because clang chooses its C++ mode from the name it is started by.
    const fs::path target = dir / tool.filename();
    // The data folder can be too deep itself, and a link there would not help.
    if (target.string().size() > kMaxToolPath) {
        error = "The game's folders are too deep for the bundled compiler: " + port::displayPath(tool) + " is " +
                std::to_string(held.size()) + " characters long (at most " + std::to_string(kMaxToolPath) +
                "). Move the game to a shorter folder (e.g. ~/Games/Tamro's Korvath Recompiled) and start it from "
                "there.";
        return false;
    }
    const Stamp src = stampOf(tool), dst = stampOf(target);
    // A hard link shares size and time with its source, and a copy is given the source's time
    // below, so either is reused until the tool is replaced.
    if (src.ok && dst.ok && src.size == dst.size && src.time == dst.time) {
        tool = target;
        return true;
    }

    std::error_code ec;
    fs::create_directories(port::toLongPath(dir), ec);
    // An existing target would make create_hard_link fail. Errors here are not checked, as the
    // link or copy below then reports the problem.
    fs::remove(port::toLongPath(target), ec);
    // Link the file itself: a tool is often a symbolic link, which would not
    // survive the move to another folder.
    fs::path real = fs::canonical(port::toLongPath(tool), ec);
    if (ec) real = port::toLongPath(tool);
    const char* word = "linked";
    ec.clear();
    // Hard links cannot cross file systems, so a data folder on another one ends in the copy.
    fs::create_hard_link(real, port::toLongPath(target), ec);
    if (ec) {
        word = "copied";
        ec.clear();
        fs::copy_file(real, port::toLongPath(target), fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            // Without the source's time the copy would not match the next stamp check and would be
            // made again on each call. Failing to set it therefore counts as a failed copy.
            fs::file_time_type t = fs::last_write_time(real, ec);
            if (!ec) fs::last_write_time(port::toLongPath(target), t, ec);
        }
        if (ec) {
            error = "The game's folder is too deep for the bundled compiler (" + port::displayPath(tool) +
                    "), and copying it to " + port::displayPath(target) + " failed: " + ec.message() +
                    ". Move the game to a shorter folder (e.g. ~/Games/Tamro's Korvath Recompiled).";
            return false;
        }
    }
    port::detail::logLinef("[setup] %s is %zu characters long (deeper than the compiler accepts); %s to %s",
                           port::displayPath(tool).c_str(), held.size(), word, port::displayPath(target).c_str());
    tool = target;
    return true;
}

// Uses the paths as found, before any shortening, so a link or copy in the data folder does not
// alter the identity.
std::string toolchainIdentity() {
    fs::path clang, lld;
    std::string error;
    if (!findLlvmBin(clang, lld, error)) return "none";
    return identityOf(clang) + " " + identityOf(lld);
}

} // namespace setup
