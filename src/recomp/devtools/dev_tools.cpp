// Developer tools on the game thread: the end-of-frame and map-load hooks, queued warps, entry
// events held back after a warp, the debug flags the retail game never sets, and the report queue.
#include "recomp/devtools/dev_tools.h"

#include "port/menu_scale.h"
#include "port/settings/settings.h"
#include "recomp/patches/coop.h"
#include "recomp/devtools/dev_spawn.h"
#include "recomp/devtools/dev_test_hooks.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/hook_chain.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"
#include "recomp/patches/room_swap.h"
#include "recomp/patches/silly_world.h"
#include "recomp/unused2/restored.h"
#include "recomp/unused2/unused_models.h"
#include "recomp/patches/hidden_korvath_hooks.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/patches/warp_seam.h"

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace recomp {

namespace {

// USA addresses. Go through VA or the rdUs and wrUs helpers below to reach them, since other
// releases may keep these words elsewhere or lack them.
constexpr u32 kSceneId = 0x804D80A0, kSceneMap = 0x804D80A4, kMapNo = 0x804D80C8, kAppearPoint = 0x804D872C;
constexpr u32 kLoadedScene = 0x803A3AE4, kRoomRecord = 0x803A3CA0, kHudOff = 0x804D8088, kEventRecord = 0x803D2D40;
constexpr u32 kParticleReport = 0x804D8E04, kDepthBlur = 0x804D86B0, kHudTest = 0x804D854A, kFontTest = 0x804D8488;
constexpr u32 kFontLastLine = 0x80304C18, kLatinLine = 0x80304C1C, kRetailLine = 0x80304BC0;
// Scratch space for the 48-byte matrix hookDebugInfo builds. It lies past 0x81800000, the end of
// the console's main memory.
constexpr u32 kAxesMatrix = 0x81810400;
// The return address that tells one particular call of the hooked function from the others in
// hookHudTest.
constexpr u32 kHudTestReturn = 0x80043930;
constexpr u32 kPlainEventHandler = 0x8002C364;

// A row's index must equal its map number, because devOverlays looks names up by index.
const DevMapInfo kMaps[] = {
    {0, "Test map (Ulbrand test_00-03)", false, "moply, butler, dancer, Vesks, Dorvo test actors"},
    {1, "R. Ostrum's lab", true, nullptr},
    {2, "Korvath", true, nullptr},
    {3, "Training room (Draftmaw practice)", true, nullptr},
    {4, "Ghost Gildframer", true, nullptr},
    {5, "Unused: statue hall (h_03)", false, "4 rooms, Tamro only"},
    {6, "Portrait gallery", true, nullptr},
    {7, "Unused: statue hall, long version (h_05)", false, "map 5 with corridors 2000 units longer"},
    {8, "Unused: lantern hallway (h_06)", false, "R. Ostrum test placement; old JMP tables converted"},
    {9, "Roof (King Vesk / Grakon)", true, nullptr},
    {10, "Bibwick's room", true, nullptr},
    {11, "Balcony (Gorvanth)", true, nullptr},
    {12, "Gildframer (after Grakon / game over)", true, "map 4's room, own setup"},
    {13, "Graveyard (Murkvane)", true, nullptr},
};

// getenv; unset or empty gives the default, else atoi.
int envInt(const char* name, int defaultValue) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : defaultValue;
}

// Each variable is read at its first use and kept; the reset forgets them.
struct Env {
    std::optional<int> particleReport, depthBlur, hudTest, fontTest, infoDisplay, scanBoxes, axes, statusLog;
    std::optional<int> startMap, startAppear, galleryParam;
    std::optional<std::string> room;
    std::optional<std::vector<ScheduledWarp>> warps;
    std::optional<std::vector<u32>> viewerToggles;
};
Env gEnv;

// After the first use the variable is not looked at again, so changing it in a running game has no
// effect until the reset.
int cached(std::optional<int>& slot, const char* name, int defaultValue) {
    if (!slot) slot = envInt(name, defaultValue);
    return *slot;
}

// The pending warp as one word, so the map and its appear point always travel together.
constexpr u64 kNoWarp = 0xFFFFFFFF00000000ull;
// Map 9 with point 2 packs to 0x0000000900000002. The point passes through u32 so that a negative
// one cannot spread its sign bits over the map half.
u64 packWarp(s32 map, s32 point) { return (u64{static_cast<u32>(map)} << 32) | static_cast<u32>(point); }
// kNoWarp has all ones in its upper half, which reads back as map -1; any negative map counts as
// no warp.
s32 warpMap(u64 w) { return static_cast<s32>(w >> 32); }
s32 warpPoint(u64 w) { return static_cast<s32>(static_cast<u32>(w)); }

// The atomic members are those shared with the main thread. The plain ones belong to the game
// thread and its hooks.
struct State {
    u32 frame = 0;
    std::atomic<bool> inGame{false};
    std::atomic<u32> scene{0};
    std::atomic<s32> map{-1}, room{-1};
    std::atomic<float> pos[3] = {0.0f, 0.0f, 0.0f};
    // heroSeen is the address reported by this frame's hero update and is cleared at the end of
    // the frame. heroFrames counts frames in a row with a hero, and framesSinceLoad counts from
    // the last map load.
    u32 heroSeen = 0, heroFrames = 0, framesSinceLoad = 0;
    s32 sceneAtLoad = -1;
    std::atomic<u64> pendingWarp{kNoWarp};
    // warpFired is set when a warp is handed to the game and moves into enteredByWarp at the next
    // map load, so that flag describes the map now running.
    bool warpFired = false, enteredByWarp = false;
    // Event triggers held back on this map. The list is emptied at each map load.
    std::vector<u32> heldTriggers;
    std::atomic<bool> infoOverlay{false};
    bool startMapApplied = false;
    u8 savedDebugByte = 0;
    u32 savedHero = 0;
};
State gState;

std::mutex gReportMu;
// Lines gather in gCollecting during a frame, and the end of the frame swaps them into gDrawn for
// the main thread. Both need gReportMu.
std::vector<DebugReportLine> gCollecting, gDrawn;

const port::DebugSettings& dbg() { return port::settings().debug; }

// Translated guest words; a release without the address leaves them alone.
u32 rdUs32(u32 us) {
    const u32 a = VA(us);
    return a ? rd32(a) : 0;
}
void wrUs8(u32 us, u32 v) {
    if (const u32 a = VA(us)) wr8(a, v);
}
void wrUs16(u32 us, u32 v) {
    if (const u32 a = VA(us)) wr16(a, v);
}
void wrUs32(u32 us, u32 v) {
    if (const u32 a = VA(us)) wr32(a, v);
}
// A word at offset 12 of a translated record.
u32 recordWord(u32 usRecord) {
    const u32 a = VA(usRecord);
    return a ? rd32(a + 12) : 0;
}

// 0x1330 bytes cover the debug fields at 0x1324 to 0x1328 that the hooks below read and write.
bool validHero(u32 hero) { return inMem1(hero) && mem1Range(hero, 0x1330); }

// Setting or variable: a negative variable follows the setting.
bool forced(const char* name, std::optional<int>& slot, bool setting) {
    const int v = cached(slot, name, -1);
    return v < 0 ? setting : v != 0;
}

int hudTestMode() {
    const int v = cached(gEnv.hudTest, "TK_DEV_HUD_TEST", -1);
    return v >= 0 ? v : dbg().hud_test.load();
}

// 0 is off, 1 shows the test with the retail last line and 2 with the Latin line; devEndOfFrame
// picks the line from this number.
int fontTestMode() {
    const int v = cached(gEnv.fontTest, "TK_DEV_FONT_TEST", -1);
    if (v >= 0) return v;
    return dbg().font_test ? (dbg().font_test_latin ? 2 : 1) : 0;
}

bool tamroFlagsOn() {
    // Read on every call: a test run switches it while the game runs.
    return dbg().tamro_debug_flags || envInt("TK_DEV_TAMRO_FLAGS", 0) != 0;
}

const std::vector<ScheduledWarp>& warpSchedule() {
    if (!gEnv.warps) gEnv.warps = parseWarpSchedule(std::getenv("TK_DEV_WARPS"));
    return *gEnv.warps;
}

// An empty piece becomes 0, which is harmless because the frame counter is already 1 at its first
// comparison.
const std::vector<u32>& viewerToggles() {
    if (!gEnv.viewerToggles) {
        gEnv.viewerToggles.emplace();
        const char* v = std::getenv("TK_DEV_VIEWER_TOGGLE");
        std::string s = v ? v : "";
        size_t start = 0;
        while (v && start <= s.size()) {
            const size_t comma = std::min(s.find(',', start), s.size());
            gEnv.viewerToggles->push_back(static_cast<u32>(std::strtoul(s.substr(start, comma - start).c_str(), nullptr, 10)));
            start = comma + 1;
        }
    }
    return *gEnv.viewerToggles;
}

// Keeps the text and scans it again each frame. "3@600" asks for room index 3 at frame 600;
// malformed pieces and negative indices are passed over.
void startRoomVisits(u32 frame) {
    if (!gEnv.room) {
        const char* v = std::getenv("TK_DEV_ROOM");
        gEnv.room = v ? v : "";
    }
    const std::string& s = *gEnv.room;
    size_t start = 0;
    while (start < s.size()) {
        const size_t comma = std::min(s.find(',', start), s.size());
        int index = 0, at = 0;
        if (std::sscanf(s.substr(start, comma - start).c_str(), "%d@%d", &index, &at) == 2 &&
            static_cast<u32>(at) == frame && index >= 0)
            visitRoom(static_cast<u32>(index));
        start = comma + 1;
    }
}

// With TK_DEV_STATUS_LOG at 60 it writes at frames 60, 120 and so on. It has to run before
// devEndOfFrame clears heroSeen, or the flags would be logged as 0.
void statusLine(u32 scene) {
    const int n = cached(gEnv.statusLog, "TK_DEV_STATUS_LOG", 0);
    if (n <= 0 || gState.frame % static_cast<u32>(n) != 0) return;
    const u32 hero = gState.heroSeen;
    const u32 flags = validHero(hero) ? rd32(hero + 0x40) : 0;
    log("[dev] f%u scene %u ingame %d map %d room %d pos %.0f %.0f %.0f event %08X hudoff %u tamroflags %08X",
        gState.frame, scene, gState.inGame.load() ? 1 : 0, static_cast<s32>(rdUs32(kMapNo)),
        static_cast<s32>(recordWord(kRoomRecord) >> 24), gState.pos[0].load(), gState.pos[1].load(),
        gState.pos[2].load(), recordWord(kEventRecord), rdUs32(kHudOff), flags);
}

void warpQueueForPatches(u32 map, u32 point) { queueWarp(static_cast<s32>(map), static_cast<s32>(point)); }

// The room visits reach the warp queue through the patches' seam.
[[maybe_unused]] const bool kWarpQueueInstalled = [] {
    // Runs during static initialization, so the queue is in place before the first frame. gState
    // is defined above in this file and is therefore already constructed.
    setWarpQueue(&warpQueueForPatches);
    gState.infoOverlay.store(std::getenv("TK_DEV_INFO") != nullptr);
    return true;
}();

// The hero's state update: the debug flags are forced first of all.
void heroUpdateLayer(Ctx& c, const HookCall& call) {
    applyHeroDebugFlags(c.r[3]);
    call.next(c);
}

} // namespace

