// Clearing an overlay folder before it is built again, guarded against deleting
// anything outside the data folder.
#pragma once

#include <filesystem>

namespace setup {

// True when the folder is a non-empty absolute path strictly inside port::dataDir()
// (symbolic links resolved on both sides).
bool isInsideDataFolder(const std::filesystem::path& folder);

// Removes the folder; when it is not empty, removes it with everything in it, but only
// after isInsideDataFolder agrees (throws std::runtime_error otherwise). A missing
// folder is no error; a partial recursive removal throws std::filesystem::filesystem_error
// so no stale file of an earlier build survives unnoticed.
void clearOverlayFolder(const std::filesystem::path& folder);

}  // namespace setup
