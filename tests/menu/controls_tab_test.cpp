// The Controls tab on a headless Dear ImGui context: the binding capture and its filter of the
// menu's keys, the timeout, conflicts, display names, the sticks page's rumble rules and resets,
// and the DSU page's settings and status lines.
#include "menu_imgui.h"

#include "easel/input/capture.h"
#include "easel/input/input.h"
#include "port/controls/controls.h"
#include "port/controls/controls_tab.h"
#include "port/controls/dsu_client.h"
#include "port/settings/settings.h"

#include "support/wait_until.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace {

using namespace port;
using easel::binding::PhysicalInput;

int64_t gNow = 0;
int64_t handClock() { return gNow; }

PhysicalInput keyInput(uint32_t scancode) { return {0, easel::binding::KeyInput{scancode}}; }
PhysicalInput buttonInput(uint32_t button) { return {0, easel::binding::GamepadButtonInput{button}}; }
PhysicalInput axisInput(uint32_t axis, uint32_t half) { return {0, easel::binding::GamepadAxisInput{axis, half}}; }
PhysicalInput mouseInput(uint8_t button) { return {0, easel::binding::MouseButtonInput{button}}; }

SDL_Event keyEvent(SDL_Scancode code, bool down) {
    SDL_Event ev{};
    ev.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    ev.key.scancode = code;
    ev.key.down = down;
    return ev;
}

class ControlsTab : public menutest::ImGuiTest {
protected:
    void SetUp() override {
        ImGuiTest::SetUp();
        ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
        easel::input::reset_router();
        controlsConfigReset();
        resetControlsState();
        resetControlsTab();
        gNow = 1'000'000'000;
        setControlsClock(&handClock);
        ControllerProfile pad;
        defaultPadProfile(pad, 3, "Test Pad");
        controlsSettings().profiles["03000000padguid"] = pad;
    }
    void TearDown() override {
        resetControlsTab();
        resetControlsState();
        setControlsClock(nullptr);
        controlsConfigReset();
        easel::input::reset_router();
        SDL_Quit();
        ImGuiTest::TearDown();
    }
    ControllerProfile& pad() { return controlsSettings().profiles["03000000padguid"]; }
    std::string draw() {
        return frameText([] { drawControlsSettings(); });
    }
    // A requested sub-tab shows from the frame after the request.
    void show(const char* sub) {
        selectControlsSubTab(sub);
        draw();
    }
};

TEST_F(ControlsTab, CaptureBindsOnlyInputsOfTheProfilesKind) {
    struct Case {
        const char* what;
        bool keyboard;
        PhysicalInput input;
        bool binds;
        InputSlot expected;
    } cases[] = {
        {"key on keyboard", true, keyInput(SDL_SCANCODE_K), true, {InputKind::Key, SDL_SCANCODE_K, 0}},
        {"mouse on keyboard", true, mouseInput(2), true, {InputKind::MouseButton, 2, 0}},
        {"button on keyboard", true, buttonInput(0), false, {}},
        {"axis on keyboard", true, axisInput(0, 1), false, {}},
        {"key on pad", false, keyInput(SDL_SCANCODE_K), false, {}},
        {"mouse on pad", false, mouseInput(1), false, {}},
        {"button on pad", false, buttonInput(SDL_GAMEPAD_BUTTON_EAST), true, {InputKind::GamepadButton, 1, 0}},
        {"stick up on pad", false, axisInput(1, 2), true, {InputKind::GamepadAxis, 1, -1}},
        {"trigger pulled on pad", false, axisInput(4, 1), true, {InputKind::GamepadAxis, 4, 1}},
        {"trigger released on pad", false, axisInput(5, 2), false, {}},
    };
    for (const Case& c : cases) {
        resetControlsTab();
        controlsConfigReset();
        ControllerProfile fresh;
        defaultPadProfile(fresh, 3, "Test Pad");
        controlsSettings().profiles["03000000padguid"] = fresh;
        const std::string key = c.keyboard ? "keyboard" : "03000000padguid";
        const ControllerProfile before = *profileByKey(key);
        const uint64_t generation = controlsGeneration();
        beginBindingCapture(key, 2, 1);
        onCapturedInput(c.input);
        const ControllerProfile& after = *profileByKey(key);
        EXPECT_EQ(bindingCaptureState().active, !c.binds) << c.what;
        EXPECT_EQ(easel::input::capture_active(), !c.binds) << c.what << ": re-armed while waiting";
        if (c.binds) {
            EXPECT_EQ(after.bindings[2].alternate, c.expected) << c.what;
            EXPECT_EQ(after.bindings[2].primary, before.bindings[2].primary) << c.what;
            EXPECT_EQ(controlsGeneration(), generation + 1) << c.what;
        } else {
            EXPECT_EQ(after, before) << c.what;
        }
    }
}