const DevMapInfo* devMapTable(int& count) {
    count = static_cast<int>(std::size(kMaps));
    return kMaps;
}

// "9:2@600" means map 9, appear point 2, frame 600; "9@600" uses point 0. The longer form is tried
// first, and a piece that fits neither is dropped.
std::vector<ScheduledWarp> parseWarpSchedule(const char* text) {
    std::vector<ScheduledWarp> out;
    if (!text) return out;
    const std::string s = text;
    size_t start = 0;
    while (start < s.size()) {
        const size_t comma = std::min(s.find(',', start), s.size());
        const std::string piece = s.substr(start, comma - start);
        ScheduledWarp w;
        if (std::sscanf(piece.c_str(), "%d:%d@%d", &w.map, &w.point, &w.frame) == 3) out.push_back(w);
        else if (std::sscanf(piece.c_str(), "%d@%d", &w.map, &w.frame) == 2) out.push_back({w.frame, w.map, 0});
        start = comma + 1;
    }
    return out;
}

// ---- End of frame ----

void devEndOfFrame(Ctx& c) {
    const port::DebugSettings& d = dbg();
    // The debug words are written each frame, zero included, so turning a setting off takes effect
    // at the next frame.
    wrUs8(kParticleReport, forced("TK_DEV_PARTICLE_REPORT", gEnv.particleReport, d.particle_report) ? 1 : 0);
    wrUs32(kDepthBlur, forced("TK_DEV_DEPTH_BLUR", gEnv.depthBlur, d.depth_blur) ? 1 : 0);
    wrUs8(kHudTest, hudTestMode() != 0 ? 1 : 0);
    const int font = fontTestMode();
    wrUs16(kFontTest, font != 0 ? 1 : 0);
    // These two line addresses are used without translation, so they may be written on the USA
    // release only.
    if (isUsa()) wr32(kFontLastLine, font == 2 ? kLatinLine : kRetailLine);

    const u32 frame = ++gState.frame;
    // An exact match is enough, as this counter steps by one per call.
    for (const ScheduledWarp& w : warpSchedule())
        if (static_cast<u32>(w.frame) == frame) queueWarp(w.map, w.point);
    startRoomVisits(frame);

    const u32 scene = rdUs32(kSceneId);
    // In game means that the scene is still the one noted at map load and the word at kHudOff is
    // zero. Otherwise map and room are published as -1 and the position as zeros.
    const bool inGame = static_cast<s32>(scene) == gState.sceneAtLoad && rdUs32(kHudOff) == 0;
    const u32 hero = gState.heroSeen;
    float pos[3] = {0, 0, 0};
    s32 map = -1, room = -1;
    if (inGame) {
        map = static_cast<s32>(rdUs32(kMapNo));
        // The room number is the top byte of the record's word at offset 12: 0x05000000 is room 5.
        room = static_cast<s32>(recordWord(kRoomRecord) >> 24);
        if (hero && validHero(hero))
            for (int i = 0; i < 3; i++) pos[i] = rdf(hero + 0x44 + 4 * i);
    }
    gState.scene.store(scene);
    gState.inGame.store(inGame);
    gState.map.store(map);
    gState.room.store(room);
    for (int i = 0; i < 3; i++) gState.pos[i].store(pos[i]);

    roomVisitFrame(c, inGame, hero != 0, static_cast<u32>(map), static_cast<u32>(room));
    statusLine(scene);

    gState.framesSinceLoad++;
    gState.heroFrames = hero ? gState.heroFrames + 1 : 0;
    // Cleared so that the next frame counts as having a hero only if the hero's update runs again.
    gState.heroSeen = 0;

    {
        std::lock_guard<std::mutex> g(gReportMu);
        // After the swap gCollecting holds the lines drawn before; clearing it keeps its storage
        // for the next frame.
        std::swap(gCollecting, gDrawn);
        gCollecting.clear();
    }

    for (u32 t : viewerToggles()) {
        if (t != frame) continue;
        const bool open = !viewer::isOpen();
        viewer::setOpen(open);
        log("[dev] f%u model viewer %s (TK_DEV_VIEWER_TOGGLE)", frame, open ? "opened" : "closed");
    }

    unused2::frame(c);
    sillyWorldFrame(c);
    viewer::guestFrame(c);

    callOriginal(c, "TKChangeFrameBuffer__Fv");
}

