// The viewer's state, its open switch and the per-frame driver that runs inside the game's frame.
#include "recomp/viewer/viewer.h"

#include "recomp/core/guest_calls.h"
#include "recomp/log.h"
#include "recomp/release.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace recomp::viewer {
namespace {

// The object is built on the first call, so state() already works during static initialisation,
// when the start-up options are read. The pointer itself is returned by reference so that
// testing::reset can swap in a fresh object; a reference taken from state() before that swap
// dangles afterwards.
std::unique_ptr<ViewerState>& statePtr() {
    static std::unique_ptr<ViewerState> s = [] {
        auto p = std::make_unique<ViewerState>();
        return p;
    }();
    return s;
}

// Guards the caches of both gameFunction and usData. It is not recursive, so neither may call the
// other while holding it.
std::mutex gCallCacheMutex;

// The sweep's steps inside the game frame.
void sweepNothingLoaded(ViewerState& s) {
    if (!s.sweepOn) return;
    if (s.sweepState == 2) {
        s.sweepState = 3;
        s.sweepResultReady.store(false, std::memory_order_release);
    }
    if (s.sweepState == 3 && !s.sweepResultReady.load(std::memory_order_acquire)) {
        s.sweepResult = s.statusText.empty() ? "nothing loaded" : s.statusText;
        s.sweepCoverage.store(0.0);
        s.sweepResultReady.store(true, std::memory_order_release);
    }
}

void sweepCapture(ViewerState& s) {
    if (!s.sweepOn || s.sweepState != 2 || s.fitState != 0) return;
    // Counts the start frame itself: with a start at frame 100 and 5 frames for each item, frame
    // 104 gives 5 and the capture goes ahead.
    const s32 waited = static_cast<s32>(s.frameCounter.load() - s.sweepStartFrame + 1);
    if (waited < s.sweepFramesEach) return;
    s.sweepState = 3;
    s.sweepResultReady.store(false, std::memory_order_release);
    const std::string path = sweepPicturePath(s.sweepShotsDir, s.sweepIndex, s.sweepLabel);
    s.sweepResult = s.statusText;
    s.sweepDetail = s.detailText;
    if (!s.detailText.empty() && !s.animSummary.empty()) s.sweepDetail += "; ";
    s.sweepDetail += s.animSummary;
    s.sweepCaptureFrame = s.frameCounter.load();
    stageCapture(path, 4, [](const u8*& rgb, u32& w, u32& h) { sweepCoverageCallback(rgb, w, h); });
}

void logState(Ctx& c, ViewerState& s) {
    // The environment is read once and the answer kept. The dump then comes on frames 1, 61, 121
    // and so on.
    if (!s.stateLog) s.stateLog = std::getenv("TK_DEV_VIEWER_STATE") != nullptr;
    if (!*s.stateLog || s.frameCounter.load() % 60 != 1) return;
    char hex[96 * 2 + 1];
    for (u32 i = 0; i < 96; ++i) std::snprintf(hex + 2 * i, 3, "%02X", rd8(c.r[13] + 0x700 + i));
    log("[viewer] state f%u r13 %08X +700: %s", s.frameCounter.load(), c.r[13], hex);
}

} // namespace

ViewerState& state() { return *statePtr(); }

std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}


// Integers go to r3 upwards and floats to f1 upwards, in list order; nothing is put on the stack,
// so the arguments must fit in registers. The whole context is restored after the call, so the
// interrupted game code sees its registers unchanged. What the call wrote to guest memory stays,
// and of the registers just r3 is handed back.
u32 callGame(Ctx& c, u32 address, std::initializer_list<u32> ints, std::initializer_list<float> floats) {
    const Ctx saved = c;
    int r = 3;
    for (u32 v : ints) c.r[r++] = v;
    int f = 1;
    for (float v : floats) c.setSingle(f++, v);
    c.call(address);
    const u32 result = c.r[3];
    c = saved;
    return result;
}

