// The text box, sky and game-heap hooks: how the message window and the sky dome are treated in
// blended frames, and freed heap blocks giving the objects that lived there a new identity.
#include "recomp/tags/tag_hooks.h"

#include "recomp/interp/capture.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/markers.h"
#include "recomp/interp/vertex_scan.h"
#include "recomp/core/guest_calls.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"
#include "recomp/release.h"

#include <cstdlib>
#include <optional>

namespace recomp::interp {

namespace {

// Wraps four guest functions and passes each call on to the original, except that a hidden sky is
// skipped. While capturing, the two draw hooks open a scope, call the guest and let a local
// destructor close that same scope. The free hook gives the block's addresses a new generation
// before the guest releases it; the alloc hook only reports. The environment switches are read
// once, on first use, and kept until resetScreenHooks.
struct Switches {
    int textbox = 2;
    bool skyHide = false;
    int skyLock = 0;
    bool heapLog = false;
};

std::optional<Switches> gSwitches;
std::optional<u32> gTextboxFrame; // game frame of the last text-box draw

const Switches& switches() {
    if (!gSwitches) {
        Switches s;
        if (const char* v = std::getenv("TK_TEXTBOX_LOCK")) s.textbox = v[0] == '1' ? 1 : v[0] == '0' ? 0 : 2;
        // Being set is enough: TK_SKY_HIDE=0 hides the sky too.
        s.skyHide = std::getenv("TK_SKY_HIDE") != nullptr;
        if (const char* v = std::getenv("TK_SKY_LOCK")) s.skyLock = std::atoi(v);
        if (const char* v = std::getenv("TK_HEAP_LOG")) s.heapLog = v[0] == '1';
        gSwitches = s;
    }
    return *gSwitches;
}

bool inMem1(u32 a) { return a >= 0x80000000u && a <= 0x817FFFFFu; }

bool skyHeld() {
    const int lock = switches().skyLock;
    if (lock == 0) return false;
    // 2 holds the sky on every map; other non-zero values hold it only on the four maps below.
    if (lock == 2) return true;
    static const u32 mapWord = toReleaseAddress(0x804D80C8);
    const u32 map = rd32(mapWord);
    return map == 9 || map == 10 || map == 11 || map == 13;
}

} // namespace

void resetScreenHooks() {
    gSwitches.reset();
    gTextboxFrame.reset();
}

int textboxLockMode() { return switches().textbox; }

bool textboxJustChanged() {
    if (textboxLockMode() == 0 || !gTextboxFrame) return false;
    // A draw in frame 100 answers true in frames 100 and 101 and false from 102.
    return gxFrameCount() < *gTextboxFrame + 2;
}

void hookTextBox(Ctx& c) {
    if (!isCapturing()) {
        callOriginal(c, "fn_80044138");
        return;
    }
    const int mode = textboxLockMode();
    mark("textbox begin");
    // The destructor closes the scope on every way out of the function. Mode 0 opens none, so only
    // the markers are written.
    struct Close {
        int mode;
        ~Close() {
            if (mode == 2) endTextGroup();
            else if (mode == 1) endLocked();
            mark("textbox end");
        }
    } close{mode};
    if (mode == 1) beginLocked();
    else if (mode == 2) beginTextGroup(static_cast<s32>(0x80044138), false);
    // Comparing the counts keeps a call that draws nothing from marking this frame.
    const u32 draws = drawCount();
    callOriginal(c, "fn_80044138");
    if (drawCount() != draws) gTextboxFrame = gxFrameCount();
}

void hookSky(Ctx& c) {
    if (switches().skyHide) return;
    if (!isCapturing()) {
        callOriginal(c, "fn_8002FA34");
        return;
    }
    mark("sky begin");
    const bool held = skyHeld();
    struct Close {
        bool held;
        ~Close() {
            if (held) endLocked();
            else endSky();
            mark("sky end");
        }
    } close{held};
    if (held) beginLocked();
    else beginSky();
    callOriginal(c, "fn_8002FA34");
}

void hookHeapFree(Ctx& c) {
    const u32 heap = c.r[3], block = c.r[4];
    if (switches().heapLog) log("[heap] free heap %08X %08X (lr %08X)", heap, block, c.lr);
    if (block >= 0x80000010u && block <= 0x83FFFFFFu) {
        // The word 12 bytes before the block is used as its length if it lies in 1..0x1000000,
        // otherwise 64 bytes are covered. The lower bound above keeps this read inside guest
        // memory.
        const u32 word = rd32(block - 12);
        bumpGenerationRange(block, word >= 1 && word <= 0x1000000 ? word : 64);
    }
    callOriginal(c, "fn_801CF470");
}

void hookHeapAlloc(Ctx& c) {
    // Taken before the call, which may overwrite the argument registers and returns its result in
    // r3.
    const u32 sp = c.r[1], heap = c.r[3], size = c.r[4], lr = c.lr;
    const s32 align = static_cast<s32>(c.r[5]);
    callOriginal(c, "fn_801CECE8");
    const u32 result = c.r[3];
    // Failed allocations are logged even with the switch off.
    if (result != 0 && !switches().heapLog) return;
    u32 chain[4] = {};
    // Follows the PowerPC back chain: a frame's first word points to the caller's frame, which
    // holds the saved return address at +4. The walk ends at the first pointer outside MEM1,
    // leaving the remaining slots 0.
    u32 frame = sp;
    for (int i = 0; i < 4; i++) {
        if (!inMem1(frame)) break;
        const u32 next = rd32(frame);
        if (!inMem1(next)) break;
        chain[i] = rd32(next + 4);
        frame = next;
    }
    static const u32 totalFree = toReleaseAddress(0x801CF938), largestFree = toReleaseAddress(0x801CF8CC);
    // The two queries run as guest calls and overwrite registers, so the context is put back for
    // the caller to find the allocator's result in r3.
    const Ctx saved = c;
    const u32 free = callGuest(c, totalFree, heap);
    const u32 largest = callGuest(c, largestFree, heap);
    c = saved;
    log("[heap] %salloc heap %08X size %X align %d -> %08X free %X largest %X (lr %08X %08X %08X %08X %08X)",
        result == 0 ? "ERROR: failed " : "", heap, size, align, result, free, largest, lr, chain[0], chain[1], chain[2],
        chain[3]);
}

} // namespace recomp::interp