// ---- Map load ----

void hookStartMap(Ctx& c) {
    unused2::chooseMoplyTextureSet();
    State& s = gState;
    // Acts on the first load of map 2 for which a start variable is set. The flag then lets later
    // visits to that map go ahead normally.
    if (!s.startMapApplied && rdUs32(kMapNo) == 2) {
        const int startMap = cached(gEnv.startMap, "TK_START_MAP", -1);
        const int appear = cached(gEnv.startAppear, "TK_START_APPEAR", 0);
        if (startMap >= 0 || appear > 0) {
            s.startMapApplied = true;
            if (startMap >= 0) {
                log("[dev] TK_START_MAP: loading map %d instead of the korvath", startMap);
                wrUs32(kMapNo, static_cast<u32>(startMap));
            }
            if (appear > 0) wrUs32(kAppearPoint, static_cast<u32>(appear));
        }
    }
    // Remembered as the scene that counts as gameplay. devEndOfFrame and hookWarp compare the
    // current scene with it.
    s.sceneAtLoad = static_cast<s32>(rdUs32(kLoadedScene));
    s.heroFrames = 0;
    s.framesSinceLoad = 0;
    s.heldTriggers.clear();
    s.enteredByWarp = s.warpFired;
    s.warpFired = false;
    roomVisitMapChanged();
    coopOnMapLoad(c);
    unused2::resetOnMapLoad(c);
    bossMechanicsMapLoad();
    callOriginal(c, "fn_8000C188");
}

