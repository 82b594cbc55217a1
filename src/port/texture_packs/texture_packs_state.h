// The texture-pack front end's process-wide state, shared by start-up, the scan, the page and the commands.
#pragma once

#include "port/settings/setting_overlay.h"
#include "port/texture_packs/texture_packs.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace port::detail {

struct TexturePackState {
    // A process that ends without shutdownTexturePacks does not wait for a scan (nor end in terminate).
    ~TexturePackState() {
        if (scanner.joinable()) scanner.detach();
    }

    // Pack-settings mutex: the section, its overlays, the published list and the status.
    std::mutex settingsMutex;
    TexturePackSettings settings;
    // Environment switches laid over the section: never written to settings.ini.
    SettingOverlay<bool> enabledOverlay;
    SettingOverlay<int32_t> budgetOverlay;
    SettingOverlay<std::vector<PackSetting>> packsOverlay;
    std::vector<TexturePack> packs;
    std::string status = "Not loaded yet.";

    // Written by start-up (the dump-on flag also by the page and the commands, on the main thread).
    std::string gameId = "GTKE52";
    std::filesystem::path packsFolder;
    std::string packsFolderNotice; // why TK_TEXPACK_DIR's value is not used; empty when it is or none is set
    std::filesystem::path dumpFolder;
    std::atomic<bool> dumpOn{false};
    std::atomic<bool> started{false};

    // The scanner thread's own: one registration group per pack of the last scan.
    std::vector<std::vector<easel::texture::RegistrationHandle>> groups;

    // Scanner mutex: the stop and rescan flags.
    std::thread scanner;
    std::mutex scannerMutex;
    std::condition_variable scannerWake;
    bool stop = false;
    bool rescan = false;
    std::atomic<bool> busy{false};
    std::atomic<uint64_t> scans{0};
};

// The scanner's steps around one scan: taking the request (busy from here) and ending the scan (busy
// cleared only when no request came meanwhile). Returns whether a request was pending.
bool takeTexturePackRescan();
void finishTexturePackScan();
// Stores what one frame of the page changed (`before` is the section as the frame began).
void storePageChanges(const TexturePackSettings& before, const TexturePackSettings& copy);
// The guest frame count the timed commands run by; 0 without a counter.
uint32_t texturePackFrame();
// Appends the scan's new entries to the section (and to a standing overlay of the list); mutex held.
void appendNewPacks(TexturePackState& s, const std::vector<PackSetting>& found);

} // namespace port::detail
