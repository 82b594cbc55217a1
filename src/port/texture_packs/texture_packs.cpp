// The texture-pack front end: start-up and its environment switches, the [texture_packs] section, the
// scanner thread, the engine's budget and dump settings, and the memory line.
#include "port/texture_packs/texture_packs.h"

#include "port/data_dirs.h"
#include "port/log_line.h"
#include "port/settings/settings.h"
#include "port/texture_packs/texture_packs_state.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace port {

namespace detail {

// Holds the front end's one shared state and drives the scanner thread. initTexturePacks settles
// folders and switches, hands budget and dump settings to the engine, starts the thread and asks
// for a first scan. A request sets the rescan flag under scannerMutex and wakes the thread, which
// takes the flag, scans and then reports the end. The settings functions work on the same state
// under settingsMutex, and values for the engine are copied out before the call.
// shutdownTexturePacks stops and joins the thread, which removes the registrations as it leaves.
TexturePackState& texturePackState() {
    static TexturePackState s;
    return s;
}

// The caller holds settingsMutex. A name already in the settings keeps its position and switch, so
// a change made during the scan survives.
void appendNewPacks(TexturePackState& s, const std::vector<PackSetting>& found) {
    auto holds = [](const std::vector<PackSetting>& list, const std::string& name) {
        for (const PackSetting& p : list)
            if (p.name == name) return true;
        return false;
    };
    for (const PackSetting& p : found) {
        if (holds(s.settings.packs, p.name)) continue;
        s.settings.packs.push_back(p);
        // A standing overlay of the list keeps describing the same change.
        if (s.packsOverlay.active) {
            // Both lists of the overlay get the new pack; with just one extended, they would
            // differ by a pack the overlay never changed.
            if (!holds(s.packsOverlay.saved, p.name)) s.packsOverlay.saved.push_back(p);
            if (!holds(s.packsOverlay.applied, p.name)) s.packsOverlay.applied.push_back(p);
        }
    }
}

uint64_t completedTexturePackScans() { return texturePackState().scans.load(); }

// Clears the flag before the scan begins, so a request made during the scan sets it again and
// leads to one more scan, however many requests there were.
bool takeTexturePackRescan() {
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.scannerMutex);
    const bool was = s.rescan;
    s.rescan = false;
    s.busy.store(true);
    return was;
}

void finishTexturePackScan() {
    TexturePackState& s = texturePackState();
    // Counted before busy can clear, so whoever sees the scanner idle also finds this scan in the
    // count.
    s.scans.fetch_add(1);
    std::lock_guard lock(s.scannerMutex);
    // Still busy while another request waits: the page keeps showing "Loading...".
    if (!s.rescan) s.busy.store(false);
}
bool texturePackBusy() { return texturePackState().busy.load(); }

std::string texturePackStatus() {
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.settingsMutex);
    return s.status;
}

std::vector<TexturePack> publishedTexturePacks() {
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.settingsMutex);
    return s.packs;
}

void setTextureDumpOn(bool on) {
    // Stored first, because applyTextureDump reads the flag back from the state.
    texturePackState().dumpOn.store(on);
    applyTextureDump();
}
bool textureDumpOn() { return texturePackState().dumpOn.load(); }
// Read without a lock: the folders and the game ID are written in initTexturePacks before the
// scanner thread starts.
std::filesystem::path texturePacksFolder() { return texturePackState().packsFolder; }
std::filesystem::path textureDumpFolder() { return texturePackState().dumpFolder; }
std::string texturePackGameId() { return texturePackState().gameId; }

} // namespace detail