TEST_F(ControlsTab, EscapeEndsTheCaptureAndTheMenuNeverSeesIt) {
    const ControllerProfile before = controlsSettings().keyboard;
    beginBindingCapture("keyboard", 0, 0);
    // While the capture waits the menu ignores every key, Escape and F1 included.
    EXPECT_TRUE(controlsCaptureFilter(keyEvent(SDL_SCANCODE_ESCAPE, true)));
    EXPECT_TRUE(controlsCaptureFilter(keyEvent(SDL_SCANCODE_A, false)));
    SDL_Event motion{};
    motion.type = SDL_EVENT_MOUSE_MOTION;
    EXPECT_FALSE(controlsCaptureFilter(motion));

    onCapturedInput(keyInput(SDL_SCANCODE_ESCAPE));
    EXPECT_FALSE(bindingCaptureState().active);
    EXPECT_FALSE(easel::input::capture_active());
    EXPECT_EQ(controlsSettings().keyboard, before);
    // Escape stays with the capture until released; other keys reach the menu again.
    EXPECT_TRUE(controlsCaptureFilter(keyEvent(SDL_SCANCODE_ESCAPE, true)));
    EXPECT_FALSE(controlsCaptureFilter(keyEvent(SDL_SCANCODE_F1, true)));
    EXPECT_TRUE(controlsCaptureFilter(keyEvent(SDL_SCANCODE_ESCAPE, false)));
    EXPECT_FALSE(controlsCaptureFilter(keyEvent(SDL_SCANCODE_ESCAPE, true)));

    // A key that fed a capture is held back too until released.
    beginBindingCapture("keyboard", 1, 0);
    onCapturedInput(keyInput(SDL_SCANCODE_K));
    EXPECT_TRUE(controlsCaptureFilter(keyEvent(SDL_SCANCODE_K, false)));
    EXPECT_FALSE(controlsCaptureFilter(keyEvent(SDL_SCANCODE_K, true)));
}

TEST_F(ControlsTab, InputsQueuedByTheCallbackReachTheTab) {
    show("Bindings");
    beginBindingCapture("keyboard", 3, 0);
    // The router's delivery hands the key to the capture layer; the tab binds it on its next frame.
    easel::input::InputEvent ev;
    ev.source = easel::input::keyboard_source();
    easel::input::KeyEvent key;
    key.scancode = SDL_SCANCODE_J;
    key.down = true;
    ev.payload = key;
    ASSERT_TRUE(easel::input::capture_active());
    easel::input::push_event(ev, nullptr);
    easel::input::route();
    EXPECT_TRUE(bindingCaptureState().active);
    draw();
    EXPECT_FALSE(bindingCaptureState().active);
    EXPECT_EQ(controlsSettings().keyboard.bindings[3].primary, (InputSlot{InputKind::Key, SDL_SCANCODE_J, 0}));
}

TEST_F(ControlsTab, AClickedCaptureTimesOutAfterSixSeconds) {
    show("Bindings");
    const InputSlot old = controlsSettings().keyboard.bindings[0].primary;
    beginBindingCapture("keyboard", 0, 0);
    gNow += 2'500'000'000;
    std::string text = draw();
    EXPECT_NE(text.find("Press a key... 4"), std::string::npos) << text;
    gNow += 3'500'000'000; // exactly 6 s: still waiting, nothing left on the countdown
    text = draw();
    EXPECT_TRUE(bindingCaptureState().active);
    EXPECT_NE(text.find("Press a key... 0"), std::string::npos) << text;
    gNow += 1;
    text = draw();
    EXPECT_FALSE(bindingCaptureState().active);
    EXPECT_FALSE(easel::input::capture_active());
    EXPECT_EQ(controlsSettings().keyboard.bindings[0].primary, old);
    EXPECT_EQ(text.find("Press a key"), std::string::npos) << text;
}

