// Models the game keeps but never shows: the early Draftmaw and the early Murkvane put in place of
// the retail ones when the game sets up their registry entries, and the green Moplies. The game's
// model-archive set-up is hooked once here; it is the one place where registry swaps happen.
#pragma once

#include "recomp/ctx.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace recomp::unused2 {

struct UnusedModel {
    const char* displayName;
    u32 entryIndex;                                        // in the game's model registry
    const char* keySource;                                 // archive holding the retail keys
    const char* nestedKeyArchive;                          // inside keySource, or null
    const char* modelArchive;
    const char* modelFile;                                 // inside modelArchive
    std::vector<std::pair<const char*, const char*>> keyRenames; // retail key -> early key; empty: same names
    bool (*enabled)();
    float (*liftAmount)();                                 // null: no lift
    u32 liftedJoint = 0;
    bool attempted = false;
    u32 model = 0;                                         // guest address, 0 when not loaded
    std::vector<u32> keySlots;                             // in the retail key order, 0 = retail kept
};

// The game's model-archive set-up of one registry entry (fn_80061C94; r4 is the entry).
void hookModelSetup(Ctx& c);
// The brother's model after the early hero swap (playing as Dorvo).
void swapDorvoModel(Ctx& c, u32 entry);
// Loads the record's model and keys into guest memory once; later calls answer the first's result.
bool loadUnusedModel(Ctx& c, UnusedModel& record);
// Raises joint j's track 7 of a key file by amount; false (bytes unchanged) on an unexpected layout.
bool liftJoint(std::vector<u8>& key, u32 joint, float amount);
// Copies bytes to the HLE heap and runs the game's set-up function on them; 0 when the heap is full.
u32 loadIntoGuest(Ctx& c, std::span<const u8> bytes, const char* setUpFunction);

// The Moply texture-set selector from the option (map load and option changes).
void chooseMoplyTextureSet();
// Once per frame: the Moply actors' texture pattern, their dialogue icon and the texture set.
void greenMoplyActor();
void greenMoplyIcon(bool on);

namespace testing {
// Both records back to not attempted, with the built-in paths, and the green Moply state forgotten.
void resetUnusedModels();
UnusedModel& unusedModel(int index); // 0 early Draftmaw, 1 early Murkvane
} // namespace testing

} // namespace recomp::unused2
