// What the setup job must build: stale game modules and the two cross-release overlays with their stamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "setup/disc_image.h"
#include "setup/setup_slots.h"

namespace setup {

/// What one job builds.
struct Plan {
    std::vector<int32_t> releases;  // releases whose module is stale, in slot order
    bool hiddenKorvath = false;     // the European Hidden Korvath overlay
    bool versions = false;          // the per-version overlay
    std::string error;              // an identified image no longer opens as its slot's release: nothing is built

    bool empty() const { return releases.empty() && !hiddenKorvath && !versions; }
};

/// Opens every identified slot's image (of the three) and decides what is stale; builds nothing.
/// An identified image that no longer opens as its slot's release fails the plan with the reason.
Plan makePlan(const Slot* slots);

/// 40 hex digits over the header and both main.dol hashes.
std::string hiddenKorvathOverlayStamp(const DiscInfo& usa, const DiscInfo& europe);
/// 40 hex digits over the header and each disc's game ID and main.dol hash, in the given (slot) order.
std::string versionsOverlayStamp(const std::vector<const DiscInfo*>& discs);
/// "overlay.key" holds exactly the stamp of these two discs.
bool isHiddenKorvathOverlayCurrent(const DiscInfo& usa, const DiscInfo& europe);

/// port::hiddenKorvathDir() / "versions".
std::filesystem::path versionsDir();
/// port::hiddenKorvathDir() / "overlay.key".
std::filesystem::path hiddenKorvathStampPath();
/// versionsDir() / "versions.key".
std::filesystem::path versionsStampPath();
/// Writes a stamp (the digits alone, replacing the file); false with a sentence for the player.
bool writeStampFile(const std::filesystem::path& path, const std::string& stamp, std::string& error);

} // namespace setup