TEST_F(ControlsTab, ConflictsNameTheOtherRow) {
    ControllerProfile& kb = controlsSettings().keyboard;
    kb.bindings[1].primary = kb.bindings[0].primary; // B on A's key
    EXPECT_EQ(bindingConflict(kb, 0, 0), "Buttons B");
    EXPECT_EQ(bindingConflict(kb, 1, 0), "Buttons A");
    EXPECT_EQ(bindingConflict(kb, 2, 0), std::nullopt);
    EXPECT_EQ(bindingConflict(kb, 20, 0), std::nullopt) << "an empty slot";
    // L (click) and L (analog) share the left trigger without a conflict; a third row does not.
    ControllerProfile& p = pad();
    EXPECT_EQ(p.bindings[6].primary, p.bindings[20].primary);
    EXPECT_EQ(bindingConflict(p, 6, 0), std::nullopt);
    EXPECT_EQ(bindingConflict(p, 20, 0), std::nullopt);
    p.bindings[4].alternate = p.bindings[20].primary;
    EXPECT_EQ(bindingConflict(p, 20, 0), "Buttons Z");
    EXPECT_EQ(bindingConflict(p, 4, 1), "Buttons L (click)");
}

TEST_F(ControlsTab, DisplayNames) {
    EXPECT_EQ(buttonDisplayName(SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_TYPE_PS4), "Cross");
    EXPECT_EQ(buttonDisplayName(SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_TYPE_XBOXONE), "A");
    EXPECT_EQ(buttonDisplayName(SDL_GAMEPAD_BUTTON_NORTH, 11), "North");
    EXPECT_EQ(buttonDisplayName(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, 11), "Z");
    EXPECT_EQ(buttonDisplayName(SDL_GAMEPAD_BUTTON_START, SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO), "+");
    EXPECT_EQ(buttonDisplayName(SDL_GAMEPAD_BUTTON_BACK, SDL_GAMEPAD_TYPE_PS5), "Share");
    EXPECT_EQ(buttonDisplayName(22, 11), "L click");
    EXPECT_EQ(buttonDisplayName(21, 1), "Misc 2");
    EXPECT_EQ(buttonDisplayName(25, 1), "Misc 6");
    EXPECT_EQ(stickDisplayName(4, 1, SDL_GAMEPAD_TYPE_PS4), "L2");
    EXPECT_EQ(stickDisplayName(5, 1, 11), "R (analog)");
    EXPECT_EQ(stickDisplayName(5, 1, 0), "RT");
    EXPECT_EQ(stickDisplayName(1, -1, SDL_GAMEPAD_TYPE_XBOX360), "Left stick Up");
    EXPECT_EQ(stickDisplayName(2, 1, 11), "C-stick Right");
    EXPECT_EQ(slotDisplayName({InputKind::Key, SDL_SCANCODE_E, 0}, 1), "E");
    EXPECT_EQ(slotDisplayName({InputKind::Key, 499, 0}, 1), "Key 499");
    EXPECT_EQ(slotDisplayName({InputKind::MouseButton, 3, 0}, 1), "Mouse Right");
    EXPECT_EQ(slotDisplayName({InputKind::MouseButton, 9, 0}, 1), "Mouse");
    EXPECT_EQ(slotDisplayName({}, 1), "");
    PortDeviceSetting s;
    s.device = "pad:0300gone#0";
    EXPECT_EQ(portDeviceLabel(s), "Controller (not connected)");
    s.device_name = "Old Pad";
    EXPECT_EQ(portDeviceLabel(s), "Old Pad (not connected)");
}

TEST_F(ControlsTab, SticksPageRumbleRulesAndResets) {
    ControllerProfile gc;
    defaultPadProfile(gc, 11, "Cube Pad");
    controlsSettings().profiles = {{"0300cube", gc}};
    show("Analog");
    const auto list = items([] { drawControlsSettings(); });
    EXPECT_TRUE(disabled(list, "Strength")) << "a GameCube profile without a port rumbles on or off";
    EXPECT_TRUE(disabled(list, "Test rumble"));
    EXPECT_FALSE(disabled(list, "Dead zone"));
    EXPECT_NE(frameText([] { drawControlsSettings(); }).find("(on/off only)"), std::string::npos);

    ControllerProfile& p = controlsSettings().profiles["0300cube"];
    p.stick_deadzone = 0.3f;
    p.rumble = false;
    p.bindings[0].primary = {};
    const uint64_t generation = controlsGeneration();
    clickItem("Reset sticks, triggers and rumble", [] { drawControlsSettings(); });
    EXPECT_FLOAT_EQ(p.stick_deadzone, gc.stick_deadzone);
    EXPECT_TRUE(p.rumble);
    EXPECT_EQ(p.bindings[0].primary, InputSlot{}) << "bindings are kept";
    EXPECT_GT(controlsGeneration(), generation);

    // The Bindings page shows the keyboard profile first (no controller on port 1).
    ControllerProfile& kb = controlsSettings().keyboard;
    const InputSlot a = kb.bindings[0].primary;
    kb.bindings[0].primary = {};
    kb.stick_deadzone = 0.3f;
    show("Bindings");
    clickItem("Reset bindings to defaults", [] { drawControlsSettings(); });
    EXPECT_EQ(kb.bindings[0].primary, a);
    EXPECT_FLOAT_EQ(kb.stick_deadzone, 0.3f) << "everything but the bindings is kept";
}