namespace {

using detail::TexturePackState;
using detail::texturePackState;

std::atomic<uint32_t (*)()> gFrameCounter{nullptr};

using detail::logLinef;

// "0" alone is off; every other value, the empty one included, is on.
bool flagValue(const std::string& value) { return value != "0"; }

// Keeps the budget within 256 to 65536 MB: 100 becomes 256, 2048 stays, 70000 becomes 65536.
int32_t clampBudget(int v) { return v < 257 ? 256 : v >= 65536 ? 65536 : v; }

void texturePackScanThread() {
    TexturePackState& s = texturePackState();
    for (;;) {
        {
            // The inner scope releases scannerMutex before takeTexturePackRescan locks it again.
            std::unique_lock lock(s.scannerMutex);
            // The condition is tested before sleeping, so a request made before the thread got
            // here is not lost.
            s.scannerWake.wait(lock, [&] { return s.stop || s.rescan; });
            if (s.stop) break; // a pending request is dropped
        }
        detail::takeTexturePackRescan();
        try {
            scanTexturePacks();
        } catch (const std::exception& e) {
            // A scan never ends the program; the next request scans again.
            logLinef("[texpacks] scan failed: %s", e.what());
        }
        // Stands after the try block so that a failed scan also clears busy.
        detail::finishTexturePackScan();
    }
    // Done after the loop, when no scan can add another group.
    for (const auto& group : s.groups) easel::texture::unregister_group(group);
    s.groups.clear();
}

struct SectionRegistration {
    // Runs during static initialization, so the section is registered without a call from
    // elsewhere.
    SectionRegistration() {
        registerSettingsSection({&resetTexturePackSettings, &readTexturePackSetting, &writeTexturePackSettings});
    }
} gSection;

} // namespace

std::string toUpperAscii(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes of UTF-8 names can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void setTexturePackFrameCounter(uint32_t (*counter)()) { gFrameCounter.store(counter); }

namespace detail {
uint32_t texturePackFrame() {
    // Loaded once, so the null test and the call use the same pointer. Without a counter the frame
    // is 0.
    uint32_t (*counter)() = gFrameCounter.load();
    return counter ? counter() : 0;
}
} // namespace detail

void initTexturePacks(const char* gameId) {
    TexturePackState& s = texturePackState();
    if (s.started.load()) return;
    s.gameId = "GTKE52";
    // Upper case, because the scan compares the ID with upper-cased folder names.
    if (gameId != nullptr && std::strlen(gameId) == 6) s.gameId = toUpperAscii(gameId);
    // A relative TK_TEXPACK_DIR would be read below whatever folder the game was started from: the packs
    // stay in the usual folder, and the start and the page say so.
    s.packsFolder = texturePacksDir();
    s.packsFolderNotice = texturePacksDirNotice();
    s.dumpFolder = dataDir() / "texture_dump" / s.gameId;

    if (const char* v = std::getenv("TK_TEXPACKS"); v != nullptr && *v != '\0') {
        std::lock_guard lock(s.settingsMutex);
        // An empty value counts as unset; otherwise the first character decides, so "0" is off and
        // "1" is on.
        s.enabledOverlay.apply(s.settings.enabled, v[0] != '0');
    }
    s.dumpOn.store(false);
    // "0" or empty leaves dumping off, "1" dumps to the usual folder, and other text switches
    // dumping on and names the folder.
    if (const char* v = std::getenv("TK_TEXDUMP"); v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0) {
        s.dumpOn.store(true);
        if (std::strcmp(v, "1") != 0) s.dumpFolder = envPath("TK_TEXDUMP");
    }
    // Called after the environment switches, whose results they pass on, and outside the lock
    // above, as both take settingsMutex themselves.
    applyTexturePackBudget();
    applyTextureDump();
    if (const char* v = std::getenv("TK_TEXPACK_LOG"); v != nullptr && *v != '\0' && v[0] != '0')
        easel::texture::set_log_usage(true);

    {
        // Reset before the thread exists: a stop flag left from an earlier shutdown would end the
        // new thread at once.
        std::lock_guard lock(s.scannerMutex);
        s.stop = false;
        s.rescan = false;
    }
    s.scanner = std::thread(texturePackScanThread);
    requestTexturePackRescan();
    s.started.store(true);
}

void shutdownTexturePacks() {
    TexturePackState& s = texturePackState();
    // The exchange lets just one call do the shutdown; a repeated one returns here.
    if (!s.started.exchange(false)) return;
    easel::texture::set_dump({}, false, true);
    {
        std::lock_guard lock(s.scannerMutex);
        s.stop = true;
    }
    s.scannerWake.notify_one();
    // Waits for a running scan to finish, since the stop flag is looked at between scans.
    if (s.scanner.joinable()) s.scanner.join();
    // A request dropped by the stop would otherwise leave busy set.
    s.busy.store(false);
}

void requestTexturePackRescan() {
    TexturePackState& s = texturePackState();
    {
        std::lock_guard lock(s.scannerMutex);
        s.rescan = true;
        s.busy.store(true);
    }
    s.scannerWake.notify_one();
}

void applyTexturePackBudget() {
    TexturePackState& s = texturePackState();
    int32_t mb;
    {
        std::lock_guard lock(s.settingsMutex);
        mb = s.settings.budget_mb;
    }
    // Megabytes to bytes, widened before the shift: 2048 gives 2147483648, too large for int32_t.
    // A negative value is raised to 0 first, as the cast would turn it into a huge budget.
    easel::texture::set_budget(static_cast<uint64_t>(std::max(mb, 0)) << 20);
}

void applyTextureDump() {
    TexturePackState& s = texturePackState();
    bool mips;
    {
        std::lock_guard lock(s.settingsMutex);
        mips = s.settings.dump_mips;
    }
    easel::texture::set_dump(s.dumpFolder, s.dumpOn.load(), mips);
}

void printTexturePackMemory() {
    const easel::texture::ReplacementStats st = easel::texture::get_stats();
    logLinef("[mem] texture packs: %llu replacements registered, %llu on the GPU (%.0f MB of %.0f MB budget), %llu "
         "loading, %llu failed, %llu texture loads replaced; dump: %llu written, %llu already there, %llu queued",
         static_cast<unsigned long long>(st.registered), static_cast<unsigned long long>(st.gpu_textures),
         st.gpu_bytes / 1048576.0, st.budget / 1048576.0, static_cast<unsigned long long>(st.loading),
         static_cast<unsigned long long>(st.failed), static_cast<unsigned long long>(st.uses),
         static_cast<unsigned long long>(st.dumps_written), static_cast<unsigned long long>(st.dumps_existing),
         static_cast<unsigned long long>(st.dumps_queued));
}

// The overlays are cleared with the values, since what they saved belongs to the replaced
// settings.
void resetTexturePackSettings() {
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.settingsMutex);
    s.settings = TexturePackSettings{};
    s.enabledOverlay.clear();
    s.budgetOverlay.clear();
    s.packsOverlay.clear();
}

