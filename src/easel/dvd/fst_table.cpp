// Builds the file-system table from the partition's FST and the overlay files, and answers lookups.
#include <algorithm>
#include <cstring>
#include <map>

#include "easel/dvd/dvd_state.h"

namespace easel::dvd {
namespace {

using impl::IterateNode;
using NodePtr = std::shared_ptr<IterateNode>;

// Merges the partition's file table with the registered overlay files and answers lookups by path,
// name and entry number. rebuild_fst collects the disc's nodes into a temporary tree, grafts the
// overlay records onto it, then flattens it depth-first into the table and frees the tree. Table
// indices can shift with each rebuild, while entry numbers are the stable handles that callers
// keep. The overlay records outlive a rebuild, so they are applied again each time. Callbacks must
// be installed before overlay files are registered.
struct OverlayRecord {
  std::string path;
  uint64_t user = 0;
  uint32_t size = 0;
  int32_t entryNum = -1;
  uint64_t index = 0;
};

struct OverlayState {
  EaselDvdOverlayCallbacks callbacks{};
  bool installed = false;
  std::vector<OverlayRecord> records;
  // Normalised path to entry number; survives rebuilds while the disc entry count stays.
  std::map<std::string, int32_t> numbers;
  uint32_t base = 0;
  int32_t nextFree = 0;
};

OverlayState& overlays() {
  static OverlayState state;
  return state;
}

// Overlay numbers start right after the disc's own: with 100 disc entries, those use 0 to 99 and
// the first overlay path gets 100. When the count changes, the old numbers could collide with disc
// entries, so all are dropped.
void check_number_base(uint32_t discEntryCount) {
  OverlayState& o = overlays();
  if (o.base != discEntryCount) {
    o.numbers.clear();
    o.base = discEntryCount;
    o.nextFree = static_cast<int32_t>(discEntryCount);
  }
}

// Makes the key for overlay numbers only; node names keep their spelling. ASCII letters become
// lower case, backslashes become slashes, runs of slashes shrink to one and a trailing slash goes,
// so "/Data//Map.bin/" gives "/data/map.bin". A lone "/" stays.
std::string normalise(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c == '\\') {
      c = '/';
    }
    if (c == '/' && !out.empty() && out.back() == '/') {
      continue;
    }
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

int32_t overlay_number(const std::string& path, uint32_t discEntryCount) {
  check_number_base(discEntryCount);
  OverlayState& o = overlays();
  // emplace leaves an existing key alone, so a known path gets its earlier number back and the
  // counter moves only for a new one. A path no longer registered keeps its number reserved.
  auto [it, inserted] = o.numbers.emplace(normalise(path), o.nextFree);
  if (inserted) {
    ++o.nextFree;
  }
  return it->second;
}

NodePtr find_node(const IterateNode& dir, const std::string& name) {
  for (const NodePtr& child : dir.children) {
    if (child->name == name) {
      return child;
    }
  }
  return nullptr;
}

void insert_overlay(IterateNode& root, OverlayRecord& record, uint32_t discEntryCount) {
  record.entryNum = -1;
  IterateNode* current = &root;
  std::string prefix;
  // Skips the leading slash, which easel_dvd_overlay_files has checked. For "/a/b/c.bin" the loop
  // walks "a" and "b", leaving `prefix` at "/a/b" and `pos` at the start of "c.bin".
  size_t pos = 1;
  for (;;) {
    size_t slash = record.path.find('/', pos);
    if (slash == std::string::npos) {
      break;
    }
    std::string component = record.path.substr(pos, slash - pos);
    pos = slash + 1;
    prefix += "/";
    prefix += component;
    NodePtr child = find_node(*current, component);
    if (child && !child->isDir) {
      Log.report(EASEL_LOG_ERROR, "Overlay file {} needs directory that's already a file!", record.path);
      return;
    }
    // Below a newly made directory everything is new and empty, so no later check can fail. A
    // refused overlay therefore leaves no stray directories behind.
    if (!child) {
      child = std::make_shared<IterateNode>();
      child->name = component;
      child->isDir = 1;
      child->entryNum = overlay_number(prefix, discEntryCount);
      current->children.push_back(child);
    }
    current = child.get();
  }
  auto file = std::make_shared<IterateNode>();
  file->name = record.path.substr(pos);
  file->value = record.size;
  file->overlayUser = record.user;
  file->isOverlay = 1;
  for (NodePtr& child : current->children) {
    if (child->name != file->name) {
      continue;
    }
    if (child->isDir) {
      Log.report(EASEL_LOG_ERROR, "Overlay file {} overlaps directory with same name!", record.path);
      return;
    }
    // The replacement takes over the number, so code that opens the file by its old entry number
    // gets the overlay. If two records name the same path, the later one wins.
    file->entryNum = child->entryNum;
    child = file;
    record.entryNum = file->entryNum;
    return;
  }
  file->entryNum = overlay_number(prefix + "/" + file->name, discEntryCount);
  current->children.push_back(file);
  record.entryNum = file->entryNum;
}

// Compares raw bytes, so upper case sorts before lower case, and a name that is a prefix of
// another comes first: "map" before "map2".
bool name_less(const NodePtr& a, const NodePtr& b) {
  size_t n = std::min(a->name.size(), b->name.size());
  int c = std::memcmp(a->name.data(), b->name.data(), n);
  if (c != 0) {
    return c < 0;
  }
  return a->name.size() < b->name.size();
}

// Orders a directory's children by name, keeping the order of equal names
// (stable) without std::stable_sort's temporary buffer.
void sort_children(IterateNode& dir) {
  std::vector<std::pair<NodePtr, size_t>> order;
  order.reserve(dir.children.size());
  for (size_t i = 0; i < dir.children.size(); ++i) {
    order.emplace_back(dir.children[i], i);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (name_less(a.first, b.first)) {
      return true;
    }
    return !name_less(b.first, a.first) && a.second < b.second;
  });
  for (size_t i = 0; i < order.size(); ++i) {
    dir.children[i] = std::move(order[i].first);
  }
}

// Appends the node to the table; false when its entry number is taken (the
// node and everything below it are left out).
bool append_entry(FstTable& t, const IterateNode& node, uint32_t parent) {
  if (node.entryNum != -1) {
    size_t slot = static_cast<size_t>(node.entryNum);
    if (t.byEntryNum.size() < slot + 1) {
      t.byEntryNum.resize(slot + 1, -1);
    }
    // Overlay siblings whose names differ only in case share a normalised key and so a number; the
    // one sorted later is dropped here.
    if (t.byEntryNum[slot] != -1) {
      Log.report(EASEL_LOG_ERROR, "File {} with entry num {} already exists in map!", node.name, node.entryNum);
      return false;
    }
    t.byEntryNum[slot] = static_cast<int32_t>(t.entries.size());
  }
  // A directory's end is written as 0 for now. The disc's own end index no longer holds once
  // sorting and overlays have moved entries, so flatten fills it in.
  t.entries.push_back({node.name, node.isDir, parent, node.isDir ? 0 : node.value, node.overlayUser,
                       node.isOverlay, node.entryNum});
  return true;
}

// Depth-first into the table, each directory followed by its descendants. An
// explicit stack: a crafted table may nest folders as deep as it has entries.
void flatten(FstTable& t, IterateNode& root) {
  struct Open {
    IterateNode* dir;
    uint32_t self; // the directory's table index
    size_t next;   // its next child to append
  };
  std::vector<Open> open;
  auto enter = [&](IterateNode& node, uint32_t parent) {
    uint32_t self = static_cast<uint32_t>(t.entries.size());
    if (!append_entry(t, node, parent) || !node.isDir) {
      return;
    }
    sort_children(node);
    open.push_back({&node, self, 0});
  };
  // The root lands at index 0 as its own parent, which is why ".." at the root stays there.
  enter(root, 0);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.dir->children.size()) {
      // All descendants are in the table now, so its size is the directory's end. If directory "a"
      // is at index 1 with files at 2 and 3, its end becomes 4, where the next sibling goes.
      t.entries[top.self].sizeOrNext = static_cast<uint32_t>(t.entries.size());
      open.pop_back();
      continue;
    }
    IterateNode& child = *top.dir->children[top.next++];
    enter(child, top.self); // may grow `open`: `top` is not used after this
  }
}

