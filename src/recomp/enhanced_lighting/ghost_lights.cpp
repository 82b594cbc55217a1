// Every ghost glows: a coloured light follows it, brightens as it becomes visible, flares when it
// appears or an element hits it, flickers in the flashlight beam, pulses while the vacuum pulls it,
// bursts when it is captured and leaves a fading flash where it vanished.
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/core/guest_calls.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/hle_vi.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/shadows/shadow_view.h"
#include "recomp/stable_sort.h"
#include "recomp/patches/silly_world.h"
#include "recomp/world_lights/world_lights.h"

#include "port/settings/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace recomp {

namespace {

// Turns the ghosts among the game's actors into coloured lights and keeps a state for each, keyed
// by actor address, that smooths the light over frames. The message, vacuum and draw notes arrive
// between updates and mostly just stamp gStates and gNotes with gLightFrame. updateGhostLights
// then advances that clock, works the stamps into glow, flare and pulse, and ranks the lights,
// gives them shadows and hands them to addEnhancedLights. A stamp of 0 means "never", which is why
// the clock starts at 1.
struct NoteState {
    u32 frame = 0;
    u32 alpha = 0;
};

struct GhostBurst {
    u32 id;
    float position[3];
    float colour[3];
    float radius;
    u32 start;
};

struct GhostEnv {
    bool loaded = false;
    bool forced = false;
    bool diff = false;
    u32 logEvery = 0;
    int abRead = -1;
};

GhostEnv& env() {
    static GhostEnv e;
    if (!e.loaded) {
        e = GhostEnv{};
        e.loaded = true;
        e.forced = envFlag("TK_GHOST_LIGHTS");
        e.diff = envFlag("TK_GHOST_LIGHT_DIFF");
        if (const char* v = std::getenv("TK_GHOST_LIGHT_LOG"); v && *v) e.logEvery = static_cast<u32>(std::max(std::atoi(v), 0));
    }
    return e;
}

bool abOn() {
    GhostEnv& e = env();
    // Read on first use and kept; -1 means not read yet, and a rebuilt GhostEnv returns to it.
    if (e.abRead < 0) e.abRead = envFlag("TK_GHOST_LIGHT_AB") ? 1 : 0;
    return e.abRead == 1;
}

u32 gLightFrame = 1;
std::unordered_map<u32, GhostLightState> gStates;
std::unordered_map<u32, NoteState> gNotes;
std::vector<GhostBurst> gBursts;
std::set<u32> gAiLogged;
// The first 512 bytes of each ghost as logGhostDiff last saw them.
std::unordered_map<u32, std::vector<u8>> gDiffCopies;
bool gTypesLogged = false;
bool gRoomsLogged = false;

constexpr u32 kTypeCount = 382;

bool logging() { return env().logEvery > 0; }
// logging() has to be tested first, as logEvery may be 0 and is the divisor.
bool logFrame() { return logging() && gLightFrame % env().logEvery == 0; }

// Entries are 28 bytes long. Used here are the flags at +8, where bit 3 marks a ghost, the class
// at +20 and the name pointer at +24. The type must be below kTypeCount.
u32 typeEntry(u32 type) { return lighting::addr(lighting::kGhostTypeTable) + type * 28; }

// Gives the light's base radius and its height above the actor's position, both in world units.
void ghostClassLight(s32 cls, float& radius, float& height) {
    switch (cls) {
    case 1: radius = 380, height = 40; break;
    case 2: radius = 560, height = 90; break;
    case 3: radius = 720, height = 110; break;
    case 4: radius = 1100, height = 160; break;
    default: radius = 480, height = 80; break;
    }
}

// Leaves `out` untouched for an unknown element; updateGhostLights relies on this to keep the
// colour it has already chosen.
bool elementColour(u32 element, u8 out[3]) {
    static constexpr u8 kColours[3][3] = {{255, 120, 30}, {40, 110, 255}, {120, 230, 255}};
    if (element < 1 || element > 3) return false;
    std::memcpy(out, kColours[element - 1], 3);
    return true;
}

void defaultGhostColour(s32 cls, u8 out[3]) {
    static constexpr u8 kLow[3] = {150, 170, 255}, kHigh[3] = {200, 140, 255};
    std::memcpy(out, cls < 3 ? kLow : kHigh, 3);
}

struct Candidate {
    EnhancedLight light;
    float score;
};

void logGhostTypes() {
    // Tries again on later frames until the parameter table is present, then logs the types once.
    if (gTypesLogged || ghostTypeParams(0) == 0) return;
    gTypesLogged = true;
    for (u32 t = 0; t < kTypeCount; t++) {
        if (!(rd16(typeEntry(t) + 8) & 8)) continue;
        const u32 p = ghostTypeParams(t);
        log("[ghostlight] type %3u %-10s cls %2d life %4d element %d bright %08X amb %08X bind %d frames %.0f..%.0f\n", t,
            ghostTypeName(t).c_str(), static_cast<s16>(rd16(typeEntry(t) + 20)), static_cast<s32>(rd32(p + 28)),
            static_cast<s32>(rd32(p + 408)), rd32(p + 508), rd32(p + 528), static_cast<s32>(rd32(p + 148)),
            static_cast<double>(rdf(p + 168)), static_cast<double>(rdf(p + 188)));
    }
}

void logGhostDiff(u32 ghost) {
    std::vector<u8> now(512);
    for (u32 i = 0; i < 512; i++) now[i] = static_cast<u8>(rd8(ghost + i));
    auto it = gDiffCopies.find(ghost);
    if (it != gDiffCopies.end()) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "[ghostlight] f%u diff %08X:", gLightFrame, ghost);
        std::string line = buf;
        for (u32 i = 0; i < 512 && line.size() < 1000; i++) {
            // Bytes 68 to 79 hold the position, which would fill the line whenever the ghost
            // moves.
            if (i >= 68 && i < 80) continue;
            if (it->second[i] == now[i]) continue;
            std::snprintf(buf, sizeof buf, " %X:%02X>%02X", i, it->second[i], now[i]);
            line += buf;
        }
        if (line.size() > 40) log("%s\n", line.c_str());
    }
    gDiffCopies[ghost] = std::move(now);
}

} // namespace

