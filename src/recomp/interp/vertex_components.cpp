// Reading and writing vertex components and positions of recorded draws.
#include "recomp/interp/vertex_components.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/values.h"

#include <algorithm>
#include <cmath>

namespace recomp::interp {

// The integer cases read the raw value and let ldexp apply the negated frac, so an s16 of 256 with
// frac 8 gives 1.0. The float case ignores frac. The caller must provide 1, 2 or 4 readable bytes
// to match the type.
float decodeComponent(const u8* p, int type, int frac) {
    switch (type) {
    case 0: return std::ldexp(static_cast<float>(p[0]), -frac);
    case 1: return std::ldexp(static_cast<float>(static_cast<s8>(p[0])), -frac);
    case 2: return std::ldexp(static_cast<float>(load_be16(p)), -frac);
    case 3: return std::ldexp(static_cast<float>(static_cast<s16>(load_be16(p))), -frac);
    default: return loadBeFloat(p);
    }
}

void encodeComponent(u8* p, int type, int frac, float v) {
    if (type == 4) {
        storeBeFloat(p, v);
        return;
    }
    float lo, hi;
    switch (type) {
    case 0: lo = 0, hi = 255; break;
    case 1: lo = -128, hi = 127; break;
    case 2: lo = 0, hi = 65535; break;
    default: lo = -32768, hi = 32767; break;
    }
    // Multiplying by 2^frac undoes the scaling of decodeComponent: 3.0 as u8 with frac 7 becomes
    // 384 and is stored as 255.
    const float scaled = std::ldexp(v, frac);
    // Clamp before rounding: lroundf of NaN or of a value beyond long is undefined.
    const float n = std::isnan(scaled) ? 0.0f : std::clamp(std::round(scaled), lo, hi);
    const long x = static_cast<long>(n);
    if (type <= 1) {
        p[0] = static_cast<u8>(x);
    } else {
        // Narrowing keeps the two's complement bits, so an s16 of -2 is stored as FF FE.
        p[0] = static_cast<u8>(x >> 8);
        p[1] = static_cast<u8>(x);
    }
}

unsigned positionComponents(const TapeValue& v, unsigned* componentSize) {
    const int type = v.posFormat & 7;
    const unsigned size = type == 4 ? 4 : type <= 1 ? 1 : 2;
    *componentSize = size;
    // src is read as the byte size of the whole position: 6 bytes of s16 give 3 components, 4
    // bytes give 2.
    return std::min(v.src / size, 3u);
}

namespace {
// role serves as the stride and fallbackKey as the position's offset inside a vertex: offset 1000,
// stride 20 and position offset 4 put vertex 2 at 1044.
u64 positionAt(const TapeValue& v, unsigned i) { return v.offset + u64{i} * v.role + v.fallbackKey; }
} // namespace

void readTapePosition(const u8* tapeBytes, const TapeValue& v, unsigned i, float out[2]) {
    unsigned size;
    positionComponents(v, &size);
    const u8* p = tapeBytes + positionAt(v, i);
    const int type = v.posFormat & 7, frac = (v.posFormat >> 3) & 31;
    out[0] = decodeComponent(p, type, frac);
    out[1] = decodeComponent(p + size, type, frac);
}

void readOutputPosition(const TapeValue& v, unsigned i, float out[2]) {
    readTapePosition(replayScratch().out.data(), v, i, out);
}

void writeOutputPosition(const TapeValue& v, unsigned i, const float in[2]) {
    unsigned size;
    positionComponents(v, &size);
    std::vector<u8>& out = replayScratch().out;
    const u64 at = positionAt(v, i);
    // Only x and y are written, so the check covers two components; a vertex outside the copy is
    // skipped silently.
    if (at + 2 * size > out.size()) return;
    const int type = v.posFormat & 7, frac = (v.posFormat >> 3) & 31;
    encodeComponent(out.data() + at, type, frac, in[0]);
    encodeComponent(out.data() + at + size, type, frac, in[1]);
}

bool isTextVertexRecord(const TapeValue& v) {
    // The 0x100 flag tells a known u8 format with frac 0, whose remaining bits are all zero, from
    // an absent one.
    return v.kind == kVerts && v.category == kHud && (v.posFormat & 0x100) && v.words > 0;
}

void readAffine(const Tape& t, int index, float out[6]) {
    static constexpr float kIdentity[6] = {1, 0, 0, 0, 1, 0};
    // Filled first so that the early returns below leave the identity in out.
    std::copy(kIdentity, kIdentity + 6, out);
    if (index < 0 || static_cast<size_t>(index) >= t.values.size()) return;
    const TapeValue& v = t.values[index];
    if (v.kind != kPos || v.words != 12 || u64{v.offset} + 48 > t.bytes.size()) return;
    // Word indices in a row-major 3x4 matrix; 2 and 6, the z column, are left out.
    static constexpr int kWords[6] = {0, 1, 3, 4, 5, 7};
    for (int i = 0; i < 6; i++) out[i] = loadBeFloat(t.bytes.data() + v.offset + 4 * kWords[i]);
}

u8 lerpByte(u8 a, u8 b, float alpha) {
    // A NaN alpha selects b. The difference is taken as int and may be negative: 200 toward 100 at
    // 0.25 gives 175.
    const float t = std::isnan(alpha) ? 1.0f : std::clamp(alpha, 0.0f, 1.0f);
    return static_cast<u8>(std::clamp(std::lround((b - a) * t + a), 0L, 255L));
}

} // namespace recomp::interp