// Frees the tree without recursing through its destructors.
void release_tree(IterateNode& root) {
  std::vector<NodePtr> pending = std::move(root.children);
  root.children.clear();
  while (!pending.empty()) {
    NodePtr node = std::move(pending.back());
    pending.pop_back();
    // Moving the children out first lets each node die childless; otherwise a deep chain of
    // folders would nest one destructor call per level and could exhaust the stack.
    for (NodePtr& child : node->children) {
      pending.push_back(std::move(child));
    }
    node->children.clear();
  }
}

// The open directories, each with its end index, innermost last. `nodes` starts at 1 to count the
// root, which rebuild_fst creates itself.
struct WalkState {
  std::vector<std::pair<IterateNode*, uint32_t>> stack;
  size_t nodes = 1;
};

uint32_t visit(uint32_t index, uint32_t kind, const char* name, uint32_t value, void* user) {
  auto* w = static_cast<WalkState*>(user);
  // Leaves each directory whose range has ended: one with end 6 still takes node 5 and is popped
  // when node 6 arrives. The size check keeps the root on the stack, so back() stays valid.
  while (w->stack.size() > 1 && index >= w->stack.back().second) {
    w->stack.pop_back();
  }
  auto node = std::make_shared<IterateNode>();
  node->name = name ? name : "";
  node->isDir = kind == NOD_NODE_KIND_DIRECTORY ? 1 : 0;
  node->entryNum = static_cast<int32_t>(index);
  node->value = value;
  w->stack.back().first->children.push_back(node);
  ++w->nodes;
  if (node->isDir) {
    w->stack.emplace_back(node.get(), value);
  }
  return index + 1;
}