// ---- Warps ----

void queueWarp(s32 map, s32 appearPoint) {
    roomVisitWarpStarted();
    gState.pendingWarp.store(packWarp(map, appearPoint));
}

bool warpPending() { return warpMap(gState.pendingWarp.load()) >= 0; }

bool pendingWarp(s32& map, s32& appearPoint) {
    // One load supplies both halves, so the map and point belong to the same request. The outputs
    // are left untouched when nothing is pending.
    const u64 w = gState.pendingWarp.load();
    if (warpMap(w) < 0) return false;
    map = warpMap(w);
    appearPoint = warpPoint(w);
    return true;
}

void hookWarp(Ctx& c) {
    State& s = gState;
    const u32 scene = rdUs32(kSceneId);
    // A warp waits until the map has run for 60 frames, the scene is steady and no event is
    // running. It also wants 30 frames in a row with a hero, but after 300 frames it goes ahead
    // without, for maps where none appears. Until then the request stays queued.
    const bool ready = warpPending() && static_cast<s32>(scene) == s.sceneAtLoad && scene == rdUs32(kLoadedScene) &&
                       rdUs32(kHudOff) == 0 && s.framesSinceLoad >= 60 &&
                       (s.heroFrames >= 30 || s.framesSinceLoad >= 300) && recordWord(kEventRecord) == 0;
    if (ready) {
        const u64 w = s.pendingWarp.exchange(kNoWarp);
        if (warpMap(w) >= 0) {
            s.warpFired = true;
            log("[dev] warp to map %d (appear point %d)", warpMap(w), warpPoint(w));
            // The appear point, map and scene words are set before the original function runs, so
            // it finds the request in this same call.
            wrUs32(kAppearPoint, static_cast<u32>(warpPoint(w)));
            wrUs32(kSceneMap, static_cast<u32>(warpMap(w)));
            wrUs32(kSceneId, 0);
        }
    }
    callOriginal(c, "fn_8000B4A0");
}

