// Decoding "FONTbfn1" fonts and laying a text out with one into an RGBA image.
#include "recomp/unused2/game_font.h"

#include "recomp/log.h"
#include "recomp/unused2/script_text.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace recomp::unused2 {

namespace {

// Reads bounded by an end (the smaller of the block's and the file's).
struct View {
    // The start of the whole file, even in a block's view: offsets passed to the readers are file
    // offsets.
    const u8* base;
    size_t end;
    // Written as a subtraction so that a huge offset cannot wrap. With end 40, two bytes at 38 fit
    // and two at 39 do not.
    bool has(size_t at, size_t n) const { return at <= end && n <= end - at; }
    // Big-endian, like u32at. A read past the end gives 0, so a truncated block shows up as zero
    // fields.
    u16 u16at(size_t at) const { return has(at, 2) ? static_cast<u16>(base[at] << 8 | base[at + 1]) : 0; }
    u32 u32at(size_t at) const {
        return has(at, 4) ? u32(base[at]) << 24 | u32(base[at + 1]) << 16 | u32(base[at + 2]) << 8 | base[at + 3] : 0;
    }
};

// Adds one block's character codes to the map; type 0 is a run of consecutive glyphs, type 2 a
// glyph table indexed by code, type 3 a list of code and glyph pairs. Other types add nothing, and
// a code mapped again by a later block takes the later glyph.
void readMap(GameFont& f, const View& v, size_t b) {
    const u16 type = v.u16at(b + 8), first = v.u16at(b + 10), last = v.u16at(b + 12);
    if (last < first) return;
    if (type == 0) {
        const u16 base = v.u16at(b + 16);
        // The counter is 32 bits wide because a 16-bit one would wrap and never pass a last code
        // of 0xFFFF. With first 0x20 and base 5, code 0x23 becomes glyph 8.
        for (u32 c = first; c <= last; c++) f.codes[static_cast<u16>(c)] = static_cast<u16>(c - first + base);
    } else if (type == 2) {
        for (u32 c = first; c <= last && v.has(b + 16 + 2 * (c - first), 2); c++)
            f.codes[static_cast<u16>(c)] = v.u16at(b + 16 + 2 * (c - first));
    } else if (type == 3) {
        const u16 count = v.u16at(b + 14);
        for (u32 i = 0; i < count && v.has(b + 16 + 4 * i, 4); i++)
            f.codes[v.u16at(b + 16 + 4 * i)] = v.u16at(b + 18 + 4 * i);
    }
}

// Cuts the tiled sheets into one untiled cell per glyph. Both refusals return before the font is
// touched, so a block that cannot be read leaves earlier glyphs in place.
void readGlyphs(GameFont& f, const View& v, size_t b) {
    const u16 first = v.u16at(b + 8), last = v.u16at(b + 10);
    const u16 cw = v.u16at(b + 12), ch = v.u16at(b + 14);
    const u32 sheetSize = v.u32at(b + 16);
    const u16 format = v.u16at(b + 20), perRow = v.u16at(b + 22), perColumn = v.u16at(b + 24);
    const u16 sheetWidth = v.u16at(b + 26);
    // Format 0 is GX's 4-bit intensity, the only layout the unpacking below understands.
    if (format != 0) {
        log("[text] font sheet format %u not supported", format);
        return;
    }
    const size_t count = last >= first ? size_t{last} - first + 1 : 0;
    if (count == 0 || perRow == 0 || perColumn == 0 || cw == 0 || ch == 0 ||
        count * cw * ch > kMaxFontAtlas) {
        log("[text] font sheet refused (glyphs %u to %u, %ux%u cells, %ux%u per sheet)", first, last, cw, ch, perRow,
            perColumn);
        return;
    }
    f.glyphCount = static_cast<int>(count);
    f.cellWidth = cw;
    f.cellHeight = ch;
    f.atlas.assign(count * cw * ch, 0);
    const size_t perSheet = size_t{perRow} * perColumn;
    const size_t tilesPerRow = sheetWidth / 8;
    for (size_t g = 0; g < count; g++) {
        // Sheets follow the 32-byte block header. With 4 cells per row and 4 per column, glyph 18
        // is cell 2 of sheet 1.
        const size_t sheet = b + 32 + (g / perSheet) * sheetSize;
        const size_t cell = g % perSheet;
        const size_t x0 = (cell % perRow) * cw, y0 = (cell / perRow) * ch;
        u8* out = f.atlas.data() + g * cw * ch;
        for (size_t y = 0; y < ch; y++) {
            for (size_t x = 0; x < cw; x++) {
                const size_t px = x0 + x, py = y0 + y;
                // A tile is 8x8 pixels in 32 bytes, 4 bytes to a pixel row. With 16 tiles per row,
                // pixel (13, 9) is in tile 17, so its byte is 544 + 4 + 2 = 550 from the sheet's
                // start, and being odd it takes the low nibble.
                const size_t at = sheet + ((py / 8) * tilesPerRow + px / 8) * 32 + (py % 8) * 4 + (px % 8) / 2;
                // Pixels past the end of the block stay at 0, which is transparent.
                if (!v.has(at, 1)) continue;
                const u8 nibble = (px & 1) ? v.base[at] & 0x0F : v.base[at] >> 4;
                // Spreads 0..15 over 0..255, as 15 x 17 = 255.
                out[y * cw + x] = static_cast<u8>(nibble * 17);
            }
        }
    }
}

void readWidths(GameFont& f, const View& v, size_t b) {
    const u16 first = v.u16at(b + 8), last = v.u16at(b + 10);
    f.leftOffset.assign(size_t{last} + 1, 0);
    // The tables run from glyph 0 so that glyph numbers index them directly; glyphs without an
    // entry keep this default. It is the value known at this moment, so INF1 has to precede WID1
    // to affect it.
    f.advance.assign(size_t{last} + 1, static_cast<u8>(f.defaultAdvance & 0xFF));
    for (u32 g = first, i = 0; g <= last && v.has(b + 12 + 2 * i, 2); g++, i++) {
        f.leftOffset[g] = v.base[b + 12 + 2 * i];
        f.advance[g] = v.base[b + 13 + 2 * i];
    }
}

} // namespace

