// A recursive walk over the regular files of a folder that survives bad entries and folder-link cycles,
// and follows a link only to where it was judged to lead.
#pragma once

#include <sys/types.h>

#include "files/file_id.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace easel::texture {

/// Called for each entry or folder the walk skips because its status or listing failed.
using WalkErrorFunction = std::function<void(const std::filesystem::path&, const std::error_code&)>;

/// A folder by device and inode.
using FolderId = easel::fs::FileId;

/// Where a walk may go besides the folders below its root.
struct WalkBounds {
  /// Links (to folders or files) are followed only to targets inside this folder, and the root must lie
  /// inside it too; empty: anywhere.
  std::filesystem::path within;
  /// Folders never entered, the root included.
  std::set<FolderId> excluded;
  /// Called for each link (or the root) left out because it leads outside `within`.
  std::function<void(const std::filesystem::path&)> on_outside;
  /// Called for each entry below the root that is no regular file, with its kind (S_IFMT bits): a folder
  /// (entered all the same), a pipe, a socket or a device; a link by what it was judged to lead to.
  std::function<void(const std::filesystem::path&, mode_t)> on_not_file;
};

/// One regular file the walk found.
struct WalkedFile {
  /// Below the root as walked, through the links taken: the names and the order come from it.
  std::filesystem::path path;
  /// Where the file lies: `path` when no link below the root led there, else the place the link was judged
  /// to lead to, so that opening it later does not follow a link that may have changed since.
  std::filesystem::path location;
};

/// Visits every regular file below `root`, following links to folders; each folder (by device and inode)
/// is entered once, so link cycles end. A link is judged once, where it leads when its folder is listed,
/// and what it led to is entered by that place and its identity, never by the link again. Folders that
/// cannot be entered for lack of permission are skipped silently; other failures skip the entry (or the
/// rest of that folder's listing) after `on_error`. `visit` returns false to end the walk.
void walk_files(const std::filesystem::path& root, const std::function<bool(const WalkedFile&)>& visit,
                const WalkErrorFunction& on_error = {}, const WalkBounds& bounds = {});

/// Where an open file or folder lies now (its path with every link resolved); none when that cannot be
/// told.
std::optional<std::filesystem::path> descriptor_location(int fd);
/// Whether `path` (without links) lies inside `folder` (canonical); an empty folder holds everything.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace easel::texture
