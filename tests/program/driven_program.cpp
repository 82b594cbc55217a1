// The program with a fixture game in place of the retail data (its main.dol digest is the US
// release's, its symbol map the embedded one), and, when TK_TEST_DRIVE names a scenario, a driver
// thread that plays the player: it looks at screenshots of the window, finds the path field and
// the buttons by their colours, and pushes SDL mouse, text and key events.
//
// Scenarios (TK_TEST_DRIVE):
//   install:PATH        type PATH into the USA path field, wait for its check (giving up once the window
//                       refuses it), press the main button, wait for the game's first frames and close the
//                       window
//   started             wait for the game's first frames and close the window
//   frames-until:MARKER once the game's first frames came, "[test] waits for MARKER while the game's frames
//                       come"; once MARKER exists, "[test] the marker came at game frame N" and close the window
//                       (the wait goes on while the game's frames come, however long)
//   close-in-build:PATH:MARKER   the same up to the main button, then close the window once
//                       MARKER exists (the stand-in compiler made it)
//   quit                press "Quit"
//   notices             press the USA slot's "Browse...", wait for the file dialog or its failure
//                       ("[test] dialog: TEXT"), take the screenshot "setup-notices" and close the window
//   fatal               report a fatal error of the graphics layer once the window is up
//   fatal-in-game       the same once the game has drawn its first frames
//   fatal-on-main       the same on the main thread, as its own frame's work would
//   menu-changed:ON     "[test] the open menu holds a change" once the F1 menu is open and TK_MENU_CLICK
//                       has set "Show FPS" to ON (0 or 1), a change not yet saved
//   held-output:ON      the main loop logs kHeldOutputLines lines "[test] line N" once the game has drawn
//                       its first frames ("[test] the main loop logged N lines"), then menu-changed:ON
//   library-output:ON   the same lines "[library] line N" printed on standard error itself, as a library
//                       prints, through stdio's stderr and with write(2) ("[test] the main loop printed N
//                       lines"), then menu-changed:ON
//   fatal-in-menu:ON    fatal's error once menu-changed:ON would say its line; "[test] game paused" once the
//                       main loop pauses the game while the box is up (its window lost the focus)
//   fatal-held          fatal-in-game's error while the main loop waits for the driver's thread (a task
//                       posted to it waits for the box's answer, as a loop waits for a game thread)
//   fatal-held:MARKER   the same, the error once MARKER exists (the test makes it once the hang watch
//                       has reported the main loop's stall)
//   coop                the two-player game: attach two virtual gamepads, push port 2's stick
//                       right for a second and report both players' positions (read from guest
//                       memory) before and after, and the colours of the window's two halves
//   viewer:RRGGBB       press F4 to open the model viewer, wait for its model and fit, stop its spin,
//                       report the box of the model's colour on screen; then turn the camera to fly
//                       mode, hold W for a while and report the box again
//   lighting            the lit game, enhanced lighting switched on and off again through the menu's
//                       clicks once each screenshot is taken: "lighting-off", "lighting-on" (once its
//                       lights reach the renderer) and "lighting-off-again", each with the menu closed,
//                       then the pipeline counters, and the window closed
//   lit                 the lit game with enhanced lighting on from the start: a screenshot "lit" once
//                       its lights reach the renderer, the pipeline counters, and the window closed
//   floats:ADDR:V0,V1,...  once the game runs, write the floats V0, V1, ... to the guest from the
//                       address ADDR (hex) on
//   frame-rates:F       report the game's frames, presented frames, retraces and the retraces the schedule
//                       called for per second of wall time before game frame F (from frame 40 to F - 10) and
//                       after it (for as long, from frame F + 40): with TK_FF_FROM=F, before and during
//                       fast-forward
//   texts               from the main loop's first frames on, "[test] text LINE" once for each line of
//                       text the program draws (the notices over the game, the menu TK_MENU opens), until
//                       the game has ended its first frames and ten more have been drawn; then close the
//                       window
//   texts-until:TEXT    the same, until a line holding TEXT has been drawn (something the run waits for,
//                       such as what a click of TK_MENU_CLICK leads to) and ten more frames after it
//   texts-after-log:TEXT  the same, until last_run.log holds TEXT (what the run waits for happened: a
//                       failed write that the screen should say) and ten more frames after it
//
// Each wait of the driver goes on while what it waits on moves (the build's steps, the game's frames, the main
// loop's turns, the presents) and gives up (exit 90, "[test] driver gives up: ...") once that has stood still for
// two minutes of the driver's time, or TK_TEST_WAIT_IDLE=SECONDS.
//
// TK_TEST_QUIT_AT_FRAME=N ends the program, as closing its window does, once the game has ended N frames
// and every screenshot asked for is written.
//
// The driver looks at the pictures the program presents through its present record (present_record.h),
// which the test turns on.
//
// TK_TEST_SITES=NAME:REG,... gives the GX calls of the game's function NAME (from its symbol map) the
// identity of the object in register REG, as the site table does for the retail game's functions.
//
// TK_TEST_SWAP_MODULE=PATH puts a copy of PATH at the game module's path right after the start-up
// has checked the module, before it is loaded.
//
// TK_TEST_HOLD_AFTER_CHECK=MARKER holds the main thread right after the start-up has checked the module
// ("[test] the start waits after the module check") until MARKER exists.
#include "easel/easel.h"
#include "easel/enhanced/enhanced.h"
#include "easel/pipeline_cache/pipelines.h"
#include "easel/frame/screenshot_file.h"
#include "easel/log.h"
#include "port/data_dirs.h"
#include "port/diagnostics/hang_watch.h"
#include "port/log_line.h"
#include "port/main_thread_tasks.h"
#include "port/menu_state.h"
#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "port/stream_writer.h"
#include "app/program/app_main.h"
#include "recomp/audio/audio_output.h"
#include "recomp/ctx.h"
#include "recomp/core/frame_gate.h"
#include "recomp/core/hle_vi.h"
#include "recomp/viewer/viewer.h"
#include "recomp/interp/identity.h"
#include "screen.h"
#include "sdl_window.h"
#include "present_record.h"
#include "setup/disc_image.h"
#include "setup/embedded_texts.h"
#include "setup/main_dol.h"
#include "setup/module_key.h"
#include "setup/setup_job.h"
#include "setup/setup_window.h"

