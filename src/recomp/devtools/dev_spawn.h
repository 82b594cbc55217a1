// Spawn and particle tests: effects no retail scene starts and characters no map places, made with
// the game's own effect table, particle manager and actor factory in front of the hero. The menu's
// buttons and the TK_PARTICLE / TK_SPAWN schedules only ask; the game thread does the work once per
// game frame.
#pragma once

#include "recomp/ctx.h"

#include <string>

namespace recomp {

struct ParticleRow {
    const char* effect;
    const char* texture;
    s32 effectTable; // -1: not in the game's effect table
    const char* description;
};
struct SpawnRecord {
    u32 type;
    const char* name;
    const char* label;
};

const ParticleRow* particleTable(int& count); // 13 rows
const SpawnRecord* spawnTable(int& count);    // 28 rows

// Game thread, once per game frame.
void devSpawnFrame(Ctx& c);
void startParticle(Ctx& c, int row);
// The type's model is loaded; when it is not, its load is started.
bool isTypeLoaded(Ctx& c, u32 type);
void spawnActor(Ctx& c, const SpawnRecord& record);
// A guest copy of a text, made once per distinct text; 0 when no memory was had.
u32 guestString(const char* text);

// Main thread: the menu's sections, and their requests for the next game frame.
void particleTestPage(bool inGame);
void spawnCharacterPage(bool inGame);
void requestParticle(int row);
void requestSpawn(int row);
std::string particleStatus();
std::string spawnStatus();

namespace testing {
void resetDevSpawn();
} // namespace testing

} // namespace recomp
