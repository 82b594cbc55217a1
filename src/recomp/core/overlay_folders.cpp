// Overlay folder lookup and the once-per-process manifest checks of the runtime.
#include "recomp/core/overlay_folders.h"

#include <cstdlib>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/install_state.h"

namespace recomp {
namespace {

namespace fs = std::filesystem;

// Guards both cached answers and stays held during the file lookup, so threads that ask at the
// same time cause one lookup. It is not recursive: nothing called under it may lock it again.
std::mutex g_mutex;
// Empty means not looked up yet. A false answer is kept too, so a manifest that appears later goes
// unnoticed until resetOverlayChecks or a restart.
std::optional<bool> g_versionsManifest;
std::optional<bool> g_labRow;

fs::path envFolder(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fs::path();
}

bool pathExists(const fs::path& p) {
    std::error_code ec;
    // With the error_code overload, a failed lookup does not throw and counts as absent.
    return fs::exists(port::toLongPath(p), ec);
}

fs::path hiddenKorvathDirOrEmpty() {
    try {
        return port::hiddenKorvathDir();
    } catch (const std::exception&) {
        return {};  // no data folder can be named: only the other places remain
    }
}

}  // namespace

fs::path versionsOverlayFolder() {
    fs::path env = envFolder("TK_VERSIONS_OVERLAY");
    if (!env.empty()) return env;
    fs::path hk = hiddenKorvathDirOrEmpty();
    // The empty test matters: an empty path joined with "versions" would be a relative path,
    // resolved against the working directory.
    return hk.empty() ? fs::path() : hk / "versions";
}

fs::path setupOverlayFolders() {
    // Only the variable or the data folder: where the program was started must not pick the data.
    fs::path env = envFolder("TK_HK_OVERLAY");
    if (!env.empty()) return env;
    return hiddenKorvathDirOrEmpty();
}

bool releaseDataInstalled(int32_t release) {
    const port::InstallState& st = port::installState();
    // The running release needs neither the install flags nor the manifest, and returns before
    // taking the lock.
    if (release == st.runningRelease) return true;
    // Releases 0, 1 and 2 map to the US, European and Japanese flags; any other number ends as
    // false.
    const bool installed = release == 0 ? st.usInstalled : release == 1 ? st.palInstalled : release == 2 && st.jpnInstalled;
    if (!installed) return false;
    std::lock_guard lock(g_mutex);
    if (!g_versionsManifest) {
        fs::path folder = versionsOverlayFolder();
        g_versionsManifest = !folder.empty() && pathExists(folder / "manifest.txt");
    }
    return *g_versionsManifest;
}

bool manifestHasLabRow(const fs::path& manifest) {
    // A manifest lists the overlay's files: a few kilobytes.
    std::string text;
    std::error_code ec;
    // An unreadable manifest counts as one without the row.
    if (!port::detail::readSmallFile(port::toLongPath(manifest), text, ec, 16 << 20))
        return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Both texts must stand on the same line, in either order. The file name alone has 11
        // characters, so the length test skips only lines that could not match.
        if (line.size() > 10 && line.find("event08.szp") != std::string::npos &&
            line.find("[always]") != std::string::npos)
            return true;
    }
    return false;
}

bool readOverlayManifest() {
    std::lock_guard lock(g_mutex);
    if (!g_labRow) {
        const fs::path folder = setupOverlayFolders();
        const bool us = port::installState().runningRelease == 0;
        // Release 0 reads the manifest at the folder's root, the other releases the one under
        // "usa".
        g_labRow = manifestHasLabRow(us ? folder / "manifest.txt" : folder / "usa" / "manifest.txt");
    }
    return *g_labRow;
}

namespace testing {
void resetOverlayChecks() {
    std::lock_guard lock(g_mutex);
    g_versionsManifest.reset();
    g_labRow.reset();
}
}  // namespace testing

}  // namespace recomp
