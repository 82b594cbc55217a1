// The recursive file walk of pack folders: folders by device and inode, links kept inside the bounds,
// errors per entry.
#include "easel/replacement/file_walk.h"

#include <sys/stat.h>

#include <vector>

namespace easel::texture {
namespace {

namespace fs = std::filesystem;

// Device and inode of a folder (links followed); false when it cannot be read.
bool identity(const fs::path& folder, FolderId& out) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

void report(const WalkErrorFunction& on_error, const fs::path& path, const std::error_code& ec) {
  if (on_error) on_error(path, ec);
}

// Whether the path, every link on it resolved, lies inside `folder` (already resolved); empty: anywhere.
bool resolves_inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  auto r = real.begin();
  for (const fs::path& element : folder) {
    if (element.empty()) continue; // a trailing separator
    if (r == real.end() || *r != element) return false;
    ++r;
  }
  return true;
}

} // namespace

void walk_files(const fs::path& root, const std::function<bool(const fs::path&)>& visit,
                const WalkErrorFunction& on_error, const WalkBounds& bounds) {
  fs::path within;
  if (!bounds.within.empty()) {
    std::error_code ec;
    within = fs::canonical(bounds.within, ec);
    if (ec) return;
  }
  // A link that leads out is left out, and said.
  auto inside = [&](const fs::path& path) {
    if (resolves_inside(path, within)) return true;
    if (bounds.on_outside) bounds.on_outside(path);
    return false;
  };
  std::set<FolderId> entered = bounds.excluded;
  std::vector<fs::path> folders;
  FolderId id;
  if (!identity(root, id) || !inside(root) || !entered.insert(id).second) return;
  folders.push_back(root);
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      if (ec != std::errc::permission_denied) report(on_error, folder, ec);
      continue;
    }
    // Children are entered after this folder's listing, in listing order.
    std::vector<fs::path> children;
    for (const fs::directory_iterator end; it != end;) {
      const fs::path path = it->path();
      std::error_code status_error, link_error;
      const fs::file_status status = it->status(status_error); // follows links
      const bool link = it->is_symlink(link_error);
      if (status_error) {
        // A link to nothing is no file; anything else is worth a line.
        if (status_error != std::errc::no_such_file_or_directory) report(on_error, path, status_error);
      } else if (fs::is_directory(status)) {
        // A link is judged by where it leads first, so one into another pack is said too; a real folder
        // that is another pack's is in `entered` from the start.
        if ((!link || inside(path)) && identity(path, id) && entered.insert(id).second) children.push_back(path);
      } else if (fs::is_regular_file(status)) {
        if ((!link || inside(path)) && !visit(path)) return;
      }
      it.increment(ec);
      if (ec) {
        report(on_error, folder, ec);
        break;
      }
    }
    for (auto c = children.rbegin(); c != children.rend(); ++c) folders.push_back(std::move(*c));
  }
}

} // namespace easel::texture
