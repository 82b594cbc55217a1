// The decoded GX state the command stream sets: registers, matrices, vertex layout, textures, viewport and dirty flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace easel::gfx {

struct TextureRef; ///< a shared GPU texture; defined by the texture layer

/// One palette slot: the raw TX_LOADTLUT0 word and what the TLUT-load extension delivers.
struct TlutSlot {
  uint32_t loadWord;
  uint16_t entryCount;
  uint64_t data; ///< host pointer of the palette
  uint32_t format;
  uint32_t id;
  uint32_t generation;
  uint8_t flags; ///< bit 7: invalidated by id, so an identical reload still counts as a change
};

/// The newest EFB copy made to a destination address. Entries are replaced, never changed in place.
struct CopyTexture {
  std::shared_ptr<TextureRef> texture;
  uint32_t copy_count = 0;
  uint32_t last_copy_frame = 0; ///< current_frame at the copy
};

/// One copy shape: a copy repeated with the same destination, scaled size, format and context reuses
/// its texture.
struct CopyTextureKey {
  uint64_t destination;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint8_t context;
  bool operator==(const CopyTextureKey&) const = default;
};
struct CopyTextureKeyHash {
  size_t operator()(const CopyTextureKey& k) const noexcept {
    uint64_t h = k.destination * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t{k.width} << 32 | k.height) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= (uint64_t{k.format} << 8 | k.context) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};
/// The texture of one copy shape.
struct CopyTarget {
  std::shared_ptr<TextureRef> texture;
  uint32_t copy_count = 0;
  uint32_t last_copy_frame = 0;
};

} // namespace easel::gfx