TEST_F(ControlsTab, DsuPageStoresOnlyChanges) {
    DsuConfig off;
    setDsuConfig(off);
    show("DSU");
    auto list = items([] { drawControlsSettings(); });
    EXPECT_TRUE(disabled(list, "Servers"));
    EXPECT_TRUE(disabled(list, "Default"));
    EXPECT_FALSE(disabled(list, "Enable DSU client"));
    EXPECT_EQ(frameText([] { drawControlsSettings(); }).find("No servers."), std::string::npos)
        << "no status block while disabled";

    // Default when the text already is the default stores nothing.
    const uint32_t generation = dsuConfigGeneration();
    bool changed = false;
    clickItem("Default", [&] { changed |= drawDsuSettings(); });
    EXPECT_FALSE(changed);
    EXPECT_EQ(dsuConfigGeneration(), generation);
}

// An entry the client refuses shows its reason on the page, not "waiting for the server...".
TEST_F(ControlsTab, DsuPageSaysWhyAnEntryIsRefused) {
    DsuConfig c;
    c.enabled = true;
    c.servers = "127.0.0.1:99999";
    setDsuConfig(c);
    {
        std::lock_guard lock(controlsMutex());
        syncDsuClient(); // the network thread opens the entries
    }
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers().size() == 1; })); // opened or refused
    show("DSU");
    const std::string text = draw();
    EXPECT_NE(text.find("127.0.0.1:99999: \"99999\" is not a port (a port is a number from 1 to 65535)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("waiting for the server"), std::string::npos) << text;
    setDsuConfig(DsuConfig{});
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers().empty(); }));
}

// The DSU page at each menu size a player can choose in a 1280x720, a 1280x960 and an 800x600 window, its
// panel at its first and at its smallest size: its status lines wrapped inside the panel, each reason with
// its retry time and each slot line whole.
TEST_F(ControlsTab, DsuStatusLinesWrapInsideThePanel) {
    constexpr int64_t kSecond = 1'000'000'000;
    const int64_t now = 500 * kSecond;
    std::vector<DsuServerView> servers(4);
    servers[0].entry = "pads.local:26760";
    servers[0].error = std::string("cannot resolve the name: ") + gai_strerror(EAI_AGAIN);
    servers[0].retryAt = now + 30 * kSecond;
    servers[1].entry = "[fe80::1c2b:3a4d:5e6f:7081]:26760";
    servers[1].error = "cannot connect a UDP socket to fe80::1c2b:3a4d:5e6f:7081 (Network is unreachable)";
    servers[1].lookingUp = true;
    for (DsuServerView* v : {&servers[2], &servers[3]}) {
        v->everAccepted = true;
        v->lastAccepted = now;
        v->protocol = 1001;
        v->serverId = 0xABCD1234;
    }
    servers[2].entry = "living-room-pc.local:26760";
    for (DsuSlotView& slot : servers[2].slots) {
        slot.connected = true;
        slot.lastPad = now;
        slot.data.connection = 2;
        slot.data.model = 2;
        slot.data.battery = 0xEE;
        slot.packetsPerSecond = 250;
    }
    servers[3].entry = "192.168.100.200:26760";
    const std::string lines[] = {
        "pads.local:26760: cannot resolve the name: " + std::string(gai_strerror(EAI_AGAIN)) + " (trying again in 30 s)",
        servers[1].entry + ": " + servers[1].error + " (trying again now)",
        "living-room-pc.local:26760: connected (protocol 1001, server id ABCD1234)",
        "DSU 3 slot 4: Bluetooth, full gyro, battery charging, 250 packets/s",
        "192.168.100.200:26760: connected (protocol 1001, server id ABCD1234)\nNo controller connected to this server.",
    };
    setDsuConfig(DsuConfig{}); // the page's own status block stays away: these lines are the test's
    for (const auto& [width, height] : {std::pair{1280, 720}, {1280, 960}, {800, 600}}) {
        for (const int setting : {0, 75, 100, 125, 150, 175, 200, 250, 300}) {
            restart();
            settings().interface.menu_scale = setting;
            // The panel at its first size, then at the smallest the player can make it.
            for (const char* panel : {"first size", "smallest size"}) {
                if (panel[0] == 's') ImGui::SetWindowSize(kMenuWindowTitle, ImVec2(1, 1));
                std::string text;
                const PageExtent page = panelFrames(width, height, [&] {
                    drawDsuSettings();
                    ImGui::LogToBuffer();
                    drawDsuStatus(servers, now);
                    text = GImGui->LogBuffer.c_str();
                    ImGui::LogFinish();
                });
                const std::string at = std::to_string(width) + "x" + std::to_string(height) + ", menu size " +
                                       std::to_string(setting) + " (" + std::to_string(menuSizePercent()) +
                                       " % in effect), panel at its " + panel;
                // A pixel past it is the rounding up of a wrapped text's width, not a cut.
                EXPECT_LE(page.right, page.pageRight + 1.0f) << at << ": a line runs past the panel's edge";
                for (const std::string& line : lines)
                    EXPECT_NE(text.find(line), std::string::npos) << at << ": " << line << "\nnot in\n" << text;
            }
        }
    }
    settings().interface.menu_scale = 0;
}