u32 gameFunction(const char* name) {
    static std::map<std::string, u32> cache;
    std::lock_guard lock(gCallCacheMutex);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    const u32 addr = guestSymbol(name);
    cache.emplace(name, addr);
    return addr;
}

// Turns an address into a symbol name, 0x801CE2A0 becoming "fn_801CE2A0", and lets gameFunction
// resolve and cache it. Data addresses have no such name and go through usData.
u32 usFunction(u32 usAddress) {
    char name[16];
    std::snprintf(name, sizeof name, "fn_%08X", usAddress);
    return gameFunction(name);
}

u32 usData(u32 usAddress) {
    static std::map<u32, u32> cache;
    std::lock_guard lock(gCallCacheMutex);
    auto it = cache.find(usAddress);
    if (it != cache.end()) return it->second;
    const u32 addr = toReleaseAddress(usAddress);
    cache.emplace(usAddress, addr);
    return addr;
}

u32 guestAlloc(Ctx& c, u32 size) {
    ViewerState& s = state();
    const u32 result = callGame(c, usFunction(0x801CE2A0), {size, 32, s.heapReady ? kHeapObject : 0u});
    // Counts whole 32-byte blocks, so 276 bytes add 288. A failed allocation adds nothing and
    // returns 0, which the caller has to test.
    if (result != 0) s.heapBytesUsed += (size + 31) & ~31u;
    return result;
}

float wrapFrame(float frame, u32 length) {
    if (length < 2) return 0.0f;
    if (state().loop) return std::fmod(frame, static_cast<float>(length));
    const float last = static_cast<float>(length - 1);
    return frame > last ? last : frame;
}

void animateMdl(Ctx& c, const LoadedModel& m) {
    const float f = state().animFrame;
    // In a rest pose the joint matrices were written once by loadModel, and posing here would
    // overwrite them.
    if (!m.restPose) {
        callGame(c, usFunction(0x8005AA34), {m.model}, {wrapFrame(f, m.frames)});
        callGame(c, usFunction(0x800589B0), {m.model, 0});
    }
    for (const LoadedAnim& a : m.animations) {
        if (a.kind == AnimKind::Txp) {
            wrf32(m.model + 48, std::floor(wrapFrame(f, a.frames)));
            callGame(c, usFunction(0x8005CBBC), {m.model});
        } else if (a.kind == AnimKind::Clk) {
            wrf32(m.model + 268, wrapFrame(f, a.frames));
            callGame(c, usFunction(0x8005C7AC), {m.model});
        }
    }
}

void animateRoom(Ctx& c, const LoadedModel& m) {
    // The list must be tested too, since front() on an empty vector is undefined.
    if (m.roomAnimator == 0 || m.animations.empty()) return;
    callGame(c, usFunction(0x8001EC34), {m.roomAnimator, m.placement, 0},
             {wrapFrame(state().animFrame, m.animations.front().frames)});
}

void animateBmd(const LoadedModel& m) {
    for (const LoadedAnim& a : m.animations) wrf32(a.address + 4, wrapFrame(state().animFrame, a.frames));
}

// Averages the translation column of the 48-byte, row-major 3x4 joint matrices. The result belongs
// to the pose last computed, so guestFrame calls this after animateMdl.
Vec3 jointCentre(u32 modelObject, u32 jointCount) {
    Vec3 c{};
    if (jointCount == 0) return c;
    const u32 mats = rd32(modelObject + 20);
    const float n = static_cast<float>(jointCount);
    for (u32 j = 0; j < jointCount; ++j) {
        const u32 m = mats + 48 * j;
        c[0] += rdf32(m + 12) / n;
        c[1] += rdf32(m + 28) / n;
        c[2] += rdf32(m + 44) / n;
    }
    return c;
}

