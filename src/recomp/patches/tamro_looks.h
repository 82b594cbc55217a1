// The hero-appearance settings as they are in force: the settings record's silly_tamro fields with
// the once-read environment overrides (TK_HEAD_SCALE, TK_BODY_SCALE, TK_WOBBLE, TK_PAPER, TK_OUTFIT
// and the colour variables) laid over them as an unsaved runtime overlay, and the sizes held to their
// ranges. The overlay is never written into the record, so settings.ini never stores it; a field the
// player edits in the menu drops its override.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Outfit parts, in the order of their settings.
enum OutfitPart : int { kOutfitCap = 0, kOutfitShirt, kOutfitOveralls, kOutfitShoes, kOutfitDraftmaw, kOutfitParts };

struct TamroLooks {
    float headScale = 1;      // 0.25 .. 3
    float bodyScale = 1;      // 0.25 .. 3
    bool wobble = false;
    float wobbleStrength = 1; // 0.25 .. 3
    bool paper = false;
    bool partOn[kOutfitParts] = {};
    u32 colour[kOutfitParts] = {}; // 0x00RRGGBB
};

// A snapshot of the looks in force (any thread; the first call reads the environment once).
TamroLooks tamroLooks();

// Head or body scaled, wobble or paper on.
bool jointOptionsActive();
// Any outfit part recoloured.
bool outfitColoursActive();

struct OutfitPreset {
    const char* name;
    bool clothesOn;        // false: "Classic", the four clothing switches off, colours kept
    u32 colour[4];         // cap, shirt, overalls, shoes
};
inline constexpr OutfitPreset kOutfitPresets[] = {
    {"Classic", false, {0, 0, 0, 0}},
    {"Dorvo", true, {0xE01818, 0xE01818, 0x2848C8, 0x6A3A1E}},
    {"Fexel", true, {0xF0D020, 0xF0D020, 0x7A2CA0, 0x2E8B30}},
    {"Zandrel", true, {0x6A2C9A, 0x6A2C9A, 0x24243C, 0xE07A10}},
    {"Fire Tamro", true, {0xF4F4F4, 0xF4F4F4, 0x3CA03C, 0x6A3A1E}},
};

// Edits of the menu (main thread): each writes the settings field and drops that field's override.
void setHeadScale(float v);
void setBodyScale(float v);
void setWobble(bool on);
void setWobbleStrength(float v);
void setPaper(bool on);
void setPartOn(int part, bool on);
void setPartColour(int part, u32 rgb);
// Applies a preset to the settings (the Draftmaw row is never touched).
void applyOutfitPreset(const OutfitPreset& preset);

namespace testing {
// Forgets the overlay; the environment is read again at the next tamroLooks.
void resetTamroLooks();
} // namespace testing

} // namespace recomp
