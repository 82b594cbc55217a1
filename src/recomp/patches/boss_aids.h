// Test aids for the boss fights, switched only by TK_BOSS_ variables: the actors that received
// messages on the map with their AI states, guest table and memory logs, lowering a boss's health,
// and an autopilot that plays a fight by writing controller input (or only fast-forwards).
#pragma once

#include "recomp/ctx.h"

#include <string>

struct PADStatus;

namespace recomp {

struct BossConfig {
    s32 map = -1;
    std::string minion, minionCatchStates, minionHeldStates;
    std::string boss, bossVacuumStates, bossPullStates;
    float fireHeight = 9999;
    float arenaA[2] = {0, 0}, arenaB[2] = {0, 0};
    std::string part, partStates, partBossStates, partVacuumStates;
    std::string fireStates, altTarget, faceStates;
};

struct NearestActor {
    u32 actor = 0, body = 0;
    float distance = 1e9f;
};

bool bossAidsOn();
// Map load: empties the actor list; logs the map with TK_BOSS_LOG.
void bossMapSetupLog();
// Every actor message: lists the actor while the aids are on.
void bossNoteActor(u32 actor);
// Each game frame, after the game scene's work.
void bossLog(Ctx& c);
// Each controller read, with the four host pad records.
void bossDriveInput(PADStatus* pads);
void bossDrive(PADStatus* pads, u32 index);

u32 actorState(u32 actor);     // the strategy record's AI state, 0xFFFF without one
bool actorHooked(u32 actor);
bool stateInSet(u32 state, const std::string& set);
NearestActor bossNearestActor(u32 player, const std::string& type, const std::string* states);
// Main stick toward (dx, dz) as the player's camera sees it; nothing written for a null direction.
void stickToward(u32 player, float dx, float dz, float speed, s8& stickX, s8& stickY);
// The TK_BOSS_CFG text over the custom configuration's defaults.
BossConfig parseBossConfig(const char* text);

namespace testing {
void resetBossAids();
} // namespace testing

} // namespace recomp