u32 lightFrame() { return gLightFrame; }
std::unordered_map<u32, GhostLightState>& ghostLightStates() { return gStates; }
size_t ghostBurstCount() { return gBursts.size(); }

bool ghostLightsActive() {
    // The environment switch wins over the settings, even when the enhanced lighting is off.
    if (env().forced) return true;
    const port::Settings& s = port::settings();
    return s.ghost_lights.enabled && enhancedEnabled() && s.enhanced_lighting.extra_lights;
}

// The limit is inclusive: a stamp of 100 with n 2 holds in frames 100, 101 and 102. The test for 0
// keeps "never" from counting as recent while the clock is still low.
bool ghostFrameWithin(u32 stamp, u32 n) { return stamp != 0 && gLightFrame - stamp <= n; }

// Records are 536 bytes long; the result is 0 while either pointer to the table is invalid. The
// type is not checked here, so callers pass one below kTypeCount.
u32 ghostTypeParams(u32 type) {
    const u32 record = rd32(lighting::addr(lighting::kTypeParamWord));
    if (!inMem1(record)) return 0;
    const u32 base = rd32(record + 4);
    if (!inMem1(base)) return 0;
    return base + type * 536;
}

bool isGhostActor(u32 actor) {
    if (!inMem1(actor)) return false;
    const u32 type = rd32(actor + 60);
    return type < kTypeCount && (rd16(typeEntry(type) + 8) & 8) != 0;
}

std::string ghostTypeName(u32 type) {
    if (type >= kTypeCount) return "?";
    const u32 name = rd32(typeEntry(type) + 24);
    if (!inMem1(name)) return "?";
    std::string out;
    // Stops after 64 characters if no terminator turns up.
    for (u32 i = 0; i < 64; i++) {
        const char ch = static_cast<char>(rd8(name + i));
        if (!ch) break;
        out += ch;
    }
    return out;
}

u32 ghostAiId(u32 thought) {
    if (!inMem1(thought)) return 0xFFFF;
    const u32 strategy = rd32(thought + 2048);
    if (!inMem1(strategy)) return 0xFFFE;
    const u32 inner = rd32(strategy + 20);
    const u32 high = inMem1(inner) ? rd16(inner + 14) : 0;
    // The low half is the strategy's number and the high half the inner one's: strategy 0xA with
    // inner 2 gives 0x0002000A. An invalid thought gives 0xFFFF, a missing strategy 0xFFFE.
    return high << 16 | rd16(strategy + 14);
}

// Creates the state when there is none; its lastSeen of 0 tells updateGhostLights that it has not
// been filled in yet.
GhostLightState& ghostLightState(u32 ghost) { return gStates[ghost]; }

