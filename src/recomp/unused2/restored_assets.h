// Restored assets: unused models and doors patched into the game's tables, the beta sky and the
// beta map hero swapped in at the game's resource lookups, and the nozzle state dump.
#pragma once

#include "recomp/ctx.h"

#include <span>
#include <vector>

namespace recomp::unused2 {

// The archive class's lookup by name (r3 the archive, r4 the name) and its size query (r4 the resource).
inline constexpr const char* kResourceLookup = "getResource__Q24Mirl7ArchiveFPCc";
inline constexpr const char* kResourceSize = "getResSize__Q24Mirl7ArchiveCFPCv";

// A guest value that holds its retail value or its restored one (a word, or a byte when bytes is 1).
struct ValuePatch {
    u32 address;
    u32 bytes;
    u32 retail;
    u32 unused;
};

// Writes the wanted value (unused when on, else retail) where the current one is either of the two;
// any other value is left alone and logged the first time `warned` is still false.
void applyValuePatches(const std::vector<ValuePatch>& patches, bool on, const char* label, bool& warned);

void hookPortraitReaderA(Ctx& c);
void hookPortraitReaderB(Ctx& c);
void hookMapSetupDoors(Ctx& c);
void hookSkyLoad(Ctx& c);
void hookGetResource(Ctx& c);
void hookGetResourceSize(Ctx& c);

// Reads "gide_tamro.bin" of the old map archive once into the HLE heap.
void loadBetaMapTamro();
// The bytes of the first file entry named "gide_tamro.bin" of a decoded archive; empty when it has
// none, its size is 0 or anything it needs lies outside the data.
std::span<const u8> findGidemapTamro(std::span<const u8> raw);

// Once per frame (from the scanner HUD hook) while TK_NOZZLE_DUMP is on.
void nozzleStateDump();

namespace testing {
// Forgets the warnings, the beta paths, the map hero and the dump's buffers; nozzleDump 0/1 forces
// the dump's switch (-1: the variable).
void resetRestoredAssets(int nozzleDump = -1);
} // namespace testing

} // namespace recomp::unused2
