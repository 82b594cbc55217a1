// Once per main view: the house's own light sources become coloured point lights that fade in and
// out, may flicker, and merge when several emitters of one kind stand close together.
#include "recomp/world_lights/world_lights.h"

#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/silly_world.h"
#include "recomp/shadows/shadow_view.h"

#include "port/settings/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace recomp {

namespace testing {
// Builds the point lights for one main view and hands them to addEnhancedLights in view space.
// collectWorldLights walks the guest's emitter list and turns emitters with a known table row into
// candidates, merges close ones, then adds map lamps, the scanner glow, the spray and lightning.
// It relies on the hooks in emitters.cpp, which fill the emitter and resource maps and stamp
// lightning strikes in the shared WorldLightState. Fades in that state advance by one step a pass,
// so running a pass twice for one view would speed them up.
void resetEmitterLights();
}

namespace {

// The most emitters one walk visits, whatever the links in guest memory say.
constexpr u32 kMaxEmitters = 512;

// The emitter list: the manager's head and its first emitter.
struct EmitterList {
    // The walks stop when a link comes back to this address. An empty list has first equal to
    // head, and so has the zero pair returned on a bad pointer, so neither gives a single step.
    u32 head = 0;
    u32 first = 0;
};

// Follows manager, head and first emitter, checking each pointer before reading through it. The
// first emitter is left unchecked because the walks test it themselves.
EmitterList emitterList() {
    const u32 manager = rd32(lighting::addr(lighting::kParticleManagerWord) + 2740);
    if (!isGuestPointer(manager)) return {};
    const u32 head = rd32(manager + 672);
    if (!isGuestPointer(head)) return {};
    return {head, rd32(head + 524)};
}

// The range check comes before the index, so a kind outside the settings array counts as off.
// Callers add the forced switch themselves.
bool kindOn(s32 kind) {
    const port::WorldLightSettings& w = port::settings().world_lights;
    return kind >= 0 && kind < port::kWorldLightKinds && w.kind_on[kind];
}
// The player's factor for a kind, held to 0 to 3. A kind outside the array gets 1, which leaves
// the intensity as it is.
float kindGain(s32 kind) {
    const port::WorldLightSettings& w = port::settings().world_lights;
    return kind >= 0 && kind < port::kWorldLightKinds ? std::clamp<float>(w.kind_intensity[kind], 0, 3) : 1.0f;
}

void colourFromSrgb(const u8 rgb[3], float out[3]) { linearNormalizedColor(rgb[0], rgb[1], rgb[2], out); }

// Gathers the lights of one pass. m must hold the view matrix before the first add.
struct Builder {
    float m[12];
    std::vector<EnhancedLight> lights;

    // Only the light's position goes into view space; the room box is worked out from the world
    // position. A negative room means none was found, and the light then gets no box.
    void add(const float world[3], const float colour[3], float radius, float intensity, u32 flags, u32 id, int room) {
        EnhancedLight L{};
        transformPoint(m, world, L.position);
        std::memcpy(L.color, colour, sizeof L.color);
        L.radius = radius;
        L.intensity = intensity;
        L.flags = flags;
        L.id = id;
        if (room >= 0) setLightRoomBox(L, static_cast<u32>(room), world);
        lights.push_back(L);
    }
};

// The candle test walks the whole list, so it keeps the walk's cap: a cyclic list cannot hang the game.
void candleTest(WorldLightState& s) {
    // The frame is widened before the comparison so that -1, meaning no test, never matches a
    // frame number. If both tests name the same frame, blowing out wins.
    const bool blow = static_cast<s64>(s.frame) == s.blowoutFrame;
    const bool relight = !blow && static_cast<s64>(s.frame) == s.relightFrame;
    if (!blow && !relight) return;
    const EmitterList list = emitterList();
    u32 walked = 0;
    for (u32 e = list.first; isGuestPointer(e) && e != list.head && walked < kMaxEmitters; e = rd32(e + 524), walked++) {
        const u32 owner = rd32(e + 196);
        // The owner must point back at this emitter before its state byte is written, otherwise
        // the write could land in a record that belongs to something else. Emitters with flag 0x40
        // are left alone.
        if (!isGuestPointer(owner) || rd32(owner + 48) != e || (rd16(e + 190) & 0x40)) continue;
        if (blow && rd8(owner + 16) == 1) {
            // 0x000C keeps bit 0x08, so the walk still accepts the emitter, but clears 0x02, so
            // emitterLitLevel sees it as no longer emitting and fades it. Relighting writes
            // 0x000E, which sets 0x02 again.
            wr16(e + 190, 0x000C);
            wr8(owner + 16, 4);
            log("[worldlight] f%u test: candle %08X blown out\n", s.frame, e);
        } else if (relight && rd8(owner + 16) == 4) {
            wr16(e + 190, 0x000E);
            wr8(owner + 16, 1);
            log("[worldlight] f%u test: candle %08X relit\n", s.frame, e);
        }
    }
}

// Costly: for each candle emitter it reads all 6,291,456 aligned words from 0x80000000 up to
// 0x81800000. It is therefore run on one frame only, at log level 3 or above.
void candleReferenceScan() {
    const EmitterList list = emitterList();
    u32 walked = 0;
    for (u32 e = list.first; isGuestPointer(e) && e != list.head && walked < kMaxEmitters; e = rd32(e + 524), walked++) {
        if (!std::string(emitterName(e)).starts_with("candle")) continue;
        for (u32 a = 0x80000000; a < 0x81800000; a += 4)
            if (rd32(a) == e) log("[worldlight] emitter %08X referenced at %08X\n", e, a);
    }
}

} // namespace