void readTexturePackSetting(const std::string& section, const std::string& key, const std::string& value) {
    if (section != "texture_packs") return;
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.settingsMutex);
    TexturePackSettings& t = s.settings;
    if (key == "enabled") {
        t.enabled = flagValue(value);
    } else if (key == "budget_mb") {
        t.budget_mb = clampBudget(std::atoi(value.c_str()));
    } else if (key == "dump_mips") {
        // Just the prefix is tested, so the order of the lines sets the priority and not the
        // number in the key.
        t.dump_mips = flagValue(value);
    } else if (key.size() >= 4 && key.compare(0, 4, "pack") == 0) {
        // Splits at the first comma, so a name may contain more: "0,Trees, HD" gives the pack
        // "Trees, HD", switched off. A value with no comma or no name is ignored.
        const size_t comma = value.find(',');
        if (comma == std::string::npos || comma + 1 == value.size()) return;
        PackSetting p{value.substr(comma + 1), flagValue(value.substr(0, comma))};
        for (const PackSetting& known : t.packs)
            if (known.name == p.name) return; // the first line of a name wins
        t.packs.push_back(std::move(p));
    }
}

void writeTexturePackSettings(std::ostream& out) {
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.settingsMutex);
    const TexturePackSettings& t = s.settings;
    out << "\n[texture_packs]\n";
    // Overlaid settings go through persisted(), so the value written can differ from the one in
    // force.
    out << "enabled=" << (s.enabledOverlay.persisted(t.enabled) ? 1 : 0) << "\n";
    out << "budget_mb=" << s.budgetOverlay.persisted(t.budget_mb) << "\n";
    out << "dump_mips=" << (t.dump_mips ? 1 : 0) << "\n";
    const std::vector<PackSetting>& packs = s.packsOverlay.persisted(t.packs);
    // Numbered anew from 0 in priority order, which the reader restores by appending line by line.
    for (size_t i = 0; i < packs.size(); ++i)
        out << "pack" << i << "=" << (packs[i].enabled ? 1 : 0) << "," << packs[i].name << "\n";
}

TexturePackSettings texturePackSettings() {
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.settingsMutex);
    return s.settings;
}

} // namespace port
