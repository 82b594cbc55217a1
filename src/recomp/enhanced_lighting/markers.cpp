// Small producers around the light list: the realistic flashlight level, the three beam markers of a
// world-anchored frame, the beam flare when a ghost enters the beam, the test-light ring and the
// world-to-view transform they use.
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/silly_world.h"

#include "easel/enhanced/enhanced.h"

#include "port/settings/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace recomp {

namespace {

// Places test lights in a ring around the hero and three marker records around the camera target,
// and raises a beam flare when a ghost newly enters the beam. Both light producers pass world
// points through worldToView, so they add nothing while the camera has no usable direction. The
// flashlight level gates the markers and the flares but not the ring. The ring stays empty until
// registerTestLights has read a count from the environment.
struct TestLights {
    int count = 0;
    float radius = 450, intensity = 1.5f, speed = 1.0f, orbit = 220, height = 110;
};
TestLights gTest;
u32 gTestCalls = 0;
// Ghost address to the frame it was last reported in the beam.
std::unordered_map<u32, u32> gFlares;

bool gFlashRead = false;
int gFlashEnv = -1;

} // namespace

void registerTestLights() {
    // Defaults go in first because sscanf leaves unparsed fields alone: "8,300" gives 8 lights of
    // radius 300 and keeps the other values.
    gTest = TestLights{};
    gTestCalls = 0;
    if (const char* v = std::getenv("TK_TEST_LIGHTS")) {
        std::sscanf(v, "%d,%f,%f,%f,%f,%f", &gTest.count, &gTest.radius, &gTest.intensity, &gTest.speed, &gTest.orbit,
                    &gTest.height);
        gTest.count = std::clamp(gTest.count, 0, 64);
    }
}

int realisticFlashlightLevel() {
    if (!gFlashRead) {
        gFlashRead = true;
        if (const char* v = std::getenv("TK_REALISTIC_FLASHLIGHT")) gFlashEnv = std::atoi(v);
    }
    // A non-negative override beats the setting, which is loaded afresh on each call; an override
    // of 7 ends up as 3.
    const int level = gFlashEnv >= 0 ? gFlashEnv : port::settings().enhanced_lighting.realistic_flashlight.load();
    return std::clamp(level, 0, 3);
}

// Builds the view axes from eye and target alone, with no roll. z runs from target to eye, so
// points ahead get a negative view z: with the eye at the origin and the target at (0, 0, -100),
// the point (0, 0, -50) maps to itself. On false, view is left unwritten.
bool worldToView(const float P[3], float view[3]) {
    const u32 cam = lighting::addr(lighting::kCameraRecord);
    const float E[3] = {rdf(cam), rdf(cam + 4), rdf(cam + 8)};
    const float T[3] = {rdf(cam + 12), rdf(cam + 16), rdf(cam + 20)};
    const float f[3] = {E[0] - T[0], E[1] - T[1], E[2] - T[2]};
    const float L = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    if (!(L > 0.001f)) return false;
    const float z[3] = {f[0] / L, f[1] / L, f[2] / L};
    const float h = std::sqrt(z[0] * z[0] + z[2] * z[2]);
    // Looking straight up or down leaves no horizontal direction to build x from, and h would be a
    // zero divisor.
    if (!(h > 0.00001f)) return false;
    const float x[3] = {z[2] / h, 0.0f, -z[0] / h};
    const float y[3] = {z[1] * x[2], z[2] * x[0] - z[0] * x[2], -z[1] * x[0]};
    const float d[3] = {P[0] - E[0], P[1] - E[1], P[2] - E[2]};
    view[0] = x[0] * d[0] + x[1] * d[1] + x[2] * d[2];
    view[1] = y[0] * d[0] + y[1] * d[1] + y[2] * d[2];
    view[2] = z[0] * d[0] + z[1] * d[1] + z[2] * d[2];
    return true;
}

