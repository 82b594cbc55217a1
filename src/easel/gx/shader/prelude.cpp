// The fixed WGSL functions every GX module starts with: unaligned big- and little-endian loads from the
// vertex and array buffers, component and colour fetches, the TEV 8-bit wrap and the attenuation polynomial.
#include "easel/gx/shader/prelude.h"

#include <fmt/format.h>

namespace easel::gfx {

namespace {

// Byte 0 of a buffer word is its low 8 bits, so raw loads come out little-endian and the swaps run
// when le is false. An unaligned load joins two words: off = 5 gives s = 8 and takes word 1 >> 8
// with word 2 << 24. The early return at s == 0 is needed because a shift by 32 isn't a valid way
// to get zero in WGSL. Words past the end of the buffer read as 0, so a load that straddles the
// end still returns its valid bytes.
constexpr const char* kLoads = R"(
fn bswap32(v: u32, le: bool) -> u32 {
    if (le) { return v; }
    return ((v & 0xFFu) << 24u) | ((v & 0xFF00u) << 8u) | ((v >> 8u) & 0xFF00u) | (v >> 24u);
}
fn bswap16(v: u32, le: bool) -> u32 {
    if (le) { return v; }
    return ((v & 0xFFu) << 8u) | ((v >> 8u) & 0xFFu);
}
fn load_word(p: ptr<storage, array<u32>, read>, word_idx: u32) -> u32 {
    if (word_idx < arrayLength(p)) { return (*p)[word_idx]; }
    return 0u;
}
fn load_u8(p: ptr<storage, array<u32>, read>, off: u32) -> u32 {
    return (load_word(p, off >> 2u) >> ((off & 3u) * 8u)) & 0xFFu;
}
fn load_u32_raw(p: ptr<storage, array<u32>, read>, off: u32) -> u32 {
    let s = (off & 3u) * 8u;
    let lo = load_word(p, off >> 2u);
    if (s == 0u) { return lo; }
    return (lo >> s) | (load_word(p, (off >> 2u) + 1u) << (32u - s));
}
fn load_u16(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> u32 {
    return bswap16(load_u32_raw(p, off) & 0xFFFFu, le);
}
fn load_u24(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> u32 {
    let raw = load_u32_raw(p, off) & 0xFFFFFFu;
    if (le) { return raw; }
    return ((raw & 0xFFu) << 16u) | (raw & 0xFF00u) | (raw >> 16u);
}
fn load_u32(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> u32 {
    return bswap32(load_u32_raw(p, off), le);
}
fn load_f32(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> f32 {
    return bitcast<f32>(load_u32(p, off, le));
}
)";

// WGSL has no one-component vector, so n = 1 yields the bare scalar name, which also works as a
// conversion around a single value.
std::string vector_type(uint32_t n, const char* scalar, char suffix) {
  return n == 1 ? std::string(scalar) : fmt::format("vec{}{}", n, suffix);
}

// Raw fetches: N = 1..4 consecutive components of `step` bytes each.
std::string raw_family(const char* name, const char* scalar, char suffix, const char* load, uint32_t step, bool le) {
  // The parameter and the argument have to appear together: load_u8 takes no byte order, so its
  // family is generated without le, and callers of that family must leave it out.
  const char* le_param = le ? ", le: bool" : "";
  const char* le_arg = le ? ", le" : "";
  std::string out;
  for (uint32_t n = 1; n <= 4; n++) {
    std::string args;
    // The offsets advance by the component size. For n = 2, load_u16 and step 2 the body becomes
    // vec2u(load_u16(p, off + 0u, le), load_u16(p, off + 2u, le)).
    for (uint32_t i = 0; i < n; i++) args += fmt::format("{}{}(p, off + {}u{})", i ? ", " : "", load, i * step, le_arg);
    const std::string type = vector_type(n, scalar, suffix);
    out += fmt::format("fn {}_{}(p: ptr<storage, array<u32>, read>, off: u32{}) -> {} {{\n    return {}({});\n}}\n", name, n,
                       le_param, type, type, args);
  }
  return out;
}

// Fixed-point fetches: raw components (sign-extended for the signed forms) divided by 2^frac.
std::string fixed_family(const char* name, const char* raw, bool sign, uint32_t bits, bool raw_le) {
  // Only the inner raw call varies with raw_le. The emitted function takes le in either case, so
  // the 8-bit and 16-bit fetches share one signature and a caller can swap one for the other by
  // name.
  const char* le_arg = raw_le ? ", le" : "";
  std::string out;
  for (uint32_t n = 1; n <= 4; n++) {
    const std::string ftype = vector_type(n, "f32", 'f');
    const std::string itype = vector_type(n, "i32", 'i');
    const std::string utype = vector_type(n, "u32", 'u');
    const std::string shift = fmt::format("{}({}u)", utype, 32 - bits);
    const std::string fetched = fmt::format("{}_{}(p, off{})", raw, n, le_arg);
    // The signed form moves the component's top bit to bit 31 and shifts back arithmetically. For
    // 8 bits the byte 0xC0 is shifted by 24 each way and becomes -64; with frac = 6 the result is
    // -64 / 64 = -1.0. The bitcast is essential, since a right shift on u32 would fill with zeros.
    const std::string value = sign ? fmt::format("{}(bitcast<{}>({} << {}) >> {})", ftype, itype, fetched, shift, shift)
                                   : fmt::format("{}({})", ftype, fetched);
    // ldexp wants an exponent with as many components as its value, so the single frac is spread
    // over the vector. Negating it after the cast to i32 matters because frac is unsigned.
    const std::string exp = n == 1 ? "-i32(frac)" : fmt::format("{}(-i32(frac))", itype);
    out += fmt::format("fn {}_{}(p: ptr<storage, array<u32>, read>, off: u32, frac: u32, le: bool) -> {} {{\n    return ldexp({}, {});\n}}\n",
                       name, n, ftype, value, exp);
  }
  return out;
}

// Every colour fetch returns vec4f in 0 to 1, with alpha 1 where the format stores none, and takes
// le even when it reads single bytes. Narrow channels are widened so that their maximum reaches
// 255: 5-bit 31 becomes 248 | 7, and a 4-bit 15 becomes 15 * 17. The TEV wrap uses floor, so
// negative values wrap upwards: 1.5 is 382.5, which wraps to 126.5 / 255, and -0.1 is -25.5, which
// wraps to 230.5 / 255. In the polynomial, skipping zero coefficients avoids the NaN of 0 times
// infinity.
constexpr const char* kColours = R"(
fn fetch_f32_1(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> f32 {
    return raw_fetch_f32_1(p, off, le);
}
fn fetch_f32_2(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec2f {
    return raw_fetch_f32_2(p, off, le);
}
fn fetch_f32_3(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec3f {
    return raw_fetch_f32_3(p, off, le);
}
fn fetch_f32_4(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec4f {
    return raw_fetch_f32_4(p, off, le);
}
fn fetch_rgb565(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec4f {
    let v = load_u16(p, off, le);
    let r = (v >> 11u) & 31u;
    let g = (v >> 5u) & 63u;
    let b = v & 31u;
    return vec4f(f32((r << 3u) | (r >> 2u)), f32((g << 2u) | (g >> 4u)), f32((b << 3u) | (b >> 2u)), 255.0) / 255.0;
}
fn fetch_rgb8(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec4f {
    return vec4f(f32(load_u8(p, off)), f32(load_u8(p, off + 1u)), f32(load_u8(p, off + 2u)), 255.0) / 255.0;
}
fn fetch_rgbx8(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec4f {
    return vec4f(f32(load_u8(p, off)), f32(load_u8(p, off + 1u)), f32(load_u8(p, off + 2u)), 255.0) / 255.0;
}
fn fetch_rgba4(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec4f {
    let v = load_u16(p, off, le);
    return vec4f(f32((v >> 12u) & 15u), f32((v >> 8u) & 15u), f32((v >> 4u) & 15u), f32(v & 15u)) * 17.0 / 255.0;
}
fn fetch_rgba6(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec4f {
    let v = load_u24(p, off, le);
    let c = vec4u((v >> 18u) & 63u, (v >> 12u) & 63u, (v >> 6u) & 63u, v & 63u);
    return vec4f((c << vec4u(2u)) | (c >> vec4u(4u))) / 255.0;
}
fn fetch_rgba8(p: ptr<storage, array<u32>, read>, off: u32, le: bool) -> vec4f {
    return vec4f(f32(load_u8(p, off)), f32(load_u8(p, off + 1u)), f32(load_u8(p, off + 2u)), f32(load_u8(p, off + 3u))) / 255.0;
}
// An unclamped TEV register read through an 8-bit input: x * 255 modulo 256, over 255.
fn tev_overflow_f32(x: f32) -> f32 {
    let v = x * 255.0;
    return (v - 256.0 * floor(v / 256.0)) / 255.0;
}
fn tev_overflow_vec3f(x: vec3f) -> vec3f {
    let v = x * 255.0;
    return (v - 256.0 * floor(v / 256.0)) / 255.0;
}
fn tev_overflow_vec4f(x: vec4f) -> vec4f {
    let v = x * 255.0;
    return (v - 256.0 * floor(v / 256.0)) / 255.0;
}
// c.x + c.y x + c.z x^2, where a zero coefficient drops its term even for an infinite x.
fn gx_attn_poly(c: vec3f, x: f32) -> f32 {
    var r = c.x;
    if (c.y != 0.0) { r = r + c.y * x; }
    if (c.z != 0.0) { r = r + c.z * x * x; }
    return r;
}
)";

} // namespace

const std::string& wgsl_prelude_functions() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and later modules only copy the text.
  static const std::string text = [] {
    std::string out = kLoads;
    out += raw_family("raw_fetch_u8", "u32", 'u', "load_u8", 1, false);
    out += raw_family("raw_fetch_u16", "u32", 'u', "load_u16", 2, true);
    // These carry no frac; the fetch_f32 wrappers in kColours call them by name.
    out += raw_family("raw_fetch_f32", "f32", 'f', "load_f32", 4, true);
    out += fixed_family("fetch_u8", "raw_fetch_u8", false, 8, false);
    // Signed fetches reuse the unsigned raw family, and the sign is restored in fixed_family. The
    // bits argument has to match the raw component's width, or the extension starts from the wrong
    // bit.
    out += fixed_family("fetch_s8", "raw_fetch_u8", true, 8, false);
    out += fixed_family("fetch_u16", "raw_fetch_u16", false, 16, true);
    out += fixed_family("fetch_s16", "raw_fetch_u16", true, 16, true);
    out += kColours;
    return out;
  }();
  return text;
}

} // namespace easel::gfx