bool is_dir_index(const FstTable& t, int64_t index) {
  return index >= 0 && static_cast<size_t>(index) < t.entries.size() && t.entries[index].isDir;
}

} // namespace

FstTable& fst() {
  static FstTable table;
  return table;
}

const EaselDvdOverlayCallbacks* overlay_callbacks() {
  return overlays().installed ? &overlays().callbacks : nullptr;
}

CommandDataOverlay::~CommandDataOverlay() {
  if (callbacks_.close) {
    callbacks_.close(handle_);
  }
}

// A missing callback counts as an error, not as 0, which would mean the end of the file.
int64_t CommandDataOverlay::read(void* buffer, uint64_t length) {
  return callbacks_.read ? callbacks_.read(handle_, buffer, length) : -1;
}

int64_t CommandDataOverlay::seek(int64_t offset, int32_t whence) {
  return callbacks_.seek ? callbacks_.seek(handle_, offset, whence) : -1;
}

bool rebuild_fst() {
  DiscState& d = disc();
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  // Returning before anything is cleared leaves the previous table intact.
  if (!d.partition) {
    return false;
  }
  std::string rememberedPath = t.currentPath;
  // Remembered by entry number, because an added overlay can shift the directory's index.
  int32_t rememberedNum = is_dir_index(t, t.currentDir) ? t.entries[t.currentDir].entryNum : -1;
  t.entries.clear();
  t.byEntryNum.clear();

  IterateNode root;
  root.isDir = 1;
  root.entryNum = 0;
  WalkState walk;
  // The largest end index keeps every disc node inside the root.
  walk.stack.emplace_back(&root, 0xFFFFFFFFu);
  nod_partition_iterate_fst(d.partition, visit, &walk);
  t.discEntryCount = static_cast<uint32_t>(walk.nodes);

  // The disc has to be counted before any overlay is inserted, since the count is the first
  // overlay number.
  check_number_base(t.discEntryCount);
  for (OverlayRecord& record : overlays().records) {
    insert_overlay(root, record, t.discEntryCount);
  }
  flatten(t, root);
  release_tree(root);

  int32_t index = rememberedNum == -1 ? -1 : table_index(t, rememberedNum);
  if (rememberedNum == -1) {
    t.currentDir = 0;
    t.currentPath = "/";
  } else if (index >= 0 && t.entries[index].isDir) {
    t.currentDir = static_cast<uint32_t>(index);
    t.currentPath = rememberedPath;
  } else {
    Log.report(EASEL_LOG_WARNING,
               "Current DVD directory {} with entryNum {} was lost during FST rebuild; resetting to root",
               rememberedPath, rememberedNum);
    t.currentDir = 0;
    t.currentPath = "/";
  }
  return true;
}

int32_t table_index(const FstTable& t, int32_t entryNum) {
  if (entryNum < 0 || static_cast<size_t>(entryNum) >= t.byEntryNum.size()) {
    return -1;
  }
  return t.byEntryNum[entryNum];
}