void hookWarpEventHold(Ctx& c) {
    // r3 carries the first argument in and the result out, so the trigger has to be saved before
    // the original overwrites it.
    const u32 trigger = c.r[3];
    callOriginal(c, "fn_8002B6D4");
    State& s = gState;
    if (!s.enteredByWarp || !dbg().warp_skip_events) return;
    // A trigger held once stays held until the next map load, even after the opening 150 frames
    // have passed.
    if (std::find(s.heldTriggers.begin(), s.heldTriggers.end(), trigger) != s.heldTriggers.end()) {
        c.r[3] = 0;
        return;
    }
    // Only a result of 1 in frames 0 to 149 after the load is held back. The size 0x3A reaches the
    // end of the event number at 0x38.
    if (c.r[3] != 1 || s.framesSinceLoad > 149 || !mem1Range(trigger, 0x3A)) return;
    if (rd32(trigger + 16) == VA(kPlainEventHandler)) return;
    s.heldTriggers.push_back(trigger);
    log("[dev] warp: entry event %d held back (map %d)", static_cast<s16>(rd16(trigger + 0x38)),
        static_cast<s32>(rdUs32(kMapNo)));
    c.r[3] = 0;
}

// ---- Smaller hooks ----

void hookGalleryParam(Ctx& c) {
    const int param = cached(gEnv.galleryParam, "TK_GALLERY_PARAM", -1);
    if (param >= 0) {
        log("[dev] TK_GALLERY_PARAM: gallery screen %d instead of %d", param, static_cast<s32>(c.r[3]));
        c.r[3] = static_cast<u32>(param);
    }
    callOriginal(c, "fn_8018712C");
}

