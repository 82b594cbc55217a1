// Guest boot: main.dol copied into guest memory, the initial registers read from the game's own
// register setup, and the body of the first guest thread.
#pragma once

#include "recomp/ctx.h"

#include <span>
#include <string>

namespace recomp {

// A DOL header (big-endian words), 18 sections: 7 text sections then 11 data sections.
struct DolHeader {
    u32 offset[18];
    u32 address[18];
    u32 size[18];
    u32 bssAddress;
    u32 bssSize;
    u32 entry;
};

inline constexpr u32 kDolHeaderSize = 0x100;

// Reads the header; false with error when the image is too short to hold one.
bool parseDolHeader(std::span<const u8> image, DolHeader& out, std::string& error);

// Clears the BSS, then copies the sections into guest memory (g_mem set). Every section must lie
// inside the image and, like the BSS, inside the guest window; otherwise nothing is written and
// error says which part of the header is bad.
bool loadDol(std::span<const u8> image, std::string& error);

// Fills the three GPRs that the lis/ori pairs at the guest's __init_registers set.
void initGuestRegisters(Ctx& ctx);

// Body of the first guest thread (handed to recomp::frame::start): boot thread, interrupt stack,
// OSInit, the retrace thread, static constructors and main. Returns when main returns.
void bootGuest();

} // namespace recomp