// The sRGB decoding curve. Bytes 0 to 10 fall on the straight part, for 10 / 255 is 0.0392; from
// 11 up the power applies, and 255 gives 1.
float srgbToLinear(u8 c) {
    const float x = static_cast<float>(c) / 255.0f;
    return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

// The matrix is three rows of four, with the translation in the last column. out must not be the
// same array as p, since out[0] is written before the later rows read p[0].
void transformPoint(const float m[12], const float p[3], float out[3]) {
    for (int r = 0; r < 3; r++) out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
}

// Repeatable noise from -1 to 1: the same number always gives the same value, so no state is kept.
// The arithmetic is unsigned because it is meant to wrap. For 0, v is 1376312589 and the result is
// about -0.28.
float noiseHash(s32 n0) {
    u32 n = static_cast<u32>(n0);
    n = n ^ (n << 13);
    const u32 v = (n * (n * n * 15731u + 789221u) + 1376312589u) & 0x7FFFFFFFu;
    return 1.0f - static_cast<float>(v) / 1073741824.0f;
}

// Blends the noise of two neighbouring whole steps along a cosine, so the curve has no corners at
// the steps; halfway between them each counts for half. Each seed starts 7919 steps further along
// the same noise, and the unsigned sums let large seeds wrap without signed overflow.
float lampFlicker(float x, s32 seed) {
    const float b = std::floor(x);
    const float s = (1 - std::cos(std::numbers::pi_v<float> * (x - b))) / 2;
    const s32 k = static_cast<s32>(static_cast<u32>(static_cast<s32>(b)) + static_cast<u32>(seed) * 7919u);
    return noiseHash(k) * (1 - s) + noiseHash(static_cast<s32>(static_cast<u32>(k) + 1)) * s;
}

// Three speeds of noise whose weights add up to 1, so the swing is at most 0.32 times amount. An
// amount of 1 gives 0.68 to 1.32; the floor of 0.25 matters only for amounts above about 2.3.
float flickerFactor(float t, s32 seed, float amount) {
    const float g = 1 + (0.55f * lampFlicker(2.1f * t, seed) + 0.3f * lampFlicker(6.3f * t, seed + 101) +
                         0.15f * lampFlicker(13.7f * t, seed + 211)) *
                            0.32f * amount;
    return std::max(g, 0.25f);
}

// Both frames are set to -1 first, so a missing or unreadable variable leaves the tests off, and a
// single number sets only the blow-out.
void readBlowoutTest() {
    WorldLightState& s = worldLightState();
    s.blowoutFrame = s.relightFrame = -1;
    if (const char* v = std::getenv("TK_TEST_BLOWOUT")) std::sscanf(v, "%d,%d", &s.blowoutFrame, &s.relightFrame);
}

// The forced switch wins over all settings; without it three separate switches must be on.
bool worldLightsActive() {
    if (worldLightState().forced) return true;
    const port::Settings& s = port::settings();
    return s.world_lights.enabled && enhancedEnabled() && s.enhanced_lighting.extra_lights;
}

void collectWorldLights(Ctx& ctx) {
    WorldLightState& s = worldLightState();
    // Counts every call, even one that returns early, so the age of a lightning strike and the
    // test frames keep running while the lights are off.
    s.frame++;
    s.ctx = &ctx;
    s.roomLitCache.clear();
    // Takes the context pointer back on every way out, including the early returns, so the shared
    // state never keeps a pointer to it after the pass.
    struct Clear {
        WorldLightState& s;
        ~Clear() { s.ctx = nullptr; }
    } clear{s};
    const port::WorldLightSettings& ws = port::settings().world_lights;

    const u32 roomTable = rd32(lighting::addr(lighting::kRoomTableWord));
    const u32 roomWord = rd32(lighting::addr(lighting::kRoomState) + 12);
    // The room number is the top byte of the word. The signed test rejects a word whose top bit is
    // set, which leaves rooms 0 to 127.
    if (s.roomLightsOn && isGuestPointer(roomTable) && static_cast<s32>(roomWord) >= 0) {
        const u32 r = roomWord >> 24;
        // Records are 332 bytes long and the light flag is in byte 6, so room 2 is read at 670
        // bytes into the table.
        const u32 at = roomTable + r * 332 + 6;
        // The table's pointer is checked, the room's record is not: a table near the end of MEM1 puts it
        // past the end.
        if (isGuestPointer(at) && !(rd8(at) & 0x80)) {
            wr8(at, rd8(at) | 0x80);
            log("[worldlight] f%u room %u light on (test aid)\n", s.frame, r);
        }
    }
    // The level doubles as the interval: 1 logs every pass, 30 every thirtieth. The first test
    // must stay in front, as a level of 0 would divide by zero.
    const bool logFrame = s.logLevel >= 1 && s.frame % static_cast<u32>(s.logLevel) == 0;
    const bool active = worldLightsActive();
    if (!logFrame && !active) return;
    candleTest(s);

    // Emitter walk.
    std::vector<LightCandidate> cands;
    const EmitterList list = emitterList();
    u32 walked = 0;
    for (u32 e = list.first; isGuestPointer(e) && e != list.head && walked < kMaxEmitters; e = rd32(e + 524)) {
        // Counted before any skip, so the total covers emitters that give no light as well.
        walked++;
        const u16 flags = static_cast<u16>(rd16(e + 190));
        const float pos[3] = {rdf(e + 532), rdf(e + 536), rdf(e + 540)};
        const ResourceEntry* entry = nullptr;
        // Two steps: emitter address to resource address, then resource to its name and row. If
        // either is unknown, entry stays null and the emitter is logged as "?" and skipped.
        if (auto em = s.emitters.find(e); em != s.emitters.end())
            if (auto r = s.resources.find(em->second); r != s.resources.end()) entry = &r->second;
        if (logFrame) {
            const u32 owner = rd32(e + 196);
            log("[worldlight] f%u emitter %08X %-16s flags %04X pos %.0f,%.0f,%.0f particles %d owner %08X state %d\n",
                s.frame, e, entry ? entry->name.c_str() : "?", flags, static_cast<double>(pos[0]),
                static_cast<double>(pos[1]), static_cast<double>(pos[2]),
                emitterParticleCount(e), owner,
                isGuestPointer(owner) ? static_cast<s32>(rd8(owner + 16)) : -1);
        }
        // Wants bit 0x08 set and 0x40 clear, so 0x000E passes and 0x004E does not. A resource
        // without a table row and a position of exactly 0,0,0 are dropped too.
        if (!entry || !entry->row || (flags & 0x48) != 0x08 || (pos[0] == 0 && pos[1] == 0 && pos[2] == 0)) continue;
        const WorldLightKind* row = entry->row;
        if (!kindOn(row->kind) && !s.forced) continue;
        // Call this once per emitter and pass: each call moves the smoothed level one step and
        // marks its record as in use.
        float lit = emitterLitLevel(e, flags);
        const float at[3] = {pos[0], pos[1] + row->heightOffset, pos[2]};
        if (row->kind == kKindLamps) {
            // Emitters of the lamp kind also follow their room's light. The fade closes 30% of the
            // gap each pass, so switching on gives 0.3, 0.51, 0.66. It shares a map with the map
            // lamps, under a key made from the emitter's address.
            float& fade = s.lampFades[e ^ 0x57300000u];
            const int room = roomContaining(at);
            fade += ((room >= 0 && roomLit(static_cast<u32>(room)) ? 1.0f : 0.0f) - fade) * 0.3f;
            // The easing alone would only creep towards zero, so a small rest is cut off.
            if (fade < 0.01f) fade = 0;
            lit *= fade;
        }
        cands.push_back({{at[0], at[1], at[2]}, row, e, 1, lit});
    }
    s.lastEmitterCount = walked;
    // Counts walks, not frames. Every 256th walk drops the glow records not touched for more than
    // 300 walks; without this, records of emitters that are gone would pile up.
    s.passes++;
    if ((s.passes & 0xFF) == 0)
        std::erase_if(s.glow, [&](const auto& g) { return s.passes - g.second.lastPass > 300; });
    if (s.logLevel >= 3 && s.frame == 200) candleReferenceScan();
    // A pass that runs only for its log ends here: it has moved the fades on but adds no lights.
    if (!active) return;

    // Merge nearby emitters of one row into one light.
    if (ws.merge_nearby) {
        // Each candidate not yet taken starts a group and collects later ones of its row. Distance
        // is measured from that first one, not from the growing group: with a radius of 150 and
        // candles at 0, 100 and 200, the first two merge and the third stays alone.
        std::vector<bool> consumed(cands.size(), false);
        std::vector<LightCandidate> merged;
        for (size_t i = 0; i < cands.size(); i++) {
            if (consumed[i]) continue;
            const LightCandidate& c = cands[i];
            const float R = c.row->mergeRadius;
            std::vector<size_t> group{i};
            // A merge radius of 0 in the table means that row never merges.
            if (R > 0)
                for (size_t j = i + 1; j < cands.size(); j++) {
                    if (consumed[j] || cands[j].row != c.row) continue;
                    float d2 = 0;
                    for (int a = 0; a < 3; a++) d2 += (cands[j].position[a] - c.position[a]) * (cands[j].position[a] - c.position[a]);
                    // A damaged position gives a NaN distance, which must not pass for a near one.
                    if (!(d2 <= R * R)) continue;
                    consumed[j] = true;
                    group.push_back(j);
                }
            LightCandidate out{{0, 0, 0}, c.row, c.id, static_cast<u32>(group.size()), 0};
            float wsum = 0;
            for (size_t g : group) {
                // The extra 0.05 keeps the sum of weights above zero when all members are dark, so
                // the division below holds. With one member at 1 and one at 0, the weights 1.05
                // and 0.05 put the centre about 95% of the way to the lit one.
                const float w = cands[g].lit + 0.05f;
                for (int a = 0; a < 3; a++) out.position[a] += w * cands[g].position[a];
                wsum += w;
                // The lowest address names the group, so its id and flicker do not depend on the
                // order of the list.
                out.id = std::min(out.id, cands[g].id);
                out.lit += cands[g].lit;
            }
            for (int a = 0; a < 3; a++) out.position[a] /= wsum;
            merged.push_back(out);
        }
        cands = std::move(merged);
    }

    Builder b;
    // Must be read before the first add, which transforms by it.
    const u32 mtx = shadowViewMatrixAddress();
    for (int i = 0; i < 12; i++) b.m[i] = rdf(mtx + 4 * i);
    b.lights.reserve(cands.size() + 1);
    const float overall = std::clamp<float>(ws.intensity(), 0, 3);
    // Flicker time advances by one for every 30 passes.
    const float t = static_cast<float>(s.frame) / 30.0f;
    const u32 n = xlShadowCount();

    for (const LightCandidate& c : cands) {
        if (c.lit < 0.01f) continue;
        const WorldLightKind& row = *c.row;
        float colour[3];
        colourFromSrgb(row.colour, colour);
        // One member leaves the row's radius unchanged. Eight give 8^0.6 = 3.48 and a factor of
        // 1.37, so a candle's 360 becomes about 494.
        const float radius = ((std::pow(static_cast<float>(c.members), 0.6f) - 1) * 0.15f + 1) * row.radius;
        // lit is the sum over the group and may exceed 1. The power keeps groups from growing too
        // bright: three full candles sum to 3 but shine only 1.93 times as strongly as one.
        float intensity = row.intensity * std::pow(c.lit, 0.6f) * overall * kindGain(row.kind);
        if (ws.flicker && row.flicker > 0) intensity *= flickerFactor(t, static_cast<s32>(c.id >> 4), row.flicker);
        // Kinds 0, 1 and 4 get the extra bit 8 if their blue is at most 119: "candle" with 0x55
        // does, "candle_vio" and "iceball" with 0xFF do not.
        u32 flags = (row.kind == 0 || row.kind == 1 || row.kind == 4) && row.colour[2] <= 119 ? 14 : 6;
        bool shadow = false;
        // Fire effects are judged by the table's radius, not by the one widened through merging. A
        // group has at least one member, so with nine or more shadows every candle qualifies;
        // below that it takes a group of three.
        switch (row.kind) {
        case kKindFireEffects: shadow = row.radius >= 450; break;
        case kKindFires: shadow = true; break;
        case kKindCandles: shadow = c.members >= 3 || (c.members >= 1 && n >= 9); break;
        case kKindLamps: shadow = n > 8; break;
        default: break;
        }
        if (shadow) flags |= 1;
        const int room = roomContaining(c.position);
        // An id made from the emitter's address stays the same from pass to pass, which a place in
        // the list would not.
        b.add(c.position, colour, radius, intensity, flags, c.id ^ 0x57000000u, room);
        if (logFrame) {
            const EnhancedLight& L = b.lights.back();
            log("[worldlight] f%u light %-12s x%d lit %.2f world %.0f,%.0f,%.0f view %.0f,%.0f,%.0f I %.2f r %.0f\n",
                s.frame, row.name, static_cast<int>(c.members), static_cast<double>(c.lit),
                static_cast<double>(c.position[0]), static_cast<double>(c.position[1]),
                static_cast<double>(c.position[2]), static_cast<double>(L.position[0]),
                static_cast<double>(L.position[1]), static_cast<double>(L.position[2]), static_cast<double>(intensity),
                static_cast<double>(radius));
        }
    }

    // Map lamps.
    if (kindOn(kKindLamps) || s.forced) {
        loadMapLamps();
        for (const MapLamp& lamp : s.lamps) {
            // Lamps in rooms that are not visible are skipped before the easing, so their fade
            // stands still and goes on from there when the room is seen again.
            if (lamp.room < 0 || !roomVisible(static_cast<u32>(lamp.room))) continue;
            float& fade = s.lampFades[lamp.id];
            fade += ((roomLit(static_cast<u32>(lamp.room)) ? 1.0f : 0.0f) - fade) * 0.3f;
            if (fade < 0.01f) {
                fade = 0;
                continue;
            }
            // The default applies when the room has no colour or a colour of 0. The bytes are red,
            // green, blue from the top: 255, 216 and 160 here.
            u32 rgb = 0xFFD8A0;
            if (auto it = s.roomColours.find(lamp.room); it != s.roomColours.end() && it->second != 0) rgb = it->second;
            const u8 bytes[3] = {static_cast<u8>(rgb >> 16), static_cast<u8>(rgb >> 8), static_cast<u8>(rgb)};
            float colour[3];
            colourFromSrgb(bytes, colour);
            if (discoOn()) discoLightColor(colour);
            // Chandeliers are half as bright again and reach further than other lamps. Their
            // flicker amount of 0.12 allows a swing of under 4%.
            float intensity = (lamp.chandelier ? 1.5f : 1.0f) * overall * kindGain(kKindLamps);
            if (lamp.chandelier && ws.flicker) intensity *= flickerFactor(t, static_cast<s32>(lamp.id), 0.12f);
            intensity *= fade;
            b.add(lamp.position, colour, lamp.chandelier ? 950.0f : 520.0f, intensity, n > 8 ? 7 : 6, lamp.id, lamp.room);
            if (logFrame)
                log("[worldlight] f%u lamp %s room %d world %.0f,%.0f,%.0f rgb %06X\n", s.frame,
                    lamp.chandelier ? "chandelier" : "lamp", lamp.room, static_cast<double>(lamp.position[0]),
                    static_cast<double>(lamp.position[1]), static_cast<double>(lamp.position[2]), rgb);
        }
    }

    const u32 hero = rd32(lighting::addr(lighting::kActorTable));
    const bool heroOk = isGuestPointer(hero);

    // Scanner glow.
    if ((kindOn(kKindSparkles) || s.forced) && heroOk) {
        const u32 scanner = rd32(hero + 1964);
        // The scanner counts only with both 0x60 bits clear and the word at offset 60 equal to 10.
        if (isGuestPointer(scanner) && (rd8(scanner + 66) & 0x60) == 0 && rd32(scanner + 60) == 10) {
            const float p[3] = {rdf(scanner + 68), rdf(scanner + 72) + 10, rdf(scanner + 76)};
            const float above = rdf(scanner + 72) - rdf(hero + 72);
            if (logFrame) log("[worldlight] f%u pko %.0f above Tamro\n", s.frame, static_cast<double>(above));
            // The height is compared without the 10 added for the light: with the hero at 0, a
            // scanner at 106 glows, at 116. A scanner with x and z both exactly 0 is ignored.
            if (above > 105 && (rdf(scanner + 68) != 0 || rdf(scanner + 76) != 0)) {
                static constexpr float kGlow[3] = {0.35f, 1.0f, 0.45f};
                b.add(p, kGlow, 230, 0.7f * overall * kindGain(kKindSparkles), 2, 0x57006000u, roomContaining(p));
                log("[worldlight] f%u pko glow at %.0f,%.0f,%.0f\n", s.frame, static_cast<double>(p[0]),
                    static_cast<double>(p[1]), static_cast<double>(p[2]));
            }
        }
    }

    // The hero's elemental spray.
    {
        struct SprayRow {
            u8 rgb[3];
            float radius, intensity;
            u32 flags;
        };
        // Indexed by element minus 2, so the order must stay that of elements 2, 3 and 4.
        static constexpr SprayRow kSpray[3] = {
            {{0xFF, 0x96, 0x37}, 750, 2.2f, 15}, {{0x46, 0x8C, 0xFF}, 480, 0.7f, 6}, {{0x96, 0xE6, 0xFF}, 480, 0.7f, 6}};
        const u32 nozzle = heroOk ? rd32(hero + 1956) : 0;
        const u32 element = heroOk ? rd32(hero + 4480) : 0;
        // These values are for fading out. Switching the spray kind off ends here too, so the
        // light fades instead of vanishing.
        float target = 0, rate = 0.25f;
        if (heroOk && isGuestPointer(nozzle) && element >= 2 && element <= 4 && (kindOn(kKindSprays) || s.forced)) {
            // Element and position are kept in the state, so the fading light keeps its colour and
            // place after the spray stops.
            s.sprayElement = static_cast<s32>(element);
            float dx = rdf(nozzle + 68) - rdf(hero + 68), dz = rdf(nozzle + 76) - rdf(hero + 76);
            const float len = std::sqrt(dx * dx + dz * dz);
            // Makes the level direction from hero to nozzle one unit long; the light sits 170
            // units beyond the nozzle. At 1 unit or less the division is skipped, and the short
            // offset is used as it is.
            if (len > 1) {
                dx /= len;
                dz /= len;
            }
            s.sprayPosition[0] = rdf(nozzle + 68) + 170 * dx;
            s.sprayPosition[1] = rdf(nozzle + 72) + 10;
            s.sprayPosition[2] = rdf(nozzle + 76) + 170 * dz;
            target = 1;
            rate = 0.35f;
        }
        s.sprayLevel += (target - s.sprayLevel) * rate;
        // Element 0 means nothing was sprayed yet and would index before the table. After release
        // the level drops by a quarter each pass and falls below 0.01 on the seventeenth.
        if (s.sprayElement != 0 && s.sprayLevel > 0.01f) {
            const SprayRow& row = kSpray[s.sprayElement - 2];
            float colour[3];
            colourFromSrgb(row.rgb, colour);
            float intensity = row.intensity * s.sprayLevel * overall * kindGain(kKindSprays);
            if (s.sprayElement == 2 && ws.flicker) intensity *= flickerFactor(1.6f * t, 77, 1.0f);
            b.add(s.sprayPosition, colour, row.radius, intensity, row.flags, 0x57005000u, roomContaining(s.sprayPosition));
            log("[worldlight] f%u spray element %d world %.0f,%.0f,%.0f I %.2f\n", s.frame, s.sprayElement,
                static_cast<double>(s.sprayPosition[0]), static_cast<double>(s.sprayPosition[1]),
                static_cast<double>(s.sprayPosition[2]), static_cast<double>(intensity));
        }
    }

    // Lightning.
    if (s.lightningFrame != 0 && (kindOn(kKindLightning) || s.forced)) {
        const u32 age = s.frame - s.lightningFrame;
        if (age <= 44) {
            // Full for ages 0 to 2, a dip to 0.35 up to 5, a second flash of 0.9 up to 8, then a
            // decay that starts at 1 at age 9 and is down to about 0.02 at 44.
            const float env = age <= 2 ? 1.0f : age <= 5 ? 0.35f : age <= 8 ? 0.9f : std::exp(-(static_cast<float>(age) - 9) / 9);
            const u32 cam = lighting::addr(lighting::kCameraRecord);
            float p[3] = {rdf(cam + 36), rdf(cam + 40), rdf(cam + 44)};
            int room = -1;
            if (heroOk) {
                const float anchor[3] = {rdf(hero + 68), rdf(hero + 72) + 100, rdf(hero + 76)};
                const float d[3] = {p[0] - anchor[0], p[1] - anchor[1], p[2] - anchor[2]};
                const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                // The light starts at the camera and is pulled in along the same line to 700 units
                // from a point 100 above the hero. A camera 1400 away puts it halfway. Without a
                // hero it stays at the camera and has no room.
                if (len > 700)
                    for (int a = 0; a < 3; a++) p[a] = anchor[a] + d[a] / len * 700;
                room = roomContaining(anchor);
            }
            std::memcpy(s.lightningPosition, p, sizeof p);
            log("[worldlight] f%u lightning flash at %.0f,%.0f,%.0f env %.2f\n", s.frame, static_cast<double>(p[0]),
                static_cast<double>(p[1]), static_cast<double>(p[2]), static_cast<double>(env));
            const float intensity = overall * env * 2.5f * kindGain(kKindLightning);
            static constexpr float kColour[3] = {0.62f, 0.78f, 1.0f};
            if (intensity > 0.01f) b.add(p, kColour, 1900, intensity, 6, 0x5700FFFFu, room);
        }
    }

    s.lastLightCount = static_cast<u32>(b.lights.size());
    // For comparing with and without: on odd frames the lights are built and counted but not
    // handed over, and the summary log is skipped.
    if (s.ab && s.frame % 2 == 1) return;
    if (!b.lights.empty()) addEnhancedLights(b.lights.data(), static_cast<u32>(b.lights.size()));
    if (logFrame) {
        log("[worldlight] f%u %d emitters, %zu lights\n", s.frame, static_cast<int>(walked), b.lights.size());
        if (heroOk) {
            const float raised[3] = {rdf(hero + 68), rdf(hero + 72) + 50, rdf(hero + 76)};
            const int room = roomContaining(raised);
            // Prints the game's own room number beside the one found from the hero's raised
            // position, so the two can be compared.
            log("[worldlight] f%u tamro room id %u table room %d lit %d visible %d\n", s.frame, roomWord >> 24, room,
                room >= 0 ? static_cast<int>(roomLit(static_cast<u32>(room))) : 0,
                room >= 0 ? static_cast<int>(roomVisible(static_cast<u32>(room))) : -1);
            const u32 nozzle = rd32(hero + 1956);
            const bool nz = isGuestPointer(nozzle);
            log("[worldlight] f%u tamro %.0f,%.0f,%.0f v50 %.2f,%.2f,%.2f v5c %.2f,%.2f,%.2f mode %d nozzle %.0f,%.0f,%.0f\n",
                s.frame, static_cast<double>(rdf(hero + 68)), static_cast<double>(rdf(hero + 72)),
                static_cast<double>(rdf(hero + 76)), static_cast<double>(rdf(hero + 80)),
                static_cast<double>(rdf(hero + 84)), static_cast<double>(rdf(hero + 88)),
                static_cast<double>(rdf(hero + 92)), static_cast<double>(rdf(hero + 96)),
                static_cast<double>(rdf(hero + 100)), s.sprayElement, nz ? static_cast<double>(rdf(nozzle + 68)) : 0.0,
                nz ? static_cast<double>(rdf(nozzle + 72)) : 0.0, nz ? static_cast<double>(rdf(nozzle + 76)) : 0.0);
        }
    }
}

namespace testing {
void resetWorldLights() {
    // Must come first: it replaces the whole state and would wipe the values read below.
    resetEmitterLights();
    readBlowoutTest();
    worldLightState().roomLightsOn = envFlag("TK_ROOM_LIGHTS_ON");
}
} // namespace testing

// Reads the same test switches at program start. It may run before or after the initialiser in
// emitters.cpp, since the state is built on demand and the two set different fields.
[[maybe_unused]] static const bool gCollectInit = [] {
    readBlowoutTest();
    worldLightState().roomLightsOn = envFlag("TK_ROOM_LIGHTS_ON");
    return true;
}();

} // namespace recomp
