// A test aid for the ghost lights: the view step sends a chosen ghost a synthetic in-beam message
// through the game's own handler, and the autopilot drives one controller port to find the nearest
// ghost, catch it in the beam and pull it with the vacuum.
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/patch_guest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace recomp {

namespace {

// Picks a ghost from the states the ghost lights keep and acts on it, either by calling the game's
// message handler or by writing stick, trigger and button values. ghostHuntViewStep runs at the
// start of a main view and advances the ghost lights first. ghostHuntAutopilot is a state machine
// over gA with the modes wait (0), aim (1) and pull (2), where modeFrame tells when aiming or
// pulling began. While the ghost lights are inactive, no message is sent and the pad stays
// untouched.
struct HuntEnv {
    bool loaded = false;
    bool hunt = false;
    u32 filter = 0xA;
    int player = 1;
    int rFrames = 15, delay = 0, turn = 6, flip = 0, cy = 100, div = 1;
    bool beamSet = false;
    std::string beam;
    float dmax = 400;
};

HuntEnv& env() {
    static HuntEnv e;
    if (!e.loaded) {
        e = HuntEnv{};
        e.loaded = true;
        e.hunt = envFlag("TK_GHOST_HUNT");
        if (const char* v = std::getenv("TK_GHOST_HUNT")) {
            // The value is both switch and hexadecimal AI number: "1" keeps the default 0xA, "C"
            // selects 12. envFlag looks at the first character, so a leading 0 leaves the hunt
            // off.
            const u32 f = static_cast<u32>(std::strtoul(v, nullptr, 16));
            e.filter = f < 2 ? 0xA : f;
        }
        auto num = [](const char* name, int dflt) {
            const char* v = std::getenv(name);
            return v ? std::atoi(v) : dflt;
        };
        e.player = num("TK_GHOST_HUNT_PLAYER", 1);
        e.rFrames = num("TK_GHOST_HUNT_R", 15);
        e.delay = num("TK_GHOST_HUNT_DELAY", 0);
        e.turn = num("TK_GHOST_HUNT_TURN", 6);
        e.flip = num("TK_GHOST_HUNT_FLIP", 0);
        e.cy = num("TK_GHOST_HUNT_CY", 100);
        e.div = num("TK_GHOST_HUNT_DIV", 1);
        if (e.div == 0) e.div = 1; // a divisor of 0 would trap
        if (const char* v = std::getenv("TK_GHOST_HUNT_BEAM")) {
            e.beamSet = true;
            e.beam = v;
        }
        if (const char* v = std::getenv("TK_GHOST_HUNT_DMAX")) e.dmax = static_cast<float>(std::atof(v));
    }
    return e;
}

struct Autopilot {
    int mode = 0;
    u32 modeFrame = 0;
    u32 nearCount = 0;
    u32 nearFrame = 0;
    u32 stunFrame = 0;
    u32 sightings = 0;
    u32 aimLogFrame = 0;
};
Autopilot gA;
u32 gTarget = 0, gTargetFrame = 0;
u32 gMessage = 0;

u32 allocBeamMessage() {
    // One guest record is allocated on first use and reused for each message.
    if (!gMessage) gMessage = hleAlloc(64, 32);
    return gMessage;
}

// Each character of TK_GHOST_HUNT_BEAM names one AI number, so "1C" means 1 and 12; a character
// that is no hexadecimal digit counts as 0.
int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return 0;
}

void setMode(int mode) {
    gA.mode = mode;
    gA.modeFrame = lightFrame();
}

} // namespace

bool ghostHuntPlayer2() { return env().player == 2; }
// Player 2's actor is the one the co-op frame work last saw; 0 while the two-player mode is off.
u32 ghostHuntActor() {
    // Player 1 is the first entry of the actor table.
    return ghostHuntPlayer2() ? coopPlayerActor(1) : rd32(lighting::addr(lighting::kActorTable));
}
u32 ghostHuntAiFilter() { return env().filter; }
// Stays true for the frame of the message and the two after it.
bool isHuntTarget(u32 ghost) { return ghost != 0 && ghost == gTarget && lightFrame() - gTargetFrame < 3; }

