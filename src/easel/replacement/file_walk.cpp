// The recursive file walk of pack folders: folders by device and inode, errors per entry.
#include "easel/replacement/file_walk.h"

#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

namespace easel::texture {
namespace {

namespace fs = std::filesystem;

// Device and inode of a folder (links followed); false when it cannot be read.
bool identity(const fs::path& folder, std::pair<dev_t, ino_t>& out) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

void report(const WalkErrorFunction& on_error, const fs::path& path, const std::error_code& ec) {
  if (on_error) on_error(path, ec);
}

} // namespace

void walk_files(const fs::path& root, const std::function<bool(const fs::path&)>& visit,
                const WalkErrorFunction& on_error) {
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<fs::path> folders;
  std::pair<dev_t, ino_t> id;
  if (!identity(root, id)) return;
  entered.insert(id);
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
      std::error_code status_error;
      const fs::file_status status = it->status(status_error); // follows links
      if (status_error) {
        // A link to nothing is no file; anything else is worth a line.
        if (status_error != std::errc::no_such_file_or_directory) report(on_error, path, status_error);
      } else if (fs::is_directory(status)) {
        if (identity(path, id) && entered.insert(id).second) children.push_back(path);
      } else if (fs::is_regular_file(status)) {
        if (!visit(path)) return;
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
