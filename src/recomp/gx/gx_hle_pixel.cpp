// Pixel-engine, fog and copy replacements: the display copy is the game's frame boundary (frame
// count, the European frame end), texture copies are tracked for the HUD fitting and diagnostics,
// and the display-copy state the host keeps nowhere else (Y scale, vertical filter, display gamma).
#include "recomp/gx/gx_hle_texture.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/hle_vi.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/log.h"
#include "recomp/release.h"

#include "easel/gx/api/gx_api.h"
#include "easel/gx/texture_size.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstring>

namespace recomp {

GXColor gxReadGuestColor(u32 addr);

namespace {

// Settings gathered from several GX calls: the copy source gives the height, the filter call the
// coefficients and anti-alias flag, the gamma call the gamma code. Each setter changes its own
// fields and then publishes the whole struct, so a new setter must publish too.
DisplayCopyFilter gFilter;
// Left, top, width and height of the last texture copy source, as the game passed them. gxCopyDisp
// needs them to put the source back after a capture.
u32 gCopySrc[4] = {};
// Width, height, format and mipmap flag of the last texture copy destination. gxCopyTex works out
// the size of its copy from the first three.
u32 gCopyDst[4] = {};

// Texture copies whose destination leaves guest memory: reported a few times, never written.
constexpr u32 kOutsideCopyReports = 8;
u32 gOutsideCopyReports = 0;

float farg(const Ctx& c, int i) { return static_cast<float>(c.f[1 + i]); }

// pattern24 must point to 24 readable bytes, which are regrouped into the 12 pairs that GX takes.
void setCopyFilterRaw(bool aa, const u8* pattern24, bool vf, const u8* coeffs) {
    u8 pattern[12][2];
    std::memcpy(pattern, pattern24, 24);
    GXSetCopyFilter(aa, pattern, vf, coeffs);
}

} // namespace

const DisplayCopyFilter& displayCopyFilter() { return gFilter; }

namespace testing {
// Publishing the fresh filter matters: otherwise readers of the published state would keep the
// values from before the reset.
void resetGxPixel() {
    gFilter = DisplayCopyFilter{};
    publishDisplayCopyFilter(gFilter);
    std::fill(std::begin(gCopySrc), std::end(gCopySrc), 0);
    std::fill(std::begin(gCopyDst), std::end(gCopyDst), 0);
    gOutsideCopyReports = 0;
}
} // namespace testing

void gxSetColorUpdate(Ctx& c) { GXSetColorUpdate(c.r[3] != 0); }
void gxSetAlphaUpdate(Ctx& c) { GXSetAlphaUpdate(c.r[3] != 0); }
void gxSetZMode(Ctx& c) { GXSetZMode(c.r[3] != 0, c.r[4], c.r[5] != 0); }
void gxSetPixelFmt(Ctx& c) {
    gxAuditLog("GXSetPixelFmt %u z=%u", c.r[3], c.r[4]);
    GXSetPixelFmt(c.r[3], c.r[4]);
}
void gxSetDither(Ctx& c) {
    gxAuditLog("GXSetDither %u", c.r[3]);
    GXSetDither(c.r[3] != 0);
}
void gxSetZCompLoc(Ctx& c) {
    gxAuditLog("GXSetZCompLoc %u", c.r[3]);
    GXSetZCompLoc(c.r[3] != 0);
}
void gxSetBlendMode(Ctx& c) {
    // Mode 2 is the logic-op blend in GX, and only its log line names the caller.
    if (c.r[3] == 2) {
        gxAuditLog("GXSetBlendMode %u %u %u %u from %s", c.r[3], c.r[4], c.r[5], c.r[6], describeCaller(c).c_str());
    } else {
        gxAuditLog("GXSetBlendMode %u %u %u %u", c.r[3], c.r[4], c.r[5], c.r[6]);
    }
    GXSetBlendMode(c.r[3], c.r[4], c.r[5], c.r[6]);
}
namespace {
// The two calls of the ghost drawing routine; r21 holds the drawn ghost there (0: no such call site
// on this release).
u32 ghostDstAlphaSite(u32 us) {
    const std::optional<u32> site = tryReleaseAddress(us);
    return site ? *site : 0;
}
} // namespace

void gxSetDstAlpha(Ctx& c) {
    // Both addresses are looked up once, on the first call. A site that does not exist becomes 0,
    // which is why a link register of 0 is ruled out before comparing.
    static const u32 kSiteA = ghostDstAlphaSite(0x800611C4), kSiteB = ghostDstAlphaSite(0x800611D4);
    if (c.lr != 0 && (c.lr == kSiteA || c.lr == kSiteB)) noteGhostDraw(c.r[21], c.r[4]);
    GXSetDstAlpha(c.r[3] != 0, static_cast<u8>(c.r[4]));
}

void gxSetFog(Ctx& c) {
    gxAuditLog("GXSetFog type=%u start=%.1f end=%.1f near=%.1f far=%.1f", c.r[3], c.f[1], c.f[2], c.f[3], c.f[4]);
    interp::recordColours(0, [&] {
        // The floats travel in f1 to f4 and take no integer registers, so the colour's address is
        // the second integer argument, r4.
        GXSetFog(c.r[3], farg(c, 0), farg(c, 1), farg(c, 2), farg(c, 3), gxReadGuestColor(c.r[4]));
    });
}

void gxSetFogRangeAdj(Ctx& c) {
    gxAuditLog("GXSetFogRangeAdj en=%u center=%u", c.r[3], c.r[4] & 0xFFFF);
    // Without a guest table the ten entries stay zero, and GX still gets a valid pointer.
    GXFogAdjTable table{};
    if (c.r[5])
        for (int i = 0; i < 10; i++) table.r[i] = static_cast<u16>(rd16(c.r[5] + 2 * i));
    GXSetFogRangeAdj(c.r[3] != 0, static_cast<u16>(c.r[4]), &table);
}

// Fills ten 16-bit entries at r3 from the row-major 4x4 projection at r5. Each entry is the length
// of the view ray at a distance from the screen centre relative to the central ray, with 256 as
// 1.0. For width 640 and a perspective matrix with m[0] = 1, the tenth entry has x equal to nearZ,
// so it is sqrt(2) * 256, cut to 362.
void gxInitFogAdjTable(Ctx& c) {
    float m[16];
    for (int i = 0; i < 16; i++) m[i] = flt(rd32(c.r[5] + 4 * i));
    const float width = static_cast<float>(c.r[4] & 0xFFFF);
    float sideX, nearZ;
    // The last matrix element is nonzero for an orthographic projection and zero for a perspective
    // one. The orthographic case has no eye point, so the depth is set to sqrt(3) times the half
    // width.
    if (m[15] != 0.0f) {
        sideX = 1.0f / m[0];
        nearZ = 1.73205f * sideX;
    } else {
        nearZ = m[11] / (m[10] - 1.0f);
        sideX = nearZ / m[0];
    }
    for (int i = 1; i <= 10; i++) {
        const float x = (2.0f / width) * static_cast<float>(32 * i) * sideX;
        const float r = std::sqrt(x * x / (nearZ * nearZ) + 1.0f) * 256.0f;
        // Truncated, not rounded, and kept to 12 bits. Entry i - 1 belongs to the column 32 * i
        // pixels from the centre.
        wr16(c.r[3] + 2 * (i - 1), static_cast<u32>(static_cast<s32>(r)) & 0xFFF);
    }
}

void gxSetCopyClear(Ctx& c) { GXSetCopyClear(gxReadGuestColor(c.r[3]), c.r[4]); }

void gxSetDispCopySrc(Ctx& c) {
    gxAuditLog("GXSetDispCopySrc %u %u %u %u", c.r[3], c.r[4], c.r[5], c.r[6]);
    // A zero height keeps the previous one; stored, it would make the subtraction in xfbLines wrap
    // around.
    if ((c.r[6] & 0xFFFF) == 0) return;
    gFilter.efbHeight = static_cast<u16>(c.r[6]);
    publishDisplayCopyFilter(gFilter);
}

void gxSetDispCopyDst(Ctx& c) { gxAuditLog("GXSetDispCopyDst %u %u", c.r[3], c.r[4]); }

// Number of output lines for a vertical scale, using a step of 256 / scale in whole units. Height
// 448 at scale 1.0 gives step 256 and 448 lines; at 528/448 the step is 217, and 114432 / 217 + 1
// gives 528.
u32 xfbLines(float scale, u32 efbHeight) {
    const u32 iScale = static_cast<u32>(256.0f / scale) & 0x1FF;
    // The 9-bit mask can leave zero, for example at scale 0.5 (512 & 0x1FF), and the division
    // below needs a nonzero step.
    if (iScale == 0) return std::min<u32>(efbHeight, 1024);
    u32 lines = (efbHeight * 256 - 256) / iScale + 1;
    // Between those limits one more line fits when the odd part of the step divides the height.
    // Step 192 has odd part 3, so height 240 gives 319 + 1 = 320 lines.
    if (iScale > 128 && iScale < 256) {
        u32 d = iScale;
        while ((d & 1) == 0) d >>= 1;
        if (efbHeight % d == 0) lines++;
    }
    return std::min<u32>(lines, 1024);
}

void gxSetDispCopyYScale(Ctx& c) {
    gxAuditLog("GXSetDispCopyYScale %.4f", c.f[1]);
    const float s = farg(c, 0);
    GXSetDispCopyYScale(s);
    // The game gets the line count back in r3. It rests on the height stored by gxSetDispCopySrc,
    // so that call has to come first.
    c.r[3] = xfbLines(s, gFilter.efbHeight);
}

// The console applies the gamma in its display copy; here only the CRT filter's display-copy pass does.
void gxSetDispCopyGamma(Ctx& c) {
    gxAuditLog("GXSetDispCopyGamma %u", c.r[3]);
    gFilter.gammaCode = static_cast<u8>(std::min<u32>(c.r[3], 2));
    publishDisplayCopyFilter(gFilter);
}

void gxSetCopyClamp(Ctx& c) {
    gxAuditLog("GXSetCopyClamp %u", c.r[3]);
    GXSetCopyClamp(c.r[3] & 3);
}

void gxSetCopyFilter(Ctx& c) {
    u8 coeffs[7] = {};
    if (c.r[6]) {
        for (int i = 0; i < 7; i++) coeffs[i] = static_cast<u8>(rd8(c.r[6] + i));
        gxAuditLog("GXSetCopyFilter aa=%u vf=%u vfilter=%u,%u,%u,%u,%u,%u,%u", c.r[3], c.r[5], coeffs[0], coeffs[1],
                   coeffs[2], coeffs[3], coeffs[4], coeffs[5], coeffs[6]);
    }
    u8 pattern[24] = {};
    if (c.r[4])
        for (int i = 0; i < 24; i++) pattern[i] = static_cast<u8>(rd8(c.r[4] + i));
    // Weights on the middle three taps that add up to 64, recorded when the game gives no
    // coefficients or switches the vertical filter off.
    static const u8 kDefault[7] = {0, 0, 21, 22, 21, 0, 0};
    bool flag;
    if (c.r[6] && c.r[5]) {
        // Only six bits per coefficient are kept in the recorded state.
        for (int i = 0; i < 7; i++) gFilter.coefficients[i] = coeffs[i] & 0x3F;
        flag = true;
    } else {
        std::memcpy(gFilter.coefficients, kDefault, 7);
        flag = c.r[6] ? false : c.r[5] != 0;
    }
    gFilter.antiAlias = c.r[3] != 0;
    publishDisplayCopyFilter(gFilter);
    setCopyFilterRaw(c.r[3] != 0, pattern, flag, coeffs);
}

void gxCopyDisp(Ctx& c) {
    // Advanced before the count is read and even when output is skipped, so n is the number of the
    // frame now ending.
    gxAdvanceFrameCount();
    const u32 n = gxFrameCount();
    const bool skip = gxSkipOutput();
    if (!skip) {
        // A capture takes an extra 640x480 RGBA8 copy of the EFB with the vertical filter off. It
        // must run before GXCopyDisp, which may clear the EFB, and its own copy passes 0 for the
        // clear flag for the same reason.
        if (void* buffer = captureBufferFor(n)) {
            u8 saved[7];
            std::memcpy(saved, gFilter.coefficients, 7);
            static const u8 zeros[24] = {};
            setCopyFilterRaw(false, zeros, false, nullptr);
            GXSetTexCopySrc(0, 0, 640, 480);
            GXSetTexCopyDst(640, 480, 6, 0);
            interp::GxCapture& capture = interp::gxCapture();
            // Read before GXCopyTex so that the mark points to where the copy begins in the
            // stream.
            const u32 offset = capture.tapeOffset();
            GXCopyTex(buffer, 0);
            // Interpolation finds this copy in the captured stream.
            capture.markDisplayCopy(offset, reinterpret_cast<u64>(buffer), n);
            setCopyFilterRaw(false, zeros, true, saved);
            // The capture replaced the game's texture copy rectangle and destination. The game may
            // not set them again before its next GXCopyTex, so they are set again from the
            // recorded values.
            GXSetTexCopySrc(static_cast<u16>(gCopySrc[0]), static_cast<u16>(gCopySrc[1]), static_cast<u16>(gCopySrc[2]),
                            static_cast<u16>(gCopySrc[3]));
            GXSetTexCopyDst(static_cast<u16>(gCopyDst[0]), static_cast<u16>(gCopyDst[1]), gCopyDst[2], gCopyDst[3] != 0);
        }
    }
    if (!skip) GXCopyDisp(const_cast<void*>(gxHostPtr(c.r[3])), c.r[4] != 0);
    // Outside the skip test: a frame without output still has to end for the guest.
    if (frameEndAtDisplayCopy()) frame::guestFrameEnd(c, c.r[3], viBlack());
}

void gxSetTexCopySrc(Ctx& c) {
    for (int i = 0; i < 4; i++) gCopySrc[i] = c.r[3 + i];
    wsTrace("copy src (%u,%u %ux%u)", c.r[3], c.r[4], c.r[5], c.r[6]);
    GXSetTexCopySrc(static_cast<u16>(c.r[3]), static_cast<u16>(c.r[4]), static_cast<u16>(c.r[5]),
                    static_cast<u16>(c.r[6]));
}

void gxSetTexCopyDst(Ctx& c) {
    // Masked to the 16 bits GX receives, so the size computed in gxCopyTex matches the copy made.
    gCopyDst[0] = c.r[3] & 0xFFFF;
    gCopyDst[1] = c.r[4] & 0xFFFF;
    gCopyDst[2] = c.r[5];
    gCopyDst[3] = c.r[6] != 0;
    GXSetTexCopyDst(static_cast<u16>(c.r[3]), static_cast<u16>(c.r[4]), c.r[5], c.r[6] != 0);
}

void gxCopyTex(Ctx& c) {
    const u32 dest = c.r[3];
    if (hudTraceActive())
        log("[hud] f%u copytex src(%u,%u %ux%u) dst %ux%u fmt %u -> %08X %s", gxFrameCount(), gCopySrc[0], gCopySrc[1],
            gCopySrc[2], gCopySrc[3], gCopyDst[0], gCopyDst[1], gCopyDst[2], dest, describeCaller(c).c_str());
    const bool skip = gxSkipOutput();
    // Kept in 64 bits so that an oversized copy is caught by the range check below and does not
    // wrap to a small size that passes.
    const u64 bytes = easel::gx::tex_buffer_size(gCopyDst[0], gCopyDst[1], gCopyDst[2], false, 0);
    const u32 size = static_cast<u32>(bytes); // as GXGetTexBufferSize gives it
    if (gxCopyLogSwitch()) {
        log("[copydiag] f%u COPY dest=%08X src=(%u,%u %ux%u) dst=%ux%u fmt=%u mip=%u clear=%u size=%X lr=%08X%s",
            gxFrameCount(), dest, gCopySrc[0], gCopySrc[1], gCopySrc[2], gCopySrc[3], gCopyDst[0], gCopyDst[1],
            gCopyDst[2], gCopyDst[3], c.r[4], size, c.lr, skip ? " DROPPED" : "");
        // The mask drops the address-space bits: 0x80123400 becomes 0x00123400.
        noteTextureCopyRecord(dest & 0x3FFFFFF, size, gCopyDst[2], gCopyDst[0], gCopyDst[1], gxFrameCount());
    }
    // Comes after the diagnostics, so a dropped copy is still logged; its clear is dropped with
    // it.
    if (skip) return;
    // The whole destination must lie in guest memory, or in the locked cache when it starts there: the
    // copy would otherwise write past it. Its clear still happens, as the game's next frame expects a
    // cleared EFB.
    if (bytes > 0xFFFFFFFFu || !gxGuestRangeOk(dest, static_cast<u32>(bytes))) {
        if (gOutsideCopyReports < kOutsideCopyReports) {
            gOutsideCopyReports++;
            log("[gx] GXCopyTex: a %ux%u copy of format %u (%llu bytes) to %08X does not fit in guest memory; not copied%s",
                gCopyDst[0], gCopyDst[1], gCopyDst[2], static_cast<unsigned long long>(bytes), dest,
                c.r[4] != 0 ? ", only cleared" : "");
        }
        if (c.r[4] != 0) GXCopyTex(nullptr, true);
        return;
    }
    // Reached only by copies that passed the range check, so the trackers do not hear of skipped
    // or oversized ones.
    noteCopyDestination(dest & 0x3FFFFFF);
    interp::gxCapture().noteTextureCopy(dest, size);
    efbCopyToRam(dest, gCopyDst[0], gCopyDst[1], gCopyDst[2]);
    GXCopyTex(const_cast<void*>(gxHostPtr(dest)), c.r[4] != 0);
}

} // namespace recomp
