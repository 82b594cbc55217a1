// The per-read upkeep with virtual SDL gamepads: port assignment by device text and ordinal, pushed
// profiles reaching PADRead, the radial stick profile, rumble and the scripted virtual test pad.
#include "port/controls/controls.h"

#include "easel/input/gamepad.h"
#include "easel/input/input.h"
#include "easel/input/pad.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "input/pad_pump.h"
#include "support/captured_output.h"

namespace {

using namespace port;

// Time in nanoseconds, moved only by the tests: 99'000'000 is 99 ms. Refresh and retry times can
// then be hit exactly, with no sleeping.
int64_t gNow = 0;
int64_t handClock() { return gNow; }

// What the virtual device itself was told, as opposed to rumbleState(), which counts the requests
// made to SDL. The two can differ because SDL does not pass on a repeated value.
struct Rumbles {
    int calls = 0;
    uint16_t low = 0, high = 0;
};

// SDL hands back desc.userdata as `user`, so each pad records into its own Rumbles. Returning true
// reports success to SDL.
bool SDLCALL recordRumble(void* user, Uint16 low, Uint16 high) {
    auto* r = static_cast<Rumbles*>(user);
    ++r->calls;
    r->low = low;
    r->high = high;
    return true;
}

void pump() { tktest::pumpPadEvents(); }

class UpkeepTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
        easel::input::reset_router();
        easel::pad::reset_for_tests();
        controlsConfigReset();
        resetControlsState();
        // Set again for each test, so time advanced by an earlier test does not carry over.
        gNow = 1'000'000'000;
        setControlsClock(&handClock);
        PADInit();
    }
    void TearDown() override {
        for (auto& p : pads_) {
            // Pads already removed by detach() have a null joy and a zero id, so neither is
            // released twice.
            if (p->joy) SDL_CloseJoystick(p->joy);
            if (p->id) SDL_DetachVirtualJoystick(p->id);
        }
        resetControlsState();
        // Takes the removal events while SDL is still up; SDL_Quit has to stay last.
        pump();
        setControlsClock(nullptr);
        controlsConfigReset();
        easel::pad::reset_for_tests();
        easel::input::reset_router();
        SDL_Quit();
    }

    struct Pad {
        SDL_JoystickID id = 0;
        SDL_Joystick* joy = nullptr;
        Rumbles rumbles;
    };

    // The reference stays valid when more pads are attached, because the vector owns pointers and
    // not the pads themselves. SDL keeps the address of `rumbles` too, so a Pad must not move
    // while it is attached.
    Pad& attach(uint16_t product = 0x028E) {
        auto& p = pads_.emplace_back(std::make_unique<Pad>());
        SDL_VirtualJoystickDesc desc;
        // Clears the struct and stores its size as the version; it has to come before the fields
        // are set, or it would wipe them.
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.vendor_id = 0x045E;
        desc.product_id = product;
        // With the full gamepad counts, the SDL_GAMEPAD_* values serve directly as the axis and
        // button indices the tests set.
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.name = "Upkeep Pad";
        desc.userdata = &p->rumbles;
        desc.Rumble = &recordRumble;
        p->id = SDL_AttachVirtualJoystick(&desc);
        // EXPECT and not ASSERT, since an ASSERT returns without a value and this function must
        // return a Pad.
        EXPECT_NE(p->id, 0u) << SDL_GetError();
        p->joy = SDL_OpenJoystick(p->id);
        pump();
        return *p;
    }
    void detach(Pad& p) {
        SDL_CloseJoystick(p.joy);
        SDL_DetachVirtualJoystick(p.id);
        p.joy = nullptr;
        p.id = 0;
        pump();
    }
    // One frame's read, in order: ports and profiles are brought up to date, events are taken, the
    // pads are read, and the stick profiles then rewrite `s` in place. Each call is also one step
    // of a virtual pad script.
    static void read(PADStatus s[4]) {
        updateControls();
        pump();
        PADRead(s);
        applyStickProfiles(s);
    }

    std::vector<std::unique_ptr<Pad>> pads_;
};

