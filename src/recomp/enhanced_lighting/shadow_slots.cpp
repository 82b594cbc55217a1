// Once per main view: the 64 lights that matter most are kept, and the shadow-wanting ones among them
// share the game-side shadow slots. Scores are smoothed, a kept light is favoured, a slot holder keeps
// its slot unless a clearly stronger light has waited, and shadows fade in and out through the weight.
#include "recomp/enhanced_lighting/enhanced_lighting.h"

#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"
#include "recomp/stable_sort.h"

#include "port/settings/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace recomp {

// Ranks the caller's light array, compacts the survivors into its front and writes each shadow's
// strength into the flag word. Per-light history lives in a map keyed by light id and outlasts the
// call, so scores, slots and fades carry on from one call to the next. Time is counted in calls of
// assignShadowSlots, so an extra call per view would speed up every fade and waiting period.
// Within a call the order matters: slots are first released, then at most one is yielded, then
// free ones are granted, and only then do the fades move.
int lightSelectLogLevel();

namespace {

using easel::gfx::enhanced::kLightCastsShadow;

// Candidates hold pointers into this map while later insertions may rehash it; unordered_map keeps
// element addresses stable. Erasing waits until those pointers are no longer used.
std::unordered_map<u32, ShadowSlotState> gStates;
u32 gSlotFrame = 0;
EnhancedLight gKept[64];

struct Candidate {
    u32 index;
    float rank;
    ShadowSlotState* state;
};

} // namespace

// Never returns 0, because a zero weight byte is read back as full strength. 0.5 gives 128.
u8 shadowWeightByte(float c) { return static_cast<u8>(std::clamp(std::floor(c * 255.0f + 0.5f), 1.0f, 255.0f)); }

std::unordered_map<u32, ShadowSlotState>& shadowSlotStates() { return gStates; }

// Mode 0 caps the count at 4. TK_XL_SHADOWS is read as "mode,count": "0,12" gives 4 and "1,12"
// gives 12, while a missing count keeps the one from the settings. The variable has no effect
// while the option is off.
u32 xlShadowCount() {
    const port::EnhancedLightingSettings& s = port::settings().enhanced_lighting;
    if (!s.extra_light_shadows) return 0;
    static constexpr s32 kCounts[6] = {0, 2, 4, 8, 12, 16};
    s32 c = kCounts[std::clamp<s32>(s.extra_shadow_lights, 0, 5)];
    s32 result;
    if (const char* v = std::getenv("TK_XL_SHADOWS")) {
        int mode = -1, count = -1;
        std::sscanf(v, "%d,%d", &mode, &count);
        if (count >= 0) c = count;
        result = (mode != 0 || c < 4) ? c : 4;
    } else {
        result = (s.extra_shadow_mode != 0 || c < 4) ? c : 4;
    }
    return static_cast<u32>(std::clamp<s32>(result, 0, 16));
}