void linearNormalizedColor(u8 r, u8 g, u8 b, float out[3]) {
    const u8 in[3] = {r, g, b};
    for (int i = 0; i < 3; i++) out[i] = srgbToLinear(in[i]);
    // Dividing by the largest channel makes it 1, so brightness is left to the intensity alone.
    // The floor avoids dividing by zero, and black stays black.
    const float m = std::max({out[0], out[1], out[2], 0.0001f});
    for (int i = 0; i < 3; i++) out[i] /= m;
}

// Noise from -1 to 1 that takes a new value every 6 frames and eases between them; the same frame
// and seed give the same result. Frame 15 lies in step 2 at 3/6, where the easing gives 0.5, so it
// is the mean of the values for steps 2 and 3.
float smoothNoise(u32 frame, u32 seed) {
    auto hash = [](u32 x, u32 s) {
        u32 h = (x * 0x9E3779B1u) ^ (s * 0x85EBCA77u - 1043382333u);
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        return static_cast<float>(h & 0xFFFF) / 32767.5f - 1.0f;
    };
    const float a = hash(frame / 6, seed), b = hash(frame / 6 + 1, seed);
    float e = static_cast<float>(frame % 6) / 6.0f;
    e = e * e * (3 - 2 * e);
    return a + (b - a) * e;
}

// Rises over three frames, 1.67, 2.33 and 3, then falls along a square: age 3 gives 3, age 24
// gives 0.75, and from age 45 on it is 0.
float capturePulse(u32 age) {
    if (age > 44) return 0;
    if (age <= 2) return 1.0f + 2.0f * static_cast<float>(age + 1) / 3.0f;
    const float x = 1.0f - static_cast<float>(age - 3) / 42.0f;
    return 3.0f * x * x;
}

void noteGhostLightAlpha(u32 ghost, u32 alpha) {
    if (!ghostLightsActive() || !inMem1(ghost)) return;
    NoteState& n = gNotes[ghost];
    // Several notes in one frame keep the largest alpha; a note from an earlier frame is replaced.
    if (n.frame == gLightFrame) alpha = std::max(alpha, n.alpha);
    n.alpha = alpha;
    n.frame = gLightFrame;
}