TEST(StickProfile, RadialDeadZoneAndSensitivity) {
    // Input, dead zone as a fraction of full travel, sensitivity factor, expected output. For 64
    // with 0.08: (64/127 - 0.08) / 0.92 * 127 = 58.5, expected as 59. 8/127 = 0.063 lies inside
    // the zone and gives 0. 64 * 2 = 128 is held at 127, and -90 * 1.5 = -135 at -127, while an
    // unscaled -128 stays as it is.
    struct Case {
        int8_t x, y;
        float d, s;
        int8_t ex, ey;
    } cases[] = {
        {8, 0, 0.08f, 1.0f, 0, 0},
        {127, 0, 0.08f, 1.0f, 127, 0},
        {64, 0, 0.08f, 1.0f, 59, 0},
        {-128, 0, 0.0f, 1.0f, -128, 0},
        {64, 64, 0.0f, 2.0f, 127, 127},
        {-90, 90, 0.0f, 1.5f, -127, 127},
    };
    for (const Case& c : cases) {
        int8_t x = c.x, y = c.y;
        applyStickDeadzone(&x, &y, c.d, c.s);
        // An int8_t would be streamed as a character, hence the int().
        EXPECT_EQ(x, c.ex) << int(c.x) << "," << int(c.y) << " d " << c.d << " s " << c.s;
        EXPECT_EQ(y, c.ey) << int(c.x) << "," << int(c.y) << " d " << c.d << " s " << c.s;
    }
}

TEST_F(UpkeepTest, AutoAndChosenDevicesWithOrdinals) {
    Pad& first = attach();
    Pad& second = attach();
    PADStatus s[4];
    read(s);
    ASSERT_EQ(connectedControllers().size(), 2u);
    EXPECT_EQ(connectedControllers()[0].ordinal, 0);
    EXPECT_EQ(connectedControllers()[1].ordinal, 1);
    EXPECT_EQ(portState(0).controller.id, first.id);
    EXPECT_EQ(portState(1).controller.id, second.id);

    // Port 3 chooses the second pad: it leaves the "auto" port 2, which finds nothing left.
    {
        std::lock_guard lock(controlsMutex());
        controlsSettings().ports[2].device = deviceKey(connectedControllers()[1]);
        // The settings are written in place, so the generation is raised by hand to mark them as
        // changed.
        ++controlsGeneration();
    }
    read(s);
    EXPECT_EQ(portState(2).controller.id, second.id);
    EXPECT_EQ(portState(0).controller.id, first.id);
    EXPECT_EQ(portState(1).controller.id, 0u);
    // The player index is the zero-based port, so 2 is port 3.
    EXPECT_EQ(SDL_GetGamepadPlayerIndex(SDL_GetGamepadFromID(second.id)), 2);

    // The second press reaches port 3 through the pushed profile.
    SDL_SetJoystickVirtualButton(second.joy, SDL_GAMEPAD_BUTTON_SOUTH, true);
    read(s);
    EXPECT_EQ(s[2].buttons, PAD_BUTTON_A);
    EXPECT_EQ(s[1].err, -1);

    // The first pad unplugged: the second is ordinal 0 now and still found through its GUID.
    const uint32_t secondId = second.id;
    detach(first);
    read(s);
    EXPECT_EQ(portState(2).controller.id, secondId);
    EXPECT_EQ(portState(0).controller.id, 0u);
    EXPECT_EQ(s[0].err, 0); // port 1 keeps the keyboard
}

