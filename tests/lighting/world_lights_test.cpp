// World lights on the fake guest: resources named by the light table, emitter lit levels, merging,
// shadow rules, lightning, JMP tables of the map archives, and the emitter walk's cap.
#include "lighting/lighting_env.h"

#include "recomp/menu_services.h"
#include "support/captured_output.h"

#include <cmath>
#include <cstdint>

namespace lighttest {
namespace {

constexpr u32 kManager = 0x80450000, kHead = 0x80451000, kEmitters = 0x80460000;
constexpr u32 kResource = 0x80470000, kName = 0x80471000;

void worldOn() {
    port::settings().enhanced_lighting.enabled = true;
    applyEnhancedSettings();
    ASSERT_TRUE(worldLightsActive());
}

// Registers a resource through the getter hook.
void resource(u32 address, const char* path) {
    for (size_t i = 0; i <= std::strlen(path); i++) wr8(kName + static_cast<u32>(i), static_cast<u8>(path[i]));
    guest().setBody(lighting::kResourceGetter, [address](Ctx& x) { x.r[3] = address; });
    Ctx c = gxgame::context({0x80480000, 0, kName});
    hook(lighting::kResourceGetter, c);
}

// Emitter i made from `res` at a position, emitting with n particles; the list links them in order.
u32 emitter(u32 i, u32 res, float x, float y, float z, u32 particles = 40) {
    const u32 e = kEmitters + i * 0x400;
    guest().setBody(lighting::kEmitterCreate, [e](Ctx& x) { x.r[3] = e; });
    Ctx c = gxgame::context({0, res});
    hook(lighting::kEmitterCreate, c);
    wr16(e + 190, 0x0A);
    wr32(e + 116, particles);
    putVec(e + 532, x, y, z);
    return e;
}
void link(const std::vector<u32>& list) {
    wr32(lighting::kParticleManagerWord + 2740, kManager);
    wr32(kManager + 672, kHead);
    u32 prev = kHead;
    for (u32 e : list) {
        wr32(prev + 524, e);
        prev = e;
    }
    wr32(prev + 524, kHead);
}

std::vector<EnhancedLight> collect() {
    frameLightCount() = 0;
    Ctx c = gxgame::context();
    collectWorldLights(c);
    return {frameLights(), frameLights() + frameLightCount()};
}

TEST(WorldLights, ResourceNamesPickTableRows) {
    struct Case {
        const char* base;
        int row;
    };
    for (const Case& t : {Case{"candle_vio01", 0}, Case{"candle01", 1}, Case{"kira_gold2", 20}, Case{"kira_silver", 25},
                          Case{"cand", -1}, Case{"takarabako", 34}}) {
        const WorldLightKind* row = lightKindFor(t.base);
        EXPECT_EQ(row ? static_cast<int>(row - kWorldLightKinds) : -1, t.row) << t.base;
    }
    fresh();
    struct Path {
        const char* path;
        const char* stored; // null: not stored
    };
    u32 at = kResource;
    for (const Path& p : {Path{"/effect/candle.pcr", "candle"}, Path{"x/y/kira_ruby.pcr", "kira_ruby"},
                          Path{".pcr", nullptr}, Path{"/effect/candle.PCR", nullptr}}) {
        resource(at, p.path);
        const u32 e = emitter(0, at, 1, 1, 1);
        EXPECT_STREQ(emitterName(e), p.stored ? p.stored : "?") << p.path;
        at += 0x100;
    }
}

TEST(WorldLights, LitLevelFollowsTheParticlesAndACreateForgetsTheFade) {
    fresh();
    resource(kResource, "candle.pcr");
    const u32 e = emitter(0, kResource, 1, 1, 1, 40);
    EXPECT_FLOAT_EQ(emitterLitLevel(e, 0x0A), 1.0f) << "first sight: no fade";
    wr32(e + 116, 10); // a quarter of the peak while emitting: target 0.5
    float level = 1;
    for (int i = 0; i < 40; i++) level = emitterLitLevel(e, 0x0A);
    EXPECT_NEAR(level, 0.5f, 0.03f) << "the peak itself decays slowly";
    // Not emitting and no particle left: falls by 30 % of the gap per call to 0.
    wr32(e + 116, 0);
    EXPECT_NEAR(emitterLitLevel(e, 0x08), level * 0.7f, 1e-4f);
    // Created again at the address: the next level is the target at once.
    emitter(0, kResource, 1, 1, 1, 40);
    EXPECT_FLOAT_EQ(emitterLitLevel(e, 0x0A), 1.0f);
}

TEST(WorldLights, ThreeCandlesMergeIntoOneShadowedLight) {
    struct Case {
        float spacing[2]; // x of B and C
        bool merge;
        u32 lights;
        u32 members;
        bool shadow;
    };
    for (const Case& t : {Case{{100, 140}, true, 1, 3, true}, Case{{100, 140}, false, 3, 1, false},
                          Case{{200, 400}, true, 3, 1, false}, Case{{100, 240}, true, 2, 2, false}}) {
        fresh();
        worldOn();
        camera(0, 0, 1000, 0, 0, 0);
        port::settings().world_lights.merge_nearby = t.merge;
        port::settings().enhanced_lighting.extra_shadow_lights = 1; // n = 2
        resource(kResource, "candle.pcr");
        link({emitter(0, kResource, 1000, 0, 0), emitter(1, kResource, 1000 + t.spacing[0], 0, 0),
              emitter(2, kResource, 1000 + t.spacing[1], 0, 0)});
        const std::vector<EnhancedLight> out = collect();
        ASSERT_EQ(out.size(), t.lights) << t.spacing[1];
        const float radius = ((std::pow(static_cast<float>(t.members), 0.6f) - 1) * 0.15f + 1) * 360;
        EXPECT_NEAR(out[0].radius, radius, 0.01f);
        EXPECT_EQ((out[0].flags & 1) != 0, t.shadow) << t.spacing[1];
        EXPECT_EQ(out[0].flags & 0xEu, 14u) << "a candle lights ghosts, shines and burns";
        EXPECT_EQ(out[0].id, kEmitters ^ 0x57000000u);
    }
    EXPECT_NEAR(((std::pow(3.0f, 0.6f) - 1) * 0.15f + 1) * 360, 410, 1);
}

// An emitter whose position is damaged (NaN) is near to no other: listed first, it must not swallow
// the three candles after it into one NaN light. The candles still merge and reach the renderer.
TEST(WorldLights, AnEmitterWithANanPositionMergesWithNothing) {
    fresh();
    worldOn();
    camera(0, 0, 1000, 0, 0, 0);
    port::settings().enhanced_lighting.extra_shadow_lights = 1; // n = 2
    resource(kResource, "candle.pcr");
    link({emitter(0, kResource, std::nanf(""), 0, -500), emitter(1, kResource, 0, 0, -500),
          emitter(2, kResource, 100, 0, -500), emitter(3, kResource, 140, 0, -500)});
    const std::vector<EnhancedLight> out = collect();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(std::isnan(out[0].position[0])) << "the damaged emitter stays a light of its own";
    EXPECT_NEAR(out[1].radius, ((std::pow(3.0f, 0.6f) - 1) * 0.15f + 1) * 360, 0.01f) << "the three candles";
    EXPECT_EQ(out[1].id, (kEmitters + 0x400) ^ 0x57000000u);
    // Sent for the main view, which collects again: the candles' light, and nothing that is not a number.
    frameLightCount() = 0;
    const std::vector<Ext> sentNow = mainView();
    std::vector<EnhancedLight> records;
    for (const Ext& e : sentNow)
        if (e.sub == 0x53)
            for (const EnhancedLight& r : e.records())
                if (!(r.flags & 0x40000000u)) records.push_back(r); // not the flashlight's markers
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, (kEmitters + 0x400) ^ 0x57000000u);
    EXPECT_TRUE(std::isfinite(records[0].position[0]));
}

// Two particle counts that sum past the signed 32-bit range saturate: a full emitter stays lit instead
// of wrapping round to no particles at all.
TEST(WorldLights, ParticleCountsSaturate) {
    fresh();
    resource(kResource, "candle.pcr");
    const u32 e = emitter(0, kResource, 1, 1, 1, 40);
    struct Case {
        u32 a, b;
        s32 n;
    };
    for (const Case& c : {Case{40, 2, 42}, Case{0x7FFFFFFF, 1, INT32_MAX}, Case{0x7FFFFFFF, 0x7FFFFFFF, INT32_MAX},
                          Case{0x80000000, 0xFFFFFFFF, INT32_MIN}, Case{0x80000000, 0x7FFFFFFF, -1}}) {
        wr32(e + 116, c.a);
        wr32(e + 176, c.b);
        EXPECT_EQ(emitterParticleCount(e), c.n) << std::hex << c.a << " + " << c.b;
    }
    wr32(e + 116, 40);
    wr32(e + 176, 0);
    EXPECT_FLOAT_EQ(emitterLitLevel(e, 0x0A), 1.0f);
    wr32(e + 116, 0x7FFFFFFF);
    wr32(e + 176, 1);
    EXPECT_FLOAT_EQ(emitterLitLevel(e, 0x0A), 1.0f) << "more particles than ever keep the candle lit";
}

TEST(WorldLights, LightningEnvelope) {
    fresh();
    worldOn();
    camera(0, 0, 1000, 0, 0, 0);
    putVec(kCamera + 36, 0, 500, 0);
    collect();
    Ctx strike = gxgame::context({0x80490000});
    hook(lighting::kLightning, strike);
    struct Step {
        u32 age;
        float envelope; // 0: no light
    };
    // The first collection after the strike sees it one frame old.
    const Step steps[] = {{1, 1}, {2, 1}, {3, 0.35f}, {5, 0.35f}, {6, 0.9f}, {8, 0.9f}, {18, std::exp(-1.0f)},
                          {44, std::exp(-35.0f / 9)}, {45, 0}};
    u32 age = 1;
    for (const Step& s : steps) {
        std::vector<EnhancedLight> out;
        while (age <= s.age) {
            out = collect();
            age++;
        }
        if (s.envelope == 0) {
            EXPECT_TRUE(out.empty()) << s.age;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << s.age;
        EXPECT_EQ(out[0].id, 0x5700FFFFu);
        EXPECT_NEAR(out[0].intensity, 2.5f * s.envelope, 1e-4f) << s.age;
        EXPECT_FLOAT_EQ(out[0].radius, 1900);
    }
}

TEST(WorldLights, FlickerNeverBelowAQuarter) {
    float lowest = 10;
    for (int i = 0; i < 20000; i++) lowest = std::min(lowest, flickerFactor(static_cast<float>(i) * 0.37f, i * 13, 3.0f));
    EXPECT_GE(lowest, 0.25f);
    EXPECT_FLOAT_EQ(flickerFactor(1.5f, 7, 0), 1.0f);
}

// A cyclic emitter list: the walk, the candle test and the level-3 reference scan stop at 512.
TEST(WorldLights, ACyclicEmitterListCannotHangTheGameThread) {
    // Log level 200: logs (and the reference scan of level 3 and above) on frame 200 only.
    fresh({{"TK_TEST_BLOWOUT", "1,2"}, {"TK_WORLD_LIGHT_LOG", "200"}});
    recomp::testing::resetWorldLights();
    worldOn();
    camera(0, 0, 1000, 0, 0, 0);
    resource(kResource, "torch.pcr");
    const u32 a = emitter(0, kResource, 0, 0, 0), b = emitter(1, kResource, 500, 0, 0);
    wr32(lighting::kParticleManagerWord + 2740, kManager);
    wr32(kManager + 672, kHead);
    wr32(kHead + 524, a);
    wr32(a + 524, b);
    wr32(b + 524, a); // never back to the head
    // Owners in state 1 whose emitter is this one: the blow-out test writes them.
    for (u32 e : {a, b}) {
        const u32 owner = e + 0x200;
        wr32(e + 196, owner);
        wr32(owner + 48, e);
        wr8(owner + 16, 1);
    }
    collect();
    EXPECT_EQ(worldLightState().lastEmitterCount, 512u);
    EXPECT_EQ(rd8(a + 0x200 + 16), 4u) << "blown out once";
    EXPECT_EQ(rd16(a + 190), 0x000Cu);
    collect();
    EXPECT_EQ(rd8(a + 0x200 + 16), 1u) << "relit";
    for (u32 f = 3; f <= 200; f++) collect(); // frame 200 runs the memory scan over the cyclic list
    EXPECT_EQ(worldLightState().frame, 200u);
}

TEST(MapLamps, JmpHashesAndFields) {
    struct Case {
        const char* name;
        u32 hash;
    };
    for (const Case& c : {Case{"name", 0x6175C6}, Case{"pos_x", 0x17BEFD9}, Case{"RoomNo", 0x1B4B845}, Case{"", 0}})
        EXPECT_EQ(jmpHash(c.name), c.hash) << c.name;
}

// A JMP table with the given fields (name, offset) and rows of `rowSize` bytes.
struct Jmp {
    std::vector<u8> bytes;
    u32 rowOffset, rowSize;
    void put32(u64 at, u32 v) {
        if (bytes.size() < at + 4) bytes.resize(at + 4);
        for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<u8>(v >> (24 - 8 * i));
    }
    Jmp(std::initializer_list<std::pair<const char*, u16>> fields, u32 rows, u32 size) : rowSize(size) {
        const u32 n = static_cast<u32>(fields.size());
        rowOffset = 16 + 12 * n;
        bytes.resize(rowOffset + u64{rows} * size);
        put32(0, rows);
        put32(4, n);
        put32(8, rowOffset);
        put32(12, size);
        u32 i = 0;
        for (const auto& [name, offset] : fields) {
            const u64 d = 16 + 12 * i++;
            put32(d, jmpHash(name));
            put32(d + 4, 0xFFFFFFFF);
            bytes[d + 8] = static_cast<u8>(offset >> 8);
            bytes[d + 9] = static_cast<u8>(offset);
        }
    }
    void text(u32 row, u16 offset, const char* s) {
        std::memcpy(&bytes[rowOffset + row * rowSize + offset], s, std::strlen(s));
    }
    void number(u32 row, u16 offset, u32 v) { put32(rowOffset + row * rowSize + offset, v); }
};

TEST(MapLamps, LampHeightsKindsAndRoomColours) {
    fresh();
    Jmp objects({{"name", 0}, {"pos_x", 32}, {"pos_y", 36}, {"pos_z", 40}}, 2, 44);
    objects.text(0, 0, "chandelier");
    objects.number(0, 36, bits32(500));
    objects.text(1, 0, "chandelier2"); // not exactly the name
    Jmp furniture({{"dmd_name", 0}, {"pos_y", 36}}, 6, 40);
    const char* names[] = {"shan_01", "lamp_a", "syan", "sya", "a_lum", "o_syan"};
    for (u32 i = 0; i < 6; i++) {
        furniture.text(i, 0, names[i]);
        furniture.number(i, 36, bits32(500));
    }
    Jmp rooms({{"RoomNo", 0}, {"LightColorR", 4}, {"LightColorB", 8}}, 1, 12);
    rooms.number(0, 0, 7);
    rooms.number(0, 4, 0x112);
    rooms.number(0, 8, 0x34);
    std::vector<MapLamp> lamps;
    std::unordered_map<s32, u32> colours;
    parseMapTables(objects.bytes, furniture.bytes, rooms.bytes, lamps, colours);
    struct Want {
        u32 id;
        float y;
        bool chandelier;
    };
    const Want want[] = {{0x57100000, 460, true}, {0x57200000, 440, true}, {0x57200001, 590, false},
                         {0x57200002, 440, true}, {0x57200005, 440, true}};
    ASSERT_EQ(lamps.size(), std::size(want));
    for (size_t i = 0; i < lamps.size(); i++) {
        EXPECT_EQ(lamps[i].id, want[i].id);
        EXPECT_FLOAT_EQ(lamps[i].position[1], want[i].y) << std::hex << want[i].id;
        EXPECT_EQ(lamps[i].chandelier, want[i].chandelier);
        EXPECT_EQ(lamps[i].room, -1);
    }
    EXPECT_EQ(colours.at(7), 0x12FF34u) << "a missing channel reads 255";
}

// Tables from the player's disc are outside input: offsets past the end, a row offset that wraps in
// 32 bits, and a field count of 70 (only 64 are searched) read nothing and break nothing.
TEST(MapLamps, DamagedTablesAreBoundsChecked) {
    std::vector<MapLamp> lamps;
    std::unordered_map<s32, u32> colours;
    Jmp wrap({{"dmd_name", 0}}, 4000, 40);
    wrap.put32(8, 0xFFFFFFF0); // the first row starts 16 bytes before 4 GiB
    wrap.bytes.resize(80);
    std::memcpy(&wrap.bytes[64], "lamp", 4); // where row 2 would start if the offset wrapped in 32 bits
    parseMapTables({}, wrap.bytes, {}, lamps, colours);
    EXPECT_TRUE(lamps.empty());

    Jmp huge({{"dmd_name", 0}}, 0, 4);
    huge.put32(0, 0xFFFFFFFF);
    huge.put32(12, 0x7FFFFFFF); // rows far beyond the table
    huge.bytes.resize(40);
    parseMapTables({}, huge.bytes, {}, lamps, colours);
    EXPECT_TRUE(lamps.empty());

    Jmp many({}, 0, 4);
    many.put32(4, 70);
    many.bytes.resize(16 + 12 * 70);
    many.put32(16 + 12 * 65, jmpHash("pos_x"));
    many.put32(16 + 12 * 3, jmpHash("name"));
    EXPECT_EQ(jmpField(many.bytes, "pos_x").offset, 0xFFFFFFFFu);
    EXPECT_EQ(jmpField(many.bytes, "name").offset, 0u);
    const std::vector<u8> shortTable(10, 0);
    parseMapTables(shortTable, shortTable, shortTable, lamps, colours);
    EXPECT_TRUE(lamps.empty());
    EXPECT_TRUE(colours.empty());
}

TEST(MapLamps, RoomLightAndVisibility) {
    fresh();
    EXPECT_FALSE(roomLit(200));
    EXPECT_FALSE(worldLightState().roomLitCache.count(200));
    constexpr u32 table = 0x804A0000, vis = 0x804B0000;
    wr32(lighting::kRoomTableWord, table);
    wr8(table + 3 * 332 + 6, 0x80);
    EXPECT_TRUE(roomLit(3)) << "no guest context: the room record's bit";
    EXPECT_FALSE(roomLit(4));
    wr8(lighting::kVisibilityIndex, 2);
    wr32(lighting::kVisibilityTables + 8, vis);
    wr16(vis + 5 * 12, 1);
    EXPECT_TRUE(roomVisible(5));
    EXPECT_FALSE(roomVisible(6));
}

// The test aid lights the current room's record; a room table the game put near the end of MEM1 gives a
// record past it, which stays unwritten (the host window goes on beyond MEM1, so a write there lands).
TEST(MapLamps, TheRoomLightsAidWritesOnlyInsideMem1) {
    struct Case {
        const char* name;
        u32 table;
        u32 room;
        bool lit;
    };
    constexpr u32 kEnd = 0x80000000u + kMem1Size;
    for (const Case& c : {Case{"a table well inside", 0x804A0000, 3, true},
                          Case{"the record's byte is MEM1's last", kEnd - 3 * 332 - 7, 3, true},
                          Case{"the record's byte is one past MEM1", kEnd - 3 * 332 - 6, 3, false},
                          Case{"room 255 of a table 4 bytes before the end", kEnd - 4, 255, false}}) {
        SCOPED_TRACE(c.name);
        fresh({{"TK_ROOM_LIGHTS_ON", "1"}});
        recomp::testing::resetWorldLights();
        wr32(lighting::kRoomTableWord, c.table);
        wr32(lighting::kRoomState + 12, c.room << 24);
        const u32 at = c.table + c.room * 332 + 6;
        tktest::captureStdout();
        collect();
        const std::string out = tktest::capturedStdout();
        EXPECT_EQ(g_mem[(at - 0x80000000u) & kHostMemMask], c.lit ? 0x80 : 0x00);
        EXPECT_EQ(out.find("light on (test aid)") != std::string::npos, c.lit) << out;
        g_mem[(at - 0x80000000u) & kHostMemMask] = 0;
    }
    unsetenv("TK_ROOM_LIGHTS_ON");
    recomp::testing::resetWorldLights();
}

} // namespace
} // namespace lighttest