void guestFrame(Ctx& c) {
    ViewerState& s = state();
    if (!isOpen()) return;
    // Held to the end of the frame, so nothing called below may lock stateMutex again.
    std::lock_guard lock(stateMutex());
    s.frameCounter.fetch_add(1);

    if (s.request.pending) {
        loadSelection(c);
        s.ghostBuffer = s.ghostHalfBuffer = 0;
        if (s.heapReady && s.ghostModel) {
            s.ghostBuffer = guestAlloc(c, 614400);
            s.ghostHalfBuffer = guestAlloc(c, 307200);
        }
        if (s.sweepOn && s.sweepState == 1) {
            s.sweepState = 2;
            // Taken after the load, so the wait in sweepCapture starts with the first frame that
            // shows the new selection.
            s.sweepStartFrame = s.frameCounter.load();
        }
        if (s.autoFit && !s.request.roomLoad && s.request.entries.size() == 1) startFit();
    }
    if (s.fitRequested) {
        s.fitRequested = false;
        startFit();
    }
    drawBackdrop(c);
    if (s.models.empty()) {
        // An empty selection must still finish its sweep item and serve the captures, as the
        // return below skips the calls at the end of the frame.
        sweepNothingLoaded(s);
        stepScreenshots();
        flushCaptures();
        return;
    }
    if (s.animLength >= 2 && s.playing) {
        s.animFrame += s.animSpeed;
        const float len = static_cast<float>(s.animLength);
        if (s.animFrame >= len) {
            if (s.loop) {
                // The overshoot is kept: at length 30, 29.5 plus 1.5 goes on at frame 1. Without
                // looping, playback stops on frame 29.
                s.animFrame = std::fmod(s.animFrame, len);
            } else {
                s.animFrame = len - 1;
                s.playing = false;
            }
        }
    }
    fitFrameStep();
    logState(c, s);
    for (const LoadedModel& m : s.models) {
        switch (m.kind) {
        case ModelKind::Mdl: animateMdl(c, m); break;
        case ModelKind::Bin: animateRoom(c, m); break;
        case ModelKind::Bmd: animateBmd(m); break;
        }
    }
    if (s.follow && s.models.size() == 1 && s.models[0].kind == ModelKind::Mdl && !s.models[0].restPose) {
        const Vec3 j = jointCentre(s.models[0].model, s.models[0].joints);
        // Adds this frame's joint centroid to the offset found at load, so the view moves along
        // with the skeleton.
        for (int a = 0; a < 3; ++a) s.centre[a] = s.followOffset[a] + j[a];
    }
    if (s.spin && s.cameraMode == 0) s.yaw = std::remainder(s.yaw + 0.01f, 6.2831855f);
    computeCamera();
    drawModels(c);
    fitAfterDraw();
    if (!s.screenshotAtStart) s.screenshotAtStart = std::getenv("TK_DEV_VIEWER_SCREENSHOT") != nullptr;
    if (*s.screenshotAtStart && s.fitState == 0 && s.frameCounter.load() > 30) {
        // Set to false rather than emptied, so the environment is not read again and the start-up
        // picture is requested once.
        s.screenshotAtStart = false;
        requestScreenshot();
    }
    sweepCapture(s);
    stepScreenshots();
    flushCaptures();
}

// Directory "out", index 7 and label "a/b c" give "out/0007a_b_c.ppm". Separators in the label are
// replaced so that it can't name a subdirectory. An empty directory gives an empty path.
std::string sweepPicturePath(const std::string& dir, size_t index, const std::string& label) {
    if (dir.empty()) return {};
    char num[32];
    std::snprintf(num, sizeof num, "%04zu", index);
    std::string name = label;
    for (char& ch : name)
        if (ch == '/' || ch == ':' || ch == '\\' || ch == ' ') ch = '_';
    return dir + "/" + num + name + ".ppm";
}

namespace testing {
void reset() {
    stopCatalogueScan();
    failCatalogueHandOver(-1);
    std::lock_guard lock(stateMutex());
    statePtr() = std::make_unique<ViewerState>();
    setOpen(false);
}
} // namespace testing

} // namespace recomp::viewer

// The start-up options are read during static initialisation, before the main function.
namespace {
[[maybe_unused]] const bool kStartOptionsRead = [] {
    recomp::viewer::readStartOptions();
    return true;
}();
} // namespace
