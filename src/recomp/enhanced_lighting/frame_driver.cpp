// The main-view hook: before the game draws its main 3D view the frame's lights are collected,
// selected and sent (extension 0x0053); while it draws, the draw class (0x0052) and material mode
// (0x0055) follow each change; after it the scene end (0x0054) closes the view.
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/core/guest_calls.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/hle.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/values.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"
#include "recomp/tags/tag_hooks.h"
#include "recomp/shadows/shadows.h"
#include "recomp/world_lights/world_lights.h"

#include "easel/enhanced/enhanced.h"
#include "easel/gx/easel_gx.h"

#include "port/settings/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace recomp {

// Brings together the lights gathered for the main 3D view, sends them down the GX stream, and
// keeps two stream options in step with the draw state while that view draws. hookDrawView wraps
// the game's draw call: for view 0 it runs beginMainView before the call and endMainView after it,
// and in between the setters send an option again when its computed value changes. The state sits
// in gD together with the values last sent, so a repeated value writes nothing. beginMainView
// consumes the frame light list, so whatever adds lights for the view has to run before it.
void registerTestLights();
namespace testing {
void resetLightList();
void resetShadowSlots();
void resetMarkers();
void resetGhostLights();
void resetGhostHunt();
void resetEnhancedParams();
} // namespace testing

namespace {

struct DriverEnv {
    bool loaded = false;
    int charMaterial = 1;
    bool xlShadowsAb = false;
    u32 flareFirst = 0, flarePeriod = 0;
    bool beamLog = false;
    bool shadowMapSet = false;
    int shadowMap = 0;
};

// Reads the environment on the first call and keeps the result; clearing `loaded` makes the next
// call rebuild the whole struct, which is how resetEnhancedLighting gets the switches read again.
DriverEnv& env() {
    static DriverEnv e;
    if (!e.loaded) {
        e = DriverEnv{};
        e.loaded = true;
        if (const char* v = std::getenv("TK_CHAR_MATERIAL")) e.charMaterial = std::atoi(v);
        e.xlShadowsAb = std::getenv("TK_XL_SHADOWS_AB") != nullptr;
        if (const char* v = std::getenv("TK_BEAM_FLARE_AT")) {
            unsigned f = 0, p = 0;
            // With a single number in the text p stays 0, and the flare is raised at that frame
            // alone.
            std::sscanf(v, "%u,%u", &f, &p);
            e.flareFirst = f;
            e.flarePeriod = p;
        }
        e.beamLog = std::getenv("TK_BEAM_LOG") != nullptr;
        if (const char* v = std::getenv("TK_SHADOW_MAP")) {
            const int n = std::atoi(v);
            // A negative number counts as not set, so shadowMapEnabled falls back to the setting;
            // 0 or text without a number turns the map off.
            e.shadowMapSet = n >= 0;
            e.shadowMap = n;
        }
    }
    return e;
}

// Written by the main thread once per display frame, read by the guest thread that draws.
std::atomic<bool> gEnabled{false};

struct Driver {
    bool inMainView = false;
    bool casterPass = false;
    u8 drawClass = 0;
    bool materialFlag = false;
    // 255 marks that nothing was sent yet: the material option is 0 or 1, so its next value
    // differs and goes out.
    u8 lastDrawClass = 255;
    u8 lastMaterial = 255;
    u32 mainViews = 0;
    int abPeriod = 0;
    int selectLog = 0;
};
Driver gD;

int readAbPeriod() {
    const char* v = std::getenv("TK_ENHANCED_AB");
    const int n = v ? std::atoi(v) : 0;
    return n < 0 ? 0 : n;
}

// Runs at program start and again from the reset, because assigning a new Driver wipes selectLog
// and abPeriod.
void registerEnhancedLighting() {
    registerTestLights();
    gD.selectLog = 0;
    if (const char* v = std::getenv("TK_LIGHT_SELECT_LOG")) gD.selectLog = std::max(std::atoi(v), 1);
    gD.abPeriod = readAbPeriod();
}

[[maybe_unused]] const bool gRegistered = [] {
    registerEnhancedLighting();
    registerHle(&gRegistered, lighting::kDrawView, &hookDrawView);
    return true;
}();

// Writes the records big-endian-ready: the writer stores each host word big-endian.
void sendLights(const EnhancedLight* list, u32 m) {
    gxHostWritePrologue();
    easel_gx_set_enhanced_lights(reinterpret_cast<const uint32_t*>(list), m);
}

} // namespace

int lightSelectLogLevel() { return gD.selectLog; }

namespace lighting {
u32 addr(u32 us) { return toReleaseAddress(us); }
} // namespace lighting

bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

bool isGuestPointer(u32 word) { return inMem1(word); }

void publishEnhancedEnabled(bool on) { gEnabled.store(on, std::memory_order_relaxed); }
bool enhancedEnabled() { return gEnabled.load(std::memory_order_relaxed); }

// The +1 names the frame now being built. With a period of 60, frames 0 to 59 are off, 60 to 119
// on, 120 to 179 off again.
bool enhancedAbPhase() {
    if (gD.abPeriod == 0) return true;
    return ((gxFrameCount() + 1) / static_cast<u32>(gD.abPeriod)) % 2 == 1;
}

bool enhancedActive() { return enhancedEnabled() && enhancedAbPhase(); }

bool enhancedSetting() {
    static GxEnvSwitch sw{"TK_ENHANCED"};
    if (sw.isSet()) return sw.asInt() != 0;
    return port::settings().enhanced_lighting.enabled;
}

