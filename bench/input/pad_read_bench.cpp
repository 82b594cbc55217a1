// Prints microseconds per PADRead with four virtual SDL gamepads connected: the registered replacement
// (controller upkeep, which enumerates the gamepads on every read, the graphics layer's read, stick
// profiles, guest stores), and the graphics layer's read and the upkeep on their own.
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"

#include "easel/input/gamepad.h"
#include "easel/input/input.h"
#include "easel/input/pad.h"
#include "port/controls/controls.h"

#include <SDL3/SDL.h>

#include "input/pad_pump.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Times the whole block of calls with two clock reads and divides, so the clock's own cost is
// spread over all of them.
template <class F> double usPerCall(F f, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / calls;
}

} // namespace

// Sets up guest memory and four virtual pads, proves that all four ports answer, then times the
// three paths in turn. Any setup failure ends the run with code 1 before a figure is printed.
int main() {
    if (!SDL_Init(SDL_INIT_GAMEPAD)) {
        std::printf("SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    recomp::g_mem = recomp::allocGuestMemory();
    recomp::HleFn padInit = recomp::hleLookup("PADInit");
    recomp::HleFn padRead = recomp::hleLookup("PADRead");
    if (recomp::g_mem == nullptr || padInit == nullptr || padRead == nullptr) {
        std::printf("no guest memory or PAD replacements\n");
        return 1;
    }
    recomp::Ctx ctx;
    padInit(ctx);

    SDL_Joystick* joys[4] = {};
    for (int i = 0; i < 4; ++i) {
        joys[i] = tktest::attachVirtualGamepad("Bench Pad", 0x045E, 0x028E);
        if (joys[i] == nullptr) {
            std::printf("virtual gamepad %d: %s\n", i, SDL_GetError());
            return 1;
        }
    }
    // Lets SDL deliver the attachments before the first read looks for controllers.
    tktest::pumpPadEvents();

    constexpr uint32_t kArray = 0x80001000;
    // The array address goes into r[3] on every call, because ctx is shared by all reads and may
    // not hold it after the last one.
    auto guestRead = [&] {
        ctx.r[3] = kArray;
        padRead(ctx);
    };
    // Two reads with a pump between them, so events that follow from the first are handled before
    // the ports are checked.
    guestRead();
    tktest::pumpPadEvents();
    guestRead();
    int ports = 0;
    // Records are 12 bytes apart and the byte at offset 10 is zero for a port that read well; port
    // 2's is at 0x80001022. Without four such ports the timings would describe a different load.
    for (uint32_t p = 0; p < 4; ++p) ports += recomp::rd8(kArray + 12 * p + 10) == 0;
    if (ports != 4) {
        std::printf("only %d of 4 ports read a controller\n", ports);
        return 1;
    }

    PADStatus status[4];
    auto layerRead = [&] { PADRead(status); };
    auto upkeep = [] { port::updateControls(); };

    // Best of several interleaved runs: the machine is shared, and the minimum is the cost itself.
    const int calls = 2000;
    double full = 1e30, layer = 1e30, up = 1e30;
    for (int rep = 0; rep < 7; ++rep) {
        // Changes the input between runs, and pumps it before the clock starts. In run 5, pad 1
        // has its button down and pad 2's stick is at 20000; the largest value, 24000, still fits
        // the signed 16-bit axis.
        SDL_SetJoystickVirtualButton(joys[rep % 4], SDL_GAMEPAD_BUTTON_SOUTH, rep & 1);
        SDL_SetJoystickVirtualAxis(joys[(rep + 1) % 4], SDL_GAMEPAD_AXIS_LEFTX, rep * 4000);
        tktest::pumpPadEvents();
        full = std::min(full, usPerCall(guestRead, calls));
        layer = std::min(layer, usPerCall(layerRead, calls));
        up = std::min(up, usPerCall(upkeep, calls));
    }
    std::printf("four virtual gamepads connected, %d reads per run, best of 7 runs\n", calls);
    std::printf("PADRead replacement (upkeep + read + guest records): %8.2f us per read\n", full);
    std::printf("  controls upkeep alone (enumerates the gamepads):   %8.2f us per call\n", up);
    std::printf("  graphics layer's PADRead alone:                    %8.2f us per call\n", layer);
    for (SDL_Joystick* j : joys) {
        // The ID is fetched first because closing invalidates the handle, and detaching needs the
        // ID.
        const SDL_JoystickID id = SDL_GetJoystickID(j);
        SDL_CloseJoystick(j);
        SDL_DetachVirtualJoystick(id);
    }
    SDL_Quit();
    return 0;
}