#include "input/pad_pump.h"
#include "module_build/fixtures.h"
#include "support/kept_modules.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#define SDL_MAIN_HANDLED
#include <SDL3/SDL.h>
#include <SDL3/SDL_main.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Colours of the dark ImGui style as the window shows them (button, hovered button, field).
constexpr uint32_t kButton = 0x23446C;
constexpr uint32_t kButtonHovered = 0x4296FA;
constexpr uint32_t kField = 0x1D2E48;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines the held-output scenario logs: past the bound of the streams' queue (4096 lines).
constexpr int kHeldOutputLines = 6000;

// Also in last_run.log, which a test reads where the run's output has no reader.
void say(const std::string& text) { port::detail::logLine("[test] " + text); }

[[noreturn]] void giveUp(const std::string& why) {
    say("driver gives up: " + why);
    port::finishStreamLines();
    std::fflush(nullptr);
    std::_Exit(90);
}

// How long the driver waits while nothing moves before it gives up: two minutes, or TK_TEST_WAIT_IDLE seconds
// (a test of the waits). A loaded machine has held the main thread in one present for 18 s.
int idleSeconds() {
    static const int seconds = [] {
        const char* text = std::getenv("TK_TEST_WAIT_IDLE");
        if (!text) return 120;
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end == text || *end || n < 1 || n > 3600)
            giveUp(std::string("TK_TEST_WAIT_IDLE=") + text + " is no whole number of seconds from 1 to 3600");
        return int(n);
    }();
    return seconds;
}

// What a wait takes for progress: a count that moves while the program goes on toward what the wait waits
// for, and what the driver says when it stopped.
struct Progress {
    const char* none;
    uint64_t (*count)();
};

// The setup job's changes of step and fraction, and whether one is under way (its last change was not its end).
std::atomic<uint64_t> gJobSteps{0};
std::atomic<bool> gJobRunning{false};

uint64_t gameFrames() { return recomp::frame::guestFrameCount(); }
uint64_t loopTurns() { return port::heartbeatCount(); }
uint64_t menuFrames() { return port::menuFrameCount(); }
// A start: the build's steps while a job runs (the setup window turns whether it goes on or not), else the
// main loop's turns (the loading screen while the game's pipelines are made); then the game's frames.
uint64_t startSteps() { return gJobSteps.load() + gameFrames() + (gJobRunning.load() ? 0 : loopTurns()); }

constexpr Progress kGameFrames{"no game frame", gameFrames};
constexpr Progress kLoopTurns{"no turn of the main loop", loopTurns};
constexpr Progress kMenuFrames{"no game frame as the menu counts them", menuFrames};
constexpr Progress kStart{"no build step, game frame or turn of the main loop outside a build", startSteps};

// Polls until pred holds (every `poll`); the driver gives up once `progress` has not moved for idleSeconds()
// of its time.
template <typename Pred>
void waitUntil(const std::string& what, Pred pred, Progress progress,
               std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    if (!tktest::waitWhileMoving(pred, progress.count, std::chrono::seconds(idleSeconds()), poll))
        giveUp("waited too long for " + what + ": " + progress.none + " for " + std::to_string(idleSeconds()) + " s");
}

// The test's marker, which it makes in its own time: the program may be held meanwhile, so nothing in it moves.
void waitForMarker(const fs::path& marker) {
    const auto exists = [&] { return fs::exists(marker); };
    if (!tktest::waitWhileMoving(exists, [] { return uint64_t{0}; }, std::chrono::minutes(10)))
        giveUp("waited too long for the test's marker " + marker.string());
}

// Waits until the open menu holds "Show FPS" at `on`, as TK_MENU_CLICK's click sets it (not yet saved).
void waitForShowFpsInOpenMenu(bool on) {
    waitUntil("Show FPS changed in the open menu",
              [on] { return port::menuOpen() && port::settings().enhancements.show_fps == on; }, kLoopTurns);
}

// Waits until the main thread has begun n more iterations of its loop.
void waitFrames(int n) {
    const uint64_t start = port::heartbeatCount();
    waitUntil("frames", [&] { return port::heartbeatCount() >= start + uint64_t(n); }, kLoopTurns);
}

SDL_Window* window() { return easel_get_sdl_window(); }

uint32_t windowId() { return SDL_GetWindowID(window()); }

// Writes the screenshot into TK_TEST_SHOTS's folder, when it names one; false (said) when the write failed.
bool keepShot(const tktest::Image& img, const std::string& name) {
    const char* dir = std::getenv("TK_TEST_SHOTS");
    if (!dir) return true;
    const fs::path path = fs::path(dir) / (name + ".png");
    std::string error;
    if (!tktest::writePng(img, path, &error)) {
        say("screenshot " + path.string() + " not written: " + error);
        return false;
    }
    say("screenshot " + path.string());
    return true;
}

// The record of what the program presents, in the folder the test named.
tktest::PresentRecord& presents() {
    static tktest::PresentRecord* record = [] {
        const char* folder = std::getenv("EASEL_TEST_PRESENT_RECORD");
        if (!folder || !*folder) giveUp("no present record (EASEL_TEST_PRESENT_RECORD) to look at pictures in");
        return new tktest::PresentRecord(folder);
    }();
    return *record;
}

