// What GX command processing records into the frame (viewport, scissor, offscreen passes, the sizes its
// viewport scaling works with) and hands to the texture layer (invalidations, dirty requests) and to the
// enhanced renderer (light lists, scene ends, shader variants and uniforms).
#include "easel/enhanced/enhanced.h"
#include "easel/frame/frame_internal.h"
#include "easel/frame/recording.h"
#include "easel/gx/backend.h"
#include "easel/gx/gpu/bind_group_cache.h"
#include "easel/gx/gpu/draw_submit.h"
#include "easel/gx/shader_usage.h"
#include "easel/textures/depth_peek.h"
#include "easel/textures/efb_copy_texture.h"
#include "easel/textures/efb_ram.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_cache.h"
#include "easel/textures/texture_ref.h"
#include "easel/textures/texture_resolve.h"
#include "easel/vi.h"
#include "easel/window.h"

#include <algorithm>
#include <cstring>

namespace easel::gfx {
namespace {

// Gives GX command processing its way into the frame, the texture layer and the enhanced renderer.
// The class holds no state: its methods pass a call on to free functions, converting types where
// the two sides differ. Data pushes return a packed 64-bit range that is split into a
// StorageRange, a copy address becomes a pointer, and statistics from several sources are merged
// into one struct. The single instance is handed to gx::set_backend and serves from install to
// uninstall.
class FrameGxBackend : public gx::GxBackend {
public:
  gx::RenderSizes render_sizes() override {
    gx::RenderSizes r;
    const auto [tw, th] = current_target_size();
    r.target_width = tw;
    r.target_height = th;
    // In the scene the two sizes can differ: a 1280x960 target over a 640x480 VI framebuffer is
    // reported as both pairs, a ratio of 2. Offscreen the pairs are equal, so a 256x256 pass has a
    // ratio of 1.
    if (is_offscreen_active()) {
      // Inside an offscreen pass the logical size is the offscreen target's own.
      r.logical_width = tw;
      r.logical_height = th;
    } else {
      const auto [vw, vh] = vi::framebuffer_size();
      r.logical_width = vw;
      r.logical_height = vh;
    }
    return r;
  }
  void set_viewport(const gx::Viewport& v) override {
    gfx::set_viewport(v.left, v.top, v.width, v.height, v.znear, v.zfar);
  }
  void set_scissor(const gx::Scissor& s) override {
    // Negative values become 0; a plain cast would turn -1 into 4294967295.
    auto u = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v); };
    gfx::set_scissor(u(s.left), u(s.top), u(s.width), u(s.height));
  }
  void begin_offscreen(uint32_t width, uint32_t height) override { gfx::begin_offscreen(width, height); }
  void end_offscreen() override { gfx::end_offscreen(); }
  void set_keep_video_aspect(bool keep) override { window::set_keep_video_aspect(keep); }
  gx::StorageRange push_uniform(const void* data, uint32_t size) override {
    return range(gfx::push_uniform(data, size));
  }
  void invalidate_texture_id(uint32_t id) override { gfx::invalidate_texture_id(id); }
  void invalidate_tlut_id(uint32_t id) override { gfx::invalidate_tlut_id(id); }
  void invalidate_texture_copy(uint64_t address) override { gfx::invalidate_texture_copy(address); }
  void copy_efb_to_texture(uint64_t destination, bool clear) override {
    // The integer must be a host address, as it is turned straight back into a pointer.
    gx::copy_efb_to_texture(reinterpret_cast<const void*>(destination), clear);
  }
  void depth_peek_request() override { depth_peek::request(); }
  void efb_set_state_slot(uint32_t slot, bool replay, bool no_readback) override {
    efb_ram::set_state_slot(slot, replay, no_readback);
  }
  void efb_save_copies(uint32_t slot) override { efb_ram::save_copies(slot); }
  void efb_restore_copies(uint32_t slot) override { efb_ram::restore_copies(slot); }
  void mark_textures_dirty() override { gfx::mark_textures_dirty(); }
  bool custom_mip_width(const TextureRef& texture, uint32_t& width) override {
    return gfx::custom_mip_width(texture, width);
  }
  void resolve_bound_textures(const gx::ShaderUsage& usage) override {
    // A map used both for sampling and for indirect lookups is one bit in the union, so it is
    // asked for once: 0b0011 and 0b0110 give 0b0111. The cast keeps bits 0 to 7.
    gfx::resolve_bound_textures(static_cast<uint8_t>(usage.sampledTextures | usage.indTextures));
  }
  uint64_t texture_epoch() override { return gfx::texture_epoch(); }
  bool bound_texture_binding(unsigned map, WGPUTextureView& view, WGPUSamplerDescriptor& sampler) override {
    return gfx::bound_texture_binding(map, view, sampler);
  }
  // Fills out field by field from the texture cache, the live counters and the EFB RAM statistics;
  // a field not assigned here keeps the caller's value.
  void texture_cache_stats(gfx::GraphicsCacheStats& out) override {
    gfx::TextureCacheStats t;
    gfx::texture_cache_stats(t);
    out.textures = gfx::live_texture_count();
    out.textureBytes = gfx::live_texture_bytes();
    out.textureObjects = t.id_bindings;
    out.contentEntries = t.content_entries;
    out.contentBytes = t.content_bytes;
    out.tluts = t.tlut_entries;
    out.copyTextures = t.copy_texture_entries;
    out.copyEntries = t.copy_address_entries;
    out.copyBytes = t.copy_texture_bytes;
    efb_ram::MemoryStats e;
    efb_ram::get_memory_stats(e);
    out.efbRamCopies = e.live_copies;
    out.byteBuffers = e.ram_buffers;
    out.byteBufferBytes = e.ram_buffer_bytes;
    out.decoded = e.decoded_textures;
    out.written = e.written_ranges;
    out.guestCopies = e.issue_records;
  }
  gx::StorageRange push_verts(const void* data, uint32_t size, uint32_t align) override {
    return range(gfx::push_verts(data, size, align));
  }
  gx::StorageRange push_indices(const void* data, uint32_t size, uint32_t align) override {
    return range(gfx::push_indices(data, size, align));
  }
  gx::StorageRange push_storage(const void* data, uint32_t size) override { return range(gfx::push_storage(data, size)); }
  void submit_draw(const gx::DecodedDraw& draw) override { gx::submit_to_frame(draw); }
  gx::GxDrawRanges* last_gx_draw() override { return gx::frame_last_gx_draw(); }
  gx::DrawMergeInfo draw_merge_info() override { return gx::frame_draw_merge_info(); }
  void count_merged_draw() override { gx::frame_merged_draw(); }
  void invalidate_draw_cache() override { gx::invalidate_draw_cache(); }
  void enhanced_set_lights(const uint32_t* records, uint32_t count) override {
    enhanced::EnhancedLight lights[enhanced::kMaxLights];
    // Bounds the copy to the stack array above; lights past kMaxLights are dropped, so the first
    // ones in the list win.
    count = std::min(count, enhanced::kMaxLights);
    // The records are copied as raw bytes, so they must hold count entries laid out exactly as
    // EnhancedLight.
    std::memcpy(lights, records, count * sizeof(enhanced::EnhancedLight));
    enhanced::set_lights(lights, count);
  }
  void enhanced_scene_end() override { enhanced::scene_end(); }
  // Reads the flag on each call, so a change shows at the next query.
  bool enhanced_active() override { return *enhanced::active_flag(); }
  uint8_t enhanced_shader_variant(const gx::ShaderConfig& config, uint8_t draw_class, bool blends,
                                  bool additive) override {
    return enhanced::shader_variant(config, draw_class, blends, additive);
  }
  void enhanced_uniforms(uint8_t out[80]) override { enhanced::shader_uniforms(out); }

private:
  // The low half becomes the first field and the high half the second: 0x0000004000000100 gives
  // {0x100, 0x40}.
  static gx::StorageRange range(uint64_t r) { return {static_cast<uint32_t>(r), static_cast<uint32_t>(r >> 32)}; }
};

// Has static storage, so the pointer given to gx::set_backend stays valid until the program's own
// teardown.
FrameGxBackend g_backend;

} // namespace

void install_gx_frame_backend() { gx::set_backend(&g_backend); }

void uninstall_gx_frame_backend() {
  // Another backend installed in the meantime stays in place; only this one is removed.
  if (&gx::backend() == &g_backend) gx::set_backend(nullptr);
}

} // namespace easel::gfx
