// The restored content's steps on the game thread: once per frame, at each map load, and the
// bordered view's viewport hook.
#include "recomp/unused2/restored.h"

#include "port/settings/settings.h"
#include "recomp/audio/jukebox.h"
#include "recomp/core/hle.h"
#include "recomp/devtools/dev_spawn.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/play_as_dorvo.h"
#include "recomp/patches/tamro_states.h"
#include "recomp/unused2/gallery.h"
#include "recomp/unused2/map_rebuild.h"

namespace recomp::unused2 {

namespace {

// Runtime patch 50: the viewport setup's branch to its unused bordered 3D view.
constexpr u32 kBorderedPatch = 50;
constexpr u32 kNotApplied = 0xFFFFFFFF;
u32 gBorderedApplied = kNotApplied; // game thread only

constexpr u32 kViewMode = 0x804CFFF0;   // 2: two views (the scanner's live camera)
constexpr u32 kViewTable = 0x803A4C80;  // +4 view 1's record, +8 view 2's
constexpr u32 kViewRect[4] = {0x804D0008, 0x804D000A, 0x804D8162, 0x804D8164}; // s16 each
constexpr u32 kRectField = 0xD0;        // four s32 in a view record

} // namespace

void frame(Ctx& c) {
    const u32 bordered = port::settings().unused2.bordered_view ? 1u : 0u;
    if (bordered != gBorderedApplied) {
        gBorderedApplied = bordered;
        setPatch(kBorderedPatch, bordered != 0);
    }
    dorvoPlayer2Frame(c);
    testEndingFrame(c);
    tamroStatesFrame(c);
    jukeboxPlay(c);
    devSpawnFrame(c);
    actorFrame(c);
    prebuildRebuiltFiles();
}

void resetOnMapLoad(Ctx& c) {
    resetTamroStates();
    applyTextureSets(c);
}

void hookBorderedView(Ctx& c) {
    static const u32 mode = VA(kViewMode);
    static const u32 table = VA(kViewTable);
    static const u32 rect[4] = {VA(kViewRect[0]), VA(kViewRect[1]), VA(kViewRect[2]), VA(kViewRect[3])};
    if (g_patches[kBorderedPatch] && rd32(mode) == 2) {
        const u32 view1 = rd32(table + 4);
        const u32 view2 = rd32(table + 8);
        if (inMem1(view1) && inMem1(view2)) {
            for (int i = 0; i < 4; i++)
                wr32(view1 + kRectField + 4 * i, static_cast<u32>(static_cast<s32>(static_cast<s16>(rd16(rect[i])))));
            const s32 full[4] = {1, 1, 639, 479};
            for (int i = 0; i < 4; i++) wr32(view2 + kRectField + 4 * i, static_cast<u32>(full[i]));
        }
    }
    callOriginal(c, "fn_80010F20");
}

HLE_AS(hookBorderedView, "fn_80010F20");

namespace testing {
void resetFrameState() {
    gBorderedApplied = kNotApplied;
}
} // namespace testing

} // namespace recomp::unused2
