// The fake guest of the enhanced-lighting tests: every game function the lighting hooks replace or
// call at its US address, guest memory, the game's camera, actors and rooms written where the hooks
// read them, and the extension commands the hooks leave in the GX stream.
#pragma once

#include "gx_game/gx_game_util.h"

#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/shadows/shadows.h"
#include "recomp/world_lights/world_lights.h"
#include "support/fake_guest.h"

#include "easel/gx/stream.h"

#include "port/install_state.h"
#include "port/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace lighttest {

using namespace recomp;
using easel::gfx::enhanced::EnhancedLight;

inline const std::vector<std::pair<const char*, u32>>& functions() {
    static const std::vector<std::pair<const char*, u32>> fns = {
        {"fn_8000BB98", 0x8000BB98}, {"getResource__Q24Mirl7ArchiveFUlPCc", 0x801D319C},
        {"fn_8015FE9C", 0x8015FE9C}, {"fn_80029250", 0x80029250}, {"fn_80029050", 0x80029050},
        {"fn_800293A8", 0x800293A8}, {"fn_8005D984", 0x8005D984}, {"fn_8005D8CC", 0x8005D8CC},
        {"fn_8005DCA0", 0x8005DCA0}, {"fn_8005DD50", 0x8005DD50}, {"fn_8001CE1C", 0x8001CE1C},
        {"fn_800C0F08", 0x800C0F08}, {"fn_80018D78", 0x80018D78},
        // The co-op frame work and the game's player getter it asks.
        {"fn_800112F8", 0x800112F8}, {"fn_800E9750__Q24Mirl9EnManagerFl", 0x800E9750},
    };
    return fns;
}

inline tktest::FakeGuest& guest() {
    static tktest::FakeGuest* g = [] {
        auto* f = new tktest::FakeGuest;
        for (const auto& [name, addr] : functions()) f->function(name, addr);
        return f;
    }();
    return *g;
}

// The fake guest is the game module from the start: the runtime indexes symbols once.
struct GuestEnvironment : ::testing::Environment {
    void SetUp() override { guest().install(); }
};
inline const auto* const kGuestEnv = ::testing::AddGlobalTestEnvironment(new GuestEnvironment);

// Switches the tests set; each test starts with none of them.
inline const char* const kSwitches[] = {
    "TK_ENHANCED",      "TK_ENHANCED_AB",   "TK_TEST_LIGHTS",     "TK_XL_SHADOWS",    "TK_XL_SHADOWS_AB",
    "TK_ROOM_BOX",      "TK_REALISTIC_FLASHLIGHT", "TK_GHOST_LIGHTS", "TK_GHOST_HUNT", "TK_GHOST_HUNT_BEAM",
    "TK_WORLD_LIGHTS",  "TK_ROOMS_LIT",     "TK_SHADOW_MAP",      "TK_SHADOW_SNAP",   "TK_ENH_PERF_AB",
    "TK_TEST_BLOWOUT",  "TK_WORLD_LIGHT_LOG", "TK_AO",            "TK_CHAR_MATERIAL", "TK_GHOST_HUNT_PLAYER",
    "TK_COOP",          "TK_ROOM_LIGHTS_ON",
};

// Guest memory zeroed, default settings, no switches, the lighting's state as at start-up, an empty
// GX stream, the hooked functions with no bodies.
inline void fresh(std::initializer_list<std::pair<const char*, const char*>> env = {}) {
    gxgame::freshReplacements();
    std::memset(g_mem, 0, kMem1Size);
    port::installState().runningRelease = 0;
    port::settings() = port::Settings{};
    for (const char* s : kSwitches) unsetenv(s);
    for (const auto& [k, v] : env) setenv(k, v, 1);
    recomp::testing::resetGxDiag();
    recomp::testing::resetEnhancedLighting();
    recomp::testing::resetCoop();
    for (const auto& [name, addr] : functions()) guest().setBody(name, {});
    guest().calls.clear();
}

inline void putFloat(u32 a, float v) { wr32(a, bits32(v)); }
inline void putVec(u32 a, float x, float y, float z) {
    putFloat(a, x);
    putFloat(a + 4, y);
    putFloat(a + 8, z);
}

inline constexpr u32 kCamera = 0x803A3820;
inline constexpr u32 kViewMatrix = kCamera + 396;

// A camera at eye looking at target, and an identity view matrix (world = view) unless given.
inline void camera(float ex, float ey, float ez, float tx, float ty, float tz) {
    putVec(kCamera, ex, ey, ez);
    putVec(kCamera + 12, tx, ty, tz);
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; i++) putFloat(kViewMatrix + 4 * i, identity[i]);
}

// The hero at a position (actor table entry 0).
inline constexpr u32 kHero = 0x80400000;
inline void hero(float x, float y, float z) {
    wr32(lighting::kActorTable, kHero);
    putVec(kHero + 68, x, y, z);
}

// Rooms: the bounds table at a fixed address.
inline constexpr u32 kRoomBounds = 0x80410000;
inline void room(u32 index, int x0, int y0, int z0, int x1, int y1, int z1) {
    wr32(lighting::kRoomBoundsWord, kRoomBounds);
    const u32 e = kRoomBounds + index * 48;
    const int v[6] = {x0, y0, z0, x1, y1, z1};
    for (int i = 0; i < 6; i++) wr32(e + 8 + 4 * i, static_cast<u32>(v[i]));
}

// Calls a registered hook as translated code would.
inline u32 hook(const char* name, Ctx& c) {
    const HleFn fn = hleLookup(name);
    EXPECT_NE(fn, nullptr) << name;
    if (fn) fn(c);
    return c.r[3];
}

// A light list with n records at (0, 0, -100), radius 300, intensity 1, the given flags and ids from base.
inline std::vector<EnhancedLight> lights(u32 n, u32 flags, u32 idBase) {
    std::vector<EnhancedLight> out(n);
    for (u32 i = 0; i < n; i++) {
        EnhancedLight& L = out[i];
        std::memset(&L, 0, sizeof L);
        L.position[2] = -100;
        L.radius = 300;
        L.intensity = 1;
        L.flags = flags;
        L.id = idBase ? idBase + i : 0;
    }
    return out;
}

// The enhanced-lighting extension commands (0x0052 to 0x0055) in a stream, with their payloads decoded.
struct Ext {
    u16 sub;
    std::vector<u8> payload;
    // The light records of a 0x0053 payload in host order.
    std::vector<EnhancedLight> records() const {
        std::vector<EnhancedLight> out(payload.empty() ? 0 : payload[0]);
        for (size_t i = 0; i < out.size(); i++) {
            u32 words[22];
            for (int w = 0; w < 22; w++) words[w] = easel::gx::load_be32(&payload[1 + 88 * i + 4 * w]);
            std::memcpy(&out[i], words, sizeof words);
        }
        return out;
    }
};
inline std::vector<Ext> extensions(const std::vector<u8>& bytes) {
    std::vector<Ext> out;
    for (const gxapi::Command& c : gxapi::split(bytes)) {
        if (c.op != 0x50) continue;
        const u16 sub = c.subcommand();
        if (sub < 0x52 || sub > 0x55) continue;
        out.push_back({sub, std::vector<u8>(c.body.begin() + 2, c.body.end())});
    }
    return out;
}
// The extensions a call writes.
inline std::vector<Ext> sent(const std::function<void()>& f) { return extensions(gxgame::added(f)); }

// Runs the view hook for view 0.
inline std::vector<Ext> mainView() {
    return sent([] {
        Ctx c = gxgame::context({0});
        hook(lighting::kDrawView, c);
    });
}

} // namespace lighttest
