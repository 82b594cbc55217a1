// The game's own font ("FONTbfn1") decoded from guest memory, and messages laid out and
// rasterised with it into cached menu textures.
#pragma once

#include "recomp/ctx.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recomp::unused2 {

struct GameFont {
    bool ready = false;
    int cellWidth = 32, cellHeight = 32;
    int lineHeight = 34;
    int defaultAdvance = 32;
    int glyphCount = 0;
    std::vector<u8> atlas;       // one alpha per pixel, glyph after glyph
    std::vector<u8> leftOffset;  // per glyph
    std::vector<u8> advance;     // per glyph
    std::map<u16, u16> codes;    // character code -> glyph
};

// Largest glyph atlas accepted (glyphs x cell width x cell height bytes).
inline constexpr size_t kMaxFontAtlas = 16u << 20;

// Decodes a font file; a sheet the reader cannot take (another format, last glyph below the
// first, no cells per row or column, an atlas above kMaxFontAtlas) adds no glyphs. Ready when
// some glyphs were decoded.
GameFont decodeFont(std::span<const u8> file);

// A byte outside the Shift-JIS lead ranges as its full-width code (0x8140 for bytes without one).
u16 asciiToFontCode(u8 byte);

// An RGBA8 image of a text laid out with the font: markup tags, CR/LF, "<COLOR>(n)".
struct TextRaster {
    int width = 0, height = 0;
    std::vector<u8> rgba;
};
TextRaster rasterGameText(const GameFont& font, std::string_view text);

// [SECTION] The game's font in guest memory and the menu's cached images (main thread)

// The font's guest address: US 0x80306560 when it holds the magic, else the first 32-byte-aligned
// match in 0x80200000..0x80400000, else 0.
u32 findGameFont();
// Decodes the game's font, once per run.
void decodeFontSheet();

struct GameTextImage {
    u64 texture = 0;  // 0: none (the font is not ready)
    int width = 0, height = 0;
};
// The cached image of a text, rendered at its first request.
GameTextImage renderGameText(const std::string& text);
// The text at the cursor in the game font, scaled; plain menu text without the font.
void drawGameText(const std::string& text, float scale);

namespace testing {
// Forgets the decoded font and the images; the next request decodes again.
void resetGameFont();
} // namespace testing

} // namespace recomp::unused2