// The picture of the program's next present, which the driver judges; it gives up when the program has
// presented nothing for idleSeconds().
tktest::Image wholeShot(const std::string& name) {
    tktest::Image img = presents().nextPicture(idleSeconds());
    if (img.empty()) giveUp("no picture presented for " + name);
    keepShot(img, name);
    return img;
}

// A screenshot for the log only.
void shot(const std::string& name) { wholeShot(name); }

void push(SDL_Event ev) {
    if (!SDL_PushEvent(&ev)) giveUp(std::string("SDL_PushEvent: ") + SDL_GetError());
}

void click(int x, int y) {
    SDL_Event ev{};
    ev.type = SDL_EVENT_MOUSE_MOTION;
    ev.motion.windowID = windowId();
    ev.motion.x = float(x);
    ev.motion.y = float(y);
    push(ev);
    ev = {};
    ev.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    ev.button.windowID = windowId();
    ev.button.button = SDL_BUTTON_LEFT;
    ev.button.down = true;
    ev.button.clicks = 1;
    ev.button.x = float(x);
    ev.button.y = float(y);
    push(ev);
    waitFrames(3);
    ev.type = SDL_EVENT_MOUSE_BUTTON_UP;
    ev.button.down = false;
    push(ev);
    waitFrames(3);
}

void typeText(const std::string& text) {
    // The text must outlive the event, which only carries its pointer.
    static std::string* keep = new std::string;
    *keep = text;
    SDL_Event ev{};
    ev.type = SDL_EVENT_TEXT_INPUT;
    ev.text.windowID = windowId();
    ev.text.text = keep->c_str();
    push(ev);
    waitFrames(3);
}

void pressKey(SDL_Keycode key, SDL_Scancode code, int holdFrames = 3, SDL_Keymod mod = SDL_KMOD_NONE) {
    SDL_Event ev{};
    ev.type = SDL_EVENT_KEY_DOWN;
    ev.key.windowID = windowId();
    ev.key.scancode = code;
    ev.key.key = key;
    ev.key.mod = mod;
    ev.key.down = true;
    push(ev);
    waitFrames(holdFrames);
    ev.type = SDL_EVENT_KEY_UP;
    ev.key.down = false;
    ev.key.mod = SDL_KMOD_NONE; // the modifier goes up with the key
    push(ev);
    waitFrames(3);
}

void pressEnter() { pressKey(SDLK_RETURN, SDL_SCANCODE_RETURN); }

bool runLogHas(const std::string& text) {
    return readFile(port::configDir() / "last_run.log").find(text) != std::string::npos;
}

// The window is up once the setup window has drawn a few frames.
void waitForWindow() {
    waitUntil("the window", [] { return window() != nullptr && port::heartbeatCount() > 3; }, kLoopTurns);
    waitFrames(3);
}

std::vector<tktest::Rect> fields(const tktest::Image& img) {
    return tktest::findRegions(img, [](uint32_t c) { return tktest::nearColor(c, kField, 2); }, 300, 12);
}

std::vector<tktest::Rect> buttons(const tktest::Image& img) {
    return tktest::findRegions(
        img, [](uint32_t c) { return tktest::nearColor(c, kButton, 3) || tktest::nearColor(c, kButtonHovered, 3); }, 20,
        12);
}

// The enabled buttons of a screenshot by rows from the top, each row from the left; the driver gives up
// when there are none.
std::vector<tktest::Rect> buttonsInReadingOrder(const std::string& shotName) {
    std::vector<tktest::Rect> all = buttons(wholeShot(shotName));
    if (all.empty()) giveUp("no buttons");
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return all;
}

