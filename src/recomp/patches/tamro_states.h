// Hero status effects the game never uses, made playable: poison, crawling fear and vacuum
// overheat, with the element meter showing the heat; and the test probes that schedule hero
// messages and log the hero's state.
#pragma once

#include "recomp/ctx.h"

#include <vector>

namespace recomp {

struct TamroStates {
    u32 poisonedHero = 0;
    float poisonLeft = 0;
    float poisonPerFrame = 0;
    float poisonCarry = 0;
    u32 poisonFrames = 0;
    u32 crawlHero = 0;
    float heat = 0;
    bool overheated = false;
    u32 overheatHero = 0;
};
const TamroStates& tamroStates();

bool poisonOn();
bool crawlFearOn();
bool overheatOn();
// The poisoned hero stands still (the PAD read keeps only START).
bool tamroStatesActive();
// At every map load.
void resetTamroStates();
// At every game frame end.
void tamroStatesFrame(Ctx& c);
// Frames a duration in seconds of 30 game frames lasts.
u32 poisonFramesFor(float seconds);
float heatStep(float seconds);

struct MeterValue {
    bool shown = false;
    s32 value = 0;
    bool overheated = false;
};
MeterValue overheatMeter();

void hookHeroMessage(Ctx& c);
void hookElementMeter(Ctx& c);
void hookMeterShake(Ctx& c);

// ---- Test probes ----

struct ProbeItem {
    s32 value = 0;
    s32 argument = 0;
    u32 first = 0;
    u32 last = 0;
};
std::vector<ProbeItem> parseProbeSchedule(const char* text);
const std::vector<ProbeItem>& readProbeSchedule(const char* variable);
void tamroStatesProbe(Ctx& c, u32 hero);

namespace testing {
void resetTamroStatesAll();
} // namespace testing

} // namespace recomp