GameFont decodeFont(std::span<const u8> file) {
    GameFont f;
    if (file.size() < 16 || std::memcmp(file.data(), "FONTbfn1", 8) != 0) return f;
    const View whole{file.data(), file.size()};
    const size_t size = std::min<size_t>(whole.u32at(8), file.size());
    const u32 blocks = whole.u32at(12);
    if (blocks != 0 && size >= 40) {
        size_t b = 32;
        // Eight bytes must remain for the magic and the size, which are read before the block has
        // a view of its own.
        for (u32 n = 0; n < blocks && b + 8 <= size; n++) {
            const View v{file.data(), size};
            const u32 blockSize = v.u32at(b + 4);
            // A zero size would leave the loop on the same block.
            if (blockSize == 0) break;
            // Widened before the addition so that a huge block size cannot wrap in 32 bits.
            const View block{file.data(), std::min<size_t>(size, b + size_t{blockSize})};
            const char* magic = reinterpret_cast<const char*>(file.data() + b);
            if (std::memcmp(magic, "INF1", 4) == 0) {
                f.defaultAdvance = block.u16at(b + 14);
                f.lineHeight = block.u16at(b + 16);
            } else if (std::memcmp(magic, "MAP1", 4) == 0) {
                readMap(f, block, b);
            } else if (std::memcmp(magic, "GLY1", 4) == 0) {
                readGlyphs(f, block, b);
            } else if (std::memcmp(magic, "WID1", 4) == 0) {
                readWidths(f, block, b);
            }
            // Blocks with an unknown magic are stepped over by their size.
            b += blockSize;
        }
    }
    f.ready = f.glyphCount > 0;
    return f;
}

u16 asciiToFontCode(u8 c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return static_cast<u16>(c + 0x821F);
    // The offset is one more than for capitals because the full-width table has a wider gap there:
    // 'Z' becomes 0x8279 and 'a' 0x8281.
    if (c >= 'a' && c <= 'z') return static_cast<u16>(c + 0x8220);
    static const std::pair<char, u16> kPunctuation[] = {
        {' ', 0x8140}, {'!', 0x8149}, {'"', 0x8168}, {'#', 0x8194}, {'$', 0x8190}, {'%', 0x8193},
        {'&', 0x8195}, {'\'', 0x8166}, {'(', 0x8169}, {')', 0x816A}, {'*', 0x8196}, {'+', 0x817B},
        {',', 0x8143}, {'-', 0x817C}, {'.', 0x8144}, {'/', 0x815E}, {':', 0x8146}, {';', 0x8147},
        {'<', 0x8183}, {'=', 0x8181}, {'>', 0x8184}, {'?', 0x8148}, {'@', 0x8197}, {'[', 0x816D},
        {']', 0x816E}, {'^', 0x814F}, {'_', 0x8151}, {'`', 0x814D}, {'{', 0x816F}, {'|', 0x8162},
        {'}', 0x8170}, {'~', 0x8160},
    };
    for (const auto& [ch, code] : kPunctuation)
        if (static_cast<u8>(ch) == c) return code;
    return 0x8140;
}