// The main button: the leftmost of the bottom row of enabled buttons, when that row has two
// (the main button and "Quit"; a disabled main button leaves "Quit" alone).
bool findMainButton(const tktest::Image& img, tktest::Rect& out) {
    const std::vector<tktest::Rect> all = buttons(img);
    if (all.empty()) return false;
    int bottom = 0;
    for (const auto& r : all) bottom = std::max(bottom, r.y);
    std::vector<tktest::Rect> row;
    for (const auto& r : all)
        if (bottom - r.y < 6) row.push_back(r);
    if (row.size() < 2) return false;
    out = *std::min_element(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
    return true;
}

// Attempts at typing the path into its field before the driver gives up.
constexpr int kPathAttempts = 12;

void typePathIntoUsaSlot(const std::string& path) {
    waitForWindow();
    // An event lost on a loaded X server leaves the path untyped: once the setup window has drawn 100 frames
    // and 20 s of the driver's time have passed without the check's line, the path is typed again (Ctrl+A
    // first, so a path typed once is replaced). A check already running for the same path goes on.
    for (int attempt = 1;; attempt++) {
        const auto f = fields(wholeShot("setup-start"));
        if (!f.empty()) {
            say("path field at " + std::to_string(f[0].cx()) + "," + std::to_string(f[0].cy()));
            click(f[0].cx(), f[0].cy());
            pressKey(SDLK_A, SDL_SCANCODE_A, 3, SDL_KMOD_CTRL);
            typeText(path);
            pressEnter();
        }
        const uint64_t turns = port::heartbeatCount();
        tktest::AwakeTime waited;
        const auto checked = [] { return runLogHas("[disc] USA image check"); };
        // The whole path arrived and was refused: typing it again would change nothing.
        const std::string refusedLine = "[disc] USA slot: " + path + " refused: ";
        const auto refused = [&] { return runLogHas(refusedLine); };
        waitUntil("the disc check", [&] {
            const bool long_ = waited.look() >= std::chrono::seconds(20);
            return checked() || refused() || (long_ && port::heartbeatCount() >= turns + 100);
        }, kLoopTurns);
        if (checked()) break;
        if (refused()) giveUp("the window refused the path");
        if (attempt == kPathAttempts)
            giveUp(f.empty() ? "no path field on the screen" : "no disc check after " + std::to_string(attempt) +
                                                                    " attempts at typing the path");
        say("no disc check after attempt " + std::to_string(attempt) + "; typing the path again");
    }
    waitFrames(3);
}

void pressMainButton(const char* shotName) {
    tktest::Rect main;
    waitUntil("an enabled main button", [&] {
        waitFrames(2);
        return findMainButton(wholeShot(shotName), main);
    }, kLoopTurns);
    say("main button at " + std::to_string(main.cx()) + "," + std::to_string(main.cy()));
    click(main.cx(), main.cy());
}

SDL_Joystick* attachGamepad(const char* name) {
    SDL_Joystick* joy = tktest::attachVirtualGamepad(name);
    if (!joy) giveUp(std::string("virtual gamepad: ") + SDL_GetError());
    return joy;
}

// The co-op game's players (x at +0x44, z at +0x4C).
std::string coopPositions() {
    char text[128];
    const auto f = [](uint32_t a) { return recomp::flt(recomp::rd32(a)); };
    std::snprintf(text, sizeof text, "%.1f,%.1f %.1f,%.1f", f(0x80600044), f(0x8060004C), f(0x80602044), f(0x8060204C));
    return text;
}

void playCoop() {
    waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 10; }, kStart);
    // The window need not have the focus for the pads to count.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_Joystick* first = attachGamepad("Coop Pad 1");
    SDL_Joystick* second = attachGamepad("Coop Pad 2");
    (void)first;
    // Both pads bound to their ports (the controller upkeep runs at each controller read).
    uint64_t start = recomp::frame::guestFrameCount();
    waitUntil("frames with the pads", [&] { return recomp::frame::guestFrameCount() >= start + 30; }, kGameFrames);
    say("coop before " + coopPositions());
    SDL_SetJoystickVirtualAxis(second, SDL_GAMEPAD_AXIS_LEFTX, 32767);
    start = recomp::frame::guestFrameCount();
    waitUntil("frames with the stick pushed", [&] { return recomp::frame::guestFrameCount() >= start + 60; }, kGameFrames);
    SDL_SetJoystickVirtualAxis(second, SDL_GAMEPAD_AXIS_LEFTX, 0);
    start = recomp::frame::guestFrameCount();
    waitUntil("frames after", [&] { return recomp::frame::guestFrameCount() >= start + 10; }, kGameFrames);
    say("coop after " + coopPositions());
    const tktest::Image img = wholeShot("coop");
    char text[96];
    std::snprintf(text, sizeof text, "coop halves %06X %06X", img.at(img.width / 4, img.height / 3) & 0xFFFFFF,
                  img.at(3 * img.width / 4, img.height / 3) & 0xFFFFFF);
    say(text);
}

// The bounding box of the pixels near a colour, as "x y w h" (all 0 when there are none).
std::string colourBox(const tktest::Image& img, uint32_t colour) {
    int x0 = int(img.width), y0 = int(img.height), x1 = -1, y1 = -1;
    for (uint32_t y = 0; y < img.height; y++)
        for (uint32_t x = 0; x < img.width; x++)
            if (tktest::nearColor(img.at(x, y), colour, 24)) {
                x0 = std::min(x0, int(x)), y0 = std::min(y0, int(y));
                x1 = std::max(x1, int(x)), y1 = std::max(y1, int(y));
            }
    if (x1 < 0) return "0 0 0 0";
    return std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x1 - x0 + 1) + " " +
           std::to_string(y1 - y0 + 1);
}

void playViewer(uint32_t colour) {
    namespace v = recomp::viewer;
    waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 10; }, kStart);
    waitFrames(3);
    pressKey(SDLK_F4, SDL_SCANCODE_F4, 2);
    // Loaded, fitted and drawn for a few frames.
    waitUntil("the viewer's model", [] {
        std::lock_guard lock(v::stateMutex());
        const v::ViewerState& s = v::state();
        return v::isOpen() && s.models.size() == 1 && s.fitState == 0 && s.frameCounter.load() > 30;
    }, kLoopTurns);
    // A model that turns differs in every present: still, its picture can be judged whole.
    {
        std::lock_guard lock(v::stateMutex());
        v::state().spin = false;
    }
    waitFrames(10);
    tktest::Image img = wholeShot("viewer-open");
    say("viewer picture " + std::to_string(img.width) + " " + std::to_string(img.height));
    say("viewer model box " + colourBox(img, colour));
    char corner[32];
    std::snprintf(corner, sizeof corner, "%06X", img.at(img.width - 4, img.height - 4) & 0xFFFFFF);
    say(std::string("viewer corner ") + corner);
    {
        std::lock_guard lock(v::stateMutex());
        v::setCameraMode(true);
    }
    waitFrames(3);
    pressKey(SDLK_W, SDL_SCANCODE_W, 20);
    waitFrames(10);
    img = wholeShot("viewer-moved");
    say("viewer moved box " + colourBox(img, colour));
}

