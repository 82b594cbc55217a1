// Decoding BTI texture files: the header and palette read here, the texels by the texture layer's
// GX decoder, so a picture shows as the game's own texture would.
#include "recomp/unused2/bti.h"

#include "easel/textures/texture_convert.h"

#include <cstring>

namespace recomp {

namespace {

u16 be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

bool decodable(u8 format) { return format <= 6 || format == 8 || format == 9 || format == 10 || format == 14; }
bool indexed(u8 format) { return format >= 8 && format <= 10; }

// The palette as RGBA8 words, as many entries as lie wholly inside the file, padded with
// transparent black to every index the format can hold.
std::vector<u32> palette(std::span<const u8> f, u8 format) {
    const u32 entries = be16(&f[10]);
    const u64 at = be32(&f[12]);
    const u32 inside = at >= f.size() ? 0 : static_cast<u32>(std::min<u64>(entries, (f.size() - at) / 2));
    const u8 kind = f[9];
    const u32 tlut = kind == 1 ? GX_TF_RGB565 : kind == 2 ? GX_TF_RGB5A3 : GX_TF_IA8;
    const u32 slots = format == 8 ? 16 : format == 9 ? 256 : 16384;
    std::vector<u32> out(slots, 0);
    if (inside == 0) return out;
    const easel::gfx::ConvertResult row = easel::gfx::convert_tlut(tlut, inside, &f[static_cast<size_t>(at)]);
    std::memcpy(out.data(), row.data.data(), 4ull * std::min(inside, slots));
    return out;
}

} // namespace

bool decodeBti(std::span<const u8> f, BtiImage& out) {
    if (f.size() < 32) return false;
    const u8 format = f[0];
    const u32 w = be16(&f[2]), h = be16(&f[4]);
    const u32 texels = be32(&f[28]);
    if (w < 1 || w > 2048 || h < 1 || h > 2048 || texels >= f.size()) return false;
    BtiImage img;
    img.width = w;
    img.height = h;
    img.format = format;
    img.wrapS = f[6];
    img.wrapT = f[7];
    img.texelOffset = texels;
    img.rgba.assign(size_t{w} * h * 4, 0);
    if (decodable(format)) {
        // Whole blocks only: data that ends inside the image fails the decode.
        const std::span<const u8> data = f.subspan(texels);
        if (data.size() < easel::gfx::gx_texture_buffer_size(format, w, h, 1)) return false;
        const easel::gfx::ConvertResult r =
            indexed(format) ? easel::gfx::decode_through_palette(format, w, h, 1, data, palette(f, format).data())
                            : easel::gfx::convert_texture(format, w, h, 1, data);
        std::memcpy(img.rgba.data(), r.data.data(), img.rgba.size());
    }
    out = std::move(img);
    return true;
}

} // namespace recomp
