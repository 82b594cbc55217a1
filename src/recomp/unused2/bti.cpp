// Decoding BTI texture files: header, palette and the GX tiled texel formats into RGBA8.
#include "recomp/unused2/bti.h"

#include <array>

namespace recomp {

namespace {

using Pixel = std::array<u8, 4>;

u16 be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u8 widen(u32 v, int bits) { return static_cast<u8>(v * 255 / ((1u << bits) - 1)); }

Pixel rgb565(u16 v) { return {widen(v >> 11, 5), widen((v >> 5) & 0x3F, 6), widen(v & 0x1F, 5), 255}; }
Pixel rgb5a3(u16 v) {
    if (v & 0x8000) return {widen((v >> 10) & 0x1F, 5), widen((v >> 5) & 0x1F, 5), widen(v & 0x1F, 5), 255};
    return {widen((v >> 8) & 0xF, 4), widen((v >> 4) & 0xF, 4), widen(v & 0xF, 4), widen((v >> 12) & 0x7, 3)};
}
Pixel ia8(u16 v) {
    const u8 i = static_cast<u8>(v);
    return {i, i, i, static_cast<u8>(v >> 8)};
}

struct Layout {
    u32 bw, bh, bytes;
};

bool layoutOf(u8 format, Layout& l) {
    switch (format) {
    case 0: case 8: case 14: l = {8, 8, 32}; return true;
    case 1: case 2: case 9: l = {8, 4, 32}; return true;
    case 3: case 4: case 5: case 10: l = {4, 4, 32}; return true;
    case 6: l = {4, 4, 64}; return true;
    default: return false;
    }
}

// One block's texels in block order (bw x bh), for the linear formats.
void decodeBlock(u8 format, const u8* b, const std::vector<Pixel>& palette, Pixel* out) {
    auto indexed = [&](u32 i) { return i < palette.size() ? palette[i] : Pixel{0, 0, 0, 0}; };
    switch (format) {
    case 0:
        for (int t = 0; t < 64; t++) {
            const u8 v = widen((b[t / 2] >> ((t & 1) ? 0 : 4)) & 0xF, 4);
            out[t] = {v, v, v, v};
        }
        break;
    case 1:
        for (int t = 0; t < 32; t++) out[t] = {b[t], b[t], b[t], b[t]};
        break;
    case 2:
        for (int t = 0; t < 32; t++) {
            const u8 i = widen(b[t] & 0xF, 4);
            out[t] = {i, i, i, widen(b[t] >> 4, 4)};
        }
        break;
    case 3:
        for (int t = 0; t < 16; t++) out[t] = ia8(be16(b + 2 * t));
        break;
    case 4:
        for (int t = 0; t < 16; t++) out[t] = rgb565(be16(b + 2 * t));
        break;
    case 5:
        for (int t = 0; t < 16; t++) out[t] = rgb5a3(be16(b + 2 * t));
        break;
    case 6:
        for (int t = 0; t < 16; t++) out[t] = {b[2 * t + 1], b[32 + 2 * t], b[32 + 2 * t + 1], b[2 * t]};
        break;
    case 8:
        for (int t = 0; t < 64; t++) out[t] = indexed((b[t / 2] >> ((t & 1) ? 0 : 4)) & 0xF);
        break;
    case 9:
        for (int t = 0; t < 32; t++) out[t] = indexed(b[t]);
        break;
    case 10:
        for (int t = 0; t < 16; t++) out[t] = indexed(be16(b + 2 * t) & 0x3FFF);
        break;
    case 14:
        // Four 4 x 4 sub-blocks of 8 bytes: top left, top right, bottom left, bottom right.
        for (int s = 0; s < 4; s++) {
            const u8* sb = b + 8 * s;
            const u16 c0 = be16(sb), c1 = be16(sb + 2);
            Pixel c[4] = {rgb565(c0), rgb565(c1), {}, {}};
            for (int k = 0; k < 3; k++) {
                if (c0 > c1) {
                    c[2][k] = static_cast<u8>((2 * c[0][k] + c[1][k]) / 3);
                    c[3][k] = static_cast<u8>((c[0][k] + 2 * c[1][k]) / 3);
                } else {
                    c[2][k] = static_cast<u8>((c[0][k] + c[1][k]) / 2);
                }
            }
            c[2][3] = 255;
            c[3][3] = c0 > c1 ? 255 : 0;
            const u32 bits = be32(sb + 4);
            for (int t = 0; t < 16; t++) {
                const int x = (s & 1) * 4 + t % 4, y = (s >> 1) * 4 + t / 4;
                out[y * 8 + x] = c[(bits >> (30 - 2 * t)) & 3];
            }
        }
        break;
    default: break;
    }
}

} // namespace

bool decodeBti(std::span<const u8> f, BtiImage& out) {
    if (f.size() < 32) return false;
    const u8 format = f[0];
    const u32 w = be16(&f[2]), h = be16(&f[4]);
    const u32 texels = be32(&f[28]);
    if (w < 1 || w > 2048 || h < 1 || h > 2048 || texels >= f.size()) return false;
    const u8 paletteFormat = f[9];
    const u32 entries = be16(&f[10]);
    const u64 paletteAt = be32(&f[12]);
    std::vector<Pixel> palette;
    for (u32 i = 0; i < entries && paletteAt + 2ull * i + 2 <= f.size(); i++) {
        const u16 v = be16(&f[static_cast<size_t>(paletteAt + 2ull * i)]);
        palette.push_back(paletteFormat == 1 ? rgb565(v) : paletteFormat == 2 ? rgb5a3(v) : ia8(v));
    }
    BtiImage img;
    img.width = w;
    img.height = h;
    img.format = format;
    img.wrapS = f[6];
    img.wrapT = f[7];
    img.texelOffset = texels;
    img.rgba.assign(size_t{w} * h * 4, 0);
    Layout l;
    if (layoutOf(format, l)) {
        size_t at = texels;
        Pixel block[64];
        for (u32 by = 0; by < h; by += l.bh) {
            for (u32 bx = 0; bx < w; bx += l.bw) {
                if (f.size() - at < l.bytes) return false;
                decodeBlock(format, &f[at], palette, block);
                at += l.bytes;
                for (u32 y = 0; y < l.bh; y++) {
                    for (u32 x = 0; x < l.bw; x++) {
                        if (bx + x >= w || by + y >= h) continue;
                        const Pixel& p = block[y * l.bw + x];
                        std::copy(p.begin(), p.end(), img.rgba.begin() + (size_t{by + y} * w + bx + x) * 4);
                    }
                }
            }
        }
    }
    out = std::move(img);
    return true;
}

} // namespace recomp