namespace easel::gx {

struct Viewport {
  float left, top, width, height, znear, zfar;
};
struct Scissor {
  int32_t left, top, width, height;
};
struct AlphaCompare {
  uint32_t comp0, ref0, op, comp1, ref1;
};
struct ColorChannelConfig {
  uint32_t matSrc; ///< 0 register, 1 vertex
  uint32_t ambSrc;
  uint32_t diffFn;
  uint32_t attnFn; ///< 0 specular, 1 spot, 2 none
  uint8_t lightingEnabled;
};
struct ChannelColors {
  float matColor[4];
  float ambColor[4];
  uint32_t lightMask; ///< bit n: light n
};
/// A hardware light; each three-float member takes the room of four floats.
struct Light {
  float pos[4];
  float dir[4];
  float color[4]; ///< RGBA in 0..1
  float cosAtt[4];
  float distAtt[4];
};
struct TevOp {
  uint32_t op, bias, scale, outReg;
  uint8_t clamp;
};
struct TevStage {
  uint32_t colorIn[4]; ///< a, b, c, d
  uint32_t alphaIn[4];
  TevOp colorOp;
  TevOp alphaOp;
  uint32_t kcSel;
  uint32_t kaSel;
  uint32_t texCoord;
  uint32_t texMap;  ///< 0xFF: none
  uint32_t channel; ///< GX channel id, 0xFF: none
  uint32_t rasSwap;
  uint32_t texSwap;
  uint32_t indStage;
  uint32_t indFormat;
  uint32_t indBias;
  uint32_t indAlphaSel;
  uint32_t indMatrix;
  uint32_t indWrapS;
  uint32_t indWrapT;
  uint8_t indUtcLod;
  uint8_t indAddPrev;
};
struct TexMapSlot {
  uint32_t mode0, mode1, image0, image3; ///< raw TX_SETMODE0/1, TX_SETIMAGE0/3
  uint64_t data;                        ///< host pointer of the texels
  uint32_t width;
  uint32_t height;
  uint32_t format; ///< 0xFFFFFFFF: take size and format from image0
  uint32_t tlutName;
  uint32_t id;
  uint32_t generation;
  uint8_t flags; ///< bit 0 mipmapped, bit 7 invalidated by id
};
struct TexGen {
  uint32_t type;
  uint32_t source;
  uint32_t matrix;
  uint32_t postMatrix;
  uint8_t normalize;
  uint8_t embossSource;
};
struct TexCoordScale {
  uint16_t scaleS, scaleT; ///< raw size minus one
  uint8_t biasS, biasT, cylWrapS, cylWrapT, lineOffset, pointOffset;
};
struct VtxAttrFmt {
  uint32_t cnt;
  uint32_t type;
  uint8_t frac;
};
struct TevSwap {
  uint32_t red, green, blue, alpha;
};
struct IndStage {
  uint32_t texCoord, texMap, scaleS, scaleT;
};
struct IndMtx {
  float mtx[3][2]; ///< [column][row], 11-bit signed / 1024
  int8_t scaleExp;
  uint8_t scaleBits;
};
/// A buffer range of the current frame: offset and size in bytes (size 0: none).
struct StorageRange {
  uint32_t offset;
  uint32_t size;
};
struct VertexArray {
  uint64_t data; ///< host pointer
  uint32_t size; ///< bytes; 0 = not given
  uint8_t stride;
  uint8_t hostOrder; ///< 1: data already in host byte order
  StorageRange storage;
};
struct PosNrmMatrix {
  float pos[3][4];
  float nrm[3][4]; ///< 3x3, the fourth float of each row unused
};
struct DepthBias {
  float constant;
  float slopeScale;
};
struct CopyRect {
  uint32_t left, top, width, height;
};

/// The texture resolved for one texture map at the last draw.
struct BoundTexture {
  std::shared_ptr<gfx::TextureRef> texture;
  TexMapSlot map; ///< the slot as it was when resolved
  uint64_t epoch;
};

/// The copy-address map: the newest copy at each destination address.
using CopyTextureMap = std::unordered_map<uint64_t, std::shared_ptr<gfx::CopyTexture>>;
/// The copy-texture map: the texture of each copy shape.
using CopyTargetMap = std::unordered_map<gfx::CopyTextureKey, gfx::CopyTarget, gfx::CopyTextureKeyHash>;

// Dirty bits.
inline constexpr uint8_t kDirtyPipeline = 1;
inline constexpr uint8_t kDirtyTextures = 2;
inline constexpr uint8_t kDirtyUniforms = 4;
inline constexpr uint8_t kDirtyArrays = 8;

/// Cached vertex format meaning "none".
inline constexpr uint32_t kNoVertexFormat = 8;

/// The emulated GX pipeline state. Members in their fixed order; every member but the three
/// texture containers is plain data.
struct GXState {
  // Copy and extension bytes
  uint8_t copyVFilter[7];
  uint8_t copyClamp;
  uint8_t efbCopySlot;
  uint8_t drawFlags;
  uint8_t copiesSuppressed;
  uint64_t texDataOverride[8];

  // Transform
  PosNrmMatrix posNrmMatrices[10];
  uint32_t currentPnMtx;
  float projMtx[4][4]; ///< row-major
  uint32_t projType;   ///< 0 perspective, 1 orthographic

  // Fog, lines and points
  uint32_t fogType;
  float fogA;
  float fogB;
  uint32_t fogC; ///< bit pattern of the float fog C
  float fogColor[4];
  uint16_t fogRangeK[10];
  int16_t fogRangeCenter;
  uint8_t fogRangeEnabled;
  uint32_t fogARaw, fogBMagRaw, fogBShiftRaw;
  uint32_t cullMode;
  uint8_t lineWidth, pointSize;
  uint32_t lineTexOffset, pointTexOffset;
  uint8_t lineHalfAspect;

  // Extension draw options
  uint8_t wireframe;
  uint32_t wireframeColor; ///< RGBA8, red in bits 24-31
  uint8_t noCull;
  uint8_t drawClass;
  uint8_t materialMode;

  // Pixel engine
  uint32_t blendMode;
  uint32_t blendSrcFactor;
  uint32_t blendDstFactor;
  uint32_t logicOp;
  uint32_t depthFunc;
  float clearColor[4];
  uint32_t clearDepth; ///< 24 bits
  uint32_t pixelFormat;
  uint32_t zFormat;
  uint8_t zCompLoc;
  uint8_t dither;
  uint8_t zTexOp;
  uint8_t zTexFormat;
  uint32_t zTexBias;
  int32_t dstAlpha; ///< -1: off
  AlphaCompare alphaCompare;

