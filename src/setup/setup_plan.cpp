// Deciding what the setup job builds, and the stamps that say an overlay is current.
#include "setup/setup_plan.h"

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/install_state.h"
#include "setup/main_dol.h"
#include "setup/module_key.h"
#include "setup/tool_runs.h"

namespace setup {

namespace fs = std::filesystem;

namespace {
std::string sha1Hex(const std::string& text) {
    uint8_t digest[20];
    sha1Digest(digest, text.data(), text.size());
    return hexEncode(digest, sizeof digest);
}
} // namespace

std::string hiddenKorvathOverlayStamp(const DiscInfo& usa, const DiscInfo& europe) {
    return sha1Hex("hidden-korvath-overlay 3\n" + discFileSha1(usa) + "\n" + discFileSha1(europe));
}

std::string versionsOverlayStamp(const std::vector<const DiscInfo*>& discs) {
    std::string text = "versions-overlay 1";
    for (const DiscInfo* d : discs) text += std::string("\n") + port::gameIdName(d->release) + " " + discFileSha1(*d);
    return sha1Hex(text);
}

fs::path versionsDir() { return port::hiddenKorvathDir() / "versions"; }
fs::path hiddenKorvathStampPath() { return port::hiddenKorvathDir() / "overlay.key"; }
fs::path versionsStampPath() { return versionsDir() / "versions.key"; }

bool writeStampFile(const fs::path& path, const std::string& stamp, std::string& error) {
    std::string reason;
    if (writeTextFile(path, stamp, &reason)) return true;
    // An unwritten stamp would have the overlay built again at every start.
    error = "Could not write " + port::displayPath(path) + ": " + reason;
    return false;
}

bool isHiddenKorvathOverlayCurrent(const DiscInfo& usa, const DiscInfo& europe) {
    return readTextFile(hiddenKorvathStampPath()) == hiddenKorvathOverlayStamp(usa, europe);
}

Plan makePlan(const Slot* slots) {
    Plan plan;
    DiscInfo discs[3];
    bool open[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
        if (!slots[i].identified) continue;
        std::string error;
        if (!identifyDiscImage(discs[i], slots[i].path, error)) {
            // The image changed since the window identified it: say so rather than build without it.
            plan.error = error;
            break;
        }
        if (discs[i].release != i) {
            plan.error = slotHint(discs[i].release);
            break;
        }
        open[i] = true;
        if (!isModuleCurrent(discs[i])) plan.releases.push_back(i);
    }
    if (!plan.error.empty()) {
        for (DiscInfo& d : discs) freeNodResult(d);
        plan.releases.clear();
        return plan;
    }

    if (open[0] && open[1] && !isHiddenKorvathOverlayCurrent(discs[0], discs[1])) plan.hiddenKorvath = true;

    std::vector<const DiscInfo*> opened;
    for (int i = 0; i < 3; ++i)
        if (open[i]) opened.push_back(&discs[i]);
    if (opened.size() >= 2) {
        // The Hidden Korvath build empties the versions folder along with its own.
        plan.versions = plan.hiddenKorvath || versionsOverlayStamp(opened) != readTextFile(versionsStampPath());
    }

    // A refused image may still hold handles.
    for (DiscInfo& d : discs) freeNodResult(d);
    return plan;
}

} // namespace setup
