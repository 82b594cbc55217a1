// Where the runtime finds the overlays that setup builds, and whether they are usable.
#pragma once

#include <cstdint>
#include <filesystem>

namespace recomp {

// TK_VERSIONS_OVERLAY when set and not empty, else the "versions" folder of the Hidden Korvath overlay.
std::filesystem::path versionsOverlayFolder();

// TK_HK_OVERLAY when set and not empty; else the data folder's "hidden_korvath" (empty when no data
// folder can be named).
std::filesystem::path setupOverlayFolders();

// True for the running release; for another, when its disc is installed and the versions
// overlay's manifest.txt exists (looked up once per process).
bool releaseDataInstalled(int32_t release);

// True when the running release's half of the Hidden Korvath overlay has a manifest row for
// "event08.szp" tagged "[always]" (read once per process); false marks an older layout.
bool readOverlayManifest();

// The uncached test behind readOverlayManifest, for one manifest file.
bool manifestHasLabRow(const std::filesystem::path& manifest);

namespace testing {
// Forgets the once-per-process answers so a test can look again.
void resetOverlayChecks();
}  // namespace testing

}  // namespace recomp
