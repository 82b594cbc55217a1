// Channel and light replacements: light objects live in guest memory in the host layout, the
// channel colours and light loads reach the host lighting functions, and the light trace.
#include "recomp/gx/gx_hle.h"

#include "recomp/gx/gx_capture.h"
#include "recomp/log.h"

#include "easel/gx/api/gx_api.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace recomp {

namespace {

// Passes guest calls for channel colours and lights on to the host functions, taking whole-number
// arguments from r3 upward and floats from f1 upward. The init calls write straight into the light
// object at its guest address, and a later load reads the same object back, so a light must be
// filled in before it is loaded. Colour changes and light loads are also reported to the frame
// capture.
GXLightObj* lightObj(u32 addr) { return reinterpret_cast<GXLightObj*>(hostp(addr)); }
float farg(const Ctx& c, int i) { return static_cast<float>(c.f[1 + i]); }

} // namespace

// Reads byte by byte in r, g, b, a order, so the host's byte order does not matter.
GXColor gxReadGuestColor(u32 addr) {
    return GXColor{static_cast<u8>(rd8(addr)), static_cast<u8>(rd8(addr + 1)), static_cast<u8>(rd8(addr + 2)),
                   static_cast<u8>(rd8(addr + 3))};
}

void gxSetNumChans(Ctx& c) { GXSetNumChans(static_cast<u8>(c.r[3])); }
void gxSetChanCtrl(Ctx& c) { GXSetChanCtrl(c.r[3], c.r[4] != 0, c.r[5], c.r[6], c.r[7], c.r[8], c.r[9]); }
// The tint works on a local copy, leaving the guest's colour in memory unchanged. The ambient
// colour below is passed on untinted.
void gxSetChanMatColor(Ctx& c) {
    interp::recordColours(0, [&] {
        GXColor color = gxReadGuestColor(c.r[4]);
        u8 rgba[4] = {color.r, color.g, color.b, color.a};
        ghostTintLight(rgba);
        GXSetChanMatColor(c.r[3], GXColor{rgba[0], rgba[1], rgba[2], rgba[3]});
    });
}
void gxSetChanAmbColor(Ctx& c) {
    interp::recordColours(0, [&] { GXSetChanAmbColor(c.r[3], gxReadGuestColor(c.r[4])); });
}
void gxInitLightPos(Ctx& c) { GXInitLightPos(lightObj(c.r[3]), farg(c, 0), farg(c, 1), farg(c, 2)); }
void gxInitLightDir(Ctx& c) { GXInitLightDir(lightObj(c.r[3]), farg(c, 0), farg(c, 1), farg(c, 2)); }
void gxInitSpecularDir(Ctx& c) {
    gxAuditLog("GXInitSpecularDir");
    GXInitSpecularDir(lightObj(c.r[3]), farg(c, 0), farg(c, 1), farg(c, 2));
}
void gxInitLightColor(Ctx& c) { GXInitLightColor(lightObj(c.r[3]), gxReadGuestColor(c.r[4])); }
void gxInitLightSpot(Ctx& c) {
    gxAuditLog("GXInitLightSpot cutoff=%.1f fn=%u", c.f[1], c.r[4]);
    GXInitLightSpot(lightObj(c.r[3]), farg(c, 0), c.r[4]);
}
void gxInitLightDistAttn(Ctx& c) {
    gxAuditLog("GXInitLightDistAttn ref=%.1f bright=%.2f fn=%u", c.f[1], c.f[2], c.r[4]);
    GXInitLightDistAttn(lightObj(c.r[3]), farg(c, 0), farg(c, 1), c.r[4]);
}
void gxInitLightAttn(Ctx& c) {
    gxAuditLog("GXInitLightAttn a=%.3f %.3f %.3f k=%.4f %.4f %.6f", c.f[1], c.f[2], c.f[3], c.f[4], c.f[5], c.f[6]);
    GXInitLightAttn(lightObj(c.r[3]), farg(c, 0), farg(c, 1), farg(c, 2), farg(c, 3), farg(c, 4), farg(c, 5));
}

// The tape offset is read before the load, so both records at the end refer to the point where
// this light's data begins.
void gxLoadLightObjImm(Ctx& c) {
    const GXLightObj* light = lightObj(c.r[3]);
    interp::GxCapture& capture = interp::gxCapture();
    const u32 offset = capture.tapeOffset();
    GXLoadLightObjImm(light, c.r[4]);
    if (std::getenv("TK_LIGHT_TRACE")) {
        static std::vector<u64> traced;
        // One log line per call site, light mask and whether a[1] is zero. The call site fills the
        // upper 32 bits, and bit 31 carries the a[1] test.
        const u64 key = (u64(c.lr) << 32) | c.r[4] | (light->a[1] != 0.0f ? 0x80000000u : 0u);
        if (std::find(traced.begin(), traced.end(), key) == traced.end()) {
            traced.push_back(key);
            // Packs the colour as RRGGBBAA for the log: 255, 128, 0, 255 prints as FF8000FF.
            const u32 color = (u32(light->color.r) << 24) | (u32(light->color.g) << 16) | (u32(light->color.b) << 8) |
                              light->color.a;
            log("[light] obj %08X id %X a %.3f %.3f %.3f k %.6f %.6f %.6f col %08X chain %s", c.r[3], c.r[4],
                light->a[0], light->a[1], light->a[2], light->k[0], light->k[1], light->k[2], color,
                describeCaller(c).c_str());
        }
    }
    // Position and direction (the six words after the first ten) become values of the captured frame.
    // The slot of a light value is its XF address (the host loads the highest light of the mask).
    const u32 slot = (c.r[4] & 0xFF) ? 0x600 + 16 * (31 - static_cast<u32>(__builtin_clz(c.r[4] & 0xFF))) : 0;
    // For a mask of 0x05 the highest set bit is 2, which gives slot 0x600 + 32 = 0x620. An empty
    // mask uses slot 0, because __builtin_clz is undefined for zero.
    capture.recordMatrixLoad(offset, 4, c.r[3], slot, 6, 10);
    capture.recordColorRegisters(offset, c.r[3]);
}

} // namespace recomp
