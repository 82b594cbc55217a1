// The registry of replacement sources: the scan of a pack folder, single registrations, removals, the
// winner of a key and the engine's shared state.
#include "easel/easel.h"
#include "easel/fs.h"
#include "easel/replacement/engine_state.h"
#include "easel/replacement/file_walk.h"
#include "easel/textures/texture_binding.h"

#include <algorithm>

namespace easel::texture {
namespace {

namespace stdfs = std::filesystem;

// One file a folder scan keeps: its path and its elements relative to the scanned folder.
struct FoundFile {
  stdfs::path path;
  std::vector<std::string> elements;
};

int compare_folded(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    const int x = fold(static_cast<unsigned char>(a[i])), y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// Element by element: case-folded bytes first, exact bytes on a tie; fewer elements first.
bool sorts_before(const FoundFile& a, const FoundFile& b) {
  const size_t n = std::min(a.elements.size(), b.elements.size());
  for (size_t i = 0; i < n; i++) {
    int c = compare_folded(a.elements[i], b.elements[i]);
    if (c == 0) c = a.elements[i].compare(b.elements[i]);
    if (c != 0) return c < 0;
  }
  return a.elements.size() < b.elements.size();
}

// The file lies inside `folder` when every element of the folder matches (ASCII case folded).
bool inside(const stdfs::path& file, const stdfs::path& folder) {
  auto f = file.begin();
  for (const stdfs::path& element : folder) {
    if (element.empty()) continue; // a trailing separator
    if (f == file.end() || !iequals(f->native(), element.native())) return false;
    ++f;
  }
  return true;
}

// What removals leave for after their loop: read states to wait for (after the unlock) and the ids whose
// queued requests go, taken out of the loader's queues in one pass each.
struct Removed {
  std::vector<std::shared_ptr<VirtualReadState>> states;
  std::unordered_set<uint64_t> ids;
};

// Cancels a registration's read and forgets its requests (registry mutex held).
void drop_sources(const Registration& r, Removed& removed) {
  if (r.read_state) {
    cancel_read(r.read_state);
    removed.states.push_back(r.read_state);
  }
  removed.ids.insert(r.id);
}

// Removes one registration (registry mutex held).
bool remove_registration(const RegistrationHandle& handle, Removed& removed) {
  Registry& reg = registry();
  const auto list = reg.map.find(handle.key);
  if (list == reg.map.end()) return false;
  auto& entries = list->second;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Registration& r) { return r.id == handle.id; });
  if (it == entries.end()) return false;
  drop_sources(*it, removed);
  if (handle.key.is_content() && reg.content_count > 0) reg.content_count--;
  reg.failed.erase(handle.id);
  release_loaded(handle.key);
  entries.erase(it);
  if (entries.empty()) reg.map.erase(list);
  return true;
}

void wait_for_reads(Removed& removed) {
  for (const auto& s : removed.states) wait_read_idle(s);
  removed.states.clear();
}

// A registration's id, sequence number and handle (registry mutex held).
Registration& add_registration(const ReplacementKey& key, int32_t priority, SourceKind kind) {
  Registry& reg = registry();
  Registration r;
  r.id = reg.next_id++;
  r.priority = priority;
  r.sequence = reg.next_sequence++;
  r.kind = kind;
  auto& list = reg.map[key];
  list.push_back(std::move(r));
  if (key.is_content()) reg.content_count++;
  return list.back();
}

} // namespace

// Never destroyed: the graphics layer's exit handler may shut the engine down after static objects are gone.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

std::string utf8(const stdfs::path& path) { return path.native(); }

LoadRequest make_load_request(const ReplacementKey& key, const Registration& r) {
  LoadRequest q;
  q.key = key;
  q.id = r.id;
  q.kind = r.kind;
  q.label = r.label;
  q.path = r.path;
  q.virtual_name = r.virtual_name;
  q.read = r.read;
  q.read_state = r.read_state;
  return q;
}

const Registration* winning_registration(const ReplacementKey& key) {
  const Registry& reg = registry();
  const auto it = reg.map.find(key);
  if (it == reg.map.end()) return nullptr;
  const Registration* best = nullptr;
  for (const Registration& r : it->second) {
    if (best == nullptr || r.priority > best->priority ||
        (r.priority == best->priority && r.sequence > best->sequence)) {
      best = &r;
    }
  }
  return best;
}