// The game's frames, presented frames and retraces per second over a window of wall time that begins
// when the game reaches frame `from` and ends when it reaches frame `to`, or after `seconds` when `to`
// is 0; polled every millisecond.
struct FrameRate {
    double frames = 0, presents = 0, retraces = 0, scheduled = 0, seconds = 0;
};
FrameRate gameFrameRate(uint32_t from, uint32_t to, double seconds) {
    using Clock = std::chrono::steady_clock;
    struct Counts {
        Clock::time_point at;
        uint32_t frames, presents, retraces;
        double scheduled;
    };
    auto counts = [] {
        return Counts{Clock::now(), recomp::frame::guestFrameCount(), recomp::frame::testing::presentCount(),
                      recomp::retraceCount(), recomp::testing::retracesScheduled()};
    };
    auto reach = [&](uint32_t n) {
        waitUntil("game frame " + std::to_string(n), [n] { return recomp::frame::guestFrameCount() >= n; }, kStart,
                  std::chrono::milliseconds(1));
        return counts();
    };
    const Counts c0 = reach(from);
    if (to && c0.frames + 20 > to) giveUp("the game was past frame " + std::to_string(from) + " before the driver looked");
    Counts c1 = c0;
    if (to) {
        c1 = reach(to);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        c1 = counts();
    }
    const double s = std::chrono::duration<double>(c1.at - c0.at).count();
    return {double(c1.frames - c0.frames) / s, double(c1.presents - c0.presents) / s,
            double(c1.retraces - c0.retraces) / s, (c1.scheduled - c0.scheduled) / s, s};
}

void measureFrameRates(uint32_t from) {
    const FrameRate before = gameFrameRate(40, from - 10, 0);
    const FrameRate after = gameFrameRate(from + 40, 0, before.seconds);
    char text[224];
    std::snprintf(text, sizeof text,
                  "frame rates %.1f %.1f presents %.1f %.1f retraces %.1f %.1f of %.1f %.1f scheduled a second over %.2f s each",
                  before.frames, after.frames, before.presents, after.presents, before.retraces, after.retraces,
                  before.scheduled, after.scheduled, before.seconds);
    say(text);
}

// Game frames as the menu's scripted clicks count them.
uint32_t clickFrames() { return port::menuFrameCount(); }

bool lightingIs(bool on) { return port::settings().enhanced_lighting.enabled == on && !port::menuOpen(); }

// Waits for n more game frames, the menu closed and the setting as it was.
void settle(bool on, int n) {
    const uint32_t start = clickFrames();
    waitUntil("settled frames", [&] { return clickFrames() >= start + uint32_t(n); }, kMenuFrames);
    if (!lightingIs(on)) giveUp("the lighting setting changed while it settled");
}

// A screenshot taken while the setting holds, once the program presents what `shows` accepts and the same
// picture twice a few frames apart: the renderer can show the setting's change some frames late.
tktest::Image lightingShot(const char* name, bool on, const std::function<bool(const tktest::Image&)>& shows) {
    tktest::Image img;
    waitUntil(name, [&] {
        const tktest::Image first = presents().nextPicture(idleSeconds());
        waitFrames(5);
        img = presents().nextPicture(idleSeconds());
        return !img.empty() && img.rgb == first.rgb && shows(img);
    }, kMenuFrames);
    // The test reads it.
    if (!keepShot(img, name)) giveUp(std::string("the screenshot ") + name + " was not written");
    if (!lightingIs(on)) giveUp(std::string("the lighting setting changed during the screenshot ") + name);
    return img;
}

// Clicks the menu's items in order from the next menu frame on, as TK_MENU_CLICK's would be: the driver
// clicks when it has what it waited for, whatever game frame a loaded machine has reached.
void clickMenuNow(std::initializer_list<const char*> items) {
    std::vector<port::detail::ClickItem> script;
    for (const char* item : items) script.push_back({0, item});
    port::postMainThreadTask([script] { port::detail::setClickScript(script); });
}

void switchLighting() { clickMenuNow({"open=Visuals/Enhanced lighting", "Enhanced lighting", "close"}); }

// The lit game's wall: its unlit grey in the middle; the candle's light left of it.
bool wallShown(const tktest::Image& img) { return tktest::nearColor(img.at(img.width / 2, img.height / 2), 0x3E3D3E, 3); }
bool candleShown(const tktest::Image& img) {
    return wallShown(img) && ((img.at(img.width * 154 / 640, img.height / 2) >> 16) & 0xFF) > 0x80;
}

void reportPipelines() {
    easel::gfx::PipelineStats s{};
    easel::gfx::get_pipeline_stats(&s);
    char text[160];
    std::snprintf(text, sizeof text, "pipelines: waits %u, skipped draws %u, demand-created %u, precache %u/%u",
                  s.waits, s.skipped_draws, s.demand_created, s.precache_built, s.precache_total);
    say(text);
}

// Closes the window once 30 more presents are judged: a picture is judged by the presents after it.
void closeGameWindow() {
    // A program that has stopped presenting is closed all the same: there is nothing more to judge.
    if (std::getenv("EASEL_TEST_PRESENT_RECORD")) {
        presents().update();
        const size_t until = presents().presents().size() + 30;
        tktest::waitWhileMoving([&] { return presents().update(), presents().presents().size() >= until; },
                                [] { return uint64_t(presents().presents().size()); }, std::chrono::seconds(idleSeconds()));
    }
    say("closing the game's window");
    SDL_Event ev{};
    ev.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
    ev.window.windowID = windowId();
    push(ev);
}

void playLighting() {
    waitUntil("the game's frames", [] { return clickFrames() >= 10; }, kStart);
    if (!lightingIs(false)) giveUp("enhanced lighting is on before the menu switched it");
    settle(false, 10);
    const tktest::Image off = lightingShot("lighting-off", false, wallShown);
    switchLighting();
    waitUntil("lighting on", [] { return lightingIs(true); }, kMenuFrames);
    waitUntil("lights in the renderer", [] { return easel::gfx::enhanced::light_count() > 0; }, kGameFrames);
    say("lights in the renderer: " + std::to_string(easel::gfx::enhanced::light_count()));
    settle(true, 20);
    lightingShot("lighting-on", true, candleShown);
    switchLighting();
    waitUntil("lighting off", [] { return lightingIs(false); }, kMenuFrames);
    settle(false, 20);
    // Within the wait, the window must come back to the first picture exactly.
    lightingShot("lighting-off-again", false, [&](const tktest::Image& img) { return img.rgb == off.rgb; });
    reportPipelines();
    closeGameWindow();
}

