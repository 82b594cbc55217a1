// The replacement engine as the texture layer's texture-pack services, and the frame core's shutdown call.
#include "easel/frame/frame_services.h"
#include "easel/replacement/replacement.h"

namespace easel::texture {
namespace {

// Connects the texture layer to the replacement engine through one stateless adapter, whose
// overrides forward to the engine's free functions. Texture parts become content keys on the way
// in, and lookup results are repacked on the way out.
ReplacementKey content_key(const gfx::ReplacementPart& p) {
  return ReplacementKey::content(p.texture_hash, p.tlut_hash, p.width, p.height, p.format, p.paletted);
}

// Fills the fields by position, so the order matters. A found result with an empty texture passes
// through unchanged, meaning not ready yet.
gfx::ReplacementLookup to_lookup(LookupResult r) { return {r.found, std::move(r.texture), r.registration}; }

class EngineServices final : public gfx::TexturePackServices {
public:
  gfx::ReplacementLookup lookup_by_runtime_key(const gx::TexMapSlot& t) override {
    return to_lookup(texture::lookup_by_runtime_key(t));
  }
  gfx::ReplacementLookup lookup_by_content(const gx::TexMapSlot& t, const gfx::ReplacementPart& p) override {
    return to_lookup(texture::lookup_by_content(t, content_key(p)));
  }
  // The texture:: qualifier is required: the bare name would find this member and recurse.
  bool replacement_active() override { return texture::replacement_active(); }
  bool dump_enabled() override { return texture::dump_enabled(); }
  void dump_texture(const gx::TexMapSlot& t, const gfx::TlutSlot* slot, const gfx::ReplacementPart& p) override {
    texture::dump_texture(t, slot, content_key(p));
  }
  gfx::CompletedLoadStats process_completed_loads() override { return texture::process_completed_loads(); }
};

// Static storage keeps the pointer handed over by install_services valid after that call returns.
EngineServices g_services;

} // namespace

void install_services() { gfx::set_texture_pack_services(&g_services); }

} // namespace easel::texture

namespace easel::gfx {

void FrameServices::texture_packs_shutdown() { texture::shutdown(); }

} // namespace easel::gfx