// The material mode is sent too because it depends on the class: an odd class turns it off.
void setDrawClass(u8 value) {
    if (value == gD.drawClass) return;
    gD.drawClass = value;
    sendDrawClass();
    sendMaterialMode();
}
u8 drawClass() { return gD.drawClass; }

void setMaterialFlag(bool on) {
    if (on == gD.materialFlag) return;
    gD.materialFlag = on;
    sendMaterialMode();
}
bool materialFlag() { return gD.materialFlag; }

bool shadowCasterPass() { return gD.casterPass; }

void setShadowCasterPass(bool on) {
    if (on == gD.casterPass) return;
    gD.casterPass = on;
    sendDrawClass();
    sendMaterialMode();
}

void sendDrawClass() {
    if (!enhancedEnabled()) return;
    // The class goes out as its number plus 1, which leaves 0 for "no class": outside the main
    // view, in a caster pass, or in the off phase. Class 0 is therefore sent as 1.
    const u8 v = gD.inMainView && !gD.casterPass && enhancedActive() ? static_cast<u8>(gD.drawClass + 1) : 0;
    if (v == gD.lastDrawClass) return;
    gxHostWritePrologue();
    easel_gx_set_option52(v);
    gD.lastDrawClass = v;
}

void sendMaterialMode() {
    if (!enhancedEnabled()) return;
    const int mode = env().charMaterial;
    // Mode 1 allows the material in each view, mode 2 in main views with an even count, and other
    // values never.
    const bool allowed = mode == 1 || (mode == 2 && gD.mainViews % 2 == 0);
    const u8 v = allowed && gD.inMainView && gD.materialFlag && (gD.drawClass & 1) == 0 && !gD.casterPass ? 1 : 0;
    if (v == gD.lastMaterial) return;
    gxHostWritePrologue();
    easel_gx_set_option55(v);
    gD.lastMaterial = v;
}

u32 shadowMapEnabled() {
    if (!enhancedActive() || enhancedPerfMapOff()) return 0;
    const DriverEnv& e = env();
    const int v = e.shadowMapSet ? e.shadowMap : port::settings().enhanced_lighting.shadow_map_size.load();
    return v == 1 ? 2048 : v == 2 ? 4096 : 0;
}

void beginMainView() {
    addTestLights();
    EnhancedLight* list = frameLights();
    u32 n = assignShadowSlots(list, frameLightCount());
    // In the comparison mode every second main view loses its light shadows: bit 0 and the weight
    // byte are cleared, so flags 0xFF05 become 0x0004.
    if (env().xlShadowsAb && n > 0 && gD.mainViews % 2 == 1)
        for (u32 i = 0; i < n; i++) list[i].flags &= ~(1u | 0xFF00u);
    // Only the count is cleared; the records stay in place and `list` is still sent below. It
    // happens before the enhancedActive check so that lights do not pile up while the feature is
    // off.
    frameLightCount() = 0;
    // Forgetting the sent values makes both options go out afresh at the start of each main view.
    gD.lastDrawClass = 255;
    gD.lastMaterial = 255;
    gD.mainViews++;
    // Must be set before the two sends, which would otherwise both work out 0.
    gD.inMainView = true;
    sendDrawClass();
    sendMaterialMode();
    if (!enhancedActive()) return;
    const DriverEnv& e = env();
    const u32 f = gxFrameCount() + 1;
    if (e.flareFirst != 0 &&
        (f == e.flareFirst || (e.flarePeriod != 0 && f > e.flareFirst && (f - e.flareFirst) % e.flarePeriod == 0)))
        easel::gfx::enhanced::raise_beam_flare(0.85f);
    if (e.beamLog) log("[beam] main view of dump frame %u\n", f);
    // The flashlight's lights join after assignShadowSlots, so they take no part in its selection.
    const u32 m = addFlashlightLights(list, n);
    // Taken before the write, so the recording gets the position where the lights begin.
    const u32 p = interp::tapeOffset();
    sendLights(list, m);
    interp::recordExtraLights(p, m);
}

void endMainView() {
    gD.inMainView = false;
    // A hero-shadow caster pass left open must not keep the rest of the frame offscreen, nor the next
    // main views' draws marked as casters.
    endShadowCasterPass();
    sendDrawClass();
    sendMaterialMode();
    if (enhancedActive()) {
        gxHostWritePrologue();
        easel_gx_enhanced_scene_end();
    }
}

void hookDrawView(Ctx& ctx) {
    // Kept in a local because the original function may overwrite the register before the second
    // test.
    const u32 view = ctx.r[3];
    interp::prepareTags();
    static const u32 self = guestSymbol(lighting::kDrawView);
    interp::pushScope(1, self, 0, view);
    OnExit pop([] { interp::popScope(); });
    if (view == 0) {
        // This step also runs updateGhostLights, so ghost and world lights are both in the list
        // before beginMainView takes it.
        ghostHuntViewStep(ctx);
        collectWorldLights(ctx);
        beginMainView();
    }
    callOriginal(ctx, lighting::kDrawView);
    if (view == 0) endMainView();
}

namespace testing {
void resetEnhancedLighting() {
    env().loaded = false;
    gEnabled.store(false);
    // The driver has to be replaced before the registration, which writes selectLog and abPeriod
    // into it.
    gD = Driver{};
    registerEnhancedLighting();
    resetLightList();
    resetShadowSlots();
    resetMarkers();
    resetGhostLights();
    resetGhostHunt();
    resetEnhancedParams();
    resetWorldLights();
    resetShadowHooks();
}
} // namespace testing

} // namespace recomp