// Takes the place of the game's function and does not call it: r4 and r5 give the position, r7 the
// text and r8 its length. Lines are drawn later by devOverlays. The length is capped at
// kMaxReportBytes, and empty or implausible text is ignored.
void captureDebugReport(Ctx& c) {
    const u32 text = c.r[7];
    const u32 length = std::min(c.r[8], kMaxReportBytes);
    if (length == 0 || text == 0 || !plausibleRange(text, length)) return;
    DebugReportLine line{static_cast<s32>(c.r[4]), static_cast<s32>(c.r[5]), std::string(length, '\0')};
    for (u32 i = 0; i < length; i++) line.text[i] = static_cast<char>(rd8(text + i));
    std::lock_guard<std::mutex> g(gReportMu);
    gCollecting.push_back(std::move(line));
}

// Sets a debug bit for the length of one original call and then puts it back, so the hero's flags
// do not keep it. The hero and kind are copied first because the call may overwrite the registers.
void hookDebugInfo(Ctx& c) {
    const u32 hero = c.r[3];
    const u32 kind = c.r[4];
    if (!validHero(hero)) {
        callOriginal(c, "fn_800B172C");
        return;
    }
    const port::DebugSettings& d = dbg();
    u32 bit = 0;
    if (kind == 3 && (d.scan_boxes || cached(gEnv.scanBoxes, "TK_DEV_SCAN_BOXES", 0) != 0)) bit = 0x0040;
    else if (kind == 6 && (d.info_display || cached(gEnv.infoDisplay, "TK_DEV_INFO_DISPLAY", 0) != 0)) bit = 0x0008;
    const u32 old = rd16(hero + 0x1324);
    if (bit) wr16(hero + 0x1324, old | bit);
    const bool axes = kind == 2 && (d.axes || cached(gEnv.axes, "TK_DEV_AXES", 0) != 0) &&
                      static_cast<s32>(rd32(hero + 0x1328)) <= 0;
    callOriginal(c, "fn_800B172C");
    // Restores this one bit and keeps whatever else the original changed. With 0x0001 before and
    // bit 0x0040, the call sees 0x0041 and the field returns to 0x0001.
    if (bit) wr16(hero + 0x1324, (rd16(hero + 0x1324) & ~bit) | (old & bit));
    if (axes) {
        const u32 object = rd32(hero + 4);
        const u32 m = mem1Range(object, 0x18) ? rd32(object + 0x14) : 0;
        if (mem1Range(m, 48)) {
            static const u32 concat = guestSymbol("PSMTXConcat");
            static const u32 drawAxes = guestSymbol("fn_80094170");
            // Combines the matrix at hero + 8 with the object's matrix into the scratch space,
            // then draws the axes from it with a float argument of 150.
            callGuestSaved(c, concat, {hero + 8, m, kAxesMatrix});
            callGuestSaved(c, drawAxes, {kAxesMatrix}, {150.0});
        }
    }
}

void hookHudTest(Ctx& c) {
    const int mode = hudTestMode();
    // Applies to the single call that returns to kHudTestReturn. Mode 2 lowers the argument by
    // 0xD90 through unsigned wrap-around, mode 3 raises it by 0x510, and mode 1 leaves it alone.
    if (c.lr == VA(kHudTestReturn) && (mode == 2 || mode == 3)) c.r[3] += mode == 2 ? static_cast<u32>(-0xD90) : 0x510u;
    callOriginal(c, "fn_8003BEEC");
}

