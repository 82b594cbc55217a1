// Map archive rebuilding and the colour variants: ghost placements and extra Zipwraiths edited into
// the house and training archives, the mice's and Shroudlings' unused colour sets switched live.
#pragma once

#include "recomp/archives/rarc.h"
#include "recomp/ctx.h"

#include <span>
#include <string>
#include <vector>

namespace recomp::unused2 {

// Option tests: the environment variable (set, non-empty, not starting with "0") or the setting.
bool ghostPlacementsOn();   // TK_GHOST_PLACEMENTS, ghost_placements
bool extraZipwraithsOn();   // TK_EXTRA_SPIRITS, extra_zipwraiths
bool pinkMiceOn();          // TK_PINK_MICE, pink_mice
bool blueShroudlingsOn();   // TK_BLUE_SHROUDLINGS, blue_shroudlings

// Rebuild keys: ghost placements + 2 x extra Zipwraiths; ghost placements.
u32 mapArchive2Key();
u32 mapArchive3Key();
// The rebuilt archives for the options a key stands for (a build ahead runs after the options may
// have changed), Yay0-compressed; empty when the disc's archive cannot be read.
std::vector<u8> buildMapArchive2ForKey(u32 key);
std::vector<u8> buildMapArchive3ForKey(u32 key);
// The edits of each archive on a parsed tree (the builders' middle step).
void editMapArchive2(rarc::Archive& archive, bool ghosts, bool zipwraiths);
void editMapArchive3(rarc::Archive& archive);

// A Yay0 stream of the bytes, padded with zeros to a multiple of 32.
std::vector<u8> compressYay0(std::span<const u8> bytes);

// At every map load: the colour variants' texture-set indexes follow their options.
void applyTextureSets(Ctx& c);
// The guest address of the variant path for a retail parameter file whose option is on, else 0.
u32 swapParamFiles(const char* path);
// Last step of the restored-content frame: TK_ACTOR_DUMP and the live colour switch.
void actorFrame(Ctx& c);

// One colour variant.
struct ParamSwap {
    u32 type;
    u32 retailSet, variantSet;
    const char* retailFile;
    const char* variantFile;
    bool (*on)();
};
inline constexpr int kParamSwapCount = 3;
extern const ParamSwap kParamSwaps[kParamSwapCount];

// Guest tables of the colour variants (US addresses).
inline constexpr u32 kCharacterTable = 0x8033B590;      // 28-byte records per character type
inline constexpr u32 kCharacterModelTable = 0x80389B68; // 64-byte records
inline constexpr u32 kActorSlots = 0x803D48A0;          // 128 guest addresses
inline constexpr u32 kActorSlotCount = 128;

namespace testing {
// Forgets the parameter-path copies and the actor-log counter; TK_ACTOR_DUMP is read again.
void resetMapRebuild();
} // namespace testing

} // namespace recomp::unused2