  // TEV colours and colour channels
  float tevRegs[4][4];
  float kColors[4][4];
  ColorChannelConfig chanCtrl[4]; ///< COLOR0, COLOR1, ALPHA0, ALPHA1
  ChannelColors chanColors[4];
  Light lights[8];

  // TEV stages
  TevStage tevStages[16];

  // Texture and palette slots
  TexMapSlot texMaps[8];
  gfx::TlutSlot tluts[20];

  // Matrices, texture-coordinate generation
  float texMatrices[10][3][4];
  float postMatrices[20][3][4];
  TexGen texGens[8];
  TexCoordScale texCoordScales[8];

  // Vertex layout
  uint32_t vtxDesc[26];
  VtxAttrFmt vtxFmts[8][26];
  TevSwap tevSwapTable[4];
  IndStage indStages[4];
  IndMtx indMtx[3];
  VertexArray arrays[26];

  // Counts and write enables
  uint8_t depthCompare;
  uint8_t depthUpdate;
  uint8_t colorUpdate;
  uint8_t alphaUpdate;
  uint8_t numChans;
  uint8_t numIndStages;
  uint8_t numTevStages;
  uint8_t numTexGens;

  // Depth bias, viewport, scissor, copies
  DepthBias depthBias[2];
  float depthBiasClamp;
  uint32_t viewportPolicy; ///< written whole by the main thread (one aligned store)
  Viewport viewport;
  Viewport effectiveViewport;
  Scissor scissor;
  Scissor effectiveScissor;
  CopyRect copySource;
  uint32_t copyDestFormat, copyDestWidth, copyDestHeight;
  uint64_t copyDest;

  // Texture resolution containers
  CopyTextureMap copyTextures;
  CopyTargetMap copyTargets;
  std::array<BoundTexture, 8> boundTextures;

  // Draw caches, dirty flags and register shadows
  uint16_t cachedVtxSize;
  uint32_t cachedVtxFmt;
  uint8_t dirty;
  uint32_t bpRegs[256]; ///< entry 0xFE: the BP write mask
  uint64_t bpWritten[4];
  uint32_t cpRegs[256];
  uint64_t cpWritten[4];
  uint32_t xfRegs[88]; ///< XF 0x1000-0x1057
  uint64_t xfWritten[2];
};

/// The live state, written only by the thread that processes the command stream.
extern GXState g_gxState;

/// The eight heap save slots (extension commands 0x0060/0x0061), empty until first saved into.
extern std::array<std::unique_ptr<GXState>, 8> g_stateSlots;

/// A new heap state: all bytes zero, then the defaults.
std::unique_ptr<GXState> make_state();
/// Writes the defaults over a zeroed record.
void init_state_defaults(GXState& state);
/// Member-wise copy: plain members byte for byte, containers copied with shared texture references.
void copy_state(GXState& dst, const GXState& src);
/// Releases the bound textures and the copy-texture maps.
void destroy_state(GXState& state);
/// Entry `map` (< 8) of the live state's bound textures.
BoundTexture& bound_texture(unsigned map);

/// The default of a texture-map slot (no texture).
TexMapSlot default_tex_map_slot();
/// Sets a TEV stage's defaults over its present fields: zero inputs, clamped operations, no texture
/// coordinate, map or channel.
void set_default_tev_stage(TevStage& stage);

// Written-bit helpers over the u64 sets.
inline bool test_bit(const uint64_t* set, uint32_t bit) { return (set[bit >> 6] >> (bit & 63)) & 1; }
inline void set_bit(uint64_t* set, uint32_t bit) { set[bit >> 6] |= uint64_t{1} << (bit & 63); }
inline void clear_bit(uint64_t* set, uint32_t bit) { set[bit >> 6] &= ~(uint64_t{1} << (bit & 63)); }

} // namespace easel::gx
