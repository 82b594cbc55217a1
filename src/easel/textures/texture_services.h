// What texture resolution asks of its neighbours: the texture packs (replacements, dumps) and the EFB-copy
// memory layer (textures decoded from copy memory, overwritten copies). Every call has a do-nothing
// default; those layers install their own services when they exist, and tests install fakes.
#pragma once

#include "easel/gx/state.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace easel::gfx {

struct TextureRef;

/// The replacement part of a content key: what texture packs name their files by.
struct ReplacementPart {
  uint64_t texture_hash = 0; ///< XXH64 of level 0's GX bytes
  uint64_t tlut_hash = 0;    ///< XXH64 of the palette range level 0 uses; 0 without
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;
  bool paletted = false;
};

/// A texture-pack lookup: whether a registration matched, its texture (empty while loading) and its key.
struct ReplacementLookup {
  bool matched = false;
  std::shared_ptr<TextureRef> texture;
  uint64_t key = 0;
};

/// The texture packs' end-of-frame figures: loads queued, textures made and their bytes this frame.
struct CompletedLoadStats {
  uint64_t queued = 0;
  uint64_t created = 0;
  uint64_t bytes = 0;
};

class TexturePackServices {
public:
  virtual ~TexturePackServices() = default;
  /// The registration whose runtime key is the record's texel pointer.
  virtual ReplacementLookup lookup_by_runtime_key(const gx::TexMapSlot&) { return {}; }
  virtual ReplacementLookup lookup_by_content(const gx::TexMapSlot&, const ReplacementPart&) { return {}; }
  /// Dumping, replacements or miss logging are on: content keys need their replacement part.
  virtual bool replacement_active() { return false; }
  virtual bool dump_enabled() { return false; }
  virtual void dump_texture(const gx::TexMapSlot&, const TlutSlot*, const ReplacementPart&) {}
  /// Main thread, end of frame: finished loads become textures.
  virtual CompletedLoadStats process_completed_loads() { return {}; }
};

class EfbRamServices {
public:
  virtual ~EfbRamServices() = default;
  /// A texture decoded from EFB-copy memory for the record, or none.
  virtual std::shared_ptr<TextureRef> resolve(const gx::TexMapSlot&) { return nullptr; }
  /// Destinations whose copies the game has overwritten since the last call.
  virtual std::vector<uint64_t> dead_copy_addresses() { return {}; }
};

/// The installed services; never null (the defaults until set).
TexturePackServices& texture_packs();
void set_texture_pack_services(TexturePackServices* services);
EfbRamServices& efb_ram_services();
void set_efb_ram_services(EfbRamServices* services);

} // namespace easel::gfx
