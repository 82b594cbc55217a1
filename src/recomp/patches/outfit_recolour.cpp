// Outfit recolouring: identification of known textures, the classifier and the shade, RGB565 and
// CMPR recolouring, and the copies the texture objects are set up over.
#include "recomp/patches/outfit_recolour.h"

#include "easel/gx/easel_gx.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/tamro_looks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace recomp {

namespace gamedata {
// Gives a texture object recoloured texels in place of the game's own. recolourTexture narrows by
// shape, identifies the image by four sampled words or a full hash against the known table, then
// looks for a copy under the row and the colour key. On a miss it copies the texels into the
// arena, and recolour classifies every colour, averages each part's luminance and shades against
// that average. The caches, counters and arena are plain globals without locks, and guest texels
// are only read.
extern const char kOutfitTexturesText[];
}

namespace {

// Codes of the table and of the model files. The texture object's own format numbers differ (4 and
// 14), and codeOf translates them.
constexpr u32 kRgb565 = 7, kCmpr = 10;
// Recoloured copies stay for the process: a texture object set up over one may be drawn long after
// its last set-up. They come from one arena, registered once with the GX stream's pointer checks.
constexpr size_t kArenaSize = 64u << 20;

// What an image address last held. A row of -1 is remembered too, so an unknown texture is not
// hashed again on every set-up; different sampled words mean the memory was reused.
struct Identity {
    u32 sample[4];
    int row;
};

// Guest threads only.
std::optional<std::vector<OutfitTexture>> gRows;
std::unordered_map<u32, Identity> gIdentities;
// Keyed by table row and colour key, not by address: one texture loaded at two places shares a
// copy, and returning to earlier colours finds the old one.
std::map<std::pair<int, u64>, const u8*> gCopies;
u32 gLogged = 0;
u32 gMade = 0;
u32 gHashes = 0;
u8* gArena = nullptr;
size_t gArenaUsed = 0;
// Only keeps the message from repeating; a smaller request may still fit afterwards.
bool gArenaFull = false;

const std::vector<OutfitTexture>& rows() {
    if (!gRows) gRows = parseOutfitTextures(gamedata::kOutfitTexturesText);
    return *gRows;
}

// Hands out space by moving one offset forward; nothing is ever given back. Returns null when the
// mapping fails or the rest is too small.
u8* arenaAlloc(size_t size) {
    if (!gArena) {
        void* p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        gArena = static_cast<u8*>(p);
        easel_gx_register_memory(gArena, kArenaSize);
    }
    // Rounded up to 32 bytes, so that every copy starts on a 32-byte boundary: 100 becomes 128.
    size = (size + 31) & ~size_t{31};
    if (gArenaUsed + size > kArenaSize) {
        if (!gArenaFull) log("[silly] recoloured textures fill their %zu MiB: later colour changes keep the last colours",
                             kArenaSize >> 20);
        gArenaFull = true;
        return nullptr;
    }
    u8* p = gArena + gArenaUsed;
    gArenaUsed += size;
    return p;
}

float luminance(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

// The top bits are repeated in the low ones so that the range ends stay exact: 31 gives 248 | 7 =
// 255, and 16 gives 128 | 4 = 132.
void expand565(u16 c, float out[3]) {
    const u32 r5 = c >> 11, g6 = (c >> 5) & 0x3F, b5 = c & 0x1F;
    out[0] = static_cast<float>((r5 << 3) | (r5 >> 2));
    out[1] = static_cast<float>((g6 << 2) | (g6 >> 4));
    out[2] = static_cast<float>((b5 << 3) | (b5 >> 2));
}

// Inverse of expand565 with rounding: 132 / 255 * 31 is 16.05, which packs back to 16.
u16 pack565(const float c[3]) {
    auto q = [](float v, int max) { return static_cast<u32>(std::clamp<long>(std::lround(v / 255.0f * max), 0, max)); };
    return static_cast<u16>(q(c[0], 31) << 11 | q(c[1], 63) << 5 | q(c[2], 31));
}

u16 be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
void put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

// Recolours a copy of the texels (size bytes, RGB565 texels or CMPR blocks).
void recolour(u8* bytes, u32 size, u32 code, int mode, const TamroLooks& looks) {
    // Every colour of the texture: RGB565 texels, or the two endpoints of each 8-byte CMPR block.
    std::vector<u32> at;
    if (code == kRgb565) {
        for (u32 i = 0; i + 2 <= size; i += 2) at.push_back(i);
    } else {
        for (u32 i = 0; i + 8 <= size; i += 8) {
            at.push_back(i);
            at.push_back(i + 2);
        }
    }
    // The averages must be complete before any colour is shaded, hence two passes. In CMPR each
    // endpoint counts once, however many texels use it.
    double sum[kOutfitParts] = {};
    u32 count[kOutfitParts] = {};
    std::vector<int> part(at.size());
    for (size_t k = 0; k < at.size(); k++) {
        float c[3];
        expand565(be16(bytes + at[k]), c);
        part[k] = classifyOutfitColour(c[0], c[1], c[2], mode);
        if (part[k] >= 0) {
            sum[part[k]] += luminance(c[0], c[1], c[2]);
            count[part[k]]++;
        }
    }
    float average[kOutfitParts];
    // A part without colours would divide by zero; its 128 is never used for shading.
    for (int p = 0; p < kOutfitParts; p++) average[p] = count[p] ? static_cast<float>(sum[p] / count[p]) : 128.0f;
    std::vector<u16> recoloured(at.size());
    for (size_t k = 0; k < at.size(); k++) {
        const u16 old = be16(bytes + at[k]);
        recoloured[k] = old;
        // Colours outside the parts, or of a part switched off, keep their exact bits.
        if (part[k] < 0 || !looks.partOn[part[k]]) continue;
        float c[3], shaded[3];
        expand565(old, c);
        shadeOutfitColour(c, looks.colour[part[k]], average[part[k]], shaded);
        recoloured[k] = pack565(shaded);
    }
    if (code == kRgb565) {
        for (size_t k = 0; k < at.size(); k++) put16(bytes + at[k], recoloured[k]);
        return;
    }
    // Endpoints were listed in pairs, so k and k + 1 belong to one block. The block must still
    // hold its old endpoints here, because writeCmprEndpoints reads its mode from them.
    for (size_t k = 0; k < at.size(); k += 2) writeCmprEndpoints(bytes + at[k], recoloured[k], recoloured[k + 1]);
}

// The shapes the known textures come in.
std::optional<u32> codeOf(u32 width, u32 height, u32 format) {
    // Other shapes are turned away before any guest memory is read, so a table row of another size
    // can never match.
    if (format == 4 && ((width == 32 && height == 32) || (width == 16 && height == 16))) return kRgb565;
    if (format == 14) {
        const bool ok = (width == 16 && height == 16) || ((width == 32 || width == 64) && height == 64) ||
                        (width == 128 && (height == 128 || height == 256));
        if (ok) return kCmpr;
    }
    return std::nullopt;
}

} // namespace

std::vector<OutfitTexture> parseOutfitTextures(std::string_view text) {
    std::vector<OutfitTexture> out;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string line(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        char hash[17] = {}, format[8] = {};
        unsigned w = 0, h = 0;
        int mode = -1;
        // Reads at most 16 hash digits; a shorter hash is refused by the length check below.
        // "0123456789ABCDEF cmpr 64 64 1" gives code 10, 64 by 64, mode 1.
        if (std::sscanf(line.c_str(), " %16[0-9A-Fa-f] %7s %u %u %d", hash, format, &w, &h, &mode) != 5) continue;
        const u32 code = std::strcmp(format, "rgb565") == 0 ? kRgb565 : std::strcmp(format, "cmpr") == 0 ? kCmpr : 0;
        if (code == 0 || std::strlen(hash) != 16 || mode < 0 || mode > 3) continue;
        out.push_back({std::strtoull(hash, nullptr, 16), code, w, h, mode});
    }
    return out;
}

void writeCmprEndpoints(u8* block, u16 new0, u16 new1) {
    const u16 old0 = be16(block), old1 = be16(block + 2);
    u16 e0 = new0, e1 = new1;
    u8 flip = 0;
    bool swap01 = false;
    // The order of the endpoints is the mode, so it is taken from the old pair before anything is
    // written. Equal endpoints count as three colours.
    if (old0 > old1) { // four colours: keep endpoint 0 the greater
        if (new0 < new1) {
            e0 = new1;
            e1 = new0;
            flip = 0x55; // indices 0 and 1, and 2 and 3, trade places
        } else if (new0 == new1) {
            // Equal endpoints would select the three-colour mode and make index 3 transparent, so
            // they are set one apart: 0x1234 twice becomes 0x1235 and 0x1234. 0xFFFF cannot rise,
            // so there the second one drops.
            e0 = new0 == 0xFFFF ? 0xFFFF : static_cast<u16>(new0 + 1);
            e1 = new0 == 0xFFFF ? 0xFFFE : new0;
        }
    } else if (new0 > new1) { // three colours and transparent: keep endpoint 0 the lesser
        e0 = new1;
        e1 = new0;
        swap01 = true; // indices 0 and 1 trade places; 2 and 3 (the blend and transparent) stay
    }
    put16(block, e0);
    put16(block + 2, e1);
    for (int i = 4; i < 8; i++) {
        if (flip) block[i] ^= flip;
        if (swap01) {
            u8 out = 0;
            // Four 2-bit indices per byte: 0x1B holds 3, 2, 1, 0 from the low end and becomes 3,
            // 2, 0, 1, which is 0x4B.
            for (int shift = 0; shift < 8; shift += 2) {
                u8 idx = (block[i] >> shift) & 3;
                if (idx < 2) idx ^= 1;
                out |= static_cast<u8>(idx << shift);
            }
            block[i] = out;
        }
    }
}

// Works on hue and saturation, so light and dark shades of one cloth land in the same part. In
// mode 1, (40, 60, 160) has hue 230 and saturation 0.75 and counts as overalls.
int classifyOutfitColour(float r, float g, float b, int mode) {
    const float max = std::max({r, g, b}), min = std::min({r, g, b});
    // Near black the hue means little, and this also keeps the division by max away from zero.
    if (max < 12) return -1;
    const float chroma = max - min;
    const float sat = chroma / max;
    float hue = 0;
    if (max != min) {
        if (max == r) hue = 60.0f * std::fmod((g - b) / chroma, 6.0f);
        else if (max == g) hue = 60.0f * ((b - r) / chroma + 2.0f);
        else hue = 60.0f * ((r - g) / chroma + 4.0f);
        if (hue < 0) hue += 360.0f;
    }
    const bool green = hue >= 55 && hue <= 170 && sat > 0.3f;
    switch (mode) {
    case 0: return green ? kOutfitCap : -1;
    case 1:
        if (green) return kOutfitShirt;
        return sat > 0.12f && hue >= 180 && hue <= 275 ? kOutfitOveralls : -1;
    // Red lies at both ends of the hue circle, so the range wraps through 0.
    case 2: return sat > 0.25f && (hue >= 340 || hue <= 58) ? kOutfitShoes : -1;
    case 3: return sat > 0.4f && (hue >= 330 || hue <= 28) ? kOutfitDraftmaw : -1;
    default: return -1;
    }
}

void shadeOutfitColour(const float texel[3], u32 colour, float average, float out[3]) {
    float base[3] = {static_cast<float>((colour >> 16) & 0xFF), static_cast<float>((colour >> 8) & 0xFF),
                     static_cast<float>(colour & 0xFF)};
    const float e = luminance(base[0], base[1], base[2]);
    // Lifts a very dark pick to luminance 28, since scaling black would lose all shading. The
    // weights sum to 1, so adding the same amount to each channel lands exactly there.
    if (e < 28)
        for (float& c : base) c += 28 - e;
    // A texel of average brightness gets the picked colour itself; lighter and darker ones scale
    // it.
    const float f = luminance(texel[0], texel[1], texel[2]) / std::max(1.0f, average);
    float v[3] = {base[0] * f, base[1] * f, base[2] * f};
    const float largest = std::max({v[0], v[1], v[2]});
    // Too bright a colour is blended towards its own luminance until the largest channel is 255,
    // rather than clipped. (510, 0, 0) has luminance 152.5 and t 0.713, giving about (255, 109,
    // 109).
    if (largest > 255) {
        const float m = std::min(255.0f, luminance(v[0], v[1], v[2]));
        const float t = (largest - 255) / std::max(0.001f, largest - m);
        for (float& c : v) c = c + t * (m - c);
    }
    for (int i = 0; i < 3; i++) out[i] = std::clamp(v[i], 0.0f, 255.0f);
}

// The caller must have checked the range: only the start address is translated, and the bytes are
// then read straight on.
u64 guestFnv1a64(u32 addr, u32 size) {
    u64 h = 0xCBF29CE484222325ull;
    const u8* p = hostp(addr);
    for (u32 i = 0; i < size; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

u64 outfitColourKey() {
    const TamroLooks l = tamroLooks();
    u64 k = 0;
    for (int i = 0; i < kOutfitParts; i++) {
        // The extra bit tells a part coloured black from one switched off. The colour of a part
        // that is off stays out of the key, so changing it makes no new copies.
        const u64 c = l.partOn[i] ? (l.colour[i] | 0x1000000u) : 0;
        k = (k * 0x1000193ull) ^ (c + (u64{static_cast<u32>(i)} << 40));
    }
    return k;
}

namespace outfit {

const void* recolourTexture(u32 image, u32 width, u32 height, u32 format) {
    if (!outfitColoursActive() || viewer::isOpen()) return nullptr;
    const std::optional<u32> code = codeOf(width, height, format);
    if (!code) return nullptr;
    // Two bytes per RGB565 texel, half a byte per CMPR texel: 32 by 32 and 64 by 64 both come to
    // 2048 bytes.
    const u32 size = *code == kRgb565 ? width * height * 2 : width * height / 2;
    if (!plausibleGuestPointer(image) || !plausibleRange(image, size)) return nullptr;
    u32 sample[4];
    // Reads one word in the middle of each quarter: offsets 256, 768, 1280 and 1792 of 2048 bytes.
    for (u32 k = 0; k < 4; k++) sample[k] = rd32r(image + size / 8 + k * size / 4);
    int row = -1;
    auto it = gIdentities.find(image);
    if (it != gIdentities.end() && std::memcmp(it->second.sample, sample, sizeof sample) == 0) {
        row = it->second.row;
    } else {
        // Bounds the map; clearing costs only new hashes. The iterator from above is invalid
        // afterwards, so the entry is looked up again below.
        if (gIdentities.size() > 4096) gIdentities.clear();
        const u64 hash = guestFnv1a64(image, size);
        gHashes++;
        const std::vector<OutfitTexture>& table = rows();
        for (size_t r = 0; r < table.size() && row < 0; r++) {
            const OutfitTexture& t = table[r];
            if (t.hash == hash && t.code == *code && t.width == width && t.height == height) row = static_cast<int>(r);
        }
        Identity& id = gIdentities[image];
        std::memcpy(id.sample, sample, sizeof sample);
        id.row = row;
    }
    if (row < 0) return nullptr;
    const u64 key = outfitColourKey();
    if (auto c = gCopies.find({row, key}); c != gCopies.end()) return c->second;
    u8* bytes = arenaAlloc(size);
    // Without room the texture object keeps the game's own texels.
    if (!bytes) return nullptr;
    std::memcpy(bytes, hostp(image), size);
    recolour(bytes, size, *code, rows()[static_cast<size_t>(row)].mode, tamroLooks());
    gCopies[{row, key}] = bytes;
    gMade++;
    if (gLogged < 16) {
        gLogged++;
        log("[silly] recoloured texture %08X (%ux%u, known %d)", image, width, height, row);
    }
    return bytes;
}

} // namespace outfit

namespace testing {
void setOutfitTextures(const std::vector<OutfitTexture>& table) {
    // Cached identities and copies refer to rows by index, so both must go whenever the table
    // changes.
    gRows = table;
    gIdentities.clear();
    gCopies.clear();
}
void resetOutfitRecolour() {
    gRows.reset();
    gIdentities.clear();
    gCopies.clear();
    gLogged = 0;
    gMade = 0;
    gHashes = 0;
}
u32 outfitCopiesMade() { return gMade; }
u32 outfitHashesComputed() { return gHashes; }
} // namespace testing

} // namespace recomp