void ghostHuntViewStep(Ctx& ctx) {
    // Comes before the switch is tested, because this call is what updates the ghost lights even
    // when no hunt is set.
    updateGhostLights(ctx);
    const HuntEnv& e = env();
    if (!e.beamSet || !ghostLightsActive()) return;
    const u32 actor = ghostHuntActor();
    if (!inMem1(actor)) return;
    const u32 record = allocBeamMessage();
    static const u32 handler = guestSymbol(lighting::kGhostMessage);
    const u32 f = lightFrame();
    const float ax = rdf(actor + 68), az = rdf(actor + 76);
    for (auto& [ghost, s] : ghostLightStates()) {
        // The negated comparison also turns away an alpha that is not a number.
        if (s.lastSeen != f || !inMem1(s.thought) || !(s.alpha >= 0.05f)) continue;
        // The error values 0xFFFF and 0xFFFE of ghostAiId can match no digit, as a digit is at
        // most 15.
        const u32 ai = ghostAiId(s.thought) & 0xFFFF;
        bool match = false;
        for (char ch : e.beam) match = match || static_cast<u32>(hexDigit(ch)) == ai;
        const float d = std::hypot(s.position[0] - ax, s.position[2] - az);
        // The ghost must be between 100 and dmax away on the ground plane; nearer ones are passed
        // over.
        if (!(d >= 100) || !match || !(d <= e.dmax) || rd32(actor + 4480) == 0) continue;
        gTarget = ghost;
        gTargetFrame = f;
        // 2 is the message that inspectGhostAi records as being in the beam.
        wr32(record, 2);
        const u32 result = callGuestSaved(ctx, handler, {s.thought, record});
        const u32 strategy = rd32(s.thought + 2048);
        // Each pointer is checked before it is followed; these reads serve the log line alone.
        const u32 sub = inMem1(strategy) ? rd32(strategy + 1424) : 0;
        const s32 lit = inMem1(strategy) ? static_cast<s32>(rd32(strategy + 2312)) : 0;
        const bool subOk = inMem1(sub);
        log("[ghosthunt] f%u beam message -> %08X ai %X d %.0f result %u lit %d sub %08X st %X t %u n %u\n", f, ghost, ai,
            static_cast<double>(d), result, lit, sub, subOk ? rd16(sub + 14) : 0xFFFF, subOk ? rd32(sub + 16) : 0,
            subOk ? rd32(sub + 20) : 0);
        // One message per view at most, to the first match in the map's order, which need not be
        // the nearest ghost.
        return;
    }
}

