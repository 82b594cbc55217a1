// The host GX API: C functions named like the console SDK's that write the GX command stream (register
// loads in the console's bit layouts plus extension commands for what the host keeps in memory).
#pragma once

#include "easel/vi.h"

#include <stdint.h>

extern "C" {

typedef struct GXColor {
  uint8_t r, g, b, a;
} GXColor;

// Signed 16-bit channels, so that TEV registers can be given values below 0 or above 255, which
// GXColor cannot express.
typedef struct GXColorS10 {
  int16_t r, g, b, a;
} GXColorS10;

/// A texture object, host form.
typedef struct GXTexObj {
  uint32_t mode0;  ///< TX_SETMODE0: wrap, filters, LOD bias, anisotropy
  uint32_t mode1;  ///< TX_SETMODE1: minimum and maximum LOD x16
  uint32_t image0; ///< TX_SETIMAGE0: width - 1, height - 1, format
  uint32_t image3; ///< TX_SETIMAGE3
  // Belongs to the caller; it is set with GXInitTexObjUserData and read back with
  // GXGetTexObjUserData.
  void* userData;
  const void* data;
  // The full size in texels, whereas image0 holds each dimension less one: a width of 64 is 64
  // here and 63 there.
  uint32_t width;
  uint32_t height;
  uint32_t format; ///< 0xFFFFFFFF: from image0
  uint32_t tlutName;
  uint32_t id;
  uint32_t generation;
  uint8_t flags; ///< bit 0 mipmapped, bit 1 not colour-indexed
} GXTexObj;

/// A palette object, host form.
typedef struct GXTlutObj {
  uint32_t tlut;      ///< format in bits 10-11
  uint32_t loadTlut0; ///< the TX_LOADTLUT0 word
  uint16_t numEntries;
  const void* data;
  uint32_t format;
  uint32_t id;
  uint32_t generation;
} GXTlutObj;

/// A light object, host form.
typedef struct GXLightObj {
  GXColor color;
  float a[3]; ///< angular (cosine) attenuation
  float k[3]; ///< distance attenuation
  float pos[3];
  float dir[3]; ///< stored negated
} GXLightObj;

// One attribute and how it is supplied. Functions that take a list get no length, so by the SDK's
// convention the array ends with a GX_VA_NULL entry.
typedef struct GXVtxDescList {
  uint32_t attr;
  uint32_t type;
} GXVtxDescList;

// One attribute's component count, component type and fraction bits. With frac 8, a 16-bit integer
// component of 384 stands for 1.5. Lists end with GX_VA_NULL, as for GXVtxDescList.
typedef struct GXVtxAttrFmtList {
  uint32_t attr;
  uint32_t cnt;
  uint32_t type;
  uint8_t frac;
} GXVtxAttrFmtList;

typedef struct GXFogAdjTable {
  uint16_t r[10];
} GXFogAdjTable;

/// The host FIFO object: opaque, only its address travels.
typedef struct GXFifoObj {
  // The bytes give callers an object they can allocate. The GXInitFifo functions leave them
  // untouched, so their content means nothing.
  uint8_t pad[128];
} GXFifoObj;

// Takes no argument, so a callback has to find its context elsewhere.
typedef void (*GXDrawDoneCallback)(void);

// Debug labels.
void GXPushDebugGroup(const char* label);
// The command carries no label; it is matched to a push by order alone, so callers must keep
// pushes and pops balanced.
void GXPopDebugGroup(void);
// The text must be a non-null, terminated string. It is sent with a 16-bit length, so anything
// past 65535 bytes is cut off with a warning.
void GXInsertDebugMarker(const char* text);

// Console FIFO functions: the stream has no hardware FIFO, so these keep only the objects.
void GXGetGPStatus(uint8_t* overhi, uint8_t* underlow, uint8_t* read_idle, uint8_t* cmd_idle, uint8_t* brkpt);
// Both results are set to null, since there is no hardware FIFO to point into; callers must not
// dereference them.
void GXGetFifoPtrs(GXFifoObj* fifo, void** read_ptr, void** write_ptr);
// Keeps the pointer, not a copy, so the object must live as long as GXGetCPUFifo may hand it out.
void GXSetCPUFifo(GXFifoObj* fifo);
void GXSetGPFifo(GXFifoObj* fifo);
// Returns null until GXSetCPUFifo has been called.
GXFifoObj* GXGetCPUFifo(void);
GXFifoObj* GXGetGPFifo(void);
// Does nothing, as do the next two functions; base and size are not recorded anywhere.
void GXInitFifoBase(GXFifoObj* fifo, void* base, uint32_t size);
void GXInitFifoPtrs(GXFifoObj* fifo, void* read_ptr, void* write_ptr);
void GXInitFifoLimits(GXFifoObj* fifo, uint32_t hi_watermark, uint32_t lo_watermark);

// Initialisation and synchronisation.
GXFifoObj* GXInit(void* base, uint32_t size);
void GXFlush(void);
void GXDrawDone(void);
void GXSetDrawDone(void);
GXDrawDoneCallback GXSetDrawDoneCallback(GXDrawDoneCallback callback);
void GXPixModeSync(void);
void GXTexModeSync(void);

// Vertex submission.
void GXBegin(uint8_t primitive, uint8_t format, uint16_t count);
// Indices are 16 bits wide, enough for every vertex a 16-bit vertex_count allows. The index count
// is 32 bits because indices may repeat vertices.
void GXBeginIndexed(uint8_t format, uint16_t vertex_count, const uint16_t* indices, uint32_t index_count);
void GXEnd(void);
// In this family the digit is the number of components and the suffix their type. The calls
// between begin and end must match the active vertex descriptor and format, because the stream
// carries bare data without tags.
void GXPosition3f32(float x, float y, float z);
void GXNormal3f32(float x, float y, float z);
void GXParam3f32(float x, float y, float z);
void GXPosition3u16(uint16_t x, uint16_t y, uint16_t z);
void GXPosition3s16(int16_t x, int16_t y, int16_t z);
void GXNormal3s16(int16_t x, int16_t y, int16_t z);
void GXPosition3u8(uint8_t x, uint8_t y, uint8_t z);
void GXPosition3s8(int8_t x, int8_t y, int8_t z);
void GXNormal3s8(int8_t x, int8_t y, int8_t z);
void GXColor3u8(uint8_t r, uint8_t g, uint8_t b);
void GXPosition2f32(float x, float y);
void GXTexCoord2f32(float s, float t);
void GXPosition2u16(uint16_t x, uint16_t y);
void GXPosition2s16(int16_t x, int16_t y);
void GXTexCoord2u16(uint16_t s, uint16_t t);
void GXTexCoord2s16(int16_t s, int16_t t);
void GXPosition2u8(uint8_t x, uint8_t y);
void GXPosition2s8(int8_t x, int8_t y);
void GXTexCoord2u8(uint8_t s, uint8_t t);
void GXTexCoord2s8(int8_t s, int8_t t);
// The x16 and x8 forms send an index into the array set with GXSetArray in place of the data, so
// the attribute's descriptor must be an indexed type of the same width.
void GXPosition1x16(uint16_t index);
void GXNormal1x16(uint16_t index);
void GXColor1x16(uint16_t index);
void GXTexCoord1x16(uint16_t index);
// One packed 16-bit colour, for formats such as RGB565; the vertex format decides how the bits are
// split.
void GXColor1u16(uint16_t color);
void GXTexCoord1u16(uint16_t s);
void GXTexCoord1s16(int16_t s);
void GXParam1u16(uint16_t v);
void GXParam1s16(int16_t v);
void GXPosition1x8(uint8_t index);
void GXNormal1x8(uint8_t index);
void GXColor1x8(uint8_t index);
void GXTexCoord1x8(uint8_t index);
void GXTexCoord1u8(uint8_t s);
void GXTexCoord1s8(int8_t s);
void GXParam1u8(uint8_t v);
void GXParam1s8(int8_t v);
void GXColor1u32(uint32_t color);
void GXParam1u32(uint32_t v);
void GXParam1s32(int32_t v);
void GXTexCoord1f32(float s);
void GXParam1f32(float v);
void GXColor4u8(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void GXColor4f32(float r, float g, float b, float a);
void GXParam4f32(float x, float y, float z, float w);
void easel_gx_write_u8(uint8_t v);
void easel_gx_write_u16(uint16_t v);
void easel_gx_write_u32(uint32_t v);
void easel_gx_write_u64(uint64_t v);
// Chooses whether an attribute is absent, sent directly or sent as an index; GXSetVtxAttrFmt
// separately describes the layout of its components.
void GXSetVtxDesc(uint32_t attr, uint32_t type);
void GXSetVtxDescv(const GXVtxDescList* list);
void GXGetVtxDesc(uint32_t attr, uint32_t* type);
void GXClearVtxDesc(void);
void GXSetVtxAttrFmt(uint32_t format, uint32_t attr, uint32_t count, uint32_t type, uint8_t frac);
void GXSetVtxAttrFmtv(uint32_t format, const GXVtxAttrFmtList* list);
// Beyond the console SDK's parameters this takes the array's size in bytes and a byte-order flag.
// Elements are stride bytes apart, so index 5 with stride 12 starts at byte 60.
void GXSetArray(uint32_t attr, const void* data, uint32_t size, uint8_t stride, uint8_t host_order);
void GXInvalidateVtxCache(void);
void GXSetNumTexGens(uint8_t count);
// When normalize is set, the generated coordinate is normalised before the post matrix is applied,
// so the order of the two matters for the result.
void GXSetTexCoordGen2(uint32_t coord, uint32_t type, uint32_t source, uint32_t matrix, uint8_t normalize,
                       uint32_t post_matrix);
// Widths count sixths of a pixel, as on the console: 6 is one pixel and 255 is 42.5 pixels.
// GXSetPointSize uses the same unit.
void GXSetLineWidth(uint8_t width, uint32_t tex_offset);
void GXSetPointSize(uint8_t size, uint32_t tex_offset);
void GXEnableTexOffsets(uint32_t coord, uint8_t line, uint8_t point);

// Display lists.
void GXBeginDisplayList(void* list, uint32_t capacity);
// Returns the bytes recorded, or 0 if the buffer overflowed; a caller must not use the list then.
// If state saving is on, the API state returns to what it was at GXBeginDisplayList, so setters
// called in between affect the list alone.
uint32_t GXEndDisplayList(void);
// Pass exactly the size GXEndDisplayList returned and leave the bytes unchanged. The buffer is
// hashed on every call, and a list recorded as 96 bytes but called with 128 is treated as foreign,
// which makes the processor refuse extension commands inside it.
void GXCallDisplayList(const void* list, uint32_t size);

// Texture and TLUT objects.
void GXInitTexObj(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, uint32_t format, uint32_t wrap_s,
                  uint32_t wrap_t, uint8_t mipmap);
// A colour-indexed texture holds palette indices, so it also needs a palette loaded under
// tlut_name.
void GXInitTexObjCI(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, uint32_t format,
                    uint32_t wrap_s, uint32_t wrap_t, uint8_t mipmap, uint32_t tlut_name);
// Level limits end up in mode1 in sixteenths: a max_lod of 2.5 is stored as 40.
void GXInitTexObjLOD(GXTexObj* obj, uint32_t min_filter, uint32_t mag_filter, float min_lod, float max_lod,
                     float lod_bias, uint8_t bias_clamp, uint8_t edge_lod, uint32_t max_aniso);
// Binds the object to a texture map. Editing the object afterwards does not by itself rebind it,
// so load it again after a change.
void GXLoadTexObj(GXTexObj* obj, uint32_t map);
void GXInitTlutObj(GXTlutObj* obj, const void* data, uint32_t format, uint16_t entries);
void GXInitTlutObjData(GXTlutObj* obj, const void* data);
// The name is the palette slot that colour-indexed textures refer to through their tlut_name.
void GXLoadTlut(GXTlutObj* obj, uint32_t name);
// Console textures are stored in whole tiles, so sizes round up: a 10 by 10 I8 image needs 2 by 3
// tiles of 32 bytes, 192 bytes.
uint32_t GXGetTexBufferSize(uint16_t width, uint16_t height, uint32_t format, uint8_t mipmap, uint8_t max_lod);
void GXInvalidateTexAll(void);
void GXInitTexObjData(GXTexObj* obj, const void* data);
void GXInitTexObjWrapMode(GXTexObj* obj, uint32_t wrap_s, uint32_t wrap_t);
void GXInitTexObjTlut(GXTexObj* obj, uint32_t tlut_name);
void GXInitTexObjFilter(GXTexObj* obj, uint32_t min_filter, uint32_t mag_filter);
void GXInitTexObjMinLOD(GXTexObj* obj, float lod);
void GXInitTexObjMaxLOD(GXTexObj* obj, float lod);
void GXInitTexObjLODBias(GXTexObj* obj, float bias);
void GXInitTexObjBiasClamp(GXTexObj* obj, uint8_t clamp);
void GXInitTexObjEdgeLOD(GXTexObj* obj, uint8_t edge_lod);
void GXInitTexObjMaxAniso(GXTexObj* obj, uint32_t max_aniso);
void GXInitTexObjUserData(GXTexObj* obj, void* user_data);
void* GXGetTexObjUserData(const GXTexObj* obj);
const void* GXGetTexObjData(const GXTexObj* obj);
uint16_t GXGetTexObjWidth(const GXTexObj* obj);
uint16_t GXGetTexObjHeight(const GXTexObj* obj);
uint32_t GXGetTexObjFmt(const GXTexObj* obj);
uint32_t GXGetTexObjWrapS(const GXTexObj* obj);
uint32_t GXGetTexObjWrapT(const GXTexObj* obj);
uint8_t GXGetTexObjMipMap(const GXTexObj* obj);
uint32_t GXGetTexObjTlut(const GXTexObj* obj);
void GXSetTexCoordScaleManually(uint32_t coord, uint8_t enable, uint16_t scale_s, uint16_t scale_t);
void GXSetTexCoordCylWrap(uint32_t coord, uint8_t s, uint8_t t);
void GXSetTexCoordBias(uint32_t coord, uint8_t s, uint8_t t);

// Lights and colour channels.
void GXInitLightAttn(GXLightObj* light, float a0, float a1, float a2, float k0, float k1, float k2);
// The three values are the coefficients of a quadratic in the cosine of the angle: a0 + a1 * cos +
// a2 * cos squared. 1, 0, 0 gives no angular falloff.
void GXInitLightAttnA(GXLightObj* light, float a0, float a1, float a2);
// The distance term divides the light by k0 + k1 * d + k2 * d squared. With 1, 0, 0 distance has
// no effect, and all zeros would divide by zero.
void GXInitLightAttnK(GXLightObj* light, float k0, float k1, float k2);
// The cutoff is an angle in degrees. This sets the angular coefficients, so it replaces what
// GXInitLightAttnA stored.
void GXInitLightSpot(GXLightObj* light, float cutoff, uint32_t spot_fn);
void GXInitLightDistAttn(GXLightObj* light, float ref_distance, float ref_brightness, uint32_t dist_fn);
void GXInitLightPos(GXLightObj* light, float x, float y, float z);
// The object keeps the negated vector, so code that reads dir directly must flip the signs to get
// the direction passed here.
void GXInitLightDir(GXLightObj* light, float nx, float ny, float nz);
void GXInitSpecularDir(GXLightObj* light, float nx, float ny, float nz);
void GXInitSpecularDirHA(GXLightObj* light, float nx, float ny, float nz, float hx, float hy, float hz);
void GXInitLightColor(GXLightObj* light, GXColor color);
void GXGetLightAttnA(const GXLightObj* light, float* a0, float* a1, float* a2);
void GXGetLightAttnK(const GXLightObj* light, float* k0, float* k1, float* k2);
void GXGetLightPos(const GXLightObj* light, float* x, float* y, float* z);
void GXGetLightDir(const GXLightObj* light, float* nx, float* ny, float* nz);
void GXGetLightColor(const GXLightObj* light, GXColor* color);
// The id is a single-bit mask, as in the SDK: light 0 is 1 and light 3 is 8. The light_mask of
// GXSetChanCtrl is the OR of such ids, so 9 selects both.
void GXLoadLightObjImm(const GXLightObj* light, uint32_t id);
void GXSetNumChans(uint8_t count);
void GXSetChanAmbColor(uint32_t channel, GXColor color);
void GXSetChanMatColor(uint32_t channel, GXColor color);
void GXSetChanCtrl(uint32_t channel, uint8_t enable, uint32_t amb_src, uint32_t mat_src, uint32_t light_mask,
                   uint32_t diff_fn, uint32_t attn_fn);

// TEV.
void GXSetTevOp(uint32_t stage, uint32_t mode);
// The stage blends a and b by c and combines the result with d: with c at zero a passes through,
// with c at full b does.
void GXSetTevColorIn(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void GXSetTevAlphaIn(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void GXSetTevColorOp(uint32_t stage, uint32_t op, uint32_t bias, uint32_t scale, uint8_t clamp, uint32_t out_reg);
void GXSetTevAlphaOp(uint32_t stage, uint32_t op, uint32_t bias, uint32_t scale, uint8_t clamp, uint32_t out_reg);
void GXSetTevColor(uint32_t id, GXColor color);
void GXSetTevColorS10(uint32_t id, GXColorS10 color);
void GXSetTevKColor(uint32_t id, GXColor color);
// Two comparisons of the pixel's alpha, against ref0 and ref1, are joined by op; pixels that fail
// the combined test are discarded.
void GXSetAlphaCompare(uint32_t comp0, uint8_t ref0, uint32_t op, uint32_t comp1, uint8_t ref1);
void GXSetTevOrder(uint32_t stage, uint32_t coord, uint32_t map, uint32_t color);
void GXSetZTexture(uint32_t op, uint32_t format, uint32_t bias);
void GXSetNumTevStages(uint8_t count);
void GXSetTevKColorSel(uint32_t stage, uint32_t sel);
void GXSetTevKAlphaSel(uint32_t stage, uint32_t sel);
// Picks one of the swap tables for the rasterised colour and one for the texture colour. The
// tables themselves are filled by GXSetTevSwapModeTable and shared by the stages.
void GXSetTevSwapMode(uint32_t stage, uint32_t ras_sel, uint32_t tex_sel);
void GXSetTevSwapModeTable(uint32_t table, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha);

// Pixel engine.
void GXSetFog(uint32_t type, float start_z, float end_z, float near_z, float far_z, GXColor color);
void GXSetFogColor(GXColor color);
void GXSetFogRangeAdj(uint8_t enable, uint16_t center, const GXFogAdjTable* table);
void GXSetBlendMode(uint32_t type, uint32_t src_factor, uint32_t dst_factor, uint32_t logic_op);
void GXSetColorUpdate(uint8_t enable);
void GXSetAlphaUpdate(uint8_t enable);
void GXSetDither(uint8_t enable);
void GXSetZMode(uint8_t compare, uint32_t func, uint8_t update);
// Testing depth before texturing lets a pixel write its depth even if the alpha compare then
// discards it, so cut-out textures need the later test.
void GXSetZCompLoc(uint8_t before_tex);
void GXSetPixelFmt(uint32_t pixel_format, uint32_t z_format);
void GXSetDstAlpha(uint8_t enable, uint8_t alpha);
void GXSetFieldMask(uint8_t odd_mask, uint8_t even_mask);
void GXSetFieldMode(uint8_t field_mode, uint8_t half_aspect_ratio);

// Scissor, culling and indirect texturing.
void GXSetScissor(uint32_t left, uint32_t top, uint32_t width, uint32_t height);
void GXSetCullMode(uint32_t mode);
void GXSetClipMode(uint32_t mode);
void GXSetCoPlanar(uint8_t enable);
void GXSetNumIndStages(uint8_t count);
void GXSetIndTexOrder(uint32_t ind_stage, uint32_t tex_coord, uint32_t tex_map);
void GXSetIndTexCoordScale(uint32_t ind_stage, uint32_t scale_s, uint32_t scale_t);
void GXSetIndTexMtx(uint32_t mtx_id, const float offsets[2][3], int8_t scale_exp);
void GXSetTevIndirect(uint32_t tev_stage, uint32_t ind_stage, uint32_t format, uint32_t bias_sel, uint32_t matrix_sel,
                      uint32_t wrap_s, uint32_t wrap_t, uint8_t add_prev, uint8_t utc_lod, uint32_t alpha_sel);
void GXSetTevDirect(uint32_t tev_stage);
void GXSetTevIndWarp(uint32_t tev_stage, uint32_t ind_stage, uint8_t signed_offsets, uint8_t replace_mode,
                     uint32_t matrix_sel);
void GXSetTevIndRepeat(uint32_t tev_stage);
void GXSetTevIndBumpXYZ(uint32_t tev_stage, uint32_t ind_stage, uint32_t matrix_sel);
void GXSetTevIndBumpST(uint32_t tev_stage, uint32_t ind_stage, uint32_t matrix_sel);
void GXSetTevIndTile(uint32_t tev_stage, uint32_t ind_stage, uint16_t tile_size_s, uint16_t tile_size_t,
                     uint16_t tile_spacing_s, uint16_t tile_spacing_t, uint32_t format, uint32_t matrix_sel,
                     uint32_t bias_sel, uint32_t alpha_sel);

// State queries.
void GXGetVtxDescv(GXVtxDescList* list);
void GXGetVtxAttrFmt(uint32_t format, uint32_t attr, uint32_t* count, uint32_t* type, uint8_t* frac);
void GXGetVtxAttrFmtv(uint32_t format, GXVtxAttrFmtList* list);
void GXGetLineWidth(uint8_t* width, uint32_t* tex_offset);
void GXGetPointSize(uint8_t* size, uint32_t* tex_offset);
// Writes six floats in the order GXSetViewport takes them: left, top, width, height, near, far.
void GXGetViewportv(float* viewport);
// Writes seven floats, the projection type and six matrix terms, which is the form
// GXSetProjectionv accepts.
void GXGetProjectionv(float* projection);
void GXGetScissor(uint32_t* left, uint32_t* top, uint32_t* width, uint32_t* height);
void GXGetCullMode(uint32_t* mode);

// Transforms and viewport.
void GXSetProjection(const float m[4][4], uint32_t type);
void GXSetProjectionv(const float* p);
// The id is a row address in matrix memory. A position matrix takes three rows, so successive
// matrices have ids 0, 3, 6 and so on.
void GXLoadPosMtxImm(const float m[3][4], uint32_t id);
void GXLoadPosMtxIndx(uint16_t index, uint32_t id);
void GXLoadNrmMtxImm(const float m[3][4], uint32_t id);
// The number of rows read from m depends on type: two for a 2x4 matrix and three for a 3x4 one.
void GXLoadTexMtxImm(const float m[][4], uint32_t id, uint32_t type);
void GXSetCurrentMtx(uint32_t id);
void GXSetViewportJitter(float left, float top, float width, float height, float near_z, float far_z, uint32_t field);
void GXSetViewport(float left, float top, float width, float height, float near_z, float far_z);
// The projection and viewport arguments use the layouts of GXGetProjectionv and GXGetViewportv, so
// values queried there can be passed straight in.
void GXProject(float x, float y, float z, const float mtx[3][4], const float* projection, const float* viewport,
               float* sx, float* sy, float* sz);

// Frame-buffer copies.
void GXSetTexCopySrc(uint16_t left, uint16_t top, uint16_t width, uint16_t height);
void GXSetTexCopyDst(uint16_t width, uint16_t height, uint32_t format, uint8_t mipmap);
// Starts the copy described by the last GXSetTexCopySrc and GXSetTexCopyDst, so both must come
// first. The address itself goes into the stream.
void GXCopyTex(void* dest, uint8_t clear);
void GXSetCopyClear(GXColor color, uint32_t z);
void GXSetCopyFilter(uint8_t aa, const uint8_t pattern[12][2], uint8_t vertical_filter, const uint8_t coefficients[7]);
void GXSetCopyClamp(uint32_t clamp);
void GXSetDispCopySrc(uint16_t left, uint16_t top, uint16_t width, uint16_t height);
void GXSetDispCopyDst(uint16_t width, uint16_t height);
// Returns 0 whatever the scale, so callers must not use the result as a line count.
uint32_t GXSetDispCopyYScale(float scale);
void GXSetDispCopyGamma(uint32_t gamma);
void GXCopyDisp(void* dest, uint8_t clear);
void GXAdjustForOverscan(const easel::vi::GXRenderModeObj* in, easel::vi::GXRenderModeObj* out, uint16_t hor,
                         uint16_t ver);

// Shapes.
void GXDrawCylinder(uint8_t sides);
void GXDrawCube(void);
void GXDrawSphere1(uint8_t depth);
void GXDrawIcosahedron(void);
void GXDrawOctahedron(void);
void GXDrawDodeca(void);
void GXDrawSphere(uint8_t major, uint8_t minor);
void GXDrawTorus(float rc, uint8_t rings, uint8_t sides);
uint32_t GXGenNormalTable(uint8_t depth, float* table);
}