void addTestLights() {
    if (gTest.count == 0) return;
    const u32 hero = rd32(lighting::addr(lighting::kActorTable));
    if (!inMem1(hero)) return;
    const float H[3] = {rdf(hero + 68), rdf(hero + 72), rdf(hero + 76)};
    // Time is counted in calls, so 30 calls advance t by 1 whatever the real frame rate.
    const float t = static_cast<float>(gTestCalls) / 30.0f;
    gTestCalls++;
    u32& count = frameLightCount();
    if (count > 511) return;
    EnhancedLight* list = frameLights();
    for (int i = 0; i < gTest.count && count < kFrameLightCapacity; i++) {
        const float a = gTest.speed * 0.9f * t + static_cast<float>(i) * 2 * std::numbers::pi_v<float> / gTest.count;
        const float P[3] = {H[0] + gTest.orbit * std::cos(a),
                            H[1] + gTest.height + 40 * gTest.speed * std::sin(1.7f * t + static_cast<float>(i)),
                            H[2] + gTest.orbit * std::sin(a)};
        float v[3];
        // Failure depends on the camera and not on the point, so the remaining lights would fail
        // too.
        if (!worldToView(P, v)) break;
        EnhancedLight& L = list[count++];
        std::memset(&L, 0, sizeof L);
        std::memcpy(L.position, v, sizeof v);
        hueToRgb(static_cast<float>(i) / static_cast<float>(gTest.count), L.color);
        L.radius = gTest.radius;
        L.intensity = gTest.intensity;
        L.flags = 6 | (i < 16 ? 1u : 0u);
        L.id = 0x7E570000u + static_cast<u32>(i);
    }
}

u32 addFlashlightLights(EnhancedLight* list, u32 n) {
    if (realisticFlashlightLevel() == 0) return n;
    const u32 cam = lighting::addr(lighting::kCameraRecord);
    float S[3];
    // Snaps the target to a 1024-unit grid so the markers stay fixed in the world while the target
    // moves within a cell: 500 becomes 0 and 700 becomes 1024.
    for (int a = 0; a < 3; a++) S[a] = 1024.0f * std::round(rdf(cam + 12 + 4 * a) / 1024.0f);
    if (!std::isfinite(S[0] + S[1] + S[2])) return n;
    // Keeps three slots free within 64 entries, so the list must hold that many; lights past the
    // 61st give way to the markers.
    n = std::min(n, 61u);
    const float offsets[3][3] = {{0, 0, 0}, {256, 0, 0}, {0, 256, 0}};
    for (u32 k = 0; k < 3; k++) {
        const float P[3] = {S[0] + offsets[k][0], S[1] + offsets[k][1], S[2] + offsets[k][2]};
        float v[3];
        if (!worldToView(P, v)) return n + k;
        EnhancedLight& L = list[n + k];
        std::memset(&L, 0, sizeof L);
        std::memcpy(L.position, v, sizeof v);
        L.flags = easel::gfx::enhanced::kLightMarker;
        L.id = easel::gfx::enhanced::kMarkerIdBase + k;
    }
    return n + 3;
}

void beamFlareCheck(u32 ghost) {
    if (!enhancedActive() || realisticFlashlightLevel() == 0) return;
    const u32 f = gxFrameCount();
    auto [it, added] = gFlares.try_emplace(ghost, f);
    // Each report renews the stored frame, so a ghost that stays in the beam flares once. Last
    // seen at frame 100, it flares again at 146 but not at 145.
    const bool flare = added || f - it->second > 45;
    it->second = f;
    // Clearing invalidates the iterator, so the flare decision has to be made before this. Ghosts
    // still in the beam then count as new.
    if (gFlares.size() > 256) gFlares.clear();
    if (!flare) return;
    easel::gfx::enhanced::raise_beam_flare(0.85f);
    if (std::getenv("TK_BEAM_LOG")) log("[beam] flare: ghost %08X in the beam, dump frame %u\n", ghost, f + 1);
}

namespace testing {
void resetMarkers() {
    registerTestLights();
    gFlares.clear();
    gFlashRead = false;
    gFlashEnv = -1;
}
} // namespace testing

} // namespace recomp
