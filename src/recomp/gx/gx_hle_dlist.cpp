// Display lists and shapes in front of the host API: guest range checks, overflow reports, the HUD
// mode before each list or shape, and the TK_DL_TRACE file.
#include "recomp/gx/gx_hle.h"

#include "recomp/core/guest_calls.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/log.h"

#include "easel/gx/api/gx_api.h"

#include <cstdio>

namespace recomp {

void gxSuspendDeferral();

namespace {

u32 gListBufferSize = 0;
u32 gListBeginLr = 0;
u32 gOutsideReports = 0;
u32 gOverflowReports = 0;
bool gListOpen = false; // a list was begun inside guest memory and is being recorded

struct DlTrace {
    GxEnvSwitch path{"TK_DL_TRACE"};
    GxEnvSwitch frames{"TK_DL_TRACE_FRAMES"};
    u32 openedAt = 0;
    std::FILE* file = nullptr;
    u32 first = 0, last = 0xFFFFFFFF;
    u32 frame = 0;
};
DlTrace gTrace;

std::FILE* traceFile() {
    if (gTrace.path.isSet() && gTrace.openedAt != gTrace.path.generation) {
        gTrace.openedAt = gTrace.path.generation;
        if (gTrace.file) std::fclose(gTrace.file);
        gTrace.file = std::fopen(gTrace.path.text(), "w");
        gTrace.first = 0;
        gTrace.last = 0xFFFFFFFF;
        if (const char* f = gTrace.frames.text()) std::sscanf(f, "%u,%u", &gTrace.first, &gTrace.last);
    }
    return gTrace.file;
}

} // namespace

namespace testing {
void resetGxDisplayLists() {
    gOutsideReports = 0;
    gOverflowReports = 0;
    gListOpen = false;
}
} // namespace testing

// A guest range [addr, addr + size) lies inside guest memory: the 64 MiB window, or the 16 KiB
// locked cache for its addresses (whose host bytes are followed by other guest memory).
bool gxGuestRangeOk(u32 addr, u32 size) {
    if ((addr >> 28) == 0xE) return (addr & 0x3FFF) + u64(size) <= 0x4000;
    return size <= 0x1000000 && (addr & 0x3FFFFFF) + u64(size) <= 0x4000000;
}

std::FILE* traceDisplayListFrame() {
    std::FILE* f = traceFile();
    if (!f || gTrace.frame < gTrace.first || gTrace.frame > gTrace.last) return nullptr;
    return f;
}

void traceDisplayListFrameEnd() {
    if (std::FILE* f = traceDisplayListFrame()) {
        std::fprintf(f, "\nF%u", gTrace.frame);
        std::fflush(f);
    }
    gTrace.frame++;
}

void gxCallDisplayList(Ctx& c) {
    const u32 addr = c.r[3], size = c.r[4];
    if (!gxGuestRangeOk(addr, size)) {
        if (gOutsideReports < 8) {
            gOutsideReports++;
            log("[gx] GXCallDisplayList(%08X, %X) outside guest memory, skipped (lr %08X)", addr, size, c.lr);
        }
        return;
    }
    if (std::FILE* f = traceDisplayListFrame()) {
        std::fprintf(f, " %08X:%X@%08X", addr, size, c.lr);
        u32 fp = c.r[1];
        for (int i = 0; i < 10 && fp >= 0x80000000u && fp <= 0x817FFFFFu; i++) {
            const u32 next = rd32(fp);
            if (next < 0x80000000u || next > 0x817FFFFFu) break;
            std::fprintf(f, "<%08X", rd32(next + 4));
            fp = next;
        }
    }
    if (gxSkipOutput()) return;
    const HudState& h = hudState();
    if ((h.projectionKind == 1 || !viewportFullWidth()) && hudTraceActive())
        log("[hud] f%u dlist %s vp(%.0f,+%.0f) %s", gxFrameCount(), h.projectionKind == 1 ? "ortho" : "persp",
            h.vpLeft, h.vpWidth, describeCaller(c).c_str());
    applyHudMode(chooseHudMode(), "dlist");
    describeDrawState(c, "dlist");
    interp::GxCapture& capture = interp::gxCapture();
    capture.snapshotDisplayList(hostp(addr), size);
    GXCallDisplayList(hostp(addr), size);
    capture.noteArrayUse();
    if (capture.drawLogActive()) capture.logDrawCaller(describeCaller(c));
    if (capture.isCapturing()) capture.scanDisplayList(addr, hostp(addr), size);
}

void gxBeginDisplayList(Ctx& c) {
    gListBufferSize = c.r[4];
    gListBeginLr = c.lr;
    // The host records straight into the buffer: one outside guest memory is refused before any write.
    if (!gxGuestRangeOk(c.r[3], c.r[4])) {
        if (gOutsideReports < 8) {
            gOutsideReports++;
            log("[gx] GXBeginDisplayList(%08X, %X) outside guest memory, nothing recorded (lr %08X)", c.r[3], c.r[4],
                c.lr);
        }
        gListOpen = false;
        return;
    }
    gListOpen = true;
    gxSuspendDeferral();
    setGxRecordingDisplayList(true);
    // The list records into its buffer, not into the frame's tape.
    interp::gxCapture().pauseCapture();
    GXBeginDisplayList(hostp(c.r[3]), c.r[4]);
}

void gxEndDisplayList(Ctx& c) {
    setGxRecordingDisplayList(false);
    c.r[3] = gListOpen ? GXEndDisplayList() : 0;
    if (gListOpen) interp::gxCapture().resumeCapture();
    gListOpen = false;
    if (c.r[3] == 0 && gListBufferSize != 0 && gOverflowReports < 16) {
        gOverflowReports++;
        log("[gx] display list overflowed its %u-byte buffer (begun at %s); size 0", gListBufferSize,
            describeGuestAddress(gListBeginLr).c_str());
    }
}

void gxDrawSphere1(Ctx& c) {
    if (gxSkipOutput()) return;
    applyHudMode(chooseHudMode(), "draw");
    GXDrawSphere1(static_cast<u8>(c.r[3]));
}

void gxDrawCube(Ctx&) {
    if (gxSkipOutput()) return;
    applyHudMode(chooseHudMode(), "draw");
    GXDrawCube();
}

void gxDrawCylinder(Ctx& c) {
    if (gxSkipOutput()) return;
    applyHudMode(chooseHudMode(), "draw");
    GXDrawCylinder(static_cast<u8>(c.r[3]));
}

} // namespace recomp
