// The six hooks around the game's hero-shadow pass: light camera set-up, caster pass, Z16 copy and
// the projected draws.
#include "recomp/shadows/shadows.h"
#include "recomp/shadows/shadow_view.h"

#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/markers.h"
#include "recomp/interp/values.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/widescreen.h"

#include "easel/gx/easel_gx.h"
#include "easel/textures/efb_ram.h"

#include "port/settings/settings.h"

#include <cmath>
#include <cstdlib>

namespace recomp {

namespace {

// Carries one shadow pass from hook to hook: the light set-up leaves setupRan and specialLight,
// the hero-shadow hook uses them and opens the caster pass, and the copy hook closes what the open
// flags say is open.
ShadowHookState gS;

struct ShadowEnv {
    bool loaded = false;
    bool noShadow = false;
    bool roomsLit = false;
    bool logOn = false;
    u32 period = 30;
    int snap = 3;
};

// The environment is read on the first call and then kept, so the snap mode cannot change between
// opening a bracket and closing it. resetShadowHooks clears loaded to force a new read.
ShadowEnv& env() {
    static ShadowEnv e;
    if (!e.loaded) {
        e = ShadowEnv{};
        e.loaded = true;
        e.noShadow = std::getenv("TK_NO_SHADOW") != nullptr;
        e.roomsLit = std::getenv("TK_ROOMS_LIT") != nullptr;
        const char* log = std::getenv("TK_SHADOW_LOG");
        e.logOn = log != nullptr;
        // TK_SHADOW_LOG unset or "1" gives a period of 30; another value, such as "2", gives 1 and
        // logs each caster pass. The period is never 0, so it can be used as a divisor.
        e.period = !log || std::atoi(log) == 1 ? 30 : 1;
        if (const char* v = std::getenv("TK_SHADOW_SNAP")) e.snap = std::atoi(v);
    }
    return e;
}

u32 camera() { return lighting::addr(lighting::kCameraRecord); }

// The caster pass calls this for snap modes 1 and 2 only. closeBracket must be given the same
// mode, or it would end a different kind of bracket.
void openBracket(int snap) {
    if (snap == 1) interp::beginUntagged();
    else interp::beginPosAsTex();
}
void closeBracket(int snap) {
    if (snap == 1) interp::endUntagged();
    else interp::endPosAsTex();
}

// Brackets just the game's draw, in mode 1 or 3; in other modes the original runs unmarked.
void projection(Ctx& c, const char* name) {
    const int snap = shadowSnapMode();
    if (snap == 1) interp::beginUntagged();
    else if (snap == 3) interp::beginProjTex();
    callOriginal(c, name);
    if (snap == 1) interp::endUntagged();
    else if (snap == 3) interp::endProjTex();
}

// Registration happens during static initialization, so no other code has to call it.
[[maybe_unused]] const bool gRegistered = [] {
    registerHle(&gRegistered, lighting::kRoomsLit, &roomsLitHook);
    registerHle(&gRegistered, lighting::kShadowLightSetup, &shadowLightSetupHook);
    registerHle(&gRegistered, lighting::kHeroShadow, &heroShadowHook);
    registerHle(&gRegistered, lighting::kShadowCopy, &shadowCopyHook);
    registerHle(&gRegistered, lighting::kShadowProjectionA, &shadowProjectionHookA);
    registerHle(&gRegistered, lighting::kShadowProjectionB, &shadowProjectionHookB);
    return true;
}();

} // namespace

ShadowHookState& shadowHookState() { return gS; }
u32 shadowLogPeriod() { return env().period; }
int shadowSnapMode() { return env().snap; }

// Does nothing when no pass is open, so it can be called again after the pass has been closed.
void closeShadowOffscreen() {
    if (!gS.offscreenOpen) return;
    gxHostWritePrologue();
    easel_gx_end_offscreen();
    gS.offscreenOpen = false;
}

namespace {
// What the set-up opened for the caster pass: the offscreen pass, the caster mark, the capture pass
// index and bracket.
void closeCasterPass() {
    // The offscreen pass and the bracket are closed only if their flags are set, since the set-up
    // may have opened just one of them or neither. The caster mark and pass index are reset
    // regardless.
    closeShadowOffscreen();
    setShadowCasterPass(false);
    interp::setPassIndex(0);
    if (gS.bracketOpen) {
        closeBracket(shadowSnapMode());
        gS.bracketOpen = false;
    }
}
} // namespace

// The fallback for a caster pass that shadowCopyHook did not close. After a normal copy nothing is
// left open and it returns at once. The message is logged once, but the closing happens each time.
void endShadowCasterPass() {
    if (!shadowCasterPass() && !gS.offscreenOpen && !gS.bracketOpen) return;
    // Left on, the caster mark would send every later main view's draws as casters (draw class 0).
    if (!gS.casterEndLogged) {
        gS.casterEndLogged = true;
        log("[shadow] a caster pass had no copy; ended at the scene end\n");
    }
    closeCasterPass();
}

void shadowLightSetupHook(Ctx& c) {
    // Read before the original runs, so the flag reflects the values the set-up started with.
    gS.specialLight = rd8(lighting::addr(lighting::kSpecialLightByte)) == 1 ||
                      rd32(lighting::addr(lighting::kSpecialLightWord)) == 1;
    callOriginal(c, lighting::kShadowLightSetup);
    gS.setupRan = true;
}

// Runs the game's pass with an adjusted shadow camera. With a caster it also opens the caster
// pass, which stays open after the return until shadowCopyHook or endShadowCasterPass closes it.
// Without a caster it still runs the original but opens nothing.
void heroShadowHook(Ctx& c) {
    const port::RenderingSettings& rs = port::settings().rendering;
    const ShadowEnv& e = env();
    // A caster pass whose copy hook never ran is closed before a new one begins.
    closeShadowOffscreen();
    easel::gfx::efb_ram::set_depth_copy_reuse(rs.shadow_render_resolution);
    const u32 arg = c.r[3];
    const u32 caster = rd32(arg + 160);
    const u32 refitFlag = rd32(arg + 164);
    // True only if the light set-up ran since the previous call and found no special light.
    const bool gameShadow = gS.setupRan && !gS.specialLight;
    const u32 cam = camera();
    const u32 colourWord = lighting::addr(lighting::kShadowColour) + 4;

    if (caster != 0) {
        const s32 kind = gS.specialLight ? 1 : gS.setupRan ? 2 : 3;
        const float eye[3] = {rdf(cam + 36), rdf(cam + 40), rdf(cam + 44)};
        float d2 = 0;
        for (int i = 0; i < 3; i++) d2 += (eye[i] - gS.lastEye[i]) * (eye[i] - gS.lastEye[i]);
        // 2250000 is 1500 squared: an eye that moved more than 1500 units since the last caster
        // pass, or a change of kind, restarts the fade from 0. While lastKind is still negative
        // there is nothing to fade from, so the shadow starts at full strength.
        if (d2 > 2250000.0f || kind != gS.lastKind) gS.fade = gS.lastKind < 0 ? 1.0f : 0.0f;
        for (int i = 0; i < 3; i++) gS.lastEye[i] = eye[i];
        gS.lastKind = kind;
        if (enhancedActive() && gS.fade < 1) {
            const u32 word = rd32(colourWord);
            const float f = gS.fade;
            // Smooth ramp f*f*(3-2f), rounded by the added 0.5. With alpha 128 and f 0.5 the
            // factor is 0.5 and the result 64. Only the low byte of the colour word changes.
            const u32 alpha = static_cast<u32>(static_cast<float>(word & 0xFF) * f * f * (3 - 2 * f) + 0.5f);
            wr32(colourWord, (word & 0xFFFFFF00u) | (alpha & 0xFF));
        }
        // Six steps lead from 0 to full strength. The fade advances even when enhanced lighting is
        // inactive and the colour word was left alone.
        gS.fade = std::min(gS.fade + 1.0f / 6.0f, 1.0f);
    }
    // Cleared only after gameShadow and kind have used it, so one set-up counts for one call.
    gS.setupRan = false;
    // Comes after the fade, so the zero alpha is what the game's pass reads.
    if (caster != 0 && e.noShadow) wr32(colourWord, rd32(colourWord) & 0xFFFFFF00u);

    const float a = rdf(cam + 148), fov = rdf(cam + 160), nearZ = rdf(cam + 164), farZ = rdf(cam + 168);
    const float factor = widescreenFactor();
    // A factor of 0.75 turns an aspect of 1.0 into 1.33. Factors of 0.9999 and above leave the
    // aspect as the game set it.
    const float aspectUsed = rs.shadow_widescreen && factor < 0.9999f ? a / factor : a;
    ShadowRefit refit;
    bool refitted = false;
    if (caster != 0 && refitFlag == 1 && gameShadow && rs.shadow_any_distance)
        refitted = refitShadowCamera(cam, aspectUsed, a / factor, refit);

    if (caster != 0 && e.logOn) {
        if (gS.logCalls % shadowLogPeriod() == 0) {
            log("[shadow] k3a %u %s eye %.0f %.0f %.0f at %.0f %.0f %.0f fov %.1f asp %.2f near %.0f far %.0f%s\n",
                rd32(colourWord) & 0xFF, gameShadow ? "game" : "other", static_cast<double>(rdf(cam + 36)),
                static_cast<double>(rdf(cam + 40)), static_cast<double>(rdf(cam + 44)),
                static_cast<double>(rdf(cam + 48)), static_cast<double>(rdf(cam + 52)),
                static_cast<double>(rdf(cam + 56)), static_cast<double>(fov), static_cast<double>(aspectUsed),
                static_cast<double>(nearZ), static_cast<double>(farZ), refitted ? "" : " (kept)");
            log("[shadow]   view eye %.0f %.0f %.0f at %.0f %.0f %.0f\n", static_cast<double>(rdf(cam)),
                static_cast<double>(rdf(cam + 4)), static_cast<double>(rdf(cam + 8)), static_cast<double>(rdf(cam + 12)),
                static_cast<double>(rdf(cam + 16)), static_cast<double>(rdf(cam + 20)));
            if (refitted)
                log("[shadow]   refit fov %.1f asp %.2f near %.0f far %.0f\n", static_cast<double>(refit.fov),
                    static_cast<double>(refit.aspect), static_cast<double>(refit.nearZ),
                    static_cast<double>(refit.farZ));
        }
        gS.logCalls++;
    }

    const int snap = shadowSnapMode();
    if (caster != 0) {
        setShadowCasterPass(true);
        interp::setPassIndex(1);
        // A bracket still open from a pass without a copy is carried on instead of being nested.
        // Mode 3 opens none here; it hands over the camera matrices after the original has run.
        if ((snap == 1 || snap == 2) && !gS.bracketOpen) {
            openBracket(snap);
            gS.bracketOpen = true;
        }
        // A size of 0 means no offscreen pass. Otherwise the target is 4:3, for example 2048 by
        // 1536.
        const u32 s = rs.shadow_render_resolution ? shadowMapEnabled() : 0;
        if (!gS.offscreenOpen && s != 0) {
            gxHostWritePrologue();
            easel_gx_begin_offscreen(s, s * 3 / 4);
            gS.offscreenOpen = true;
            if (!gS.offscreenLogged) {
                gS.offscreenLogged = true;
                log("[shadow] caster pass offscreen at %ux%u\n", s, s * 3 / 4);
            }
        }
    }
    suspendWidescreenProjection(true);
    {
        // Declared before the field guard, so it is destroyed after it: the camera fields are back
        // in place before the suspension is lifted.
        OnExit unsuspend([] { suspendWidescreenProjection(false); });
        // The camera fields never outlive the game's function: all four are put back as kept.
        GuestWordGuard fields;
        // Without a refit the field of view, near and far are the values read above, and only the
        // aspect can differ from the game's.
        fields.setFloat(cam + 160, refitted ? refit.fov : fov);
        fields.setFloat(cam + 148, refitted ? refit.aspect : aspectUsed);
        fields.setFloat(cam + 164, refitted ? refit.nearZ : nearZ);
        fields.setFloat(cam + 168, refitted ? refit.farZ : farZ);
        callOriginal(c, lighting::kHeroShadow);
        // Read after the original, so the matrices are those its run left behind. Each holds 12
        // floats, 48 bytes, which puts the second projection matrix at 224, right after the one at
        // 176.
        if (caster != 0 && snap == 3) {
            float view[12], a1[12], b1[12];
            const u32 mtx = shadowViewMatrixAddress(), proj = lighting::addr(lighting::kShadowProjection);
            for (int i = 0; i < 12; i++) {
                view[i] = rdf(mtx + 4 * i);
                a1[i] = rdf(proj + 176 + 4 * i);
                b1[i] = rdf(proj + 224 + 4 * i);
            }
            interp::setShadowCamera(view, a1, b1);
        }
    }
}

void shadowCopyHook(Ctx& c) {
    // The game's copy runs first, while the caster pass is still open; closing earlier would end
    // the offscreen pass before the copy.
    callOriginal(c, lighting::kShadowCopy);
    closeCasterPass();
}

void shadowProjectionHookA(Ctx& c) { projection(c, lighting::kShadowProjectionA); }
void shadowProjectionHookB(Ctx& c) { projection(c, lighting::kShadowProjectionB); }

void roomsLitHook(Ctx& c) {
    const u32 record = rd32(lighting::addr(lighting::kRoomState) + 36);
    // Only a cached MEM1 record: any other word is no record.
    if (!env().roomsLit || !inMem1(record)) {
        callOriginal(c, lighting::kRoomsLit);
        return;
    }
    // The word at record + 172 reads 0 only while the original runs; the guard puts the old value
    // back when the hook returns.
    GuestWordGuard hidden;
    hidden.set(record + 172, 0);
    callOriginal(c, lighting::kRoomsLit);
}

namespace testing {
// Resets the bookkeeping only: an offscreen pass or bracket that is still open is not ended here.
void resetShadowHooks() {
    gS = ShadowHookState{};
    env().loaded = false;
}
} // namespace testing

} // namespace recomp
