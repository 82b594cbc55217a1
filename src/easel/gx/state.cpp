// The GX state record's defaults, the live instance, the save slots and copying.
#include "easel/gx/state.h"

#include "easel/gx/gx_enums.h"

#include <cstring>

namespace easel::gx {

// Creates, copies and releases GX state records, and holds the live one and the save slots.
// init_state_defaults expects zeroed memory and sets only the members it names; it runs on the
// live state during static initialisation and on each heap state in make_state. Copies share their
// textures through reference counts, and destroy_state drops a record's references while leaving
// its registers as they were.
TexMapSlot default_tex_map_slot() {
  TexMapSlot slot{};
  slot.image0 = 0xFFFFFFFF;
  slot.format = 0xFFFFFFFF;
  return slot;
}

// Fields not set here, such as the konstant and indirect selections, keep their old values, so a
// used stage must be zeroed first for full defaults.
void set_default_tev_stage(TevStage& t) {
  for (uint32_t& in : t.colorIn) in = GX_CC_ZERO;
  for (uint32_t& in : t.alphaIn) in = GX_CA_ZERO;
  t.colorOp.clamp = 1;
  t.alphaOp.clamp = 1;
  t.texCoord = 0xFF;
  t.texMap = 0xFF;
  t.channel = 0xFF;
}

void init_state_defaults(GXState& s) {
  static constexpr uint8_t kVFilter[7] = {0, 0, 21, 22, 21, 0, 0};
  std::memcpy(s.copyVFilter, kVFilter, sizeof kVFilter);
  s.fogB = 0.5f;
  s.cullMode = GX_CULL_BACK;
  s.wireframeColor = 0xFFFFFFFF;
  s.blendSrcFactor = GX_BL_SRCALPHA;
  s.blendDstFactor = GX_BL_INVSRCALPHA;
  s.depthFunc = GX_LEQUAL;
  s.clearColor[3] = 1.0f;
  s.clearDepth = 0xFFFFFF;
  s.dither = 1;
  s.zTexFormat = 2;
  s.alphaCompare = {GX_ALWAYS, 0, 0, GX_ALWAYS, 0};
  for (ColorChannelConfig& c : s.chanCtrl) c.attnFn = GX_AF_NONE;
  for (TevStage& t : s.tevStages) set_default_tev_stage(t);
  // Field by field: assigning whole records could copy a temporary's padding bytes.
  for (TexMapSlot& m : s.texMaps) {
    // Same values as default_tex_map_slot; change both together.
    m.image0 = 0xFFFFFFFF;
    m.format = 0xFFFFFFFF;
  }
  for (TexGen& g : s.texGens) {
    g.type = GX_TG_MTX2x4;
    g.source = 21;
    g.matrix = GX_IDENTITY;
    g.postMatrix = GX_PTIDENTITY;
  }
  // Table 0 leaves the channels in place; tables 1-3 spread red, green or blue over all three
  // colours and keep alpha.
  s.tevSwapTable[0] = {0, 1, 2, 3};
  s.tevSwapTable[1] = {0, 0, 0, 3};
  s.tevSwapTable[2] = {1, 1, 1, 3};
  s.tevSwapTable[3] = {2, 2, 2, 3};
  for (VertexArray& a : s.arrays) a.hostOrder = 1;
  s.depthCompare = 1;
  s.depthUpdate = 1;
  s.colorUpdate = 1;
  s.alphaUpdate = 1;
  s.viewport = {0, 0, 640, 480, 0, 1};
  s.effectiveViewport = s.viewport;
  s.scissor = {0, 0, 640, 480};
  s.effectiveScissor = s.scissor;
  s.copyTextures.clear();
  s.copyTargets.clear();
  for (BoundTexture& b : s.boundTextures) b = {nullptr, default_tex_map_slot(), 0};
  // Real formats are 0-7, so 8 matches none of them.
  s.cachedVtxFmt = kNoVertexFormat;
  // All 24 mask bits set, so a BP write changes the whole register.
  s.bpRegs[0xFE] = 0xFFFFFF;
}

// Static storage starts zeroed; the defaults are applied before main.
GXState g_gxState;
namespace {
// Must stay below g_gxState: initialisers in one file run in order of definition, and the
// containers must be constructed before they are cleared.
[[maybe_unused]] const bool g_defaults_applied = (init_state_defaults(g_gxState), true);
} // namespace

std::array<std::unique_ptr<GXState>, 8> g_stateSlots;

std::unique_ptr<GXState> make_state() {
  auto state = std::make_unique<GXState>(); // value-initialised: every byte zero first
  init_state_defaults(*state);
  return state;
}

void copy_state(GXState& dst, const GXState& src) {
  // Both maps of newest copies then point to the same entries, which works because entries are
  // replaced and never changed in place.
  if (&dst != &src) dst = src;
}

void destroy_state(GXState& s) {
  for (BoundTexture& b : s.boundTextures) b.texture.reset();
  s.copyTargets = {};
  s.copyTextures = {};
}

// The index is not checked, and the entry belongs to the live state, never to a save slot.
BoundTexture& bound_texture(unsigned map) { return g_gxState.boundTextures[map]; }

} // namespace easel::gx
