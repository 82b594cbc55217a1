// The hero's shadow: the light camera refit to the player's view, the fade after a jump, the
// widescreen aspect, the offscreen caster pass at the enhanced map size and the capture brackets.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

struct Vec3 {
    float x, y, z;
};

struct ShadowRefit {
    float fov = 0;
    float aspect = 0;
    float nearZ = 0;
    float farZ = 0;
};

bool refitShadowCamera(u32 camera, float lightAspect, float viewAspect, ShadowRefit& result);
// Eight points: the near corners, then the far corners.
void frustumCorners(const Vec3& apex, const Vec3& dir, const Vec3& upHint, float tanHalf, float aspect, float nearZ,
                    float farZ, Vec3 out[8]);
void frustumBasis(const Vec3& dir, const Vec3& upHint, Vec3& right, Vec3& up);
Vec3 readGuestVec3(u32 address);

struct ShadowHookState {
    bool specialLight = false;
    bool setupRan = false;
    s32 lastKind = -1;
    float fade = 1;
    float lastEye[3] = {};
    u32 logCalls = 0;
    bool bracketOpen = false;
    bool offscreenOpen = false;
    bool offscreenLogged = false;
    bool casterEndLogged = false; // a caster pass was ended at the scene end (logged once per process)
};
ShadowHookState& shadowHookState();

void roomsLitHook(Ctx& c);
void shadowLightSetupHook(Ctx& c);
void heroShadowHook(Ctx& c);
void shadowCopyHook(Ctx& c);
void shadowProjectionHookA(Ctx& c);
void shadowProjectionHookB(Ctx& c);
u32 shadowLogPeriod();
int shadowSnapMode();
// Closes an offscreen caster pass the copy hook did not close (the next set-up calls it).
void closeShadowOffscreen();
// Ends whatever a caster pass without its copy left open: the offscreen pass, the caster mark, the
// capture pass index and bracket. The main view's end calls it.
void endShadowCasterPass();

namespace testing {
void resetShadowHooks();
} // namespace testing

} // namespace recomp
