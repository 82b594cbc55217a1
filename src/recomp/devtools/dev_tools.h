// Developer tools: the game's own debug features switched on from settings and TK_ variables, queued
// warps to any map, the on-screen report queue and the info overlay. The end-of-frame and map-load
// hooks here also run the per-frame and map-load steps of the game patches.
#pragma once

#include "recomp/ctx.h"

#include <SDL3/SDL_events.h>

#include <string>
#include <vector>

namespace recomp {

struct DebugReportLine {
    s32 x = 0, y = 0; // in the game's 640 x 480 screen layout
    std::string text;
};

struct ScheduledWarp {
    s32 frame = 0;
    s32 map = -1;
    s32 point = 0;
};

struct DevMapInfo {
    s32 map;
    const char* name;
    bool retail;             // the retail game uses the map
    const char* description; // null for most rows
};

// The 14 maps, row index = map number.
const DevMapInfo* devMapTable(int& count);

// ---- Game thread ----

// The game's end-of-frame buffer change (TKChangeFrameBuffer__Fv).
void devEndOfFrame(Ctx& c);
// The scene manager's map load.
void hookStartMap(Ctx& c);
// Where queued warps take effect.
void hookWarp(Ctx& c);
// The event trigger's condition check: entry events held back after a warp.
void hookWarpEventHold(Ctx& c);
void hookGalleryParam(Ctx& c);
// The on-screen report queue's add function: the line is kept for the overlay, the game's never runs.
void captureDebugReport(Ctx& c);
// The hero's draw-pass callback: debug text, scan boxes and axes.
void hookDebugInfo(Ctx& c);
void hookHudTest(Ctx& c);
void hookFontTestView(Ctx& c);
// Once per hero update, with the hero's guest address.
void applyHeroDebugFlags(u32 hero);

// ---- Any thread ----

// The in-game flag and the map of the last frame (-1 outside play).
bool isInGame();
s32 currentMap();
// A warp to a map's appear point, applied when the game allows; replaces one not yet applied.
void queueWarp(s32 map, s32 appearPoint);
// A warp is queued and not yet applied.
bool warpPending();
// The queued warp's map and appear point; false when none is queued.
bool pendingWarp(s32& map, s32& appearPoint);
// The F3 info window.
bool infoOverlayOn();
void setInfoOverlay(bool on);
bool viewerActive();

// ---- Main thread ----

// F3 and F4; true when the key was taken.
bool devKeyDown(const SDL_Event& ev);
// The report lines, the info window and the viewer's windows, once per display frame; whether report lines
// or the info window were drawn.
bool devOverlays();

// `TK_DEV_WARPS`: "map:point@frame" or "map@frame" entries separated by commas; others skipped.
std::vector<ScheduledWarp> parseWarpSchedule(const char* text);
// The report lines the overlay draws now (the last finished game frame's).
std::vector<DebugReportLine> drawnReportLines();

// Longest report text kept; longer reports are cut.
inline constexpr u32 kMaxReportBytes = 256;

namespace testing {
// Back to start-up: state, schedules and every TK_ variable read again.
void resetDevTools();
// The in-game flag as the last frame end left it.
void setInGame(bool on);
// The viewer's and the restored-content windows of the overlays; null puts the program's back.
void setOverlayWindows(void (*viewerUi)(), void (*restoredWindows)());
} // namespace testing

} // namespace recomp