void playLit() {
    waitUntil("lights in the renderer", [] { return easel::gfx::enhanced::light_count() > 0; }, kStart);
    settle(true, 20);
    lightingShot("lit", true, candleShown);
    reportPipelines();
    closeGameWindow();
}

// The texts the program draws, read from Dear ImGui's log: it is on from the start of each frame to its
// end, through hooks of the context, which the program's own code knows nothing of. Main thread only.
std::set<std::string>& saidTexts() {
    static std::set<std::string> said;
    return said;
}

// The text a texts-until run waits for (set before the hooks), and whether a drawn line held it.
std::string gAwaitedText;
std::atomic<bool> gAwaitedDrawn{false};

void beginTextLog(ImGuiContext* ctx, ImGuiContextHook*) {
    if (!ctx->LogEnabled) ImGui::LogToBuffer();
}

void endTextLog(ImGuiContext* ctx, ImGuiContextHook*) {
    if (!ctx->LogEnabled || !(ctx->LogFlags & ImGuiLogFlags_OutputBuffer)) return;
    const std::string drawn = ctx->LogBuffer.c_str();
    ImGui::LogFinish();
    // Dear ImGui's log puts each item on a line of its own; a line that changes every frame is said a
    // bounded number of times.
    for (size_t at = 0; at < drawn.size();) {
        const size_t end = std::min(drawn.find('\n', at), drawn.size());
        const std::string line = drawn.substr(at, end - at);
        if (!line.empty() && saidTexts().size() < 5000 && saidTexts().insert(line).second) say("text " + line);
        if (!gAwaitedText.empty() && line.find(gAwaitedText) != std::string::npos) gAwaitedDrawn = true;
        at = end + 1;
    }
}

void sayDrawnTexts(const std::string& until = {}, const std::string& logged = {}) {
    gAwaitedText = until;
    std::atomic<bool> hooked{false};
    port::postMainThreadTask([&hooked] {
        ImGuiContext* ctx = ImGui::GetCurrentContext();
        if (!ctx) giveUp("no Dear ImGui context to read the texts of");
        ImGuiContextHook begin;
        begin.Type = ImGuiContextHookType_NewFramePost;
        begin.Callback = beginTextLog;
        ImGui::AddContextHook(ctx, &begin);
        ImGuiContextHook end;
        end.Type = ImGuiContextHookType_EndFramePre;
        end.Callback = endTextLog;
        ImGui::AddContextHook(ctx, &end);
        hooked = true;
    });
    waitUntil("the texts' hooks", [&] { return hooked.load(); }, kLoopTurns);
    waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 3; }, kStart);
    if (!until.empty()) waitUntil("a line holding " + until, [] { return gAwaitedDrawn.load(); }, kLoopTurns);
    if (!logged.empty()) waitUntil("a log line holding " + logged, [&] { return runLogHas(logged); }, kLoopTurns);
    waitFrames(10);
    closeGameWindow();
}

// What the setup window says before any disc is installed, the file dialog's failure included.
void showNotices() {
    waitForWindow();
    const tktest::Rect browse = buttonsInReadingOrder("setup-before-browse").front();
    click(browse.cx(), browse.cy());
    // No dialog on this desktop: its failure arrives through the mailbox within moments. None once the setup
    // window has drawn 300 frames and 20 s of the driver's time have passed: a dialog opened.
    std::string error;
    const uint64_t turns = port::heartbeatCount();
    tktest::AwakeTime waited;
    waitUntil("the file dialog", [&] {
        setup::DialogMailbox& box = setup::dialogMailbox();
        {
            std::lock_guard lock(box.mutex);
            error = box.error;
        }
        const bool long_ = waited.look() >= std::chrono::seconds(20);
        return !error.empty() || (long_ && port::heartbeatCount() >= turns + 300);
    }, kLoopTurns);
    say("dialog: " + (error.empty() ? std::string("(none: a dialog opened)") : error));
    waitFrames(5);
    shot("setup-notices");
    closeGameWindow();
}