u32 assignShadowSlots(EnhancedLight* list, u32 count) {
    const u32 k = ++gSlotFrame;
    const int logLevel = lightSelectLogLevel();

    // Candidates and their ranking scores.
    std::vector<Candidate> cands;
    cands.reserve(count);
    for (u32 i = 0; i < count; i++) {
        const EnhancedLight& L = list[i];
        const float r = L.radius, z = L.position[2];
        // The view looks down negative z, so a light more than its radius behind the camera is
        // dropped. The negated comparisons also reject NaN.
        if (!(L.intensity > 0) || !(r > 0) || !(z <= r)) continue;
        const float m = 2.5f * std::max(0.0f, -z) + r;
        if (!(std::fabs(L.position[0]) <= m) || !(std::fabs(L.position[1]) <= m)) continue;
        const float len = std::sqrt(L.position[0] * L.position[0] + L.position[1] * L.position[1] + z * z);
        // Distance counts only beyond the light's own radius: intensity 1, radius 400 at distance
        // 1200 scores 400 / 2 = 200.
        const float t = L.intensity * r / (1.0f + std::max(0.0f, len - r) / 800.0f);
        // Id 0 has no history: it competes with its raw score and can't get a shadow.
        if (L.id == 0) {
            cands.push_back({i, t, nullptr});
            continue;
        }
        ShadowSlotState& s = gStates[L.id];
        if (s.lastSeen == k - 1) {
            s.smoothed += (t - s.smoothed) * 0.2f;
            // The held score follows rises at once but falls by at most 1.5% a call, so a brief
            // dip doesn't cost a light its slot.
            s.held = std::max(s.smoothed, s.held * 0.985f);
        } else {
            s.smoothed = t;
            s.held = t;
        }
        s.lastSeen = k;
        // Uses the previous call's listed flag, before it is cleared below: a kept light at 100
        // ranks as 125.
        cands.push_back({i, s.listed ? s.smoothed * 1.25f : s.smoothed, &s});
    }
    // Keep the best 64 in ranking order.
    stableSort(cands, [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; });
    for (auto& [id, s] : gStates) s.listed = false;
    const u32 n = static_cast<u32>(std::min<size_t>(64, cands.size()));
    for (u32 i = 0; i < n; i++) {
        // Copied aside because writing straight into list could overwrite entries still to be
        // read. From here gKept[i] and cands[i] describe the same light.
        gKept[i] = list[cands[i].index];
        if (cands[i].state) cands[i].state->listed = true;
    }

    // The shadow candidates in kept order.
    const u32 N = xlShadowCount();
    std::vector<std::pair<u32, ShadowSlotState*>> shadow; // (kept index, state)
    for (u32 i = 0; i < n; i++)
        if ((gKept[i].flags & kLightCastsShadow) && gKept[i].id != 0) shadow.push_back({i, cands[i].state});

    // States not seen, or seen but not kept.
    u32 reserved = 0;
    for (auto& [id, s] : gStates) {
        if (s.lastSeen != k) {
            s.fade = 0;
            // A holder that drops out of the list keeps its slot reserved for up to 20 calls, so a
            // short absence doesn't hand it to another light. Its fade restarts from 0 on return.
            if (s.hasSlot && k - s.lastSeen <= 20) reserved++;
            else s.hasSlot = false;
        } else if (!s.listed) {
            s.hasSlot = false;
            s.fade = 0;
        }
    }
    // Kept lights that want no shadow.
    for (u32 i = 0; i < n; i++)
        if (gKept[i].id != 0 && !(gKept[i].flags & kLightCastsShadow)) {
            cands[i].state->hasSlot = false;
            cands[i].state->fade = 0;
        }
    // Too many holders.
    for (;;) {
        u32 holders = 0;
        ShadowSlotState* lowest = nullptr;
        for (auto& [i, s] : shadow)
            if (s->hasSlot) {
                holders++;
                if (!lowest || s->held < lowest->held) lowest = s;
            }
        // Holders can exceed N when the setting is lowered. Each pass drops the weakest, and its
        // fade is zeroed so that it frees the slot at once.
        if (holders <= N || !lowest) break;
        lowest->hasSlot = false;
        lowest->fade = 0;
    }
    // At most one swap.
    {
        u32 holders = 0;
        std::pair<u32, ShadowSlotState*> u{0, nullptr}, v{0, nullptr};
        for (auto& e : shadow) {
            if (e.second->hasSlot) {
                holders++;
                if (!u.second || e.second->held < u.second->held) u = e;
            } else if (!v.second || e.second->held > v.second->held) {
                v = e;
            }
        }
        // A holder at 100 yields only to a waiter above 135, and only after more than 44 calls
        // with the slot, which prevents two similar lights from trading it back and forth.
        if (holders >= N && u.second && v.second && v.second->held > u.second->held * 1.35f &&
            k - u.second->gainFrame > 44) {
            // The fade is left alone here, so the loser still counts as reserved while its shadow
            // fades out. The waiter can gain the slot only after that.
            u.second->hasSlot = false;
            if (logLevel >= 1)
                log("[lights] f%u shadow slot: %08X (%.0f) yields to %08X (%.0f)\n", gxFrameCount(), gKept[u.first].id,
                    static_cast<double>(u.second->held), gKept[v.first].id, static_cast<double>(v.second->held));
        }
    }
    // Reserved slots, then the waiters by held score.
    for (auto& [i, s] : shadow)
        if (s->hasSlot || s->fade > 0) reserved++;
    std::vector<std::pair<u32, ShadowSlotState*>> waiters;
    for (auto& e : shadow)
        if (!e.second->hasSlot && e.second->fade <= 0) waiters.push_back(e);
    stableSort(waiters, [](const auto& a, const auto& b) { return a.second->held > b.second->held; });
    for (auto& [i, s] : waiters) {
        if (reserved >= N) break;
        s->hasSlot = true;
        s->gainFrame = k;
        reserved++;
        if (logLevel >= 1)
            log("[lights] f%u shadow slot: %08X (%.0f) gains a slot\n", gxFrameCount(), gKept[i].id,
                static_cast<double>(s->held));
    }
    // Fades and flags.
    for (u32 i = 0; i < n; i++) {
        EnhancedLight& L = gKept[i];
        // The incoming weight must be read before the bits are cleared below.
        const u32 w = (L.flags >> 8) & 0xFF;
        const bool wants = (L.flags & kLightCastsShadow) && L.id != 0;
        L.flags &= ~(kLightCastsShadow | 0xFF00u);
        if (!wants) continue;
        ShadowSlotState& s = *cands[i].state;
        // Each call covers a quarter of the remaining distance. A full shadow falls to 0.75, then
        // 0.56, and snaps to 0 on the 13th call.
        s.fade += ((s.hasSlot ? 1.0f : 0.0f) - s.fade) * 0.25f;
        if (!s.hasSlot && s.fade < 0.03f) s.fade = 0;
        if (s.hasSlot && s.fade > 0.97f) s.fade = 1;
        // The light's own weight scales the fade: weight 128 at fade 0.5 is written as 64.
        const float c = s.fade * (w != 0 ? static_cast<float>(w) / 255.0f : 1.0f);
        if (c > 0) L.flags |= kLightCastsShadow | u32{shadowWeightByte(c)} << 8;
    }
    // The summary line.
    if (logLevel >= 2) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "[lights] f%u n %u shadows:", gxFrameCount(), n);
        std::string line = buf;
        for (u32 i = 0; i < n && line.size() < 440; i++) {
            if (!(gKept[i].flags & kLightCastsShadow)) continue;
            std::snprintf(buf, sizeof buf, " %08X:%u", gKept[i].id, (gKept[i].flags >> 8) & 0xFF);
            line += buf;
        }
        log("%s\n", line.c_str());
    }
    // Forget long-unseen lights.
    if (k % 64 == 0)
        std::erase_if(gStates, [k](const auto& e) { return k - e.second.lastSeen > 60; });
    // The caller's array now holds the kept lights in ranking order; entries from n on are stale.
    std::copy(gKept, gKept + n, list);
    return n;
}

namespace testing {
void resetShadowSlots() {
    // Cleared along with the counter, since old lastSeen values above a restarted counter would
    // wrap the unsigned age calculations.
    gStates.clear();
    gSlotFrame = 0;
}
} // namespace testing

} // namespace recomp