// "slow.test" answers when the test lets it (then fails), "later.test" fails at once as without a network.
std::shared_future<void>* gSlowAnswer = nullptr;
bool pageResolver(const std::string& host, uint16_t port, std::vector<DsuAddress>& out, std::string& error) {
    if (host == "slow.test") {
        gSlowAnswer->wait();
        error = "no such name";
        return false;
    }
    if (host == "later.test") {
        error = gai_strerror(EAI_AGAIN);
        return false;
    }
    return dsuSystemResolve(host, port, out, error);
}

int64_t gDsuNow = 0;
int64_t dsuHandClock() { return gDsuNow; }

// The page lists every entry with its state from the start, a name whose lookup hangs among them: not
// "No servers." until the last name has answered.
TEST_F(ControlsTab, DsuPageShowsEachEntryAndItsStateFromTheStart) {
    std::promise<void> answer;
    static std::shared_future<void> slow; // a lookup of a failed run may still wait on it at exit
    slow = answer.get_future().share();
    gSlowAnswer = &slow;
    struct Answer { // whatever happens, the hanging lookup ends
        std::promise<void>& p;
        ~Answer() {
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
        }
    } answerAtEnd{answer};
    gDsuNow = 30'000'000'000;
    setDsuClock(&dsuHandClock);
    setDsuResolver(&pageResolver);
    // A server that never answers, so that its entry waits.
    const int quiet = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string quietEntry = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    DsuConfig c;
    c.enabled = true;
    c.servers = "slow.test:26760;later.test:26760;127.0.0.1:99999;" + quietEntry;
    setDsuConfig(c);
    {
        std::lock_guard lock(controlsMutex());
        syncDsuClient();
    }
    ASSERT_TRUE(tktest::waitUntil([] {
        const auto v = dsuServers();
        return v.size() == 4 && v[1].retryAt != 0 && !v[3].addresses.empty();
    })) << "the list waits for the hanging name";
    show("DSU");
    const std::string again = gai_strerror(EAI_AGAIN);
    std::string text = draw();
    for (const std::string& line : {
             std::string("slow.test:26760: looking up the name..."),
             "later.test:26760: cannot resolve the name: " + again + " (trying again in 2 s)",
             std::string("127.0.0.1:99999: \"99999\" is not a port (a port is a number from 1 to 65535)\n"),
             quietEntry + ": waiting for the server...",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in\n" << text;
    EXPECT_EQ(text.find("No servers."), std::string::npos) << text;
    // The countdown follows the clock.
    gDsuNow += 1'500'000'000;
    text = draw();
    EXPECT_NE(text.find("later.test:26760: cannot resolve the name: " + again + " (trying again in 1 s)"),
              std::string::npos)
        << text;

    // The hanging name fails in its turn and says so, with its own countdown.
    answer.set_value();
    ASSERT_TRUE(tktest::waitUntil([] { return !dsuServers()[0].error.empty(); }));
    text = draw();
    EXPECT_NE(text.find("slow.test:26760: cannot resolve the name: no such name (trying again in 2 s)"),
              std::string::npos)
        << text;

    setDsuConfig(DsuConfig{});
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers().empty(); }));
    setDsuResolver(nullptr);
    setDsuClock(nullptr);
    close(quiet);
}

} // namespace
