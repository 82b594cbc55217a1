// Prints the CPU time per main view of the light selection with 512 candidate lights (64 kept, 16
// shadow slots, scores moving a little each frame) and of the world-light collection over a list of
// 512 emitters of mixed kinds (candles that merge, torches, sparkles).
// Run: lighting_bench [frames]
#include "recomp/core/guest_memory.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"
#include "recomp/menu_services.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/world_lights/world_lights.h"

#include "port/install_state.h"
#include "port/settings/settings.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace recomp;

namespace {

using Clock = std::chrono::steady_clock;

// Average microseconds of one assignShadowSlots call. The 512 candidates are laid out once; the
// copying and the score changes of each frame happen before the clock starts.
double selectionMicros(int frames) {
    std::vector<EnhancedLight> base(512);
    for (u32 i = 0; i < 512; i++) {
        EnhancedLight& L = base[i];
        std::memset(&L, 0, sizeof L);
        // The cast to int comes before the subtraction because i is unsigned and 0 - 16 would
        // wrap. Light 33 lands at x = (1 - 16) * 60 = -900, y = (1 - 8) * 40 = -280 and z = -200 -
        // 16 * 90 = -1640.
        L.position[0] = static_cast<float>(static_cast<int>(i % 32) - 16) * 60;
        L.position[1] = static_cast<float>(static_cast<int>(i / 32) - 8) * 40;
        L.position[2] = -200.0f - static_cast<float>(i % 17) * 90;
        L.radius = 300 + static_cast<float>(i % 7) * 50;
        L.intensity = 0.5f + static_cast<float>(i % 11) * 0.1f;
        L.flags = (i % 3 == 0) ? 1u : 0u;
        L.id = 0x80600000 + i * 16;
    }
    std::vector<EnhancedLight> list(512);
    double total = 0;
    for (int f = 0; f < frames; f++) {
        // Each frame starts again from the base list, so the factors below don't compound from
        // frame to frame and nothing written to the list by one selection reaches the next.
        list = base;
        // Intensity swings by at most 5 percent, with the phase 0.1 radian further on for each
        // light, so neighbours don't rise and fall together.
        for (u32 i = 0; i < 512; i++) list[i].intensity *= 1.0f + 0.05f * std::sin(0.1f * static_cast<float>(f + i));
        const auto t0 = Clock::now();
        const u32 n = assignShadowSlots(list.data(), 512);
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (n != 64) std::printf("kept %u lights\n", n);
    }
    return total / frames;
}

// Average microseconds of one collectWorldLights call over a list written into guest memory, which
// main must have allocated before this runs.
double collectionMicros(int frames) {
    // The emitter list: manager -> head -> 512 emitters -> head.
    constexpr u32 manager = 0x80500000, head = 0x80501000, first = 0x80600000, stride = 0x400;
    wr32(lighting::kParticleManagerWord + 2740, manager);
    wr32(manager + 672, head);
    WorldLightState& s = worldLightState();
    const char* names[] = {"candle", "torch", "kira_gold", "fireball", "candle_vio"};
    // Resources are keyed by addresses 64 bytes apart. Emitters take them in turn by i % 5, so the
    // first two names get 103 emitters each and the other three 102.
    for (u32 r = 0; r < 5; r++) s.resources[0x80700000 + r * 64] = {names[r], lightKindFor(names[r])};
    u32 prev = head;
    for (u32 i = 0; i < 512; i++) {
        const u32 e = first + i * stride;
        s.emitters[e] = 0x80700000 + (i % 5) * 64;
        wr16(e + 190, 0x0A);
        wr32(e + 116, 20 + i % 13);
        // The emitters stand on a flat grid, 24 to a row and 170 apart: emitter 25 is at x = 170,
        // z = 170.
        wrf(e + 532, static_cast<float>(i % 24) * 170);
        wrf(e + 536, 100);
        wrf(e + 540, static_cast<float>(i / 24) * 170);
        // The word at +524 links to the next node. The head is written like an emitter here, so
        // the first pass links it to emitter 0.
        wr32(prev + 524, e);
        prev = e;
    }
    // The last emitter links back to the head, which closes the ring.
    wr32(prev + 524, head);
    // Three rows of four floats: no rotation, and a translation of -3000 along z.
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -3000};
    for (int i = 0; i < 12; i++) wrf(lighting::kCameraRecord + 396 + 4 * i, identity[i]);
    Ctx ctx{};
    double total = 0;
    for (int f = 0; f < frames; f++) {
        // The count is cleared before the clock starts, so every pass begins from zero and not
        // from the lights of the pass before.
        frameLightCount() = 0;
        const auto t0 = Clock::now();
        collectWorldLights(ctx);
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    std::printf("world lights: %u emitters walked, %u lights built per view\n", s.lastEmitterCount, s.lastLightCount);
    return total / frames;
}

} // namespace

int main(int argc, char** argv) {
    // At least one frame is run, since both averages divide by this number; an argument that isn't
    // a number reads as 0 and becomes 1.
    const int frames = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 2000;
    g_mem = allocGuestMemory();
    port::installState().runningRelease = 0;
    port::settings().enhanced_lighting.enabled = true;
    port::settings().enhanced_lighting.extra_shadow_lights = 5; // 16 slots
    applyEnhancedSettings();
    std::printf("light selection, 512 candidates: %.1f us per view (%d views)\n", selectionMicros(frames), frames);
    std::printf("world-light collection, 512 emitters: %.1f us per view (%d views)\n", collectionMicros(frames), frames);
    return 0;
}
