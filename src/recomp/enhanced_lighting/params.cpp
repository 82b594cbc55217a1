// Once per display frame: the quality preset rewrites its settings, the settings and the diagnostic
// switches become the renderer's parameter block, and the enabled byte is published to the game thread.
#include "recomp/enhanced_lighting/enhanced_lighting.h"

#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"
#include "recomp/menu_services.h"

#include "easel/enhanced/enhanced.h"

#include "port/settings/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace recomp {

namespace {

// Turns the stored settings into the renderer's parameter block, with environment switches able to
// override or alternate parts of it. applyEnhancedSettings drives the pass: the preset rewrites
// the settings, buildEnhancedParams reads them, comparison switches alter the local copy, and the
// result goes to the renderer and the enabled flag is published. The environment is parsed once
// and cached until a reset. These two tables turn a setting's index into a light count and a map
// size.
constexpr s32 kShadowCounts[6] = {0, 2, 4, 8, 12, 16};
constexpr s32 kShadowMapSizes[4] = {256, 512, 1024, 2048};

// For the xl fields -1 means no override. The enhanced and ao switches need a separate flag
// because 0 is a real request to turn them off.
struct ParamEnv {
    bool loaded = false;
    bool enhancedSet = false;
    int enhanced = 0;
    int xlMode = -1, xlCount = -1, xlSize = -1;
    bool aoSet = false;
    int ao = 0;
    bool beamAb = false, aoAb = false;
    float perfPeriod = 0;
    char perfName[16] = {};
    int xlLog = 0;
};

ParamEnv& env() {
    static ParamEnv e;
    if (!e.loaded) {
        e = ParamEnv{};
        e.loaded = true;
        if (const char* v = std::getenv("TK_ENHANCED")) {
            e.enhancedSet = true;
            e.enhanced = std::atoi(v);
        }
        // Missing parts keep -1, so "1,8" overrides mode and count but leaves the map size to the
        // settings.
        if (const char* v = std::getenv("TK_XL_SHADOWS")) std::sscanf(v, "%d,%d,%d", &e.xlMode, &e.xlCount, &e.xlSize);
        if (const char* v = std::getenv("TK_AO")) {
            e.aoSet = true;
            e.ao = std::atoi(v);
        }
        // Only presence counts here, so even a value of "0" turns the comparison on.
        e.beamAb = std::getenv("TK_BEAM_AB") != nullptr;
        e.aoAb = std::getenv("TK_AO_AB") != nullptr;
        // The width of 15 leaves room for the terminator in the 16-byte name.
        if (const char* v = std::getenv("TK_ENH_PERF_AB")) std::sscanf(v, "%f,%15s", &e.perfPeriod, e.perfName);
        // Setting the variable to 0 still logs, at level 1.
        if (const char* v = std::getenv("TK_XL_SHADOW_LOG")) e.xlLog = std::max(std::atoi(v), 1);
    }
    return e;
}

int gPerfPhase = -1;
// The map switch has no field in the parameter block, so it is kept here and read through
// enhancedPerfMapOff.
bool gMapOff = false;
u32 gXlLogCalls = 0;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double (*gClock)() = &steadySeconds;

void applyPreset(port::EnhancedLightingSettings& s) {
    // The unsigned cast makes negative presets large, so one comparison leaves the settings alone
    // for anything outside 0 to 3.
    const auto p = static_cast<u32>(static_cast<s32>(s.preset.load()));
    if (p > 3) return;
    static constexpr s32 kSoft[4] = {0, 1, 2, 3};
    static constexpr s32 kQuality[4] = {0, 1, 1, 2};
    static constexpr s32 kLights[4] = {1, 1, 2, 3};
    s.soft_shadow_quality = kSoft[p];
    s.volumetric_quality = kQuality[p];
    s.extra_shadow_quality = kQuality[p];
    // These are indices for buildEnhancedParams to look up: preset 3 stores map size index 2 and
    // light index 3, giving 1024 and 8 lights.
    s.extra_shadow_map_size = kQuality[p];
    s.extra_shadow_lights = kLights[p];
}

} // namespace

