// The frame light list the producers fill between two main views, and the room boxes that keep a
// light inside the room it shines in.
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/patches/patch_guest.h"
#include "recomp/shadows/shadow_view.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace recomp {

namespace {
// Gathers a frame's lights in one fixed array and turns a room's world box into a view-space box
// on a light record. Producers append a block with addEnhancedLights or write through the array
// pointer and the count reference, and direct writers must keep the two in step. setLightRoomBox
// takes its box from roomBounds and rotates it with the shadow view matrix as it stands in guest
// memory at that moment.
EnhancedLight gList[kFrameLightCapacity];
u32 gCount = 0;

bool gModeRead = false;
int gMode = 1;

// An unset or empty variable gives mode 1; text that is not a number gives 0, which turns the
// boxes off.
int roomBoxMode() {
    if (!gModeRead) {
        const char* v = std::getenv("TK_ROOM_BOX");
        gMode = (!v || !*v) ? 1 : std::atoi(v);
        gModeRead = true;
    }
    return gMode;
}
} // namespace

EnhancedLight* frameLights() { return gList; }
u32& frameLightCount() { return gCount; }

void addEnhancedLights(const EnhancedLight* src, u32 n) {
    // The inner min keeps the subtraction from wrapping, since callers can change the count by
    // reference. With 3 slots free and n = 5, the last 2 lights are dropped.
    const u32 take = std::min(n, kFrameLightCapacity - std::min(gCount, kFrameLightCapacity));
    if (take) std::memcpy(&gList[gCount], src, sizeof(EnhancedLight) * take);
    gCount += take;
}

bool roomBounds(u32 room, float min[3], float max[3]) {
    static const u32 word = lighting::addr(lighting::kRoomBoundsWord);
    const u32 table = rd32(word);
    if (!inMem1(table) || room >= 80) return false;
    const u32 entry = table + room * 48;
    for (int a = 0; a < 3; a++) {
        const float lo = static_cast<float>(static_cast<s32>(rd32(entry + 8 + 4 * a)));
        const float hi = static_cast<float>(static_cast<s32>(rd32(entry + 20 + 4 * a)));
        // Rejects an empty, inverted or oversized axis. Earlier axes are already written by then,
        // so the outputs count only on true.
        if (!(hi > lo) || hi - lo > 20000.0f) return false;
        min[a] = lo;
        max[a] = hi;
    }
    return true;
}

int roomContaining(const float p[3]) {
    static const u32 word = lighting::addr(lighting::kRoomBoundsWord);
    if (!inMem1(rd32(word))) return -1; // no map loaded
    // Where boxes overlap, the lowest room index wins.
    for (u32 room = 0; room < 80; room++) {
        float lo[3], hi[3];
        if (!roomBounds(room, lo, hi)) continue;
        bool inside = true;
        for (int a = 0; a < 3; a++) inside = inside && p[a] >= lo[a] - 1.0f && p[a] <= hi[a] + 1.0f;
        if (inside) return static_cast<int>(room);
    }
    return -1;
}

void setLightRoomBox(EnhancedLight& rec, u32 room, const float lw[3]) {
    const int mode = roomBoxMode();
    if (mode == 0) return;
    float lo[3], hi[3];
    if (!roomBounds(room, lo, hi)) return;
    if (mode == 2) {
        // Halves width and depth but not height: 0 to 400 becomes 100 to 300.
        for (int a : {0, 2}) {
            const float c = (lo[a] + hi[a]) / 2, q = (hi[a] - lo[a]) / 4;
            lo[a] = c - q;
            hi[a] = c + q;
        }
    }
    float m[12];
    const u32 mtx = shadowViewMatrixAddress();
    for (int i = 0; i < 12; i++) m[i] = rdf(mtx + 4 * i);
    // The centre is relative to the light, so only the matrix's rotation part is applied and its
    // translation is left out.
    const float c[3] = {(lo[0] + hi[0]) / 2 - lw[0], (lo[1] + hi[1]) / 2 - lw[1], (lo[2] + hi[2]) / 2 - lw[2]};
    const float h[3] = {(hi[0] - lo[0]) / 2, (hi[1] - lo[1]) / 2 + 20.0f, (hi[2] - lo[2]) / 2};
    for (int r = 0; r < 3; r++) rec.room_centre[r] = m[4 * r] * c[0] + m[4 * r + 1] * c[1] + m[4 * r + 2] * c[2];
    for (int k = 0; k < 3; k++)
        for (int r = 0; r < 3; r++) rec.room_axes[k][r] = h[k] * m[4 * r + k];
    rec.flags |= easel::gfx::enhanced::kLightRoomBox;
}

namespace testing {
void resetLightList() {
    gCount = 0;
    gModeRead = false;
}
} // namespace testing

} // namespace recomp