void inspectGhostAi(u32 ghost, u32 message, u32 thought, u32 record) {
    if (!ghostLightsActive() || !isGhostActor(ghost)) return;
    GhostLightState& s = ghostLightState(ghost);
    // Kept for each message, as ghostAiId and the ghost hunt need the pointer later.
    s.thought = thought;
    const u32 type = rd32(ghost + 60);
    if (logging() && gAiLogged.size() < 8 && !gAiLogged.count(type) && inMem1(thought) &&
        inMem1(rd32(thought + 2048))) {
        gAiLogged.insert(type);
        const u32 strategy = rd32(thought + 2048);
        const u32 inner = rd32(strategy + 20);
        log("[ghostlight] AI of %s: thought vt %08X, strategy %08X vt %08X, inner %08X vt %08X\n",
            ghostTypeName(type).c_str(), rd32(thought + 2052), strategy, rd32(strategy), inner,
            inMem1(inner) ? rd32(inner) : 0);
    }
    switch (message) {
    case 2:
        s.inBeamFrame = gLightFrame;
        if (logging() && gLightFrame % 15 == 0) {
            u32 w[8] = {};
            if (inMem1(record))
                for (int i = 0; i < 8; i++) w[i] = rd32(record + 4 * i);
            log("[ghostlight] f%u in beam %08X %s ai %X ev %08X %08X %08X %08X %08X %08X %08X %08X\n", gLightFrame,
                ghost, ghostTypeName(type).c_str(), ghostAiId(thought), w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
        }
        // Returns rather than breaks, so that this message skips the event line below.
        return;
    case 3:
        // Only the first message sets the stamp; a repeat would start the pulse over.
        if (s.captureFrame == 0) s.captureFrame = gLightFrame;
        break;
    case 4: s.hideFrame = gLightFrame; break;
    // logVacuumHold stamps vacuumFrame alone, so message9Frame tells that the message itself came.
    case 9: s.vacuumFrame = s.message9Frame = gLightFrame; break;
    case 12: s.flare = 1; break;
    case 13: case 14: case 15: case 16: case 17: case 18: {
        s.elementFrame = gLightFrame;
        // 13 and 16 give element 1, 14 and 17 give 3, and 15 and 18 give 2; the order differs from
        // that of the messages.
        const u32 el = (message == 13 || message == 16) ? 1 : (message == 14 || message == 17) ? 3 : 2;
        s.hasElementColour = elementColour(el, s.elementColour);
        // Keeps a stronger flare that is already running.
        s.flare = std::max(s.flare, 0.6f);
        break;
    }
    default: return;
    }
    if (logging()) log("[ghostlight] f%u event %u -> %08X %s\n", gLightFrame, message, ghost, ghostTypeName(type).c_str());
}

void logVacuumHold(u32 ghost) {
    if (!ghostLightsActive() || !isGhostActor(ghost)) return;
    ghostLightState(ghost).vacuumFrame = gLightFrame;
    if (logging() && gLightFrame % 15 == 0)
        log("[ghostlight] f%u vacuum holds %08X %s hp %d\n", gLightFrame, ghost, ghostTypeName(rd32(ghost + 60)).c_str(),
            static_cast<s16>(rd16(ghost + 252)));
}

// Works in passes: the state and candidate light of each actor, then the ghosts that left, the
// bursts, the ranking, the shadow weights and the hand-over. It has to run once per main view,
// since the clock and the smoothing steps count calls.
void updateGhostLights(Ctx& ctx) {
    // Advances even while the lights are off, so that old stamps go on ageing.
    gLightFrame++;
    if (!ghostLightsActive()) {
        gStates.clear();
        gBursts.clear();
        return;
    }
    const port::GhostLightSettings& gs = port::settings().ghost_lights;
    const float scale = std::clamp<float>(gs.intensity, 0, 4) * 1.6f;
    const float radiusScale = std::clamp<float>(gs.radius_scale, 0.25f, 3);
    const bool dramatic = gs.dramatic;
    const u32 kept = static_cast<u32>(std::clamp<s32>(gs.max_lights_64, 1, 64));
    if (logging()) logGhostTypes();
    // Seconds for the flicker, counting 30 frames to a second.
    const float t = static_cast<float>(gLightFrame) / 30.0f;

    float M[12];
    const u32 mtx = shadowViewMatrixAddress();
    for (int i = 0; i < 12; i++) M[i] = rdf(mtx + 4 * i);
    static const u32 visibleFn = guestSymbol(lighting::kGhostVisible);
    // The guest calls below may change the registers, and the draw function that runs after this
    // needs its own arguments, so the context is put back after the loop.
    const Ctx saved = ctx;

    const u32 table = lighting::addr(lighting::kActorTable);
    const u32 hero = rd32(table);
    if (logFrame()) {
        if (inMem1(hero))
            log("[ghostlight] f%u retrace %u tamro %.0f,%.0f,%.0f room %u\n", gLightFrame, retraceCount(),
                static_cast<double>(rdf(hero + 68)), static_cast<double>(rdf(hero + 72)),
                static_cast<double>(rdf(hero + 76)), rd32(lighting::addr(lighting::kRoomState) + 12) >> 24);
        if (!gRoomsLogged) {
            gRoomsLogged = true;
            const u32 bounds = rd32(lighting::addr(lighting::kRoomBoundsWord));
            for (u32 room = 0; room < 80 && inMem1(bounds); room++) {
                const u32 e = bounds + room * 48;
                const s32 lo = static_cast<s32>(rd32(e + 8)), hi = static_cast<s32>(rd32(e + 20));
                if (!(lo < hi) || hi - lo > 20000) continue;
                log("[ghostlight] room %2u min %d,%d,%d max %d,%d,%d\n", room, lo, static_cast<s32>(rd32(e + 12)),
                    static_cast<s32>(rd32(e + 16)), hi, static_cast<s32>(rd32(e + 24)), static_cast<s32>(rd32(e + 28)));
            }
        }
    }

    std::vector<Candidate> cands;
    // Bounds the walk through the table, whatever the guest's count says.
    const u32 count = std::min<u32>(rd32(lighting::addr(lighting::kActorCount)), 128);
    for (u32 i = 0; i < count; i++) {
        const u32 a = rd32(table + 4 * i);
        if (!isGhostActor(a)) continue;
        const u32 type = rd32(a + 60);
        const s32 cls = static_cast<s16>(rd16(typeEntry(type) + 20));
        const u32 flags = rd32(a + 64);
        GhostLightState& s = ghostLightState(a);
        // A new ghost, or an address now used by another one, starts afresh. The message stamps
        // are carried over because messages can arrive before the first update, and previousHp of
        // -1 keeps the first reading from counting as a hit.
        if (s.lastSeen == 0 || s.type != type || s.cls != cls) {
            GhostLightState fresh;
            fresh.inBeamFrame = s.inBeamFrame;
            fresh.vacuumFrame = s.vacuumFrame;
            fresh.message9Frame = s.message9Frame;
            fresh.captureFrame = s.captureFrame;
            fresh.hideFrame = s.hideFrame;
            fresh.elementFrame = s.elementFrame;
            fresh.thought = s.thought;
            fresh.hasElementColour = s.hasElementColour;
            std::memcpy(fresh.elementColour, s.elementColour, 3);
            fresh.flare = s.flare;
            fresh.previousHp = -1;
            fresh.type = type;
            fresh.cls = cls;
            // A different phase for each table slot keeps the ghosts from flickering in step.
            fresh.phase = 1.7f * static_cast<float>(i);
            s = fresh;
        }
        s.lastSeen = gLightFrame;

        bool visible;
        // When one of these bits is set the flags decide: 0x200 without the others means visible.
        // Otherwise the game's own function is asked, with the actor's room byte.
        if (flags & 0x6300) visible = (flags & 0x6100) == 0;
        else visible = callGuest(ctx, visibleFn, rd32(a + 180) >> 24, 0xFFFFFFFFu) != 0;
        if (env().diff && visible) logGhostDiff(a);

        float M_ = 0;
        bool drawn = false;
        // Drawing follows this update, so the newest alpha is the one noted in the previous frame.
        // The actor's own byte limits it: a note of 200 and a byte of 128 give 0.50.
        if (auto it = gNotes.find(a); it != gNotes.end() && it->second.frame == gLightFrame - 1) {
            M_ = static_cast<float>(std::min(it->second.alpha, rd8(a + 227))) / 255.0f;
            drawn = true;
        }
        const u32 p = ghostTypeParams(type);
        const s32 hp = static_cast<s16>(rd16(a + 252));
        const s32 maxHp = p ? static_cast<s32>(rd32(p + 28)) : 0;
        const u32 element = p ? rd32(p + 408) : 0;

        // The colour comes from the actor, from the type when that is almost black (a sum of at
        // most 23), and then from the class default. An element colour replaces it, and a shuffled
        // colour replaces both, so the order matters.
        u8 rgb[3] = {static_cast<u8>(rd8(a + 228)), static_cast<u8>(rd8(a + 229)), static_cast<u8>(rd8(a + 230))};
        if (p && rgb[0] + rgb[1] + rgb[2] <= 23)
            for (int c = 0; c < 3; c++) rgb[c] = static_cast<u8>(rd8(p + 508 + c));
        if (rgb[0] + rgb[1] + rgb[2] <= 23) defaultGhostColour(cls, rgb);
        elementColour(element, rgb);
        if (int shuffled[3]; ghostShuffleColor(a, shuffled))
            for (int c = 0; c < 3; c++) rgb[c] = static_cast<u8>(std::clamp(shuffled[c], 0, 255));
        linearNormalizedColor(rgb[0], rgb[1], rgb[2], s.colour);

        // A copy for this frame: s.colour stays without the element tint, and a later burst takes
        // it from there.
        float c[3] = {s.colour[0], s.colour[1], s.colour[2]};
        if (dramatic && ghostFrameWithin(s.elementFrame, 20) && s.hasElementColour) {
            // The tint starts at 0.6, is 0.3 after 10 frames and ends at 20.
            const float w = 0.6f * (1.0f - static_cast<float>(gLightFrame - s.elementFrame) / 20.0f);
            float e[3];
            linearNormalizedColor(s.elementColour[0], s.elementColour[1], s.elementColour[2], e);
            for (int k = 0; k < 3; k++) c[k] = c[k] * (1 - w) + e[k] * w;
        }
        float R, height;
        ghostClassLight(cls, R, height);
        s.radius = R * radiusScale;
        s.position[0] = rdf(a + 68);
        s.position[1] = rdf(a + 72) + height;
        s.position[2] = rdf(a + 76);

        // The stamp outlives the 44 frames of the pulse and then lapses, so a ghost that is still
        // there after 61 frames shines normally again.
        if (s.captureFrame && gLightFrame - s.captureFrame >= 61) s.captureFrame = 0;
        if (s.hideFrame && gLightFrame - s.hideFrame >= 31) s.hideFrame = 0;
        if (s.previousHp >= 0 && hp < s.previousHp) s.hurtFrame = gLightFrame;
        // Health that falls to 0 starts the capture even when message 3 did not come. This needs
        // the old previousHp, which is overwritten just below.
        if (s.previousHp > 0 && hp <= 0 && s.captureFrame == 0 &&
            (ghostFrameWithin(s.vacuumFrame, 10) || ghostFrameWithin(s.hurtFrame, 10)))
            s.captureFrame = gLightFrame;
        s.previousHp = hp;
        s.maxHp = maxHp;

        // A jump in alpha sets off a flare: from 0 to 0.05 gives 0.05 * 6 + 0.4 = 0.7. It must be
        // compared before s.alpha takes the new value.
        if (s.alpha < 0.9f && M_ > s.alpha + 0.02f) s.flare = std::max(s.flare, std::min(1.0f, (M_ - s.alpha) * 6 + 0.4f));
        s.alpha = M_;

        bool vacuumed;
        if (ghostFrameWithin(s.vacuumFrame, 2) || ghostFrameWithin(s.hurtFrame, 8)) vacuumed = true;
        else if (s.message9Frame && !s.captureFrame)
            vacuumed = ghostFrameWithin(s.message9Frame, 300) && ghostFrameWithin(s.vacuumFrame, 30);
        else vacuumed = false;
        const bool capturing = s.captureFrame != 0;
        const bool inBeam = ghostFrameWithin(s.inBeamFrame, 2);

        const float h = maxHp < 1 ? 1.0f : std::clamp(static_cast<float>(hp) / static_cast<float>(maxHp), 0.0f, 1.0f);
        // The struggle grows as health falls: 0.35 at full health, about 0.84 at a quarter, 1 at
        // none.
        const float target = vacuumed ? 0.35f + 0.65f * (1 - h) : 0.0f;
        s.struggle += (target - s.struggle) * 0.25f;
        // The glow rises by half of the difference per frame but falls by 0.15 of it, so it
        // lingers after the beam has left.
        s.beamGlow += ((inBeam ? 1.0f : 0.0f) - s.beamGlow) * (inBeam ? 0.5f : 0.15f);

        const char* state = !visible       ? "hidden"
                            : M_ <= 0.01f  ? (capturing ? "captured" : "invisible")
                            : capturing    ? "capturing"
                            : vacuumed     ? "vacuumed"
                            : inBeam       ? "in-beam"
                            : ghostFrameWithin(s.elementFrame, 20) ? "element-hit"
                            : s.flare > 0.05f ? "flare"
                                              : "visible";

        // K scales the intensity and J the radius.
        float K, J;
        if (dramatic) {
            K = (1 + 0.14f * std::sin(3.7f * t + s.phase) + 0.05f * std::sin(9.1f * t + 2.3f * s.phase)) * (1 + 1.3f * s.flare);
            if (s.beamGlow > 0.01f) K *= 1 + s.beamGlow * (0.35f + 0.45f * smoothNoise(gLightFrame, a));
            J = 1 + 0.2f * s.flare;
            if (s.struggle > 0.01f && !capturing) {
                J += 0.25f * s.struggle;
                // The changed seed gives this noise its own course, apart from that of the beam
                // flicker.
                K *= 1 + 1.6f * s.struggle + 0.5f * s.struggle * smoothNoise(gLightFrame, a ^ 0x55);
            } else if (capturing) {
                const float P = capturePulse(gLightFrame - s.captureFrame);
                J += 0.3f * std::min(1.0f, P);
                K *= std::max(0.05f, P);
            }
        } else if (capturing) {
            J = 1;
            // Without the dramatic style a capture is a plain fade over 20 frames.
            K = std::max(0.0f, 1 - static_cast<float>(gLightFrame - s.captureFrame) / 20.0f);
        } else {
            J = K = 1;
        }
        // Decays after use, so a new flare shows at full strength once; from 1 it falls to about
        // 0.1 in 22 frames.
        s.flare *= 0.9f;

        float A;
        if (!visible || s.hideFrame) A = 0;
        else if (M_ <= 0.01f) A = capturing && dramatic && drawn ? 1.0f : 0.0f;
        else A = M_;
        float T = K * scale * A;
        if (cls == 1) T *= 0.55f;
        // Brightens faster than it dims, which hides single-frame changes.
        s.intensity += (T - s.intensity) * (T > s.intensity ? 0.45f : 0.3f);
        if (s.intensity < 0.005f && T <= 0) s.intensity = 0;

        float v[3];
        // The light is handed over in view space, while s.position stays in world space for the
        // room lookup and a later burst.
        transformPoint(M, s.position, v);
        if (logFrame())
            log("[ghostlight] f%u id %08X type %u %s cls %d el %d state %s a %.2f hp %d/%d flags %08X rgb %02X%02X%02X "
                "world %.0f,%.0f,%.0f view %.0f,%.0f,%.0f I %.2f r %.0f ai %X\n",
                gLightFrame, a, type, ghostTypeName(type).c_str(), cls, static_cast<s32>(element), state,
                static_cast<double>(M_), hp, maxHp, flags, rgb[0], rgb[1], rgb[2], static_cast<double>(s.position[0]),
                static_cast<double>(s.position[1]), static_cast<double>(s.position[2]), static_cast<double>(v[0]),
                static_cast<double>(v[1]), static_cast<double>(v[2]), static_cast<double>(s.intensity),
                static_cast<double>(s.radius * J), ghostAiId(s.thought));
        if (s.intensity > 0.005f) {
            Candidate cand{};
            EnhancedLight& L = cand.light;
            std::memcpy(L.position, v, sizeof v);
            std::memcpy(L.color, c, sizeof c);
            L.radius = s.radius * J;
            L.intensity = s.intensity;
            L.flags = 4;
            L.id = a;
            const int room = roomContaining(s.position);
            // When no room contains the point, the room byte of the actor itself is used.
            setLightRoomBox(L, room >= 0 ? static_cast<u32>(room) : rd32(a + 180) >> 24, s.position);
            const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            // The score halves at 1500 units from the camera, so near lights win over distant ones
            // of equal strength.
            cand.score = L.intensity * L.radius / (1 + len / 1500.0f);
            cands.push_back(cand);
        }
    }
    ctx = saved;
    // Now and then drops the notes of ghosts not drawn for 121 frames or more, which would
    // otherwise gather.
    if (gLightFrame % 256 == 0) std::erase_if(gNotes, [](const auto& e) { return gLightFrame - e.second.frame >= 121; });

    // Leavers: a ghost that vanished while captured leaves a burst.
    for (auto it = gStates.begin(); it != gStates.end();) {
        GhostLightState& s = it->second;
        if (s.lastSeen == gLightFrame) {
            ++it;
            continue;
        }
        if (s.lastSeen != 0) {
            const bool capturing = s.captureFrame != 0;
            // The burst takes over the capture's start, so the pulse goes on instead of beginning
            // again: captured 20 frames ago, it enters at age 20.
            const u32 start = capturing ? s.captureFrame : gLightFrame;
            if (dramatic && (capturing || ghostFrameWithin(s.vacuumFrame, 10) || ghostFrameWithin(s.hurtFrame, 10)) &&
                gLightFrame - start <= 44) {
                GhostBurst b{it->first, {s.position[0], s.position[1], s.position[2]},
                             {s.colour[0], s.colour[1], s.colour[2]}, s.radius, start};
                gBursts.push_back(b);
            }
            it = gStates.erase(it);
            continue;
        }
        // This state was made by a message and has not yet been met in the actor table. It is kept
        // for 60 frames after its newest stamp, so that the ghost can still pick the stamps up.
        const u32 newest = std::max({s.inBeamFrame, s.vacuumFrame, s.message9Frame, s.captureFrame, s.elementFrame});
        if (gLightFrame - newest >= 60) it = gStates.erase(it);
        else ++it;
    }
    // Bursts.
    for (auto it = gBursts.begin(); it != gBursts.end();) {
        const float P = capturePulse(gLightFrame - it->start);
        if (!dramatic || P <= 0) {
            it = gBursts.erase(it);
            continue;
        }
        Candidate cand{};
        EnhancedLight& L = cand.light;
        transformPoint(M, it->position, L.position);
        std::memcpy(L.color, it->colour, sizeof it->colour);
        L.radius = it->radius * (1 + 0.3f * std::min(1.0f, P));
        L.intensity = P * scale;
        L.flags = 4;
        L.id = it->id;
        const int room = roomContaining(it->position);
        // Outside the known rooms the box fields keep the zeros of the empty candidate.
        if (room >= 0) setLightRoomBox(L, static_cast<u32>(room), it->position);
        cand.score = L.intensity * L.radius;
        if (logFrame())
            log("[ghostlight] f%u burst id %08X age %u I %.2f view %.0f,%.0f,%.0f\n", gLightFrame, it->id,
                gLightFrame - it->start, static_cast<double>(L.intensity), static_cast<double>(L.position[0]),
                static_cast<double>(L.position[1]), static_cast<double>(L.position[2]));
        cands.push_back(cand);
        ++it;
    }
    stableSort(cands, [](const Candidate& x, const Candidate& y) { return x.score > y.score; });
    // The weakest lights are cut from the list alone; their states go on, so they can return
    // without starting anew.
    if (cands.size() > kept) cands.resize(kept);

    // Shadow casters: the strongest lights, held over frames.
    std::vector<u32> chosen;
    if (gs.shadows) {
        std::vector<std::pair<float, u32>> pairs;
        for (const Candidate& cand : cands) {
            if (!(cand.light.intensity > 0.3f)) continue;
            float w = cand.score;
            if (auto it = gStates.find(cand.light.id); it != gStates.end()) {
                // The remembered score sinks by 1.5 percent per frame, so a brief dip does not
                // cost a light its place.
                w = std::max(it->second.shadowScore * 0.985f, w);
                it->second.shadowScore = w;
                // A light that already casts gets a bonus for the ranking only, after its score
                // was stored: against a caster at 1000 a rival needs more than 1350. This keeps
                // shadows from jumping to and fro.
                if (it->second.shadowWeight > 0.5f) w *= 1.35f;
            }
            pairs.push_back({w, cand.light.id});
        }
        stableSort(pairs, [](const auto& x, const auto& y) { return x.first > y.first; });
        const size_t n = std::max<u32>(xlShadowCount(), 2);
        for (size_t i = 0; i < pairs.size() && i < n; i++) chosen.push_back(pairs[i].second);
    }
    for (auto& [id, s] : gStates) {
        const bool isChosen = std::find(chosen.begin(), chosen.end(), id) != chosen.end();
        // Covers a quarter of the way per frame, 0.25, 0.44, 0.58 and so on, so shadows fade in
        // and out rather than switch.
        s.shadowWeight += ((isChosen ? 1.0f : 0.0f) - s.shadowWeight) * 0.25f;
        if (s.shadowWeight < 0.02f && !isChosen) s.shadowWeight = 0;
    }
    std::vector<EnhancedLight> lights;
    lights.reserve(cands.size());
    u32 shadowed = 0;
    for (const Candidate& cand : cands) {
        EnhancedLight L = cand.light;
        // Lights still fading out count too, so at most 16 carry a shadow in one frame.
        if (gs.shadows && shadowed < 16) {
            if (auto it = gStates.find(L.id); it != gStates.end() && it->second.shadowWeight > 0) {
                // Bit 0 asks for the shadow and bits 8 to 15 hold its weight: 0.5 becomes 128, and
                // flags 4 turn into 0x8005. beginMainView clears the same bits for its comparison.
                L.flags |= 1u | u32{shadowWeightByte(it->second.shadowWeight)} << 8;
                shadowed++;
            }
        }
        if (logFrame())
            log("[ghostlight] f%u light %u id %08X view %.0f,%.0f,%.0f rgb %.2f,%.2f,%.2f r %.0f I %.2f flags %u\n",
                gLightFrame, static_cast<u32>(lights.size()), L.id, static_cast<double>(L.position[0]),
                static_cast<double>(L.position[1]), static_cast<double>(L.position[2]), static_cast<double>(L.color[0]),
                static_cast<double>(L.color[1]), static_cast<double>(L.color[2]), static_cast<double>(L.radius),
                static_cast<double>(L.intensity), L.flags);
        lights.push_back(L);
    }
    // The comparison holds back the lights of every second frame only here, after the states have
    // moved on, so both halves show the same animation.
    if (abOn() && gLightFrame % 2 == 1) return;
    if (!lights.empty()) addEnhancedLights(lights.data(), static_cast<u32>(lights.size()));
}

namespace testing {
void resetGhostLights() {
    env().loaded = false;
    // The clock and the stamps must go back together: a stamp left ahead of the clock would wrap
    // the unsigned difference and look very old.
    gLightFrame = 1;
    gStates.clear();
    gNotes.clear();
    gBursts.clear();
    gAiLogged.clear();
    gDiffCopies.clear();
    gTypesLogged = false;
    gRoomsLogged = false;
}
} // namespace testing

} // namespace recomp