// Reads the settings without changing them. Quality levels and table indices from the settings are
// clamped, while the environment overrides are passed on as given.
easel::gfx::enhanced::EnhancedParams buildEnhancedParams() {
    const port::EnhancedLightingSettings& s = port::settings().enhanced_lighting;
    const ParamEnv& e = env();
    easel::gfx::enhanced::EnhancedParams b{};
    b.enabled = e.enhancedSet ? e.enhanced != 0 : s.enabled.load();
    b.per_pixel_lighting = s.per_pixel_lighting;
    b.flashlight_quality = s.flashlight_quality;
    b.flashlight_softness = s.flashlight_softness;
    b.flashlight_specular = s.flashlight_specular;
    b.soft_shadows = s.soft_shadows;
    b.soft_shadow_quality = std::clamp<s32>(s.soft_shadow_quality, 0, 3);
    b.soft_shadow_radius = s.soft_shadow_radius;
    b.soft_shadow_penumbra = s.soft_shadow_penumbra;
    b.shadow_darkness = s.shadow_darkness;
    b.shadow_ambient_keep = s.shadow_ambient_keep;
    b.extra_lights = s.extra_lights;
    b.extra_light_intensity = s.extra_light_intensity;
    b.extra_light_saturation = s.extra_light_saturation;
    b.extra_light_shadows = s.extra_light_shadows;
    b.extra_shadow_quality = std::clamp<s32>(s.extra_shadow_quality, 0, 2);
    b.extra_shadow_mode = e.xlMode >= 0 ? e.xlMode : std::clamp<s32>(s.extra_shadow_mode, 0, 1);
    // The override is the light count itself, not a table index: 3 means 3 lights, whereas a
    // setting of 3 means 8.
    b.extra_shadow_lights = e.xlCount >= 0 ? e.xlCount : kShadowCounts[std::clamp<s32>(s.extra_shadow_lights, 0, 5)];
    b.extra_shadow_map_size =
        e.xlSize >= 1 ? e.xlSize : kShadowMapSizes[std::clamp<s32>(s.extra_shadow_map_size, 0, 3)];
    b.extra_shadow_softness = s.extra_shadow_softness;
    b.volumetric_beam = s.volumetric_beam;
    b.volumetric_intensity = s.volumetric_intensity;
    b.volumetric_quality = std::clamp<s32>(s.volumetric_quality, 0, 2);
    b.bloom = s.bloom;
    b.bloom_intensity = s.bloom_intensity;
    b.bloom_threshold = s.bloom_threshold;
    b.bloom_radius = s.bloom_radius;
    b.bloom_flashlight_suppress = s.bloom_flashlight_suppress;
    b.bloom_scene = s.bloom_scene;
    b.bloom_emissive = s.bloom_emissive;
    b.ssao = e.aoSet ? e.ao != 0 : s.ssao.load();
    b.ssao_intensity = s.ssao_intensity;
    b.ssao_radius = s.ssao_radius;
    // Goes through the shared function so that its own override and clamp apply here as they do to
    // the markers and flares.
    b.realistic_flashlight = realisticFlashlightLevel();
    b.beam_density = s.beam_density;
    b.beam_dust = s.beam_dust;
    return b;
}

void applyEnhancedSettings() {
    // Must come before the block is built, which reads the settings this rewrites. With a preset
    // from 0 to 3, separate changes to those five settings are overwritten on each call.
    applyPreset(port::settings().enhanced_lighting);
    easel::gfx::enhanced::EnhancedParams b = buildEnhancedParams();
    const ParamEnv& e = env();
    // Odd frames lose the feature and even frames keep it. Only the local block changes, so the
    // stored settings survive.
    if (gxFrameCount() % 2 == 1) {
        if (e.beamAb) b.realistic_flashlight = 0;
        if (e.aoAb) b.ssao_intensity = 0;
    }
    if (e.perfPeriod > 0) {
        const auto t = static_cast<float>(gClock());
        // The phase flips once per period: with a period of 2.5 seconds, t = 3 gives phase 1 and t
        // = 6 gives phase 0.
        gPerfPhase = static_cast<int>(static_cast<long long>(t / e.perfPeriod) % 2);
        const char* n = e.perfName;
        auto is = [n](const char* name) { return std::strlen(n) == std::strlen(name) && std::strcmp(n, name) == 0; };
        // Phase 1 drops the named feature and phase 0 shows the normal picture; an unknown name
        // changes nothing.
        if (gPerfPhase == 1) {
            if (is("all")) b.enabled = false;
            else if (is("ppl")) b.per_pixel_lighting = false;
            else if (is("flq")) b.flashlight_quality = false;
            else if (is("xl")) b.extra_lights = false;
            else if (is("xls")) b.extra_light_shadows = false;
            else if (is("vol")) b.volumetric_beam = false;
            else if (is("map")) gMapOff = true;
            else if (is("beam")) b.realistic_flashlight = 0;
            else if (is("soft")) b.soft_shadows = false;
            else if (is("ssao")) b.ssao = false;
            else if (is("bloom")) b.bloom = false;
        } else {
            gMapOff = false;
        }
    }
    easel::gfx::enhanced::set_params(&b);
    if (e.xlLog > 0) {
        gXlLogCalls++;
        // Level 1 logs every 120th call, level 2 and above every call.
        if (e.xlLog >= 2 || gXlLogCalls % 120 == 0) {
            uint32_t lights = 0, casters = 0;
            int32_t skipped = 0;
            easel::gfx::enhanced::get_shadow_stats(&lights, &casters, &skipped);
            log("[xlshadow] f%u lights %u casters %u skipped %d\n", gxFrameCount(), lights, casters, skipped);
        }
    }
    // Publishes the value after the comparison switches, so "all" turns off the game side together
    // with the renderer.
    publishEnhancedEnabled(b.enabled);
}

int enhancedPerfAbPhase() { return gPerfPhase; }
bool enhancedPerfMapOff() { return gMapOff; }

namespace testing {
void resetEnhancedParams() {
    // The next env() call sees this and rebuilds the whole record from the environment.
    env().loaded = false;
    gPerfPhase = -1;
    gMapOff = false;
    gXlLogCalls = 0;
}
// A null clock restores the steady one.
void setEnhancedClock(double (*clock)()) { gClock = clock ? clock : &steadySeconds; }
} // namespace testing

} // namespace recomp
