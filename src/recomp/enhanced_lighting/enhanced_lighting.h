// The game side of the enhanced lighting: the main-view hook that sends the frame's lights, the draw
// class, the material mode and the scene end down the GX stream; the frame light list and room boxes;
// the parameter block; the light selection with its shadow slots; test lights and flashlight markers;
// the ghost lights and the ghost-hunt aid.
#pragma once

#include "recomp/ctx.h"

#include "easel/lights.h"

#include <string>
#include <unordered_map>

namespace recomp {

using EnhancedLight = easel::gfx::enhanced::EnhancedLight;

// ---- Frame driver ----

void hookDrawView(Ctx& ctx);
void beginMainView();
void endMainView();
bool enhancedEnabled();
bool enhancedAbPhase();
bool enhancedActive();
// TK_ENHANCED when set, else enhanced_lighting.enabled.
bool enhancedSetting();
void setDrawClass(u8 value);
u8 drawClass();
void setMaterialFlag(bool on);
bool materialFlag();
void setShadowCasterPass(bool on);
bool shadowCasterPass();
void sendDrawClass();
void sendMaterialMode();
// Hero-shadow map size in texels, 0 when the enhanced hero shadow is off.
u32 shadowMapEnabled();
// Published by applyEnhancedSettings on the main thread.
void publishEnhancedEnabled(bool on);
// The TK_ENH_PERF_AB "map" phase is on.
bool enhancedPerfMapOff();

// ---- Frame light list and room boxes ----

inline constexpr u32 kFrameLightCapacity = 512;
EnhancedLight* frameLights();
u32& frameLightCount();
void addEnhancedLights(const EnhancedLight* src, u32 n);
bool roomBounds(u32 room, float min[3], float max[3]);
int roomContaining(const float world[3]);
void setLightRoomBox(EnhancedLight& rec, u32 room, const float lightWorld[3]);

// ---- Light selection and shadow slots ----

struct ShadowSlotState {
    float smoothed = 0;
    float held = 0;
    u32 gainFrame = 0;
    float fade = 0;
    bool listed = false;
    bool hasSlot = false;
    u32 lastSeen = 0;
};
u32 assignShadowSlots(EnhancedLight* list, u32 count);
// A shadow weight 0..1 as the flags' byte: rounded half up, never 0.
u8 shadowWeightByte(float weight);
u32 xlShadowCount();
std::unordered_map<u32, ShadowSlotState>& shadowSlotStates();

// ---- Markers, test lights, flare and camera transform ----

int realisticFlashlightLevel();
bool worldToView(const float world[3], float view[3]);
void addTestLights();
u32 addFlashlightLights(EnhancedLight* list, u32 n);
void beamFlareCheck(u32 ghost);

// ---- Ghost lights ----

struct GhostLightState {
    u32 lastSeen = 0;
    u32 type = 0;
    s32 cls = 0;
    float alpha = 0;
    s32 previousHp = -1;
    s32 maxHp = 0;
    u32 inBeamFrame = 0;
    u32 vacuumFrame = 0;
    u32 hurtFrame = 0;
    u32 message9Frame = 0;
    u32 captureFrame = 0;
    u32 hideFrame = 0;
    u32 elementFrame = 0;
    u32 thought = 0;
    bool hasElementColour = false;
    u8 elementColour[3] = {};
    float flare = 0;
    float struggle = 0;
    float beamGlow = 0;
    float phase = 0;
    float position[3] = {};
    float colour[3] = {};
    float radius = 0;
    float intensity = 0;
    float shadowWeight = 0;
    float shadowScore = 0;
};

u32 lightFrame();
bool ghostLightsActive();
void updateGhostLights(Ctx& ctx);
void inspectGhostAi(u32 ghost, u32 message, u32 thought, u32 messageRecord);
void logVacuumHold(u32 ghost);
// The ghost lights' side of the GX layer's ghost-draw note (the GX layer calls it by default).
void noteGhostLightAlpha(u32 ghost, u32 alpha);
GhostLightState& ghostLightState(u32 ghost);
std::unordered_map<u32, GhostLightState>& ghostLightStates();
std::string ghostTypeName(u32 type);
u32 ghostAiId(u32 thought);
bool isGhostActor(u32 actor);
bool ghostFrameWithin(u32 stamp, u32 n);
u32 ghostTypeParams(u32 type);
float capturePulse(u32 age);
float smoothNoise(u32 frame, u32 seed);
void linearNormalizedColor(u8 r, u8 g, u8 b, float out[3]);
size_t ghostBurstCount();

// ---- Ghost-hunt step and autopilot ----

void ghostHuntViewStep(Ctx& ctx);
// pad: the driven port's buttons halfword (host order; 0x0020 is R).
void ghostHuntAutopilot(u16* pad, s8* sx, s8* sy, s8* cy, u8* rt);
bool ghostHuntPlayer2();
u32 ghostHuntActor();
u32 ghostHuntAiFilter();
bool isHuntTarget(u32 ghost);

// "On": set, and the first character neither '0' nor the end.
bool envFlag(const char* name);
bool isGuestPointer(u32 word);

namespace testing {
// Back to the start-of-process state (tables, counters, cached switches re-read).
void resetEnhancedLighting();
} // namespace testing

} // namespace recomp
