// Gameplay multipliers: damage, health, ghost HP, vacuum strength, room ambient, heart drops and
// riding, from the settings' gameplay section with TK_GAMEPLAY's overrides. Health kept by the
// game in its records stays in the game's units: divided on the way out, multiplied on the way in.
#pragma once

#include "recomp/ctx.h"

#include <string>

namespace recomp {

struct GameplaySettings {
    bool pal_darkness_everywhere = false;
    float ambient_scale = 1.0f;
    float damage_scale = 1.0f;
    float health_scale = 1.0f;
    float ghost_health_scale = 1.0f;
    bool no_heart_drops = false;
    float vacuum_strength = 1.0f;
    bool always_ride = false;
    bool mirror_world = false;
};

// TK_GAMEPLAY: "key=value" items separated by commas.
struct GameplayOverrides {
    GameplaySettings values;
    bool given[9] = {};
    bool any = false;
};
GameplayOverrides parseGameplayOverrides(const char* text);

// The settings now with the overrides (parsed once) applied. Multipliers that are not finite count
// as neutral; negative vacuum strength and ambient scale count as 0.
GameplaySettings gameplaySettings();
float roomAmbientFactor();
bool alwaysRideAllowed(u32 hero);
// The health side of the hero's message handler; runs the translated original.
void gameplayHeroMessage(Ctx& c);

s32 scaleHealthUp(s32 v, float f, s32 cap);
s32 scaleHealthDown(s32 v, float f);

void rememberHeroHealthFactor(u32 hero, float f);
float heroHealthFactor(u32 hero);
void rememberGhostFactor(u32 object, float f);
float ghostFactor(u32 object);
// The guest's "nothing" string, made on first use.
u32 nothingString();
bool isHeartItemType(u32 type);
bool isHeartItemName(const std::string& name);
std::string guestCallChain(const Ctx& c);

void hookDamage(Ctx& c);
void hookHeroCreated(Ctx& c);
void hookHeroRestored(Ctx& c);
void hookGhostMessage(Ctx& c);
void hookPortraitRecord(Ctx& c);
void hookVacuumDrain(Ctx& c);
void hookTableValue(Ctx& c);
void hookItemSpawn(Ctx& c);
void hookEnemyCreate(Ctx& c);
void hookHeartSetup(Ctx& c);

namespace testing {
void resetGameplay();
} // namespace testing

} // namespace recomp
