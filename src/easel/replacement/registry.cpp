// The registry of replacement sources: the scan of a pack folder, single registrations, removals, the
// winner of a key and the engine's shared state. A scan or a group removal builds the next map off the
// registry mutex and holds it only to swap, so the lookups of the drawing thread never wait for a scan.
#include "easel/easel.h"
#include "easel/replacement/engine_state.h"
#include "easel/replacement/file_walk.h"
#include "easel/textures/texture_binding.h"
#include "files/fs.h"

#include <algorithm>

namespace easel::texture {
namespace {

namespace stdfs = std::filesystem;

// One file a folder scan keeps: where it lies, its name as found and its elements relative to the scanned
// folder.
struct FoundFile {
  stdfs::path path;
  std::string name;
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

std::function<void()>& group_step() {
  static std::function<void()> step;
  return step;
}

// What removals leave for after the registry mutex: read states to cancel and wait for, and the ids whose
// queued requests go, taken out of the loader's queues in one pass each.
struct Removed {
  std::vector<std::shared_ptr<VirtualReadState>> states;
  std::unordered_set<uint64_t> ids;
};

void note_removed(const Registration& r, Removed& removed) {
  if (r.read_state) removed.states.push_back(r.read_state);
  removed.ids.insert(r.id);
}

// Cancels the reads of removed registrations and forgets their queued requests. Requests a worker already
// took are discarded when they come back: their registration is gone.
void settle_removed(const Removed& removed) {
  for (const auto& state : removed.states) cancel_read(state);
  remove_queued_requests(removed.ids);
}

void wait_for_reads(Removed& removed) {
  for (const auto& s : removed.states) wait_read_idle(s);
  removed.states.clear();
}

// Puts a map built off the registry mutex in place and settles what the change touched: the loaded textures
// of changed keys and the failed ids of removed registrations. Registry mutex held; the cost follows the
// loaded textures and failed ids, never the number of registrations that changed. The textures taken out
// are handed back, to be let go of (GPU objects released) once the mutex is free.
std::vector<std::shared_ptr<gfx::TextureRef>> publish(RegistrationMap& next, const KeySet& keys,
                                                      const std::unordered_set<uint64_t>& removed_ids,
                                                      uint32_t content_count) {
  Registry& reg = registry();
  reg.map.swap(next);
  reg.content_count = content_count;
  if (reg.failed.size() <= removed_ids.size()) {
    std::erase_if(reg.failed, [&](uint64_t id) { return removed_ids.count(id) != 0; });
  } else {
    for (uint64_t id : removed_ids) reg.failed.erase(id);
  }
  std::vector<ReplacementKey> dropped;
  if (reg.loaded.size() <= keys.size()) {
    for (const auto& [key, loaded] : reg.loaded) {
      if (keys.count(key) != 0) dropped.push_back(key);
    }
  } else {
    for (const ReplacementKey& key : keys) {
      if (reg.loaded.count(key) != 0) dropped.push_back(key);
    }
  }
  std::vector<std::shared_ptr<gfx::TextureRef>> textures;
  textures.reserve(dropped.size());
  for (const ReplacementKey& key : dropped) {
    textures.push_back(std::move(reg.loaded.find(key)->second.texture));
    release_loaded(key);
  }
  if (!keys.empty()) gfx::invalidate_texture_cache();
  return textures;
}

// A new registration in place: id, sequence number and content count (writers and registry mutex held).
Registration& add_registration(const ReplacementKey& key, int32_t priority, SourceKind kind) {
  Registry& reg = registry();
  auto r = std::make_shared<Registration>();
  r->key = key;
  r->id = reg.next_id++;
  r->priority = priority;
  r->sequence = reg.next_sequence++;
  r->kind = kind;
  RegistrationList& list = reg.map[key];
  list.push_back(std::move(r));
  if (key.is_content()) reg.content_count++;
  return *list.back();
}

} // namespace

// Never destroyed: the graphics layer's exit handler may shut the engine down after static objects are gone.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

std::string utf8(const stdfs::path& path) { return path.native(); }

LoadRequest make_load_request(const Registration& r) {
  LoadRequest q;
  q.key = r.key;
  q.id = r.id;
  q.kind = r.kind;
  q.label = r.label;
  q.path = r.path;
  q.within = r.within;
  q.virtual_name = r.virtual_name;
  q.read = r.read;
  q.read_state = r.read_state;
  q.registration = r.weak_from_this();
  return q;
}

const std::shared_ptr<Registration>* winning_entry(const ReplacementKey& key) {
  const Registry& reg = registry();
  const auto it = reg.map.find(key);
  if (it == reg.map.end()) return nullptr;
  const std::shared_ptr<Registration>* best = nullptr;
  for (const std::shared_ptr<Registration>& r : it->second) {
    if (best == nullptr || r->priority > (*best)->priority ||
        (r->priority == (*best)->priority && r->sequence > (*best)->sequence)) {
      best = &r;
    }
  }
  return best;
}

const Registration* winning_registration(const ReplacementKey& key) {
  const std::shared_ptr<Registration>* w = winning_entry(key);
  return w != nullptr ? w->get() : nullptr;
}

Registration* find_registration_by_id(const ReplacementKey& key, uint64_t id) {
  Registry& reg = registry();
  const auto it = reg.map.find(key);
  if (it == reg.map.end()) return nullptr;
  for (const std::shared_ptr<Registration>& r : it->second) {
    if (r->id == id) return r.get();
  }
  return nullptr;
}

std::vector<RegistrationHandle> load_replacement_directory(const stdfs::path& root, int32_t priority,
                                                           const WalkBounds& bounds) {
  std::vector<RegistrationHandle> handles;
  if (root.empty() || !fs::create_directories(root)) return handles;
  const stdfs::path dumps = diagnostic_dump_folder();
  if (diagnostics_on() && !fs::create_directories(dumps)) return handles;

  // The walk and the names need no lock: lookups go on while a large pack is read.
  std::vector<FoundFile> files;
  walk_files(
      root,
      [&](const WalkedFile& file) {
        const stdfs::path& path = file.path;
        if (inside(path, dumps)) return true;
        const stdfs::path name = path.filename();
        const std::string extension = name.extension().native();
        if (!iequals(extension, ".dds") && !iequals(extension, ".png")) return true;
        if (is_mip_stem(name.stem().native())) return true;
        FoundFile f{file.location, name.native(), {}};
        for (const stdfs::path& e : path.lexically_relative(root)) f.elements.push_back(e.native());
        if (f.elements.empty()) f.elements.push_back(name.native());
        files.push_back(std::move(f));
        return true;
      },
      [](const stdfs::path& path, const std::error_code& ec) {
        Log.report(EASEL_LOG_WARNING, "texture_replacement: skipped {} ({})", utf8(path), ec.message());
      },
      bounds);
  // What a registration's files are opened against later: a file or mip found outside it is not read.
  stdfs::path within;
  if (!bounds.within.empty()) {
    std::error_code ec;
    within = stdfs::canonical(bounds.within, ec);
    if (ec) return handles;
  }
  std::sort(files.begin(), files.end(), sorts_before);

  // The records are made off every lock; the whole pack then appears in one swap.
  KeySet keys;
  std::vector<std::pair<ReplacementKey, std::shared_ptr<Registration>>> made;
  for (const FoundFile& f : files) {
    // The name as found (a link's own), the file where it was judged to lie.
    const std::optional<ReplacementKey> key = parse_replacement_name(f.name);
    if (!key || !keys.insert(*key).second) continue;
    auto r = std::make_shared<Registration>();
    r->key = *key;
    r->priority = priority;
    r->kind = SourceKind::File;
    r->label = fmt::format("TextureReplacement {}", utf8(stdfs::path(f.name)));
    r->path = f.path;
    r->within = within;
    made.emplace_back(*key, std::move(r));
  }
  if (!made.empty()) {
    Registry& reg = registry();
    std::lock_guard writing(reg.writers);
    RegistrationMap next = reg.map;
    uint64_t id = reg.next_id, sequence = reg.next_sequence;
    uint32_t content = 0;
    handles.reserve(made.size());
    for (auto& [key, r] : made) {
      if (group_step()) group_step()();
      r->id = id++;
      r->sequence = sequence++;
      next[key].push_back(r);
      if (key.is_content()) content++;
      handles.push_back({r->id, key});
    }
    std::vector<std::shared_ptr<gfx::TextureRef>> released;
    {
      std::lock_guard lock(reg.mutex);
      reg.next_id = id;
      reg.next_sequence = sequence;
      released = publish(next, keys, {}, reg.content_count + content);
    }
    for (const auto& entry : made) queue_load(make_load_request(*entry.second));
  } // `next` (now the old map) and the textures let go of go here: off the registry mutex
  Log.report(EASEL_LOG_INFO, "Loaded {} texture replacement registrations from {}", handles.size(), utf8(root));
  return handles;
}

RegistrationHandle register_file(const ReplacementKey& key, const stdfs::path& path, int32_t priority) {
  Registry& reg = registry();
  std::lock_guard writing(reg.writers);
  std::lock_guard lock(reg.mutex);
  Registration& r = add_registration(key, priority, SourceKind::File);
  r.label = fmt::format("TextureReplacement {}", utf8(path.filename()));
  r.path = path;
  queue_load(make_load_request(r));
  release_loaded(key);
  gfx::invalidate_texture_cache();
  return {r.id, key};
}

void unregister_group(const std::vector<RegistrationHandle>& handles) {
  Removed removed;
  {
    Registry& reg = registry();
    std::lock_guard writing(reg.writers);
    const bool any = std::any_of(handles.begin(), handles.end(), [&](const RegistrationHandle& h) {
      const auto list = reg.map.find(h.key);
      return h.id != 0 && list != reg.map.end() &&
             std::any_of(list->second.begin(), list->second.end(), [&](const auto& r) { return r->id == h.id; });
    });
    if (!any) return; // nothing registered: no change, no flush
    RegistrationMap next = reg.map;
    KeySet keys;
    uint32_t content = 0;
    for (const RegistrationHandle& h : handles) {
      if (h.id == 0) continue;
      const auto list = next.find(h.key);
      if (list == next.end()) continue;
      RegistrationList& entries = list->second;
      const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& r) { return r->id == h.id; });
      if (it == entries.end()) continue;
      if (group_step()) group_step()();
      note_removed(**it, removed);
      keys.insert(h.key);
      if (h.key.is_content()) content++;
      entries.erase(it);
      if (entries.empty()) next.erase(list);
    }
    std::vector<std::shared_ptr<gfx::TextureRef>> released;
    {
      std::lock_guard lock(reg.mutex);
      const uint32_t before = reg.content_count;
      released = publish(next, keys, removed.ids, before - std::min(before, content));
    }
    settle_removed(removed);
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
  std::lock_guard writing(reg.writers);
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
  std::lock_guard writing(reg.writers);
  std::lock_guard lock(reg.mutex);
  Registration& r = add_registration(*key, priority, SourceKind::Virtual);
  r.label = fmt::format("TextureReplacement {}", file);
  r.virtual_name = name;
  r.read = read;
  r.read_state = std::make_shared<VirtualReadState>();
  queue_load(make_load_request(r));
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
    std::lock_guard writing(reg.writers);
    std::lock_guard lock(reg.mutex);
    const auto it = reg.map.find(key);
    if (it == reg.map.end()) return;
    if (key.is_content()) {
      const auto n = static_cast<uint32_t>(it->second.size());
      const uint32_t before = reg.content_count;
      reg.content_count = before > n ? before - n : 0;
    }
    for (const std::shared_ptr<Registration>& r : it->second) {
      note_removed(*r, removed);
      reg.failed.erase(r->id);
    }
    settle_removed(removed);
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
    std::lock_guard writing(reg.writers);
    std::lock_guard lock(reg.mutex);
    for (const auto& [key, list] : reg.map) {
      for (const std::shared_ptr<Registration>& r : list) note_removed(*r, removed);
    }
    settle_removed(removed);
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

namespace testing {
void set_group_step(std::function<void()> step) { group_step() = std::move(step); }
} // namespace testing

} // namespace easel::texture