Registration* find_registration_by_id(const ReplacementKey& key, uint64_t id) {
  Registry& reg = registry();
  const auto it = reg.map.find(key);
  if (it == reg.map.end()) return nullptr;
  for (Registration& r : it->second) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::vector<RegistrationHandle> load_replacement_directory(const stdfs::path& root, int32_t priority) {
  std::vector<RegistrationHandle> handles;
  if (root.empty() || !fs::create_directories(root)) return handles;
  const stdfs::path dumps = diagnostic_dump_folder();
  if (diagnostics_on() && !fs::create_directories(dumps)) return handles;

  // The walk and the names need no lock: lookups go on while a large pack is read.
  std::vector<FoundFile> files;
  walk_files(
      root,
      [&](const stdfs::path& path) {
        if (inside(path, dumps)) return true;
        const stdfs::path name = path.filename();
        const std::string extension = name.extension().native();
        if (!iequals(extension, ".dds") && !iequals(extension, ".png")) return true;
        if (is_mip_stem(name.stem().native())) return true;
        FoundFile f{path, {}};
        for (const stdfs::path& e : path.lexically_relative(root)) f.elements.push_back(e.native());
        if (f.elements.empty()) f.elements.push_back(name.native());
        files.push_back(std::move(f));
        return true;
      },
      [](const stdfs::path& path, const std::error_code& ec) {
        Log.report(EASEL_LOG_WARNING, "texture_replacement: skipped {} ({})", utf8(path), ec.message());
      });
  std::sort(files.begin(), files.end(), sorts_before);

  std::unordered_set<ReplacementKey, ReplacementKeyHash> seen;
  for (const FoundFile& f : files) {
    const std::optional<ReplacementKey> key = parse_replacement_name(f.path.filename().native());
    if (!key || !seen.insert(*key).second) continue;
    handles.push_back(register_file(*key, f.path, priority));
  }
  Log.report(EASEL_LOG_INFO, "Loaded {} texture replacement registrations from {}", handles.size(), utf8(root));
  return handles;
}

RegistrationHandle register_file(const ReplacementKey& key, const stdfs::path& path, int32_t priority) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  Registration& r = add_registration(key, priority, SourceKind::File);
  r.label = fmt::format("TextureReplacement {}", utf8(path.filename()));
  r.path = path;
  queue_load(make_load_request(key, r));
  release_loaded(key);
  gfx::invalidate_texture_cache();
  return {r.id, key};
}

void unregister_group(const std::vector<RegistrationHandle>& handles) {
  Removed removed;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    bool changed = false;
    for (const RegistrationHandle& h : handles) {
      if (h.id != 0) changed |= remove_registration(h, removed);
    }
    remove_queued_requests(removed.ids);
    if (changed) gfx::invalidate_texture_cache();
  }
  wait_for_reads(removed);
}

void reload_replacement_directory(const stdfs::path& root, std::vector<RegistrationHandle>& handles,
                                  int32_t priority) {
  unregister_group(handles);
  handles = load_replacement_directory(root, priority);
}

RegistrationHandle register_replacement(const ReplacementKey& key, const TexelDescription& texels, int32_t priority) {
  if ((key.form == ReplacementKey::Runtime && key.pointer == 0) || texels.data == nullptr || texels.size == 0 ||
      texels.width == 0 || texels.height == 0 || texels.mips == 0) {
    return {};
  }
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  Registration& r = add_registration(key, priority, SourceKind::Memory);
  r.texels = texels;
  r.label = texels.label;
  release_loaded(key);
  gfx::invalidate_texture_cache();
  return {r.id, key};
}

RegistrationHandle register_replacement_data(const std::string& name, ReadCallback read, int32_t priority) {
  if (read.function == nullptr) return {};
  const size_t slash = name.rfind('/');
  const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::optional<ReplacementKey> key = parse_replacement_name(file);
  if (!key) return {};
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  Registration& r = add_registration(*key, priority, SourceKind::Virtual);
  r.label = fmt::format("TextureReplacement {}", file);
  r.virtual_name = name;
  r.read = read;
  r.read_state = std::make_shared<VirtualReadState>();
  queue_load(make_load_request(*key, r));
  release_loaded(*key);
  gfx::invalidate_texture_cache();
  return {r.id, *key};
}

void unregister_registration(const RegistrationHandle& handle) {
  if (handle.id == 0) return;
  unregister_group({handle});
}

void unregister_replacement(const ReplacementKey& key) {
  Removed removed;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto it = reg.map.find(key);
    if (it == reg.map.end()) return;
    if (key.is_content()) {
      const auto n = static_cast<uint32_t>(it->second.size());
      reg.content_count = reg.content_count > n ? reg.content_count - n : 0;
    }
    for (const Registration& r : it->second) {
      drop_sources(r, removed);
      reg.failed.erase(r.id);
    }
    remove_queued_requests(removed.ids);
    release_loaded(key);
    reg.map.erase(it);
    gfx::invalidate_texture_cache();
  }
  wait_for_reads(removed);
}

void clear_registry() {
  Removed removed;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& [key, list] : reg.map) {
      for (const Registration& r : list) drop_sources(r, removed);
    }
    remove_queued_requests(removed.ids);
    reg.map.clear();
    reg.loaded.clear();
    reg.lru.clear();
    reg.failed.clear();
    reg.reported_missing.clear();
    reg.byte_total = 0;
    reg.content_count = 0;
    gfx::invalidate_texture_cache();
  }
  wait_for_reads(removed);
}

} // namespace easel::texture
