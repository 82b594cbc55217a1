// Range checks of a stored GX pipeline configuration, read at its fixed byte offsets.
#include "easel/gx/config_validate.h"

#include <cstring>

namespace easel::gfx::pipeline_cache {

namespace {

// Tests the bytes of a stored configuration against value ranges and rules between fields, and
// returns a short phrase for the first rule that fails or null when all hold. Fields are read by
// offset, so the input needs no alignment. The order matters: stage and indirect counts are
// bounded before they steer the stage loop, which collects the texture coordinates in use as a bit
// mask. The generator loop then checks just those coordinates, so leftover data in an unused
// generator does not reject a configuration.
uint32_t word(const uint8_t* b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b + offset, 4); // the stored format is little-endian, like the host
  return v;
}

// Serves for padding inside records: with it fixed at zero, records with equal fields also have
// equal bytes.
bool zero(const uint8_t* b, size_t offset, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (b[offset + i] != 0) return false;
  }
  return true;
}

// A TEV or channel operation record: {op, bias, scale, out, clamp byte, 3 zero bytes}.
bool tev_op_ok(const uint8_t* b, size_t at) {
  const uint32_t op = word(b, at);
  // Operations 2 to 7 are a gap. The record is 20 bytes long, which puts a stage's second one at
  // 32 + 20 = 52.
  return (op <= 1 || (op >= 8 && op <= 15)) && word(b, at + 4) <= 2 && word(b, at + 8) <= 3 &&
         word(b, at + 12) <= 3 && b[at + 16] <= 1 && zero(b, at + 17, 3);
}

// The tables follow one another, so resizing a record moves every later offset: 12 + 26 x 8 = 220,
// 220 + 16 x 4 = 284, 284 + 16 x 132 = 2396.
constexpr size_t kAttrs = 12;
constexpr size_t kSwap = 220;
constexpr size_t kStages = 284;
constexpr size_t kStageCount = 2396;
constexpr size_t kChannels = 2400;
constexpr size_t kTexGens = 2480;
constexpr size_t kAlpha = 2640;
constexpr size_t kIndStages = 2660;
constexpr size_t kIndCount = 2724;

} // namespace

