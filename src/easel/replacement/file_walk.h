// A recursive walk over the regular files of a folder that survives bad entries and folder-link cycles.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

namespace easel::texture {

/// Called for each entry or folder the walk skips because its status or listing failed.
using WalkErrorFunction = std::function<void(const std::filesystem::path&, const std::error_code&)>;

/// A folder by device and inode.
using FolderId = std::pair<dev_t, ino_t>;

/// Where a walk may go besides the folders below its root.
struct WalkBounds {
  /// Links (to folders or files) are followed only to targets inside this folder, and the root must lie
  /// inside it too; empty: anywhere.
  std::filesystem::path within;
  /// Folders never entered, the root included.
  std::set<FolderId> excluded;
  /// Called for each link (or the root) left out because it leads outside `within`.
  std::function<void(const std::filesystem::path&)> on_outside;
};

/// Visits every regular file below `root`, following links to folders; each folder (by device and inode)
/// is entered once, so link cycles end. Folders that cannot be entered for lack of permission are skipped
/// silently; other failures skip the entry (or the rest of that folder's listing) after `on_error`.
/// `visit` returns false to end the walk.
void walk_files(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& visit,
                const WalkErrorFunction& on_error = {}, const WalkBounds& bounds = {});

} // namespace easel::texture