// The main loop pauses the game's sound with the game when its window loses the focus.
void sayWhenPaused() {
    while (!recomp::audioPaused()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    say("game paused");
}

void drive(std::string scenario) {
    if (scenario.starts_with("install:")) {
        typePathIntoUsaSlot(scenario.substr(8));
        pressMainButton("setup-checked");
        waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 3; }, kStart);
        say("game frames " + std::to_string(recomp::frame::guestFrameCount()));
        shot("game-running");
        tktest::keepModule(setup::moduleDir(0));
        closeGameWindow();
    } else if (scenario == "started") {
        waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 3; }, kStart);
        say("game frames " + std::to_string(recomp::frame::guestFrameCount()));
        closeGameWindow();
    } else if (scenario.starts_with("frames-until:")) {
        const fs::path marker = scenario.substr(13);
        waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 3; }, kStart);
        say("waits for " + marker.string() + " while the game's frames come");
        waitUntil("the test's marker", [&] { return fs::exists(marker); }, kGameFrames);
        say("the marker came at game frame " + std::to_string(recomp::frame::guestFrameCount()));
        closeGameWindow();
    } else if (scenario.starts_with("close-in-build:")) {
        const std::string rest = scenario.substr(15);
        const size_t colon = rest.rfind(':');
        typePathIntoUsaSlot(rest.substr(0, colon));
        pressMainButton("setup-checked");
        const fs::path marker = rest.substr(colon + 1);
        waitUntil("the compiler", [&] { return fs::exists(marker); }, kStart);
        shot("setup-building");
        SDL_Event ev{};
        ev.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
        ev.window.windowID = windowId();
        push(ev);
        say("window closed during the build");
    } else if (scenario == "quit") {
        waitForWindow();
        const tktest::Rect quit = buttonsInReadingOrder("setup-quit").back();
        click(quit.cx(), quit.cy());
    } else if (scenario == "notices") {
        showNotices();
    } else if (scenario == "lighting") {
        playLighting();
    } else if (scenario == "lit") {
        playLit();
    } else if (scenario.starts_with("floats:")) {
        const size_t colon = scenario.find(':', 7);
        uint32_t address = static_cast<uint32_t>(std::stoul(scenario.substr(7, colon - 7), nullptr, 16));
        waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 1; }, kStart);
        std::istringstream values(scenario.substr(colon + 1));
        for (std::string v; std::getline(values, v, ','); address += 4) recomp::wr32(address, std::bit_cast<uint32_t>(std::stof(v)));
        say("floats written");
    } else if (scenario == "coop") {
        playCoop();
    } else if (scenario == "texts") {
        sayDrawnTexts();
    } else if (scenario.starts_with("texts-until:")) {
        sayDrawnTexts(scenario.substr(12));
    } else if (scenario.starts_with("texts-after-log:")) {
        sayDrawnTexts({}, scenario.substr(16));
    } else if (scenario.starts_with("frame-rates:")) {
        const unsigned from = unsigned(std::strtoul(scenario.c_str() + 12, nullptr, 10));
        if (from < 100) giveUp("frame-rates:F needs F of 100 or more");
        measureFrameRates(from);
    } else if (scenario.starts_with("viewer:")) {
        playViewer(uint32_t(std::strtoul(scenario.c_str() + 7, nullptr, 16)));
    } else if (scenario == "fatal" || scenario == "fatal-in-game") {
        waitForWindow();
        // A game's own frames, which a loaded machine may begin well after the window's.
        if (scenario == "fatal-in-game")
            waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 3; }, kStart);
        constexpr easel::LogModule log{"easel::test"};
        log.fatal("test fatal error from the driver");
    } else if (scenario.starts_with("menu-changed:")) {
        waitForShowFpsInOpenMenu(scenario.substr(13) == "1");
        say("the open menu holds a change");
    } else if (scenario.starts_with("held-output:") || scenario.starts_with("library-output:")) {
        const bool library = scenario.starts_with("library-output:");
        waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 3; }, kStart);
        static std::atomic<bool> done{false};
        // The lines written so far: the main loop does not turn while it writes them.
        static std::atomic<uint64_t> written{0};
        port::postMainThreadTask([library] {
            for (int i = 0; i < kHeldOutputLines; ++i, ++written) {
                if (!library) {
                    say("line " + std::to_string(i));
                    continue;
                }
                const std::string line = "[library] line " + std::to_string(i);
                if (i % 2 == 0) {
                    std::fprintf(stderr, "%s\n", line.c_str());
                } else {
                    // A message and its line end in two writes, as some libraries write them.
                    (void)!write(STDERR_FILENO, line.data(), line.size());
                    (void)!write(STDERR_FILENO, "\n", 1);
                }
            }
            done = true;
        });
        waitUntil(library ? "the main loop's printing" : "the main loop's lines", [] { return done.load(); },
                  {"no line written and no turn of the main loop", [] { return written.load() + loopTurns(); }});
        say(std::string("the main loop ") + (library ? "printed " : "logged ") + std::to_string(kHeldOutputLines) +
            " lines");
        waitForShowFpsInOpenMenu(scenario.substr(scenario.find(':') + 1) == "1");
        say("the open menu holds a change");
    } else if (scenario.starts_with("fatal-in-menu:")) {
        waitForShowFpsInOpenMenu(scenario.substr(14) == "1");
        std::thread(sayWhenPaused).detach();
        constexpr easel::LogModule log{"easel::test"};
        log.fatal("test fatal error from the driver");
    } else if (scenario == "fatal-held" || scenario.starts_with("fatal-held:")) {
        waitUntil("the game's frames", [] { return recomp::frame::guestFrameCount() >= 3; }, kStart);
        // The fatal error below never returns, so the main loop waits for good.
        static std::atomic<bool> held{false};
        port::postMainThreadTask([] {
            held = true;
            say("the main loop waits for the driver");
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        waitUntil("the main loop to wait", [] { return held.load(); }, kLoopTurns);
        if (scenario.size() > 11) {
            const fs::path marker = scenario.substr(11);
            waitForMarker(marker);
        }
        constexpr easel::LogModule log{"easel::test"};
        log.fatal("test fatal error from the driver");
    } else if (scenario == "fatal-on-main") {
        waitForWindow();
        SDL_RunOnMainThread([](void*) {
            constexpr easel::LogModule log{"easel::test"};
            log.fatal("test fatal error from the driver");
        }, nullptr, false);
    } else {
        giveUp("unknown scenario " + scenario);
    }
}

// A fault in what the program presents ends the run with what its pictures were.
void driveOrGiveUp(const std::string& scenario) {
    try {
        drive(scenario);
    } catch (const tktest::PictureFault& e) {
        giveUp(e.what());
    }
}

// "name = .text:0xADDR; // ... size:0xSIZE" lines of the symbol map.
void addSites(const std::string& list, const std::string& map) {
    std::istringstream entries(list);
    for (std::string entry; std::getline(entries, entry, ',');) {
        const std::string name = entry.substr(0, entry.find(':'));
        const auto reg = static_cast<uint8_t>(std::stoul(entry.substr(entry.find(':') + 1)));
        const size_t line = map.find("\n" + name + " = ");
        const size_t at = map.find(":0x", line), size = map.find("size:0x", line);
        if (line == std::string::npos || at == std::string::npos || size == std::string::npos) giveUp("no symbol " + name);
        const auto begin = static_cast<uint32_t>(std::stoul(map.substr(at + 3, 8), nullptr, 16));
        const auto bytes = static_cast<uint32_t>(std::stoul(map.substr(size + 7), nullptr, 16));
        recomp::interp::addSiteRange({begin, begin + bytes, recomp::interp::kScopeObject, reg, 32, -1, 0});
        say("site " + name + " keyed by r" + std::to_string(reg));
    }
}

// The fixture game becomes the US release: its digest, symbol map and splits replace the data the
// program embeds.
void installFixture() {
    const char* dir = std::getenv("TK_TEST_GAME_DIR");
    if (!dir) return;
    const std::string dol = readFile(fs::path(dir) / "game.dol");
    static setup::RetailDolDigests digests{};
    std::array<uint8_t, 20> sha{};
    setup::sha1Digest(sha.data(), dol.data(), dol.size());
    digests[0] = sha;
    setup::overrideRetailDolDigests(&digests);
    static setup::testing::EmbeddedTextOverride texts;
    texts.symbolMap = readFile(fs::path(dir) / "game.map");
    // The OS and VI stubs, and the GX ones of a game that draws (TK_TEST_SDK: the game's own list).
    std::vector<std::string> sdk = {"OSInit", "OSReport", "VIInit", "VISetNextFrameBuffer", "VIFlush",
                                    "VIWaitForRetrace", "GXInit", "GXSetCopyClear", "GXCopyDisp",
                                    "GXSetTexCopySrc", "GXSetTexCopyDst", "GXCopyTex",
                                    "GXSetProjection", "GXLoadPosMtxImm", "GXSetCurrentMtx",
                                    "GXSetCullMode", "GXSetZMode", "GXClearVtxDesc", "GXSetVtxDesc",
                                    "GXSetVtxAttrFmt", "GXSetNumChans", "GXSetNumTexGens",
                                    "GXSetTexCoordGen2", "GXSetNumTevStages", "GXSetTevOrder",
                                    "GXSetTevOp", "GXInitTexObj", "GXInitTexObjLOD",
                                    "GXLoadTexObj", "GXBegin"};
    if (const char* list = std::getenv("TK_TEST_SDK")) {
        sdk.clear();
        std::istringstream names(list);
        for (std::string n; std::getline(names, n, ',');) sdk.push_back(n);
    }
    texts.splits = mbtest::sdkSplits(*texts.symbolMap, sdk);
    // TK_TEST_HOOKS: the hook list of the game's own functions (lines separated by ';').
    std::string hooks;
    if (const char* h = std::getenv("TK_TEST_HOOKS")) {
        for (const char* p = h; *p; ++p) hooks += *p == ';' ? '\n' : *p;
        hooks += '\n';
    }
    texts.hooks = hooks;
    setup::testing::overrideEmbeddedTexts(&texts);
    if (const char* sites = std::getenv("TK_TEST_SITES")) addSites(sites, *texts.symbolMap);

    // Tests that are not about the build (TK_TEST_REUSE_MODULE) start with the module an earlier start
    // built and kept, which the start-up then finds current.
    if (std::getenv("TK_TEST_REUSE_MODULE")) {
        setup::DiscImage image;
        image.dol.assign(dol.begin(), dol.end());
        image.release = 0;
        const std::string key = setup::computeModuleKey(image);
        if (tktest::restoreKeptModule(key, setup::moduleDir(0))) say("kept module " + key + " installed");
    }
}

// Renames a copy of the replacement over the checked module, as another program might.
void swapModule(const fs::path& module) {
    const fs::path copy = module.string() + ".swap";
    std::error_code ec;
    fs::copy_file(std::getenv("TK_TEST_SWAP_MODULE"), copy, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(copy, module, ec);
    say(ec ? "module swap failed: " + ec.message() : "module swapped after its check");
}

// On the main thread, after the module check: the swap and the hold asked for.
void afterModuleCheck(const fs::path& module) {
    if (std::getenv("TK_TEST_SWAP_MODULE")) swapModule(module);
    if (const char* marker = std::getenv("TK_TEST_HOLD_AFTER_CHECK")) {
        say("the start waits after the module check");
        waitForMarker(marker);
    }
}

int appMainEntry(int argc, char** argv) { return port::appMain(argc, argv); }

} // namespace

int main(int argc, char** argv) {
    installFixture();
    setup::testing::setJobStatusObserver([](const std::string& step, float) {
        gJobSteps++;
        gJobRunning = step != "Done";
    });
    if (std::getenv("TK_TEST_SWAP_MODULE") || std::getenv("TK_TEST_HOLD_AFTER_CHECK"))
        port::testing::setAfterModuleCheck(afterModuleCheck);
    if (const char* scenario = std::getenv("TK_TEST_DRIVE")) std::thread(driveOrGiveUp, std::string(scenario)).detach();
    if (const char* n = std::getenv("TK_TEST_QUIT_AT_FRAME"))
        std::thread([frames = std::stoul(n)] {
            waitUntil("the game's frames and their screenshots",
                      [&] { return recomp::frame::guestFrameCount() >= frames && !easel::screenshot::pending(); }, kStart);
            SDL_Event ev{};
            ev.type = SDL_EVENT_QUIT;
            push(ev);
        }).detach();
    return SDL_RunApp(argc, argv, appMainEntry, nullptr);
}
