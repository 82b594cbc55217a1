// The game's font found in guest memory, decoded once, and each message's image cached as a menu
// texture and drawn in the menu.
#include "recomp/unused2/game_font.h"

#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/restored.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>

namespace recomp::unused2 {

namespace {

// Serves message images to the menu through a chain in which each stage runs only if the one
// before has no stored result: drawGameText asks renderGameText, which decodes the font through
// decodeFontSheet, which locates it with findGameFont. Failures are stored as well, so a text
// requested before the font exists stays without an image until resetGameFont.
constexpr u32 kFontAddress = 0x80306560;
constexpr u32 kScanStart = 0x80200000, kScanEnd = 0x80400000;
constexpr u8 kMagic[8] = {'F', 'O', 'N', 'T', 'b', 'f', 'n', '1'};

GameFont gFont;
bool gDecodeTried = false;
std::map<std::string, GameTextImage> gImages;

bool hasMagic(u32 a) { return std::memcmp(hostp(a), kMagic, 8) == 0; }

} // namespace

u32 findGameFont() {
    static const u32 known = VA(kFontAddress);
    if (known && inMem1(known) && hasMagic(known)) return known;
    // Runs only when the known address fails; at 32-byte steps the range takes at most 65536
    // comparisons.
    for (u32 a = kScanStart; a < kScanEnd; a += 32)
        if (hasMagic(a)) return a;
    return 0;
}

void decodeFontSheet() {
    if (gDecodeTried) return;
    gDecodeTried = true;
    const u32 at = findGameFont();
    if (at == 0) {
        log("[text] game font not found");
        return;
    }
    // The header's size, never past MEM1.
    const u64 size = std::min<u64>(rd32(at + 8), 0x81800000ull - at);
    // The decoded font holds its own copies, so guest memory is not read again after this.
    gFont = decodeFont(std::span<const u8>(hostp(at), static_cast<size_t>(size)));
    if (gFont.ready)
        log("[text] game font: %d glyphs %dx%d, %zu codes", gFont.glyphCount, gFont.cellWidth, gFont.cellHeight,
            gFont.codes.size());
}

GameTextImage renderGameText(const std::string& text) {
    // Inserts an empty image for a new text in the same lookup; returning early below leaves that
    // entry with texture 0.
    auto [it, fresh] = gImages.try_emplace(text);
    if (!fresh) return it->second;
    decodeFontSheet();
    if (!gFont.ready) return it->second;
    const TextRaster r = rasterGameText(gFont, text);
    it->second = {makeMenuTexture(r.width, r.height, r.rgba.data()), r.width, r.height};
    return it->second;
}

void drawGameText(const std::string& text, float scale) {
    const GameTextImage img = renderGameText(text);
    if (img.texture == 0) {
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        return;
    }
    const ImVec2 size(static_cast<float>(img.width) * scale, static_cast<float>(img.height) * scale);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Drawn before the image, as a backdrop for its transparent pixels.
    ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), IM_COL32(16, 20, 40, 230), 4.0f);
    ImGui::Image(ImTextureRef(static_cast<ImTextureID>(img.texture)), size, ImVec2(0, 0), ImVec2(1, 1));
}

namespace testing {
void resetGameFont() {
    gFont = GameFont{};
    gDecodeTried = false;
    gImages.clear();
}
} // namespace testing

} // namespace recomp::unused2