void hookFontTestView(Ctx& c) {
    const u32 flag = VA(kFontTest);
    if (flag && rd16(flag) != 0) {
        static const u32 ortho = guestSymbol("TKDefaultOrthoView__Fv");
        callGuestSaved(c, ortho, {});
    }
    callOriginal(c, "fn_8003EBB0");
}

// Reports the hero for this frame before any check, which is what heroFrames and the status line
// rest on. It then applies the test presets and the forced debug byte.
void applyHeroDebugFlags(u32 hero) {
    State& s = gState;
    s.heroSeen = hero;
    applyTestStatePresets(hero);
    if (!validHero(hero)) return;
    if (tamroFlagsOn()) {
        // Saved once per hero address. Saving at each update would store the forced 0xCB over the
        // real value.
        if (hero != s.savedHero) {
            s.savedDebugByte = static_cast<u8>(rd8(hero + 0x1325));
            s.savedHero = hero;
        }
        // 0x1325 is the low byte of the big-endian halfword at 0x1324, so 0xCB also contains the
        // 0x0040 and 0x0008 bits that hookDebugInfo sets.
        wr8(hero + 0x1325, 0xCB);
    } else if (s.savedHero) {
        // The saved byte goes back only to the hero it came from; for a new hero it is simply
        // forgotten.
        if (s.savedHero == hero) wr8(hero + 0x1325, s.savedDebugByte);
        s.savedHero = 0;
    }
}

// ---- Queries ----

bool isInGame() { return gState.inGame.load(); }
s32 currentMap() { return gState.map.load(); }
bool infoOverlayOn() { return gState.infoOverlay.load(); }
void setInfoOverlay(bool on) { gState.infoOverlay.store(on); }
bool viewerActive() { return viewer::isOpen(); }

std::vector<DebugReportLine> drawnReportLines() {
    std::lock_guard<std::mutex> g(gReportMu);
    return gDrawn;
}

// ---- Main thread ----

bool devKeyDown(const SDL_Event& ev) {
    if (ev.type != SDL_EVENT_KEY_DOWN || ev.key.repeat) return false;
    if (ev.key.key != SDLK_F3 && ev.key.key != SDLK_F4) return false;
    if (ev.key.key == SDLK_F4) viewer::setOpen(!viewer::isOpen());
    else setInfoOverlay(!infoOverlayOn());
    return true;
}

namespace {
// The windows drawn after the report lines and the info window, in this order: the viewer's, then
// the restored-content windows above it.
struct OverlayWindows {
    void (*viewer)();
    void (*restored)();
};
constexpr OverlayWindows kOverlayWindows{&viewer::drawUi, &unused2::drawUnusedContentWindows};
OverlayWindows gOverlayWindows = kOverlayWindows;
} // namespace