// `dir` must be a directory, because a file's sizeOrNext is a byte count. The scan visits direct
// children only by jumping from a subdirectory to its end: one at index 1 with end 5 that doesn't
// match leads to 5. The max keeps the scan moving forward.
int32_t find_child(const FstTable& t, uint32_t dir, const char* name, size_t length) {
  if (dir >= t.entries.size()) {
    return -1;
  }
  size_t end = std::min<size_t>(t.entries[dir].sizeOrNext, t.entries.size());
  size_t i = dir + 1;
  while (i < end) {
    const FstEntry& e = t.entries[i];
    if (e.name.size() == length && std::memcmp(e.name.data(), name, length) == 0) {
      return static_cast<int32_t>(i);
    }
    i = e.isDir ? std::max<size_t>(e.sizeOrNext, i + 1) : i + 1;
  }
  return -1;
}

// Collects names from the entry up to, but not including, the nameless root, then joins them in
// reverse: a directory "b" inside "a" gives "/a/b/".
std::string entry_path(const FstTable& t, int64_t index) {
  if (index <= 0 || static_cast<size_t>(index) >= t.entries.size()) {
    return "/";
  }
  std::vector<const std::string*> names;
  int64_t i = index;
  while (i > 0 && static_cast<size_t>(i) < t.entries.size()) {
    names.push_back(&t.entries[i].name);
    uint32_t parent = t.entries[i].parent;
    if (parent == i) {
      break;
    }
    i = parent;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    path += "/";
    path += **it;
  }
  if (t.entries[index].isDir) {
    path += "/";
  }
  return path;
}

// Walks one component at a time from the root or the current directory. From "/data/",
// "../map//x.bin" goes to the root, then "map", then "x.bin". An empty path gives the current
// directory.
int32_t resolve_path(const FstTable& t, const char* path) {
  if (!path || !disc().open || t.entries.empty()) {
    return -1;
  }
  uint32_t current = t.currentDir;
  const char* p = path;
  if (*p == '/') {
    current = 0;
    ++p;
  }
  for (;;) {
    while (*p == '/') {
      ++p;
    }
    if (!*p) {
      break;
    }
    const char* end = p;
    while (*end && *end != '/') {
      ++end;
    }
    size_t len = static_cast<size_t>(end - p);
    // Checked before each component, "." and ".." included, so nothing can follow a file's name
    // except slashes.
    if (!is_dir_index(t, current)) {
      return -1;
    }
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      current = t.entries[current].parent;
    } else if (!(len == 1 && p[0] == '.')) {
      int32_t child = find_child(t, current, p, len);
      if (child < 0) {
        return -1;
      }
      current = static_cast<uint32_t>(child);
    }
    p = end;
  }
  if (current >= t.entries.size()) {
    return -1;
  }
  return t.entries[current].entryNum;
}

} // namespace easel::dvd

using namespace easel::dvd;

extern "C" void easel_dvd_overlay_callbacks(const EaselDvdOverlayCallbacks* callbacks) {
  if (!callbacks) {
    return;
  }
  // Overlay files that are already open hold their own copy and keep using the earlier callbacks.
  overlays().callbacks = *callbacks;
  overlays().installed = true;
}

extern "C" bool easel_dvd_overlay_files(const EaselDvdOverlayFile* items, uint32_t count, int32_t* entryNums) {
  OverlayState& o = overlays();
  if (!o.installed) {
    Log.fatal("easel_dvd_overlay_callbacks not called before easel_dvd_overlay_files!");
  }
  o.records.clear();
  if (entryNums) {
    std::fill(entryNums, entryNums + count, -1);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const EaselDvdOverlayFile& item = items[i];
    std::string path = item.path ? item.path : "";
    if (path.empty() || path[0] != '/') {
      Log.report(EASEL_LOG_ERROR, "Overlay path {} does not start with /", path);
      continue;
    }
    // Table sizes are 32-bit: 4294967295 bytes is the largest accepted.
    if (item.size >= (uint64_t{1} << 32)) {
      Log.report(EASEL_LOG_ERROR, "Overlay file sizes above 4 GiB are not supported: {}", path);
      continue;
    }
    o.records.push_back({path, item.user, static_cast<uint32_t>(item.size), -1, i});
  }
  // Without an open partition this returns false and the numbers stay -1, but the records are kept
  // for a later rebuild.
  bool ok = rebuild_fst();
  if (entryNums) {
    for (const OverlayRecord& record : o.records) {
      if (record.entryNum != -1) {
        // Refused items leave no record, so positions differ: if item 0 was refused, the first
        // record carries index 1.
        entryNums[record.index] = record.entryNum;
      }
    }
  }
  return ok;
}

extern "C" uint32_t easel_dvd_disc_entry_count(void) {
  std::lock_guard lock(fst().mutex);
  return fst().discEntryCount;
}