const char* validate_gx_config(const uint8_t* b) {
  // Comes first because the offsets below hold for this layout version alone.
  if (word(b, 0) != 15) return "config version";
  if (word(b, 2728) > 7 || word(b, 2732) > 3 || word(b, 2736) > 3 || word(b, 2740) > 7 || word(b, 2744) > 7 ||
      word(b, 2748) > 15) {
    return "depth/cull/blend state";
  }
  for (size_t i = 2768; i < 2772; i++) {
    if (b[i] > 1) return "update flags";
  }
  // Byte 8 is packed: the fog type in bits 0-3, the logic op source in bits 4-5 (3 is undefined),
  // and bit 7 must be clear.
  if (((b[8] >> 4) & 3) == 3 || (b[8] & 0x80) != 0) return "logic op source";
  static constexpr bool kFog[16] = {true, false, true, false, true, true,  true,  true,
                                    false, false, true, false, true, true, true, true};
  if (!kFog[b[8] & 0xF]) return "fog type";
  if ((b[11] & 3) == 3 || ((b[11] >> 2) & 3) == 3 || ((b[11] >> 4) & 3) == 3) return "z texture / EFB format";
  const uint32_t stages = word(b, kStageCount);
  if (stages < 1 || stages > 16) return "TEV stage count";
  const uint32_t ind_count = word(b, kIndCount);
  if (ind_count > 4) return "indirect stage count";
  for (size_t i = 0; i < 16; i++) {
    if (word(b, kSwap + 4 * i) > 3) return "TEV swap table";
  }

  // Attributes. Beyond the range rules, a matrix index is never indexed (it has no array slot), and
  // every present attribute has a component count and type its fetch knows: the generator would
  // otherwise write WGSL that does not compile.
  for (uint32_t a = 0; a < 26; a++) {
    const uint8_t* r = b + kAttrs + 8 * a;
    if (r[0] > 3 || r[6] > 1 || r[7] > 1) return "vertex attribute";
    if (r[0] == 0 || a >= 21) continue; // 21-25 are never read
    if (a <= 8 && r[0] >= 2) return "vertex attribute";
    if (a >= 9 && r[2] > 5) return "vertex component type";
    const bool colour = a == 11 || a == 12;
    if (a >= 9 && !colour && r[2] > 4) return "vertex component type";
    const uint8_t n = r[1];
    // Positions take 2 or 3 components, normals 3 or 9, texture coordinates 1 or 2; colours and
    // matrix indices take exactly 1.
    const bool count_ok = a == 9 ? (n == 2 || n == 3) : a == 10 ? (n == 3 || n == 9) : a >= 13 ? (n == 1 || n == 2) : n == 1;
    if (!count_ok) return "vertex attribute";
  }
  if (b[kAttrs + 8 * 9] == 0) return "no position attribute";
  const uint8_t* nrm = b + kAttrs + 8 * 10;
  // Remembered for the generators: emboss and sources 2 and 3 need a normal with all nine
  // components.
  const bool nbt = nrm[0] != 0 && nrm[1] == 9 && nrm[2] < 5;

  for (uint32_t c = 0; c < 4; c++) {
    const size_t at = kChannels + 20 * c;
    if (word(b, at) > 1 || word(b, at + 4) > 1 || word(b, at + 8) > 2 || word(b, at + 12) > 2 || b[at + 16] > 1 ||
        !zero(b, at + 17, 3)) {
      return "color channel";
    }
  }

  // Stages, collecting the texture coordinates they use.
  uint32_t used = 0;
  // Stages at or beyond the count are not looked at and may hold anything.
  for (uint32_t s = 0; s < stages; s++) {
    const size_t at = kStages + 132 * s;
    bool reads_texture = false;
    for (uint32_t i = 0; i < 4; i++) {
      const uint32_t c = word(b, at + 4 * i), a = word(b, at + 16 + 4 * i);
      if (c > 15 || a > 7) return "TEV argument";
      // Only these arguments count as a texture read; a stage that names a map without them needs
      // no coordinate.
      reads_texture |= c == 8 || c == 9 || a == 4;
    }
    if (!tev_op_ok(b, at + 32) || !tev_op_ok(b, at + 52)) return "TEV operation";
    const uint32_t kc = word(b, at + 72), ka = word(b, at + 76);
    if ((kc >= 8 && kc <= 11) || kc >= 32 || (ka >= 8 && ka <= 15) || ka >= 32) return "TEV konst selection";
    const uint32_t tc = word(b, at + 80), map = word(b, at + 84), ch = word(b, at + 88);
    if ((tc > 7 && tc != 255) || (map > 7 && map != 255) || (ch > 8 && ch != 255)) return "TEV order";
    if (word(b, at + 92) > 3 || word(b, at + 96) > 3) return "TEV swap selection";
    const uint32_t ind = word(b, at + 100), matrix = word(b, at + 116);
    const uint32_t wrap_s = word(b, at + 120), wrap_t = word(b, at + 124);
    // The values 4 and 8 are gaps between the groups; 0 means no matrix, as the tests below rely
    // on.
    const bool matrix_ok = matrix <= 3 || (matrix >= 5 && matrix <= 7) || (matrix >= 9 && matrix <= 11);
    if (ind > 3 || word(b, at + 104) > 3 || word(b, at + 108) > 7 || word(b, at + 112) > 3 || !matrix_ok ||
        wrap_s > 6 || wrap_t > 6 || b[at + 128] > 1 || b[at + 129] > 1 || !zero(b, at + 130, 2)) {
      return "TEV indirect state";
    }
    if (map != 255 && reads_texture) {
      if (tc == 255) return "texture without texcoord";
      used |= 1u << tc;
    }
    // A stage pointing at or past the indirect count still had its ranges checked, but adds no
    // coordinates here.
    if (ind < ind_count) {
      if ((wrap_s != 0 || matrix != 0 || wrap_t != 0 || b[at + 129] != 0) && tc != 255) used |= 1u << tc;
      // Channels 7 and 8 need the indirect stage even when no matrix is set.
      if (matrix != 0 || ch == 7 || ch == 8) {
        const size_t is = kIndStages + 16 * ind;
        const uint32_t itc = word(b, is);
        if (itc > 7 || word(b, is + 4) > 7 || word(b, is + 8) > 8 || word(b, is + 12) > 8) return "indirect stage";
        used |= 1u << itc;
      }
    }
  }
  // The last active stage supplies the z texture, whatever its arguments read. The count is at
  // least 1 here, so the subtraction cannot wrap.
  if ((b[11] & 3) != 0) {
    const size_t last = kStages + 132 * (stages - 1);
    const uint32_t tc = word(b, last + 80), map = word(b, last + 84);
    if (tc == 255 || map == 255) return "z texture without texture";
    used |= 1u << tc;
  }

  // Generators of the used coordinates, until no emboss source adds one, so that an emboss source below
  // its bump generator (or the source of such a source) is tested too.
  for (uint32_t before = ~0u; before != used;) {
    before = used;
    for (uint32_t t = 0; t < 8; t++) {
      if ((used & (1u << t)) == 0) continue;
      const size_t at = kTexGens + 20 * t;
      const uint32_t type = word(b, at), source = word(b, at + 4), matrix = word(b, at + 8), post = word(b, at + 12);
      // Matrix numbers run 30, 33, up to 57, or 60; post matrices run 64, 67, up to 121, or 125.
      const bool matrix_ok = matrix == 60 || (matrix >= 30 && matrix <= 57 && matrix % 3 == 0);
      const bool post_ok = post == 125 || (post >= 64 && post <= 121 && post % 3 == 1);
      if (type > 10 || source > 21 || !matrix_ok || !post_ok || b[at + 16] > 1 || !zero(b, at + 18, 2)) return "texgen";
      if (type >= 2 && type <= 9) {
        const uint8_t emboss = b[at + 17];
        // Has to precede the shift, which would otherwise mark a coordinate that does not exist.
        if (emboss >= 8 || !nbt) return "emboss texgen";
        used |= 1u << emboss;
      } else if (type <= 1) {
        if (source >= 12 && source <= 18) return "texgen source";
        // Sources 4 to 11 map to attributes 13 to 20, so source 4 needs attribute 13 to be
        // present.
        if ((source >= 4 && source <= 11 && b[kAttrs + 8 * (source + 9)] == 0) || ((source == 2 || source == 3) && !nbt)) {
          return "texgen source attribute";
        }
      }
    }
  }

  if (word(b, kAlpha) > 7 || word(b, kAlpha + 8) > 3 || word(b, kAlpha + 12) > 7 || word(b, kAlpha + 4) > 255 ||
      word(b, kAlpha + 16) > 255) {
    return "alpha compare";
  }
  return nullptr;
}

} // namespace easel::gfx::pipeline_cache
