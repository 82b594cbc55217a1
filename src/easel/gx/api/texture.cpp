// Texture and TLUT objects: filling the caller's objects, loading them into texture maps and palette
// slots as BP loads plus the extension commands that carry the data pointers.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/stream.h"
#include "easel/gx/texture_size.h"
#include "easel/gx/writer.h"
#include "easel/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace easel::gx {
namespace {

// Keeps prebuilt register words in the caller's texture and palette objects and sends them when an
// object is loaded. The init functions and field setters change only the object, so an edit
// reaches the stream with the next GXLoadTexObj or GXLoadTlut. A load writes the BP registers
// first, then an extension command with the data pointer, the full size and format, and an id and
// generation. The id is new for each initialisation, and the generation rises whenever the data
// pointer is set again.
constexpr LogModule Log{"easel::gx"};
// IDs start at 1 because 0 is what a wrapped counter looks like; take_id relies on that.
uint32_t g_next_tex_id = 1;
uint32_t g_next_tlut_id = 1;
// Palette formats are IA8, RGB565 and RGB5A3 (0-2); the console has no others.
constexpr uint32_t kLastPaletteFormat = 2;
constexpr uint32_t kPaletteReports = 8;
uint32_t g_palette_reports = 0;

// Arguments the stream cannot carry (a map or palette slot the console does not have, data the
// processor may not read) are refused or masked here, never written for the processor to refuse as a
// malformed command; each kind is reported a few times.
constexpr uint32_t kRefusalReports = 8;
// Reports already made, one counter per kind, so a flood of one kind does not silence the others.
struct Refusals {
  uint32_t map = 0, tlut_slot = 0, texels = 0, palette = 0;
};
Refusals g_refusals;

// Counts only while below the limit, so the counter stops at 8 and cannot wrap round to start
// reporting again.
bool report_refusal(uint32_t& count) { return count < kRefusalReports && ++count; }

// A data pointer the processor may read, or 0 (no data: what samples it is skipped).
uint64_t readable_data(const void* data, uint64_t bytes, uint32_t& reports, const char* what) {
  // Null is an accepted way to say there is no data and passes without a report. Only a nonzero
  // address that fails the range check is logged and replaced by 0.
  const auto address = reinterpret_cast<uint64_t>(data);
  if (address == 0 || host_range_contains(address, bytes)) return address;
  if (report_refusal(reports)) {
    Log.report(EASEL_LOG_WARNING, "{}: {} bytes at {:#x} lie outside the memory the GX stream may read; loaded without data",
               what, bytes, address);
  }
  return 0;
}

// Hands out the current value and then increments. After 0xFFFFFFFF the counter wraps to 0, and
// the next call stops the program rather than reuse an ID.
uint32_t take_id(uint32_t& counter, const char* what) {
  if (counter == 0) Log.fatal("{} ID overflow", what);
  return counter++;
}

// Translates the API's filter numbering into the register's three-bit code. Values past the table
// fall back to 0, nearest.
uint32_t min_filter_code(uint32_t filter) {
  static constexpr uint32_t kCode[6] = {0, 4, 1, 5, 2, 6}; // GX_NEAR .. GX_LIN_MIP_LIN
  return filter < 6 ? kCode[filter] : 0;
}

// Unsigned fixed point in steps of 1/16: 1.5 becomes 24, negative values become 0, and anything
// above 10 becomes 160.
uint32_t lod_byte(float lod) { return lod > 10.0f ? 160 : static_cast<uint32_t>(std::max(lod, 0.0f) * 16.0f); }

// Signed steps of 1/32 in one byte: 1.5 becomes 48, -1.0 becomes 0xE0 and -4.0 becomes 0x80. The
// cast goes through int32_t because converting a negative float directly to an unsigned type is
// undefined.
uint32_t lod_bias_byte(float bias) {
  return bias > 3.99f ? 127 : static_cast<uint32_t>(static_cast<int32_t>(std::max(bias, -4.0f) * 32.0f)) & 0xFF;
}

// BP register numbers belonging to one texture map.
struct MapRegisters {
  uint32_t mode0, mode1, image0, image1, image2, image3, tlut;
};
// Maps 0 to 3 and 4 to 7 sit in two separate banks: map 5 has m = 1 and gets mode0 at 0xA1 and
// tlut at 0xB9. The map must already be below 8, as a larger one would alias into the second bank.
MapRegisters map_registers(uint32_t map) {
  const uint32_t m = map & 3;
  if (map < 4) return {0x80 + m, 0x84 + m, 0x88 + m, 0x8C + m, 0x90 + m, 0x94 + m, 0x98 + m};
  return {0xA0 + m, 0xA4 + m, 0xA8 + m, 0xAC + m, 0xB0 + m, 0xB4 + m, 0xB8 + m};
}

// Puts the register number in the top byte and leaves the 24 value bits alone.
uint32_t with_register(uint32_t word, uint32_t reg) { return (word & 0xFFFFFF) | reg << 24; }

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

// Overwrites the whole object, user data included, so GXInitTexObjUserData and the other setters
// must come after it. Initialising the same object again gives it a new ID.
void GXInitTexObj(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, uint32_t format, uint32_t wrap_s,
                  uint32_t wrap_t, uint8_t mipmap) {
  std::memset(obj, 0, sizeof *obj);
  obj->image0 = 0xFFFFFFFF;
  obj->width = width;
  obj->height = height;
  obj->format = format;
  // Bit 1 set means direct colour and bit 0 means mipmapped; GXLoadTexObj reads both.
  obj->flags = 2; // not colour-indexed
  obj->id = take_id(g_next_tex_id, "texObj");
  obj->generation = 1;
  // Magnification starts linear. Minification gets code 6 (linear between mip levels) with mipmaps
  // and 4 (plain linear) without, the same codes min_filter_code returns.
  obj->mode0 = (wrap_s & 3) | (wrap_t & 3) << 2 | 1u << 4 | (mipmap ? 6u : 4u) << 5;
  if (mipmap) {
    obj->flags |= 1;
    // At least 1, because __builtin_clz is undefined for 0.
    const uint32_t larger = std::max<uint32_t>(std::max(width, height), 1);
    // The maximum LOD is the whole part of log2 of the larger side, in sixteenths: 256 gives 31 -
    // 23 = 8, stored as 128.
    obj->mode1 = set_bits(obj->mode1, 8, 8, (31 - __builtin_clz(larger)) * 16);
  }
  // The register has ten bits for each size less one and four for the format, so larger values
  // survive only in the object's own fields: a width of 2048 leaves 1023 here. The top byte is
  // filled in by GXLoadTexObj.
  obj->image0 = 0xFF000000 | ((width - 1u) & 0x3FF) | ((height - 1u) & 0x3FF) << 10 | (format & 15) << 20;
  obj->data = data;
}

void GXInitTexObjCI(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, uint32_t format,
                    uint32_t wrap_s, uint32_t wrap_t, uint8_t mipmap, uint32_t tlut_name) {
  // Must run first, as it clears tlutName and sets the flag that is removed below.
  GXInitTexObj(obj, data, width, height, format, wrap_s, wrap_t, mipmap);
  obj->tlutName = tlut_name;
  obj->flags &= ~2;
}

// Replaces all filter and LOD settings at once, including the maximum LOD derived at
// initialisation. Only the wrap modes in bits 0 to 3 of mode0 carry over.
void GXInitTexObjLOD(GXTexObj* obj, uint32_t min_filter, uint32_t mag_filter, float min_lod, float max_lod,
                     float lod_bias, uint8_t bias_clamp, uint8_t edge_lod, uint32_t max_aniso) {
  uint32_t m0 = obj->mode0 & ~0x3FFFF0u; // bits 4-21 rebuilt
  m0 |= (mag_filter == 1 ? 1u : 0u) << 4;
  m0 |= min_filter_code(min_filter) << 5;
  // The register bit is the inverse of the argument: enabling edge LOD clears bit 8.
  m0 |= (edge_lod ? 0u : 1u) << 8;
  m0 |= lod_bias_byte(lod_bias) << 9;
  m0 |= (max_aniso & 3) << 19;
  m0 |= (bias_clamp ? 1u : 0u) << 21;
  obj->mode0 = m0;
  // Minimum in the low byte, maximum in the next: LODs 0 and 5 give 0x5000.
  obj->mode1 = (obj->mode1 & ~0xFFFFu) | lod_byte(min_lod) | lod_byte(max_lod) << 8;
}

// Stamps the map's register numbers into the object's words, so the object is modified and can be
// loaded into another map later, which stamps it again. A map above 7 is masked and still loaded,
// whether or not the report limit has been reached.
void GXLoadTexObj(GXTexObj* obj, uint32_t map) {
  if (map > 7 && report_refusal(g_refusals.map)) {
    Log.report(EASEL_LOG_WARNING, "GXLoadTexObj: there is no texture map {}; loaded into map {}", map, map & 7);
  }
  map &= 7;
  const MapRegisters r = map_registers(map);
  obj->mode0 = with_register(obj->mode0, r.mode0);
  obj->mode1 = with_register(obj->mode1, r.mode1);
  obj->image0 = with_register(obj->image0, r.image0);
  obj->image3 = with_register(obj->image3, r.image3);
  write_bp_load(obj->mode0);
  write_bp_load(obj->mode1);
  write_bp_load(obj->image0);
  write_bp_load(bp_word(r.image1, 0));
  write_bp_load(bp_word(r.image2, 0));
  write_bp_load(obj->image3);
  // Only colour-indexed textures name a palette slot in a register.
  if (!(obj->flags & 2)) write_bp_load(bp_word(r.tlut, obj->tlutName));
  GXApiState& a = g_apiState;
  // The image and mode words are remembered per map, and the scales marked dirty, because a
  // texture of another size changes the coordinate scales.
  a.texMapImage[map] = obj->image0;
  a.texMapMode[map] = obj->mode0;
  mark_dirty(kGroupTexCoordScales);
  const uint32_t width = GXGetTexObjWidth(obj), height = GXGetTexObjHeight(obj), format = GXGetTexObjFmt(obj);
  // The payload is positional, 42 bytes from the map to the final zero, so its order and widths
  // must stay in step with whatever reads this command.
  write_extension(GX_EASEL_LOAD_TEXTURE);
  write_u8(static_cast<uint8_t>(map));
  write_u64(readable_data(obj->data, tex_buffer_size(width, height, format, false, 0), g_refusals.texels, "GXLoadTexObj"));
  write_u32(width);
  write_u32(height);
  write_u32(format);
  write_u32(obj->tlutName);
  write_u8(obj->flags & 1);
  write_u32(obj->id);
  write_u32(obj->generation);
  write_u64(0); // no texture-data override
}

// An unknown format is only reported here; the object is still filled in and keeps the full format
// number, which GXLoadTlut checks.
void GXInitTlutObj(GXTlutObj* obj, const void* data, uint32_t format, uint16_t entries) {
  if (format > kLastPaletteFormat && g_palette_reports < kPaletteReports) {
    g_palette_reports++;
    Log.report(EASEL_LOG_WARNING, "GXInitTlutObj: palette format {} is unknown; textures drawn with this palette are skipped",
               format);
  }
  std::memset(obj, 0, sizeof *obj);
  obj->tlut = (format & 3) << 10;
  obj->loadTlut0 = 0x64000000;
  obj->numEntries = entries;
  obj->data = data;
  obj->format = format;
  obj->id = take_id(g_next_tlut_id, "tlutObj");
  obj->generation = 1;
}

// The ID stays the same and the generation rises, even when the pointer is unchanged.
void GXInitTlutObjData(GXTlutObj* obj, const void* data) {
  obj->data = data;
  obj->generation++;
}

void GXLoadTlut(GXTlutObj* obj, uint32_t name) {
  // TLUT0-15 and BIGTLUT0-3: any other slot would be past the processor's twenty.
  if (name >= 20) {
    if (report_refusal(g_refusals.tlut_slot)) {
      Log.report(EASEL_LOG_WARNING, "GXLoadTlut: there is no palette slot {}; the load is refused", name);
    }
    // Returns before anything is written, so the stream is left untouched. GXLoadTexObj differs in
    // that it masks a bad map and goes on.
    return;
  }
  write_ind_mask();
  write_bp_load(obj->loadTlut0);
  // The entry count less one sits above the ten slot bits: 256 entries into slot 5 give
  // 0x6503FC05.
  write_bp_load(0x65000000 + (((obj->numEntries - 1u) * 1024) & 0xFFFFFF) + (name & 0xF003FF));
  write_ind_mask();
  write_extension(GX_EASEL_LOAD_TLUT);
  write_u8(static_cast<uint8_t>(name));
  // A palette of an unknown format is loaded without data: the textures that use it are skipped.
  write_u64(obj->format > kLastPaletteFormat
                ? 0
                : readable_data(obj->data, uint64_t{obj->numEntries} * 2, g_refusals.palette, "GXLoadTlut"));
  write_u32(obj->format);
  write_u16(obj->numEntries);
  write_u32(obj->id);
  write_u32(obj->generation);
}

uint32_t GXGetTexBufferSize(uint16_t width, uint16_t height, uint32_t format, uint8_t mipmap, uint8_t max_lod) {
  return static_cast<uint32_t>(tex_buffer_size(width, height, format, mipmap != 0, max_lod));
}

// Writes nothing to the stream; replaced texels are announced by the generation that
// GXInitTexObjData raises.
void GXInvalidateTexAll(void) {}

// Raises the generation even for the same pointer, so calling it again marks texels that were
// rewritten in place.
void GXInitTexObjData(GXTexObj* obj, const void* data) {
  obj->data = data;
  obj->generation++;
}

void GXInitTexObjWrapMode(GXTexObj* obj, uint32_t wrap_s, uint32_t wrap_t) {
  obj->mode0 = set_bits(set_bits(obj->mode0, 0, 2, wrap_s), 2, 2, wrap_t);
}

void GXInitTexObjTlut(GXTexObj* obj, uint32_t tlut_name) { obj->tlutName = tlut_name; }

void GXInitTexObjFilter(GXTexObj* obj, uint32_t min_filter, uint32_t mag_filter) {
  // Only a magnification filter of exactly 1 selects linear; the LOD and bias fields keep their
  // values.
  obj->mode0 = set_bits(set_bits(obj->mode0, 4, 1, mag_filter == 1), 5, 3, min_filter_code(min_filter));
}

// These setters each change one field that GXInitTexObjLOD also writes, so a later GXInitTexObjLOD
// call overrides them.
void GXInitTexObjMinLOD(GXTexObj* obj, float lod) { obj->mode1 = set_bits(obj->mode1, 0, 8, lod_byte(lod)); }
void GXInitTexObjMaxLOD(GXTexObj* obj, float lod) { obj->mode1 = set_bits(obj->mode1, 8, 8, lod_byte(lod)); }
void GXInitTexObjLODBias(GXTexObj* obj, float bias) { obj->mode0 = set_bits(obj->mode0, 9, 8, lod_bias_byte(bias)); }
void GXInitTexObjBiasClamp(GXTexObj* obj, uint8_t clamp) { obj->mode0 = set_bits(obj->mode0, 21, 1, clamp != 0); }
void GXInitTexObjEdgeLOD(GXTexObj* obj, uint8_t edge_lod) { obj->mode0 = set_bits(obj->mode0, 8, 1, edge_lod == 0); }
void GXInitTexObjMaxAniso(GXTexObj* obj, uint32_t max_aniso) { obj->mode0 = set_bits(obj->mode0, 19, 2, max_aniso); }
void GXInitTexObjUserData(GXTexObj* obj, void* user_data) { obj->userData = user_data; }
void* GXGetTexObjUserData(const GXTexObj* obj) { return obj->userData; }
const void* GXGetTexObjData(const GXTexObj* obj) { return obj->data; }

uint16_t GXGetTexObjWidth(const GXTexObj* obj) {
  if (obj->width != 0) return static_cast<uint16_t>(obj->width);
  // A stored size of 0 falls back to the register field plus one, so a texture initialised with
  // width 0 reads back as 1024. An image0 of all ones means no size was set.
  return obj->image0 == 0xFFFFFFFF ? 0 : static_cast<uint16_t>(get_bits(obj->image0, 0, 10) + 1);
}
uint16_t GXGetTexObjHeight(const GXTexObj* obj) {
  if (obj->height != 0) return static_cast<uint16_t>(obj->height);
  return obj->image0 == 0xFFFFFFFF ? 0 : static_cast<uint16_t>(get_bits(obj->image0, 10, 10) + 1);
}
uint32_t GXGetTexObjFmt(const GXTexObj* obj) {
  // The object's format is preferred because the register keeps four bits only: 0x11 would read
  // back as 1.
  return obj->format == 0xFFFFFFFF ? get_bits(obj->image0, 20, 4) : obj->format;
}
uint32_t GXGetTexObjWrapS(const GXTexObj* obj) { return get_bits(obj->mode0, 0, 2); }
uint32_t GXGetTexObjWrapT(const GXTexObj* obj) { return get_bits(obj->mode0, 2, 2); }
uint8_t GXGetTexObjMipMap(const GXTexObj* obj) { return obj->flags & 1; }
uint32_t GXGetTexObjTlut(const GXTexObj* obj) { return obj->tlutName; }

void GXSetTexCoordScaleManually(uint32_t coord, uint8_t enable, uint16_t scale_s, uint16_t scale_t) {
  GXApiState& a = g_apiState;
  coord &= 7;
  a.manualScaleMask = static_cast<uint8_t>(set_bits(a.manualScaleMask, coord, 1, enable != 0));
  // Turning manual scaling off clears the mask bit and leaves both scale words as they are.
  if (!enable) return;
  // The scale is stored less one, so 64 becomes 63, and the flag bits from 16 upwards are kept.
  a.texCoordScaleS[coord] = set_bits(a.texCoordScaleS[coord], 0, 16, scale_s - 1u);
  a.texCoordScaleT[coord] = set_bits(a.texCoordScaleT[coord], 0, 16, scale_t - 1u);
  write_bp_load(a.texCoordScaleS[coord]);
  write_bp_load(a.texCoordScaleT[coord]);
}

static void set_scale_bit(uint32_t coord, uint32_t bit, uint8_t s, uint8_t t) {
  GXApiState& a = g_apiState;
  coord &= 7;
  a.texCoordScaleS[coord] = set_bits(a.texCoordScaleS[coord], bit, 1, s != 0);
  a.texCoordScaleT[coord] = set_bits(a.texCoordScaleT[coord], bit, 1, t != 0);
  // The bit is kept in the stored words for every coordinate, but only a manually scaled one is
  // written straight away.
  if (a.manualScaleMask >> coord & 1) {
    write_bp_load(a.texCoordScaleS[coord]);
    write_bp_load(a.texCoordScaleT[coord]);
  }
}

void GXSetTexCoordCylWrap(uint32_t coord, uint8_t s, uint8_t t) { set_scale_bit(coord, 17, s, t); }
void GXSetTexCoordBias(uint32_t coord, uint8_t s, uint8_t t) { set_scale_bit(coord, 16, s, t); }

} // extern "C"