namespace {

struct Placement {
    // x can be negative, since the glyph's left offset is subtracted from the pen.
    int glyph, x, line, colour;
};

constexpr u8 kColours[4][3] = {{255, 255, 255}, {120, 200, 255}, {120, 230, 120}, {255, 170, 60}};



} // namespace

// Works in two passes: the first walks the text, moves the pen and records placements, the second
// paints them once the image size is known. A 4-pixel margin surrounds the text, so two lines of
// height 34 give 2 x 34 + 8 = 76 pixels.
TextRaster rasterGameText(const GameFont& f, std::string_view t) {
    std::vector<Placement> placed;
    long pen = 0, widest = 0;
    int line = 0, colour = 0;
    for (size_t i = 0; i < t.size();) {
        const u8 b = static_cast<u8>(t[i]);
        if (b == '\r') {
            i++;
            continue;
        }
        if (b == '\n') {
            widest = std::max(widest, pen);
            line++;
            pen = 0;
            i++;
            continue;
        }
        if (b == '<') {
            // A "<" with no ">" after it falls through and is laid out as an ordinary character;
            // complete tags are swallowed whether known or not.
            const size_t close = t.find('>', i + 1);
            if (close != std::string_view::npos) {
                const std::string_view name = t.substr(i + 1, close - i - 1);
                i = close + 1;
                long arg = 0;
                if (i < t.size() && t[i] == '(') {
                    arg = readAtoi(t, i + 1);
                    const size_t end = t.find(')', i + 1);
                    if (end != std::string_view::npos) i = end + 1;
                }
                // The clamp keeps the index inside kColours, so 7 selects row 3. The colour holds
                // across line breaks until the next such tag.
                if (name == "COLOR") colour = static_cast<int>(std::clamp(arg, 0L, 3L));
                continue;
            }
        }
        u16 code;
        if (isShiftJisLead(b)) {
            // A lead byte at the very end is paired with 0, and the step of two then simply ends
            // the loop.
            code = static_cast<u16>(b << 8 | (i + 1 < t.size() ? static_cast<u8>(t[i + 1]) : 0));
            i += 2;
        } else {
            code = asciiToFontCode(b);
            i++;
        }
        auto it = f.codes.find(code);
        // The range check also guards the painting pass, which indexes the atlas without another
        // test.
        if (it == f.codes.end() || it->second >= f.glyphCount) {
            pen += f.defaultAdvance;
            continue;
        }
        const int g = it->second;
        const int left = static_cast<size_t>(g) < f.leftOffset.size() ? f.leftOffset[g] : 0;
        placed.push_back({g, static_cast<int>(pen - left), line, colour});
        pen += static_cast<size_t>(g) < f.advance.size() ? f.advance[g] : f.defaultAdvance;
    }
    TextRaster r;
    // The last line has no newline to record its width, so the pen is compared once more.
    const long w = std::max(widest, pen) + 8;
    r.width = static_cast<int>(std::clamp(w < 1 ? 8L : w, 1L, 16384L));
    r.height = static_cast<int>(std::clamp((line + 1L) * f.lineHeight + 8, 1L, 16384L));
    r.rgba.assign(size_t(r.width) * r.height * 4, 0);
    for (const Placement& p : placed) {
        const u8* cell = f.atlas.data() + size_t(p.glyph) * f.cellWidth * f.cellHeight;
        for (int y = 0; y < f.cellHeight; y++) {
            const long ty = long{p.line} * f.lineHeight + 4 + y;
            if (ty < 0 || ty >= r.height) continue;
            for (int x = 0; x < f.cellWidth; x++) {
                const long tx = long{p.x} + 4 + x;
                const u8 a = cell[y * f.cellWidth + x];
                if (tx < 0 || tx >= r.width) continue;
                u8* px = r.rgba.data() + (size_t(ty) * r.width + size_t(tx)) * 4;
                // Where neighbouring cells overlap, the stronger alpha wins, so an empty cell edge
                // cannot erase the previous glyph.
                if (px[3] >= a) continue;
                px[0] = kColours[p.colour][0];
                px[1] = kColours[p.colour][1];
                px[2] = kColours[p.colour][2];
                px[3] = a;
            }
        }
    }
    return r;
}

} // namespace recomp::unused2
