// GX enumeration values shared by the host GX API, the command processor and the tests (console SDK numbering).
#pragma once

#include <cstdint>

namespace easel::gx {

// Vertex attributes.
inline constexpr uint32_t GX_VA_PNMTXIDX = 0;
inline constexpr uint32_t GX_VA_TEX0MTXIDX = 1;
inline constexpr uint32_t GX_VA_TEX7MTXIDX = 8;
inline constexpr uint32_t GX_VA_POS = 9;
inline constexpr uint32_t GX_VA_NRM = 10;
inline constexpr uint32_t GX_VA_CLR0 = 11;
inline constexpr uint32_t GX_VA_CLR1 = 12;
inline constexpr uint32_t GX_VA_TEX0 = 13;
inline constexpr uint32_t GX_VA_TEX7 = 20;
// These four values index the vertex array table. process_stream adds (op - GX_LOAD_INDX_A) / 8 to
// this one, so they must stay consecutive and in opcode order: an opcode 16 above GX_LOAD_INDX_A
// gives 21 + 2 = 23, the texture matrices.
inline constexpr uint32_t GX_POS_MTX_ARRAY = 21;
inline constexpr uint32_t GX_NRM_MTX_ARRAY = 22;
inline constexpr uint32_t GX_TEX_MTX_ARRAY = 23;
inline constexpr uint32_t GX_LIGHT_ARRAY = 24;
inline constexpr uint32_t GX_VA_NBT = 25;
// Sizes ShaderConfig::attrs, so it fixes the stored layout: 26 records of 8 bytes after the 4 mode
// bytes put tevSwapTable at 212, as the assertions require.
inline constexpr uint32_t GX_VA_MAX_ATTR = 26;
inline constexpr uint32_t GX_VA_NULL = 0xFF;

// Attribute types of the vertex descriptor.
inline constexpr uint32_t GX_NONE = 0;
inline constexpr uint32_t GX_DIRECT = 1;
inline constexpr uint32_t GX_INDEX8 = 2;
inline constexpr uint32_t GX_INDEX16 = 3;

// Component counts and types.
inline constexpr uint32_t GX_POS_XY = 0;
// A code, not a component count: 1 here means three components, while
// VertexAttributeRecord::compCount holds the number itself.
inline constexpr uint32_t GX_POS_XYZ = 1;
inline constexpr uint32_t GX_NRM_XYZ = 0;
inline constexpr uint32_t GX_NRM_NBT = 1;
inline constexpr uint32_t GX_NRM_NBT3 = 2;
inline constexpr uint32_t GX_CLR_RGB = 0;
inline constexpr uint32_t GX_CLR_RGBA = 1;
inline constexpr uint32_t GX_TEX_S = 0;
inline constexpr uint32_t GX_TEX_ST = 1;
inline constexpr uint32_t GX_U8 = 0;
inline constexpr uint32_t GX_S8 = 1;
inline constexpr uint32_t GX_U16 = 2;
inline constexpr uint32_t GX_S16 = 3;
inline constexpr uint32_t GX_F32 = 4;
// Colour formats reuse the numbers of the component types above, so a compType means nothing
// without its attribute: 4 is GX_F32 for a position but GX_RGBA6 for a colour.
inline constexpr uint32_t GX_RGB565 = 0;
inline constexpr uint32_t GX_RGB8 = 1;
inline constexpr uint32_t GX_RGBX8 = 2;
inline constexpr uint32_t GX_RGBA4 = 3;
inline constexpr uint32_t GX_RGBA6 = 4;
inline constexpr uint32_t GX_RGBA8 = 5;

// Primitives (the draw opcode without its vertex-format bits).
inline constexpr uint8_t GX_QUADS = 0x80;
// The low three bits must stay zero, since they carry the vertex format: 0x92 & 0xF8 gives this
// primitive and 0x92 & 7 gives format 2.
inline constexpr uint8_t GX_TRIANGLES = 0x90;
inline constexpr uint8_t GX_TRIANGLESTRIP = 0x98;
inline constexpr uint8_t GX_TRIANGLEFAN = 0xA0;
inline constexpr uint8_t GX_LINES = 0xA8;
inline constexpr uint8_t GX_LINESTRIP = 0xB0;
inline constexpr uint8_t GX_POINTS = 0xB8;

// Cull modes in SDK order.
inline constexpr uint32_t GX_CULL_NONE = 0;
inline constexpr uint32_t GX_CULL_FRONT = 1;
inline constexpr uint32_t GX_CULL_BACK = 2;
inline constexpr uint32_t GX_CULL_ALL = 3;

// Pixel formats.
inline constexpr uint32_t GX_PF_RGB8_Z24 = 0;
// Not the numbering of ShaderConfig::efbFormat, where 0 means none rather than GX_PF_RGB8_Z24.
inline constexpr uint32_t GX_PF_RGBA6_Z24 = 1;
inline constexpr uint32_t GX_PF_RGB565_Z16 = 2;
inline constexpr uint32_t GX_PF_Z24 = 3;
inline constexpr uint32_t GX_PF_Y8 = 4;
inline constexpr uint32_t GX_PF_U8 = 5;
inline constexpr uint32_t GX_PF_V8 = 6;
inline constexpr uint32_t GX_PF_YUV420 = 7;

// Blend modes.
inline constexpr uint32_t GX_BM_NONE = 0;
inline constexpr uint32_t GX_BM_BLEND = 1;
inline constexpr uint32_t GX_BM_LOGIC = 2;
inline constexpr uint32_t GX_BM_SUBTRACT = 3;

// Texture-coordinate generation.
inline constexpr uint32_t GX_TG_MTX3x4 = 0;
inline constexpr uint32_t GX_TG_MTX2x4 = 1;
inline constexpr uint32_t GX_TG_BUMP0 = 2;
inline constexpr uint32_t GX_TG_SRTG = 10;
// Sources count from 0 again because TexGen keeps them in a field apart from the type.
inline constexpr uint32_t GX_TG_POS = 0;
inline constexpr uint32_t GX_TG_NRM = 1;
inline constexpr uint32_t GX_TG_BINRM = 2;
inline constexpr uint32_t GX_TG_TANGENT = 3;
inline constexpr uint32_t GX_TG_TEX0 = 4;
inline constexpr uint32_t GX_TG_TEXCOORD0 = 12;
inline constexpr uint32_t GX_TG_COLOR0 = 19;
// The last source named here; ShaderConfig's constructor sets 21, one past it, as the default.
inline constexpr uint32_t GX_TG_COLOR1 = 20;
inline constexpr uint32_t GX_IDENTITY = 60;
inline constexpr uint32_t GX_PTTEXMTX0 = 64;
inline constexpr uint32_t GX_PTIDENTITY = 125;

// Colour channels.
inline constexpr uint32_t GX_COLOR0 = 0;
inline constexpr uint32_t GX_COLOR1 = 1;
inline constexpr uint32_t GX_ALPHA0 = 2;
inline constexpr uint32_t GX_ALPHA1 = 3;
// Names a colour and alpha pair, so it must not index ShaderConfig::channels, whose four entries
// match values 0 to 3.
inline constexpr uint32_t GX_COLOR0A0 = 4;
inline constexpr uint32_t GX_COLOR1A1 = 5;
inline constexpr uint32_t GX_COLOR_ZERO = 6;
inline constexpr uint32_t GX_ALPHA_BUMP = 7;
inline constexpr uint32_t GX_ALPHA_BUMPN = 8;
inline constexpr uint32_t GX_COLOR_NULL = 0xFF;

// Attenuation functions.
inline constexpr uint32_t GX_AF_SPEC = 0;
inline constexpr uint32_t GX_AF_SPOT = 1;
// Not zero, so clearing a channel's bytes would leave GX_AF_SPEC; the ShaderConfig constructor
// therefore sets it explicitly.
inline constexpr uint32_t GX_AF_NONE = 2;

// TEV.
inline constexpr uint32_t GX_CC_ZERO = 15;
inline constexpr uint32_t GX_CA_ZERO = 7;
// Zeroed bytes would mean a comparison that never passes, so the ShaderConfig constructor stores
// this in both alpha comparisons to turn the test off.
inline constexpr uint32_t GX_ALWAYS = 7;
inline constexpr uint32_t GX_LEQUAL = 3;
inline constexpr uint32_t GX_BL_SRCALPHA = 4;
inline constexpr uint32_t GX_BL_INVSRCALPHA = 5;

} // namespace easel::gx
