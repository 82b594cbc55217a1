// Cutscene skip and fast-forward: the driver run at every guest frame end (skip states, the frame
// hand-off throttle, guest-time speed-up, the sound fade), the START filter of the PAD read, and
// the overlay that says what is happening. Its count of frame ends is the game-frame clock of the
// other game patches.
#pragma once

#include "recomp/ctx.h"

#include <string>

struct PADStatus;

namespace recomp {

// What the driver reads of the game once per game frame (US addresses translated per release).
struct SkipSnapshot {
    u32 scene = 0;
    bool inEvent = false;
    u32 tag = 0;
    u32 state = 0;
    u32 eventId = 0;
    bool menuOff = false;
    bool tamroStop = false;
    u32 mode = 0;
    u32 openingState = 0;
    bool operator==(const SkipSnapshot&) const = default;
};
SkipSnapshot takeSkipSnapshot();

// The hero's actor, or 0 when the game has none.
u32 currentHero();

// 0 off, 1 skipping, 2 suspended (the event waits for the player).
int skipState();
// A skip is running (any thread).
bool skippingNow();
// The "Skipping..." and "Fast-forward" overlay and the fast-forward key (main thread, every
// display frame, whether or not the menu is open); what it drew ("skipping", "fast-forward"), or null.
const char* drawSkipOverlay();
// Other features ask for fast-forward (the boss autopilot).
void requestFastForward(bool on);
bool fastForwardRequested();
// The GX replacements drop their output while true (the frames between two hand-offs).
bool frameOutputSuppressed();
// Fast-forward is on (any thread).
bool fastForwardActive();
// The fast-forward key is held (written by the overlay on the main thread).
void setFastForwardKeyHeld(bool held);
// The rule of the key: Tab down, the setting on, and neither the menu nor a text field takes it.
bool fastForwardKeyRule(bool tabDown, bool settingOn, bool menuTakesInput, bool wantsKeyboard);

// The parts of the feature that the frame end, the PAD read, the retrace and alarm timing and the
// audio ask of it.
namespace skip {
// Runs the driver at each game frame end; true for a frame end that is skipped.
bool retrace();
u32 frameCounter();
void filterPad(PADStatus* status, int count);
// The guest-time scale: the fast-forward speed while active, else 1.0.
double fastForwardFactor();
double audioFade();
} // namespace skip

namespace testing {
// Reads the TK_ switches again and puts the driver back to start-up.
void resetSkip();
// As if that many game frames had ended (the other patches' game-frame clock).
void setSkipFrameCounter(u32 frames);
} // namespace testing

} // namespace recomp
