// The unused colour variants of the mice and Shroudlings: texture sets at map load, parameter-file
// redirection at resource look-up, and the parameter blocks of actors already placed.
#include "recomp/unused2/map_rebuild.h"

#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/restored.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace recomp::unused2 {

// Switches actor types between a retail and a variant look, with this table as the shared source
// of types, set numbers, file paths and on switches. applyTextureSets changes the set number in
// the character table, swapParamFiles answers a path look-up with the variant's path, and
// actorFrame repoints actors that already exist. The first and last work in both directions, so
// turning a switch off brings the retail values back.
const ParamSwap kParamSwaps[kParamSwapCount] = {
    {104, 0, 1, "/param/ctp/rat1.prm", "/param/ctp/rat2.prm", &pinkMiceOn},
    {25, 0, 9, "/param/ctp/quendo1.prm", "/param/ctp/quendo9.prm", &blueShroudlingsOn},
    {26, 2, 1, "/param/ctp/quendo2.prm", "/param/ctp/quendo10.prm", &blueShroudlingsOn},
};

namespace {

// One guest allocation per path, made at the first swap and handed out again afterwards.
std::map<std::string, u32> gPathCopies; // variant path -> its guest copy
u32 gDumpEvery = 0;
bool gDumpRead = false;
u32 gDumpCalls = 0;

u32 characterTable() {
    static const u32 a = VA(kCharacterTable);
    return a;
}
u32 modelTable() {
    static const u32 a = VA(kCharacterModelTable);
    return a;
}
u32 actorSlots() {
    static const u32 a = VA(kActorSlots);
    return a;
}

// Entries are 28 bytes with the set number at +16, so type 104 has it 28 * 104 + 16 = 2928 bytes
// into the table.
u32 textureSetAddress(u32 type) { return characterTable() + 28 * type + 16; }

} // namespace

void applyTextureSets(Ctx&) {
    for (const ParamSwap& s : kParamSwaps) {
        const u32 at = textureSetAddress(s.type);
        const u32 old = rd32(at);
        const bool on = s.on();
        u32 now = old;
        // Only the two known set numbers are exchanged; an entry holding another value is left as
        // it is.
        if (old == s.retailSet && on) now = s.variantSet;
        else if (old == s.variantSet && !on) now = s.retailSet;
        if (now == old) continue;
        wr32(at, now);
        log("[placements] type %u texture set %u -> %u", s.type, old, now);
    }
}

u32 swapParamFiles(const char* path) {
    if (!path) return 0;
    for (const ParamSwap& s : kParamSwaps) {
        if (!s.on() || std::strcmp(s.retailFile, path) != 0) continue;
        // A reference into the map, so the assignment to copy below is what stores the address for
        // later calls.
        u32& copy = gPathCopies[s.variantFile];
        if (copy == 0) {
            const size_t n = std::strlen(s.variantFile) + 1;
            const u32 a = allocExtraGuestMemory(static_cast<u32>(n), 4);
            if (a == 0) return 0; // tried again at the next call
            std::memcpy(hostp(a), s.variantFile, n);
            copy = a;
        }
        log("[placements] %s -> %s", s.retailFile, s.variantFile);
        return copy;
    }
    return 0;
}

void actorFrame(Ctx&) {
    if (!gDumpRead) {
        const char* v = std::getenv("TK_ACTOR_DUMP");
        // Unset, non-numeric, zero or negative values turn the dump off; 3 logs the calls 3, 6, 9
        // and so on.
        const int n = v ? std::atoi(v) : 0;
        gDumpEvery = n > 0 ? static_cast<u32>(n) : 0;
        gDumpRead = true;
    }
    const u32 slots = actorSlots();
    if (gDumpEvery > 0 && ++gDumpCalls % gDumpEvery == 0) {
        std::string text;
        char piece[96];
        for (u32 i = 0; i < kActorSlotCount; i++) {
            const u32 actor = rd32(slots + 4 * i);
            if (!mem1Range(actor, 80)) continue;
            std::snprintf(piece, sizeof piece, " %u@%.0f,%.0f,%.0f", rd32(actor + 60), rdf(actor + 68), rdf(actor + 72),
                          rdf(actor + 76));
            text += piece;
        }
        log("[actors] f%u%s", gDumpCalls, text.c_str());
    }
    for (const ParamSwap& s : kParamSwaps) {
        // The first word of a character entry is an index into the model table, whose entries are
        // 64 bytes.
        const u32 model = modelTable() + 64 * rd32(characterTable() + 28 * s.type);
        if (!mem1Range(model, 64)) continue;
        const u32 sets = rd32(model + 32);
        const u32 blocks = rd32(model + 36);
        // Both set numbers index the model's block list, so each must be below its count: set 9
        // needs at least 10 sets.
        if (!inMem1(blocks) || s.retailSet >= sets || s.variantSet >= sets) continue;
        if (!mem1Range(blocks + 4 * s.retailSet, 4) || !mem1Range(blocks + 4 * s.variantSet, 4)) continue;
        const u32 variant = rd32(blocks + 4 * s.variantSet);
        const u32 retail = rd32(blocks + 4 * s.retailSet);
        const bool on = s.on();
        for (u32 i = 0; i < kActorSlotCount; i++) {
            const u32 actor = rd32(slots + 4 * i);
            if (!mem1Range(actor, 80) || rd32(actor + 60) != s.type) continue;
            const u32 sub = rd32(actor + 4);
            if (!mem1Range(sub, 168)) continue;
            const u32 block = rd32(sub + 164);
            // Switched on, whatever block the actor has is replaced. Switched off, only the
            // variant's block is, so an actor using a different one keeps it.
            if (on && block != variant) wr32(sub + 164, variant);
            else if (!on && block == variant) wr32(sub + 164, retail);
        }
    }
}

namespace testing {
void resetMapRebuild() {
    gPathCopies.clear();
    gDumpRead = false;
    gDumpEvery = 0;
    gDumpCalls = 0;
}
} // namespace testing

} // namespace recomp::unused2