// The result tells whether report lines or the info window were drawn. The viewer and
// restored-content windows are called either way and do not count in it.
bool devOverlays() {
    if (!ImGui::GetCurrentContext()) return false;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    bool drew = false;
    {
        // Held through the loop because the lines are read straight from gDrawn while the game
        // thread may swap the buffers.
        std::lock_guard<std::mutex> g(gReportMu);
        if (!gDrawn.empty()) {
            drew = true;
            ImDrawList* dl = ImGui::GetForegroundDrawList();
            const float fs = ImGui::GetFontSize();
            for (const DebugReportLine& l : gDrawn) {
                // Scales from the game's 640 by 480 screen: x 320 in a viewport 1920 wide becomes
                // 960. One font height is taken off y, so the game's y marks the bottom of the
                // text.
                const float x = vp->Pos.x + static_cast<float>(l.x) * vp->Size.x / 640.0f;
                const float y = vp->Pos.y + static_cast<float>(l.y) * vp->Size.y / 480.0f - fs;
                const char* b = l.text.data();
                const char* e = b + l.text.size();
                // A black copy one pixel down and right goes first, as a shadow that keeps the
                // white text readable.
                dl->AddText(ImVec2(x + 1, y + 1), IM_COL32(0, 0, 0, 255), b, e);
                dl->AddText(ImVec2(x, y), IM_COL32(255, 255, 255, 255), b, e);
            }
        }
    }
    if (infoOverlayOn()) {
        drew = true;
        const float s = port::menuScale();
        // The pivot (1, 0) pins the window's top right corner, so it grows to the left as its text
        // gets longer.
        ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x - 8 * s, vp->Pos.y + 8 * s), ImGuiCond_Always,
                                ImVec2(1, 0));
        ImGui::SetNextWindowBgAlpha(0.5f);
        const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                       ImGuiWindowFlags_AlwaysAutoResize;
        if (ImGui::Begin("##devinfo", nullptr, flags)) {
            if (gState.inGame.load()) {
                const s32 map = gState.map.load();
                const char* name = map >= 0 && map < static_cast<s32>(std::size(kMaps)) ? kMaps[map].name : "?";
                ImGui::Text("map %d  %s", map, name);
                ImGui::Text("room %d", gState.room.load());
                ImGui::Text("tamro %.0f %.0f %.0f", gState.pos[0].load(), gState.pos[1].load(), gState.pos[2].load());
            } else {
                ImGui::Text("scene %u: transition, event or menu (warps wait)", gState.scene.load());
            }
        }
        // ImGui needs End after Begin even when Begin returned false, so it stays outside the if.
        ImGui::End();
    }
    gOverlayWindows.viewer();
    gOverlayWindows.restored();
    return drew;
}

namespace testing {
void setInGame(bool on) { gState.inGame.store(on); }

// A null pointer selects the normal window function, so a test can replace one and keep the other.
void setOverlayWindows(void (*viewerUi)(), void (*restoredWindows)()) {
    gOverlayWindows = {viewerUi ? viewerUi : kOverlayWindows.viewer, restoredWindows ? restoredWindows : kOverlayWindows.restored};
}

void resetDevTools() {
    setWarpQueue(&warpQueueForPatches);
    gOverlayWindows = kOverlayWindows;
    gEnv = Env{};
    // Reset member by member because a struct holding atomics cannot be assigned as a whole.
    State& s = gState;
    s.frame = 0;
    s.inGame.store(false);
    s.scene.store(0);
    s.map.store(-1);
    s.room.store(-1);
    for (auto& p : s.pos) p.store(0.0f);
    s.heroSeen = s.heroFrames = s.framesSinceLoad = 0;
    s.sceneAtLoad = -1;
    s.pendingWarp.store(kNoWarp);
    s.warpFired = s.enteredByWarp = false;
    s.heldTriggers.clear();
    s.infoOverlay.store(std::getenv("TK_DEV_INFO") != nullptr);
    s.startMapApplied = false;
    s.savedDebugByte = 0;
    s.savedHero = 0;
    std::lock_guard<std::mutex> g(gReportMu);
    gCollecting.clear();
    gDrawn.clear();
}
} // namespace testing

// Ties the functions above to the game functions they replace. Names must match those given to
// callOriginal in the bodies, or a hook would run a different function than the one it stands in
// for.
HLE_AS(devEndOfFrame, "TKChangeFrameBuffer__Fv");
HLE_AS(hookStartMap, "fn_8000C188");
HLE_AS(hookWarp, "fn_8000B4A0");
HLE_AS(hookWarpEventHold, "fn_8002B6D4");
HLE_AS(hookGalleryParam, "fn_8018712C");
HLE_AS(captureDebugReport, "fn_801D7114");
HLE_AS(hookDebugInfo, "fn_800B172C");
HLE_AS(hookHudTest, "fn_8003BEEC");
HLE_AS(hookFontTestView, "fn_8003EBB0");
// Joins a chain on the hero update instead of replacing it, which is why heroUpdateLayer continues
// through call.next.
HOOK_LAYER(heroUpdateLayer, "fn_800B783C", kLayerDevTools);

} // namespace recomp
