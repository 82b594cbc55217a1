// The recursive file walk of pack folders: folders by device and inode, links judged once relative to the
// opened folder and entered by what they were judged to be, errors per entry.
#include "easel/replacement/file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace easel::texture {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

void report(const WalkErrorFunction& on_error, const fs::path& path, const std::error_code& ec) {
  if (on_error) on_error(path, ec);
}

// A folder to enter: the path it is walked under, where it lies (empty: that path) and what it was judged
// to be when its parent was listed.
struct Pending {
  fs::path path;
  fs::path location;
  FolderId id;
};

// The folder that was judged, opened by the place it was judged at, without following a link there; -1
// when it cannot be opened (`ec` set) or what is there now is not that folder (`ec` clear).
int open_judged(const Pending& p, std::error_code& ec) {
  const fs::path& at = p.location.empty() ? p.path : p.location;
  const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ec = last_error();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || easel::fs::file_id(st) != p.id) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Walk {
public:
  Walk(const std::function<bool(const WalkedFile&)>& visit, const WalkErrorFunction& on_error,
       const WalkBounds& bounds, fs::path within)
      : visit_(visit), on_error_(on_error), bounds_(bounds), within_(std::move(within)), entered_(bounds.excluded) {}

  void run(const fs::path& root) {
    // The root may itself be a link (a pack folder that is one): it is judged by the folder it opened.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !inside(root, fd) || !entered_.insert(easel::fs::file_id(st)).second) {
      ::close(fd);
      return;
    }
    if (!list(fd, Pending{root, {}, easel::fs::file_id(st)})) return;
    while (!folders_.empty()) {
      const Pending next = std::move(folders_.back());
      folders_.pop_back();
      std::error_code ec;
      const int child = open_judged(next, ec);
      if (child < 0) {
        if (ec && ec != std::errc::permission_denied) report(on_error_, next.path, ec);
        continue;
      }
      if (!list(child, next)) return;
    }
  }

private:
  // Whether what `fd` holds lies inside the bounds; said when not.
  bool inside(const fs::path& path, int fd) { return inside(path, descriptor_location(fd)); }
  bool inside(const fs::path& path, const std::optional<fs::path>& at) {
    if (within_.empty()) return true;
    if (at && lies_inside(*at, within_)) return true;
    if (bounds_.on_outside) bounds_.on_outside(path);
    return false;
  }

  void not_file(const fs::path& path, mode_t mode) {
    if (bounds_.on_not_file) bounds_.on_not_file(path, mode & S_IFMT);
  }

  // Lists the open folder (owning `fd`); its subfolders are entered after the listing, in listing order.
  // False when `visit` ended the walk.
  bool list(int fd, const Pending& folder) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      report(on_error_, folder.path, last_error());
      ::close(fd);
      return true;
    }
    std::vector<Pending> children;
    bool go_on = true;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) report(on_error_, folder.path, last_error());
        break;
      }
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      const fs::path path = folder.path / name;
      const fs::path location = folder.location.empty() ? fs::path{} : folder.location / name;
      struct stat st {};
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) report(on_error_, path, last_error());
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        not_file(path, st.st_mode);
        if (entered_.insert(easel::fs::file_id(st)).second) children.push_back({path, location, easel::fs::file_id(st)});
      } else if (S_ISREG(st.st_mode)) {
        go_on = visit_({path, location.empty() ? path : location});
      } else if (S_ISLNK(st.st_mode)) {
        go_on = follow(::dirfd(dir), name, path, children);
      } else {
        not_file(path, st.st_mode);
      }
      if (!go_on) break;
    }
    ::closedir(dir);
    for (auto c = children.rbegin(); c != children.rend(); ++c) folders_.push_back(std::move(*c));
    return go_on;
  }

  // A link, judged now by what it leads to, opened relative to its folder: a folder inside the bounds is
  // entered later by that place and identity, a file inside them is visited by that place.
  bool follow(int dir, const char* name, const fs::path& path, std::vector<Pending>& children) {
    const int target = ::openat(dir, name, O_PATH | O_CLOEXEC);
    if (target < 0) {
      if (errno != ENOENT) report(on_error_, path, last_error()); // ENOENT: a link to nothing is no file
      return true;
    }
    struct stat st {};
    const bool known = ::fstat(target, &st) == 0;
    const std::error_code ec = known ? std::error_code{} : last_error();
    const std::optional<fs::path> at = descriptor_location(target);
    const bool in = (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && inside(path, at);
    ::close(target);
    if (!known) {
      report(on_error_, path, ec);
      return true;
    }
    // A pipe or a device is said wherever it lies: it is never opened.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) not_file(path, st.st_mode);
    if (!in) return true;
    const fs::path location = at ? *at : path;
    if (S_ISDIR(st.st_mode)) {
      not_file(path, st.st_mode);
      if (entered_.insert(easel::fs::file_id(st)).second) children.push_back({path, location, easel::fs::file_id(st)});
      return true;
    }
    return visit_({path, location});
  }

  const std::function<bool(const WalkedFile&)>& visit_;
  const WalkErrorFunction& on_error_;
  const WalkBounds& bounds_;
  const fs::path within_;
  std::set<FolderId> entered_;
  std::vector<Pending> folders_;
};

} // namespace

std::optional<fs::path> descriptor_location(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // Not a path (a pipe, a socket) or a removed file: no place to judge.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.empty() || buf[0] != '/' ||
      (buf.size() >= kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)) {
    return std::nullopt;
  }
  return fs::path(buf);
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return true;
  auto p = path.begin();
  for (const fs::path& element : folder) {
    if (element.empty()) continue; // a trailing separator
    if (p == path.end() || *p != element) return false;
    ++p;
  }
  return true;
}

void walk_files(const fs::path& root, const std::function<bool(const WalkedFile&)>& visit,
                const WalkErrorFunction& on_error, const WalkBounds& bounds) {
  fs::path within;
  if (!bounds.within.empty()) {
    std::error_code ec;
    within = fs::canonical(bounds.within, ec);
    if (ec) return;
  }
  Walk(visit, on_error, bounds, std::move(within)).run(root);
}

} // namespace easel::texture