void ghostHuntAutopilot(u16* pad, s8* sx, s8* sy, s8* cy, u8* rt) {
    const HuntEnv& e = env();
    const u32 actor = ghostHuntActor();
    const u32 f = lightFrame();
    if (!e.hunt || !ghostLightsActive() || !inMem1(actor) || f <= 149) return;
    const float ax = rdf(actor + 68), az = rdf(actor + 76);
    u32 target = 0;
    const GhostLightState* t = nullptr;
    float best = 0;
    for (auto& [ghost, s] : ghostLightStates()) {
        // A ghost held by the vacuum in the last 3 frames stays a candidate even when it is too
        // faint to count as visible.
        if (!ghostFrameWithin(s.lastSeen, 2) || !(s.alpha >= 0.05f || ghostFrameWithin(s.vacuumFrame, 3))) continue;
        const float d = std::hypot(s.position[0] - ax, s.position[2] - az);
        if (!t || d < best) {
            t = &s;
            target = ghost;
            best = d;
        }
    }
    if (!t) {
        if (gA.mode != 0) log("[ghosthunt] f%u no target\n", f);
        gA.mode = 0;
        return;
    }
    const float dx = t->position[0] - ax, dz = t->position[2] - az;
    // The lower bound of 1 avoids dividing by zero when the player stands on the ghost.
    const float D = std::max(std::sqrt(dx * dx + dz * dz), 1.0f);
    // Turns the direction into stick values. For dx 300 and dz 400, D is 500, a is 76 and b is
    // -101; bit 0 of flip mirrors the first axis and bit 1 the second.
    const int a = static_cast<int>(std::clamp(((e.flip & 1) ? -dx : dx) / D * 127, -127.0f, 127.0f));
    const int b = static_cast<int>(std::clamp(((e.flip & 2) ? dz : -dz) / D * 127, -127.0f, 127.0f));
    const u32 ai = ghostAiId(t->thought) & 0xFFFF;
    const bool hooked = ghostFrameWithin(t->vacuumFrame, 3) || ghostFrameWithin(t->message9Frame, 3);
    u16 buttons = *pad;
    // Changes the local copy of the buttons, which reaches the pad through store(), while trigger
    // and C-stick are written at once.
    auto press = [&](bool cstick) {
        buttons |= 0x0020;
        *rt = 255;
        if (cstick) *cy = static_cast<s8>(e.cy);
    };
    auto store = [&] { *pad = buttons; };
    const s32 hp = static_cast<s32>(t->previousHp);
    // Pulling: the stick points away from the ghost at full strength. The limit of 127 keeps the
    // negated values within an s8.
    if (gA.mode == 2) {
        press(false);
        *cy = 100;
        *sx = static_cast<s8>(-a);
        *sy = static_cast<s8>(-b);
        store();
        if (hooked) return;
        // Counted from the start of the pull, not from the loss of the hold: after 31 frames the
        // first frame without a hold ends it.
        if (f - gA.modeFrame >= 31) {
            setMode(0);
            log("[ghosthunt] f%u released (hp %d)\n", f, hp);
        }
        return;
    }
    if (gA.mode == 0) {
        if (f % 60 == 0)
            log("[ghosthunt] f%u wait: nearest %08X ai %X d %.0f draftmaw mode %u\n", f, target, ai,
                static_cast<double>(D), rd32(actor + 4480));
        // For two frames in ten the player backs off at a third of the strength; 76 gives -25.
        if (f % 10 < 2 && D < 700) {
            *sx = static_cast<s8>(a / -3);
            *sy = static_cast<s8>(b / -3);
        }
        if (ai == e.filter) {
            // Counts a light frame once, even when the pad is read several times in it.
            if (gA.nearFrame != f) {
                gA.nearCount++;
                gA.nearFrame = f;
            }
            // Aiming starts after the set delay, within 600 units, and more than 20 frames after
            // modeFrame.
            if (gA.nearCount >= static_cast<u32>(std::max(e.delay, 0)) && D < 600 && f - gA.modeFrame > 20 &&
                rd32(actor + 4480) != 0) {
                setMode(1);
                log("[ghosthunt] f%u target %08X a %.2f d %.0f ai %X: aim\n", f, target, static_cast<double>(t->alpha),
                    static_cast<double>(D), ai);
            }
        } else {
            gA.nearCount = 0;
        }
        store();
        return;
    }
    // Aiming.
    const u32 el = f - gA.modeFrame;
    // Steers towards the ghost at half strength for the first `turn` frames, then leaves the stick
    // alone.
    if (el < static_cast<u32>(std::max(e.turn, 0))) {
        *sx = static_cast<s8>(a / 2);
        *sy = static_cast<s8>(b / 2);
    }
    if (el > 4 && (t->inBeamFrame == f || (t->inBeamFrame != 0 && t->inBeamFrame == f - 1))) {
        gA.sightings++;
        if (gA.sightings % 10 == 0) log("[ghosthunt] f%u beam on target, ai %X\n", f, ai);
    }
    if (f % 5 == 0 && gA.aimLogFrame != f) {
        gA.aimLogFrame = f;
        log("[ghosthunt] f%u aim: ai %X a %.2f d %.0f beam %d\n", f, ai, static_cast<double>(t->alpha),
            static_cast<double>(D), ghostFrameWithin(t->inBeamFrame, 2) ? 1 : 0);
    }
    bool stunned = false;
    const u32 strategy = inMem1(t->thought) ? rd32(t->thought + 2048) : 0;
    const u32 sub = inMem1(strategy) ? rd32(strategy + 1424) : 0;
    if (inMem1(sub) && rd16(sub + 14) == 3) {
        stunned = true;
        gA.stunFrame = f;
        // A stunned ghost gets R with the C-stick, and so do the 60 frames after the last stun;
        // otherwise R alone follows once the beam has touched it and rFrames have passed.
        press(true);
    } else if (gA.stunFrame != 0 && f - gA.stunFrame < 60) {
        press(true);
    } else if (ghostFrameWithin(t->inBeamFrame, 3) && el > static_cast<u32>(std::max(e.rFrames, 0))) {
        press(false);
    }
    if (stunned && D > 120) {
        *sx = static_cast<s8>(a / e.div);
        *sy = static_cast<s8>(b / e.div);
        if (f % 5 == 1) log("[ghosthunt] f%u bound (stunned), closing in d %.0f\n", f, static_cast<double>(D));
    }
    store();
    // Tested after store(), so this frame's buttons still go out before the pull begins.
    if (hooked) {
        setMode(2);
        log("[ghosthunt] f%u hooked %08X hp %d ai %X: pulling\n", f, target, hp, ai);
        return;
    }
    // Gives up after 181 frames without a hold; setMode restarts the clock, so the wait of more
    // than 20 frames applies before the next aim.
    if (el >= 181) {
        setMode(0);
        log("[ghosthunt] f%u not hooked (ai %X): wait\n", f, ai);
    }
}

namespace testing {
void resetGhostHunt() {
    env().loaded = false;
    gA = Autopilot{};
    gTarget = gTargetFrame = 0;
}
} // namespace testing

} // namespace recomp
