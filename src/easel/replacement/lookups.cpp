// Replacement lookups of the texture cache: by runtime key, by content key with the wildcard order, the
// choice between a loaded texture, one made from a preview and a full load, and the missing-key report.
#include "easel/easel.h"
#include "easel/replacement/engine_state.h"
#include "easel/replacement/texture_hashes.h"
#include "easel/textures/gx_texture_formats.h"
#include "files/fs.h"

namespace easel::texture {
namespace {

// Each lookup entry point locks the registry mutex, settles on a key that is in the map and passes
// it to use_registration, which reuses the loaded entry or builds a texture, and hands a full load
// to the worker threads when one is still wanted. The helpers that read the registry take no lock
// themselves, so they must be entered with that mutex held. A match whose texture is not ready yet
// still returns true and the registration's id, with a null texture, which keeps it apart from no
// match at all.
constexpr size_t kCandidateLines = 8;

// The first registered key of K, K with any palette, any texels with K's palette (registry mutex held).
std::optional<ReplacementKey> resolve_wildcards(const ReplacementKey& k) {
  const Registry& reg = registry();
  if (reg.map.count(k) != 0) return k;
  if (k.has_tlut) {
    ReplacementKey any_palette = k;
    any_palette.tlut_hash = kTlutWildcard;
    if (reg.map.count(any_palette) != 0) return any_palette;
  }
  // This copy keeps the palette hash of K, and no step replaces both hashes at once.
  ReplacementKey any_texels = k;
  any_texels.texture_hash = kTextureWildcard;
  if (reg.map.count(any_texels) != 0) return any_texels;
  return std::nullopt;
}

// What a resolved key hands out now (registry mutex held). A texture in use and a load requested or renewed
// take no allocation; making a texture (of a memory source or a preview) does.
LookupResult use_registration(const ReplacementKey& key) {
  Registry& reg = registry();
  // Points into the map's own list, so it is good only while the mutex is held. The shared pointer
  // is needed because the hand-over to the workers keeps the record alive.
  const std::shared_ptr<Registration>* entry = winning_entry(key);
  if (entry == nullptr) return {};
  const Registration* w = entry->get();
  const auto loaded = reg.loaded.find(key);
  // The winner may have changed since the entry was loaded: if it came from id 5 and id 9 now
  // wins, the ids differ and the entry is released below.
  if (loaded != reg.loaded.end() && loaded->second.registration == w->id) {
    LoadedReplacement& l = loaded->second;
    touch_lru(l);
    if (!l.complete && reg.failed.count(w->id) == 0) request_full_load(*entry);
    if (l.texture) log_usage(key, *w);
    return {true, l.texture, w->id};
  }
  release_loaded(key);
  if (w->kind == SourceKind::Memory) {
    // A failure puts the id in the failed set, so later lookups get null here without another
    // attempt.
    std::shared_ptr<gfx::TextureRef> t = load_immediately(*w);
    if (!t) return {true, nullptr, w->id};
    store_loaded(key, w->id, t, true);
    log_usage(key, *w);
    return {true, std::move(t), w->id};
  }
  std::shared_ptr<gfx::TextureRef> made;
  // Acquire pairs with the worker's exchange in store_preview, so the image is seen fully written.
  const DecodedImage* preview = w->preview.load(std::memory_order_acquire);
  if (preview != nullptr && format_supported(preview->format) &&
      check_block_alignment(preview->format, preview->width, preview->height, w->label)) {
    made = create_replacement_texture(make_load_request(*w), *preview);
    // A preview read from the base level is already the whole image and needs no full load.
    // Otherwise the entry is stored as incomplete, and later lookups keep asking until the load
    // arrives or fails.
    store_loaded(key, w->id, made, preview->complete);
    if (preview->complete) return {true, std::move(made), w->id};
  }
  if (reg.failed.count(w->id) == 0) request_full_load(*entry);
  return {true, std::move(made), w->id};
}

// For a 64x32 key, a 64x64 candidate with another hash gives "same width/format", while a 128x32
// one gives null and is not listed. The caller has already matched the format.
const char* candidate_reason(const ReplacementKey& k, const ReplacementKey& c) {
  const bool same_hash = c.texture_hash == k.texture_hash;
  if (c.width != k.width) return same_hash ? "same texture hash" : nullptr;
  if (c.height == k.height) return same_hash ? "same texture/dimensions" : "same dimensions";
  return same_hash ? "same texture hash" : "same width/format";
}

// Diagnostics only: each missing key once, with the registered keys that look like it (registry mutex held).
void report_missing_key(const ReplacementKey& k, const gx::TexMapSlot& texture) {
  Registry& reg = registry();
  if (!reg.reported_missing.insert(k).second) return;
  Log.report(EASEL_LOG_WARNING, "texture_replacement: missing runtime key {}", dump_name(k));
  size_t candidates = 0;
  for (const auto& [c, list] : reg.map) {
    if (!c.is_content() || c.format != k.format || c.has_tlut != k.has_tlut) continue;
    const char* reason = candidate_reason(k, c);
    if (reason == nullptr) continue;
    // Counting goes on past the limit for the summary: 11 matches print 8 lines and "omitted 3".
    if (++candidates > kCandidateLines) continue;
    const Registration* w = winning_registration(c);
    Log.report(EASEL_LOG_WARNING, "texture_replacement: candidate ({}) {} path={}", reason, dump_name(c),
               w != nullptr ? describe_source(*w) : std::string());
  }
  if (candidates > kCandidateLines) {
    Log.report(EASEL_LOG_WARNING, "texture_replacement: omitted {} additional candidate(s) for missing key {}",
               candidates - kCandidateLines, dump_name(k));
  }
  dump_missing_key_dds(k, texture);
}

LookupResult lookup_by_hash(const gx::TexMapSlot& texture, const ReplacementKey& k) {
  if (const std::optional<ReplacementKey> r = resolve_wildcards(k)) return use_registration(*r);
  if (diagnostics_on()) report_missing_key(k, texture);
  return {};
}

} // namespace

std::atomic<bool>& log_usage_on() {
  static std::atomic<bool> on{false};
  return on;
}

bool diagnostics_on() { return easel::config().texture_replacement; }

// Without a cache path the folder is relative to the working directory. Pack scans skip files
// inside it, so dumps are not registered as replacements.
std::filesystem::path diagnostic_dump_folder() {
  const char* cache = easel::config().cache_path;
  const std::filesystem::path base = cache != nullptr ? fs::utf8_to_path(cache) : std::filesystem::path();
  return base / "texture_dumps";
}

LookupResult lookup_by_runtime_key(const gx::TexMapSlot& texture) {
  if (texture.data == 0) return {};
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const ReplacementKey key = ReplacementKey::runtime(texture.data);
  if (reg.map.count(key) == 0) return {};
  return use_registration(key);
}

// A check without the lock; lookup_by_content tests the count again under the mutex. Runtime
// registrations are not counted.
bool replacement_active() {
  return dump_enabled() || registry().content_count.load(std::memory_order_relaxed) != 0 || diagnostics_on();
}

LookupResult lookup_by_content(const gx::TexMapSlot& texture, const ReplacementKey& key) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // With diagnostics on, an empty registry still goes through, so that the miss is reported.
  if (reg.content_count == 0 && !diagnostics_on()) return {};
  return lookup_by_hash(texture, key);
}

void set_log_usage(bool on) {
  log_usage_on().store(on);
  if (!on) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.logged.clear();
}

bool has_replacement(const gx::TexMapSlot& texture, const uint8_t* palette, uint16_t palette_entries) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.map.empty()) return false;
  if (texture.data != 0 && reg.map.count(ReplacementKey::runtime(texture.data)) != 0) return true;
  if (reg.content_count == 0) return false;
  ReplacementKey key = texture_hash(texture);
  if (key.has_tlut) {
    // Palette entries take two bytes each: 256 entries hash 512 bytes.
    const std::optional<uint64_t> tlut = palette != nullptr ? tlut_hash(texture, palette, uint64_t{palette_entries} * 2)
                                                            : tlut_hash_from_slot(texture);
    // Even with no palette hash, a key registered for any palette can still match.
    key.tlut_hash = tlut.value_or(0);
  }
  return resolve_wildcards(key).has_value();
}

} // namespace easel::texture
