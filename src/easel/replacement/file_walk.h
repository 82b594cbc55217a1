// A recursive walk over the regular files of a folder that survives bad entries and folder-link cycles.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace easel::texture {

/// Called for each entry or folder the walk skips because its status or listing failed.
using WalkErrorFunction = std::function<void(const std::filesystem::path&, const std::error_code&)>;

/// Visits every regular file below `root`, following links to folders; each folder (by device and inode)
/// is entered once, so link cycles end. Folders that cannot be entered for lack of permission are skipped
/// silently; other failures skip the entry (or the rest of that folder's listing) after `on_error`.
/// `visit` returns false to end the walk.
void walk_files(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& visit,
                const WalkErrorFunction& on_error = {});

} // namespace easel::texture
