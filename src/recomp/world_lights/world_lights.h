// World lights: coloured point lights from the game's own light sources (particle emitters of
// candles, fires and sparkles; the map's lamps and chandeliers with their rooms' light colours; the
// hero's scanner glow and spray; lightning), appended to the frame light list once per main view.
#pragma once

#include "recomp/ctx.h"

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace recomp {

enum LightKindIndex : s32 { kKindCandles = 0, kKindFires, kKindLamps, kKindSprays, kKindFireEffects, kKindLightning, kKindSparkles };

struct WorldLightKind {
    const char* name;
    s32 kind;
    u8 colour[3];
    float radius;
    float intensity;
    float flicker;
    float heightOffset;
    float mergeRadius;
};
extern const WorldLightKind kWorldLightKinds[35];

struct EmitterGlow {
    float peak = 0;
    float level = 0;
    bool initialised = false;
    u32 lastPass = 0;
};

struct LightCandidate {
    float position[3];
    const WorldLightKind* row;
    u32 id;
    u32 members;
    float lit;
};

struct JmpField {
    u32 offset = 0xFFFFFFFF;
    u32 mask = 0;
    u8 shift = 0;
    u8 type = 0;
};

struct MapLamp {
    float position[3];
    s32 room;
    bool chandelier;
    u32 id;
};

struct ResourceEntry {
    std::string name;
    const WorldLightKind* row = nullptr;
};

struct WorldLightState {
    std::unordered_map<u32, ResourceEntry> resources;
    std::unordered_map<u32, u32> emitters;
    std::unordered_map<u32, EmitterGlow> glow;
    u32 frame = 0;
    u32 passes = 0;
    u32 lightningFrame = 0;
    int logLevel = 0;
    bool forced = false;
    bool ab = false;
    Ctx* ctx = nullptr;
    std::unordered_map<u32, float> lampFades;
    s32 sprayElement = 0;
    float sprayLevel = 0;
    float sprayPosition[3] = {};
    float lightningPosition[3] = {};
    int blowoutFrame = -1, relightFrame = -1;
    bool roomLightsOn = false;
    std::vector<MapLamp> lamps;
    std::unordered_map<s32, u32> roomColours;
    s32 lampMap = -1;
    std::unordered_map<u32, bool> roomLitCache;
    u32 lastEmitterCount = 0;
    u32 lastLightCount = 0;
};
WorldLightState& worldLightState();

// Emitter light sources.
void particleResourceHook(Ctx& ctx);
void emitterCreateHook(Ctx& ctx);
void lightningHook(Ctx& ctx);
int worldLightLogLevel();
const WorldLightKind* lightKindFor(const std::string& base);
const char* emitterName(u32 emitter);
float emitterLitLevel(u32 emitter, u16 flags);
// The emitter's live particles: its two guest counts summed, saturated to the signed 32-bit range.
s32 emitterParticleCount(u32 emitter);
void logWorldLightResource(const char* name, u32 address);

// Map lamps and room light state.
void loadMapLamps();
JmpField jmpField(std::span<const u8> table, const char* name);
u32 jmpHash(const char* name);
bool classifyLamp(const std::string& model, bool& chandelier);
bool roomLit(u32 room);
bool roomVisible(u32 room);
// The lamps and room colours of a map's three tables (empty spans: no table).
void parseMapTables(std::span<const u8> objinfo, std::span<const u8> furniture, std::span<const u8> roominfo,
                    std::vector<MapLamp>& lamps, std::unordered_map<s32, u32>& colours);

// World light collection.
void collectWorldLights(Ctx& ctx);
bool worldLightsActive();
float flickerFactor(float t, s32 seed, float amount);
float lampFlicker(float x, s32 seed);
float noiseHash(s32 n);
float srgbToLinear(u8 c);
void transformPoint(const float m[12], const float p[3], float out[3]);
void readBlowoutTest();

namespace testing {
void resetWorldLights();
} // namespace testing

} // namespace recomp