TEST_F(UpkeepTest, KeyboardAndNoneAndProfileSticks) {
    Pad& pad = attach();
    {
        std::lock_guard lock(controlsMutex());
        controlsSettings().ports[0].device = "none";
        controlsSettings().ports[1].device = "keyboard";
        controlsSettings().ports[2].device = deviceKey({pad.id, "", "", 1, 0}); // nothing has an empty GUID
        ++controlsGeneration();
    }
    PADStatus s[4];
    read(s);
    EXPECT_EQ(s[0].err, -1);
    EXPECT_FALSE(portState(0).keyboard);
    EXPECT_TRUE(portState(1).keyboard);
    EXPECT_EQ(s[1].err, 0);
    // A chosen device that is not found leaves its port empty instead of falling back to "auto",
    // so the pad is still free for port 4.
    EXPECT_EQ(s[2].err, -1);
    EXPECT_EQ(s[3].err, 0); // "auto" took the pad

    // A stick at half travel reads through the profile's radial dead zone: 64 -> 59.
    SDL_SetJoystickVirtualAxis(pad.joy, SDL_GAMEPAD_AXIS_LEFTX, 16384);
    read(s);
    EXPECT_EQ(s[3].stickX, 59);
    // The port state holds the value after the profile, not the raw 64.
    EXPECT_EQ(portState(3).last_status.stickX, 59);
}

TEST_F(UpkeepTest, RumbleStrengthRefreshAndProfileOff) {
    Pad& pad = attach();
    PADStatus s[4];
    read(s);
    setPadRumble(0, 1);
    // The command goes out at once, without waiting for the next read.
    EXPECT_EQ(pad.rumbles.calls, 1);
    // Half of 65535, rounded up, for both motors under the default profile.
    EXPECT_EQ(pad.rumbles.low, 32768);
    EXPECT_EQ(pad.rumbles.high, 32768);
    EXPECT_EQ(rumbleState(0).requests, 1u);
    gNow += 99'000'000;
    read(s);
    EXPECT_EQ(rumbleState(0).requests, 1u);
    // 99 ms was too early; exactly 100 ms is enough.
    gNow += 1'000'000;
    read(s);
    EXPECT_EQ(rumbleState(0).requests, 2u); // refreshed after 100 ms (SDL passes on only changes)
    setPadRumble(0, 0);
    EXPECT_EQ(rumbleState(0).requests, 3u);
    EXPECT_EQ(pad.rumbles.low, 0);
    // Five refresh periods pass, but a stopped motor is not refreshed.
    gNow += 500'000'000;
    read(s);
    EXPECT_EQ(rumbleState(0).requests, 3u);

    // Rumble off in the profile: a rumble command to an idle pad sends nothing.
    {
        std::lock_guard lock(controlsMutex());
        profileForDevice(portState(0)).rumble = false;
        ++controlsGeneration();
    }
    read(s);
    // Counted after the read that takes in the new profile, so only the command below is measured.
    const uint32_t before = rumbleState(0).requests;
    setPadRumble(0, 1);
    EXPECT_EQ(rumbleState(0).requests, before);
}

TEST_F(UpkeepTest, VirtualPadScriptRumbleFailsThenWorksAgain) {
    // Each entry is a read number and an action. The 2 is how many rumble requests are rejected
    // first. Only six reads are made, so the motor=0 at 9 is not reached and the motor stays on
    // through the retries.
    setVirtualPadScript("1:attach,2:south=1,3:south=0,4:motor=1,9:motor=0", 2);
    PADStatus s[4];
    tktest::captureStdout();
    read(s); // 1: attach
    read(s); // 2: south pressed
    EXPECT_EQ(s[0].buttons, PAD_BUTTON_A);
    read(s); // 3: released
    EXPECT_EQ(s[0].buttons, 0);
    read(s); // 4: motor on; the first request is rejected
    EXPECT_TRUE(rumbleState(0).failing);
    // A failed request is tried again after 25 ms, well before the usual 100 ms refresh.
    gNow += 25'000'000;
    read(s); // 5: refresh, rejected again
    gNow += 25'000'000;
    read(s); // 6: refresh succeeds
    EXPECT_FALSE(rumbleState(0).failing);
    // Success clears `failing` but keeps the count of failures.
    EXPECT_EQ(rumbleState(0).failures, 2u);
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[controls] virtual pad attached"), std::string::npos) << out;
    EXPECT_NE(out.find("SDL_RumbleGamepad failed on 'Virtual test pad': simulated rejection"), std::string::npos) << out;
    EXPECT_NE(out.find("[rumble] port 1: SDL_RumbleGamepad works again on 'Virtual test pad'"), std::string::npos)
        << out;
}

} // namespace
