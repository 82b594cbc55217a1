// The hero's section of the settings menu's playful page: sizes, wobble, paper, outfit presets and
// one colour row per outfit part.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

struct ColourSwatch {
    const char* name;
    u32 colour; // 0x00RRGGBB
};

inline constexpr ColourSwatch kOutfitSwatches[] = {
    {"Tamro green", 0x3CA03C}, {"Dorvo red", 0xE01818}, {"Fexel yellow", 0xF0D020}, {"Zandrel purple", 0x6A2C9A},
    {"Overalls blue", 0x2848C8}, {"White", 0xF4F4F4},   {"Black", 0x202020},        {"Pink", 0xF070B0},
    {"Orange", 0xF08020},       {"Brown", 0x6A3A1E},    {"Gold", 0xD4AF37},
};
inline constexpr ColourSwatch kDraftmawSwatches[] = {
    {"Gold", 0xD4AF37}, {"Chrome", 0xC8CCD4}, {"Tamro green", 0x3CA03C}, {"Blue", 0x2050D0},
    {"Purple", 0x7A3CC0}, {"Black", 0x303030}, {"Pink", 0xF070B0},        {"Dorvo red", 0xE01818},
};

// Draws the section (main thread, inside the menu window); saves the settings in a frame in which a
// control reports a finished change.
void drawTamroOptions();
// One outfit part's row: its switch, colour picker and ready colours; true on a finished change.
bool drawColourRow(const char* label, int part, const ColourSwatch* swatches, int count, const char* tooltip);

} // namespace recomp
