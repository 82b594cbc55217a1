// TEV and indirect-texturing replacements: the TEV and indirect shadows the HUD fitting and the
// traces read, the model viewer's untextured mode, and the indirect-texturing switches
// TK_IND_OFF, TK_IND_EXP and TK_IND_PATTERN.
#include "recomp/gx/gx_hle.h"

#include "recomp/gx/gx_capture.h"

#include "easel/gx/api/gx_api.h"

#include <cstdlib>
#include <cstring>

namespace recomp {

GXColor gxReadGuestColor(u32 addr);

namespace {

// Holds what the game asked for, not what the viewer mode or the switches turn it into. Callers
// get a mutable reference through tevShadow.
TevShadow gTev;
IndirectShadow gInd;

GxEnvSwitch gIndOff{"TK_IND_OFF"};
GxEnvSwitch gIndExp{"TK_IND_EXP"};
GxEnvSwitch gIndPattern{"TK_IND_PATTERN"};
bool indOff() { return gIndOff.firstIsOne(); }
int indExp() { return gIndExp.asInt(); }
bool indPattern() { return gIndPattern.firstIsOne(); }

// Packs one stage's indirect settings into bits 0 to 20. Each field is masked, so a value out of
// range cannot spill into its neighbour. Stage 1 with matrix 1 and all else zero gives 1 | 1 << 9
// = 0x201.
u32 indCommand(u32 stage, u32 format, u32 bias, u32 alpha, u32 matrix, u32 wrapS, u32 wrapT, u32 lod, u32 prev) {
    return (stage & 3) | (format & 3) << 2 | (bias & 7) << 4 | (alpha & 3) << 7 | (matrix & 15) << 9 |
           (wrapS & 7) << 13 | (wrapT & 7) << 16 | (lod & 1) << 19 | (prev & 1) << 20;
}

} // namespace

TevShadow& tevShadow() { return gTev; }

// Clears the shadows only; GX keeps its current state.
void resetTevShadows() {
    gTev = TevShadow{};
    gInd = IndirectShadow{};
}
IndirectShadow& indirectShadow() { return gInd; }

void gxSetNumTevStages(Ctx& c) {
    gTev.stages = static_cast<u8>(c.r[3]);
    GXSetNumTevStages(static_cast<u8>(c.r[3]));
}

void gxSetTevOp(Ctx& c) {
    u32 mode = c.r[4];
    // Modulate, decal and replace all become pass-colour (4), which leaves the texture out. Blend
    // (2) goes through unchanged.
    if (gxViewerMode() && (mode == 0 || mode == 1 || mode == 3)) mode = 4;
    GXSetTevOp(c.r[3], mode);
}

void gxSetTevOrder(Ctx& c) {
    // The shadow has room for stages 0 to 15, so a larger stage number is passed on to GX but not
    // recorded.
    if (c.r[3] <= 15) {
        // Bit 0x100 disables the texture lookup: map 0x103 is recorded as 255, map 3 as 3.
        gTev.map[c.r[3]] = (c.r[5] & 0x100) ? 255 : static_cast<u8>(c.r[5]);
        gTev.coord[c.r[3]] = static_cast<u8>(c.r[4]);
        gTev.color[c.r[3]] = static_cast<u8>(c.r[6]);
    }
    GXSetTevOrder(c.r[3], c.r[4], c.r[5], c.r[6]);
}

void gxSetTevColorIn(Ctx& c) {
    u32 in[4] = {c.r[4], c.r[5], c.r[6], c.r[7]};
    if (gxViewerMode())
        for (u32& v : in)
            if (v == 8 || v == 9) v = 12;
    GXSetTevColorIn(c.r[3], in[0], in[1], in[2], in[3]);
}

void gxSetTevAlphaIn(Ctx& c) { GXSetTevAlphaIn(c.r[3], c.r[4], c.r[5], c.r[6], c.r[7]); }
void gxSetTevColorOp(Ctx& c) { GXSetTevColorOp(c.r[3], c.r[4], c.r[5], c.r[6], c.r[7] != 0, c.r[8]); }
void gxSetTevAlphaOp(Ctx& c) { GXSetTevAlphaOp(c.r[3], c.r[4], c.r[5], c.r[6], c.r[7] != 0, c.r[8]); }
void gxSetTevColor(Ctx& c) {
    interp::recordColours(0, [&] { GXSetTevColor(c.r[3], gxReadGuestColor(c.r[4])); });
}

void gxSetTevColorS10(Ctx& c) {
    gxAuditLog("GXSetTevColorS10 reg=%u", c.r[3]);
    // Four signed halfwords in a row, 8 bytes in guest memory.
    const GXColorS10 color{static_cast<s16>(rd16(c.r[4])), static_cast<s16>(rd16(c.r[4] + 2)),
                           static_cast<s16>(rd16(c.r[4] + 4)), static_cast<s16>(rd16(c.r[4] + 6))};
    interp::recordColours(0, [&] { GXSetTevColorS10(c.r[3], color); });
}

void gxSetTevKColor(Ctx& c) {
    interp::recordColours(0, [&] { GXSetTevKColor(c.r[3], gxReadGuestColor(c.r[4])); });
}
void gxSetTevKColorSel(Ctx& c) { GXSetTevKColorSel(c.r[3], c.r[4]); }
void gxSetTevKAlphaSel(Ctx& c) { GXSetTevKAlphaSel(c.r[3], c.r[4]); }
void gxSetTevSwapMode(Ctx& c) { GXSetTevSwapMode(c.r[3], c.r[4], c.r[5]); }
void gxSetTevSwapModeTable(Ctx& c) {
    gxAuditLog("GXSetTevSwapModeTable %u %u%u%u%u", c.r[3], c.r[4], c.r[5], c.r[6], c.r[7]);
    GXSetTevSwapModeTable(c.r[3], c.r[4], c.r[5], c.r[6], c.r[7]);
}
void gxSetAlphaCompare(Ctx& c) {
    GXSetAlphaCompare(c.r[3], static_cast<u8>(c.r[4]), c.r[5], c.r[6], static_cast<u8>(c.r[7]));
}
void gxSetZTexture(Ctx& c) { GXSetZTexture(c.r[3], c.r[4], c.r[5]); }

void gxSetNumIndStages(Ctx& c) {
    // The shadow keeps the game's count even when TK_IND_OFF sends 0 to GX.
    gInd.stages = static_cast<u8>(c.r[3] & 7);
    GXSetNumIndStages(indOff() ? 0 : static_cast<u8>(c.r[3]));
}

void gxSetIndTexOrder(Ctx& c) {
    if (c.r[3] <= 3) {
        gInd.orderCoord[c.r[3]] = static_cast<u8>(c.r[4]);
        gInd.orderMap[c.r[3]] = static_cast<u8>(c.r[5]);
    }
    GXSetIndTexOrder(c.r[3], c.r[4], c.r[5]);
}

void gxSetIndTexCoordScale(Ctx& c) {
    if (c.r[3] <= 3) {
        gInd.scaleS[c.r[3]] = static_cast<u8>(c.r[4]);
        gInd.scaleT[c.r[3]] = static_cast<u8>(c.r[5]);
    }
    GXSetIndTexCoordScale(c.r[3], c.r[4], c.r[5]);
}

void gxSetIndTexMtx(Ctx& c) {
    float m[2][3];
    for (int i = 0; i < 6; i++) m[i / 3][i % 3] = flt(rd32(c.r[4] + 4 * i));
    // Matrix ids 1 to 3 go to shadow slots 0 to 2; other ids are only passed on.
    if (c.r[3] >= 1 && c.r[3] <= 3) {
        std::memcpy(gInd.mtx[c.r[3] - 1], m, sizeof m);
        gInd.mtxExp[c.r[3] - 1] = static_cast<s8>(c.r[5]);
    }
    // TK_IND_EXP shifts the exponent on its way to GX, while the shadow keeps the game's own. With
    // r5 = -2 and a switch value of 1, GX gets -1.
    GXSetIndTexMtx(c.r[3], m, static_cast<s8>(static_cast<s32>(c.r[5]) + indExp()));
}

void gxSetTevDirect(Ctx& c) {
    // Zero stands for a stage without indirect texturing.
    if (c.r[3] <= 15) gInd.tevInd[c.r[3]] = 0;
    GXSetTevDirect(c.r[3]);
}

void gxSetTevIndWarp(Ctx& c) {
    // Overwrites the first 4096 bytes of the bound indirect texture in guest memory, alternating
    // 128 bytes of 0x0F with 128 bytes of 0x00. The image is found through orderMap, so
    // gxSetIndTexOrder must have run for this stage. An image of 0 or one running past host memory
    // is left alone.
    if (indPattern()) {
        const u32 image = boundImage(gInd.orderMap[c.r[4] & 3] & 7);
        if (image != 0 && image + 4096 <= kHostMemSize) {
            u8* p = g_mem + image;
            for (u32 i = 0; i < 4096; i++) p[i] = (i & 0x80) ? 0x00 : 0x0F;
        }
    }
    // Spells the warp out as a full indirect command: signed offsets mean bias on all three
    // components (7), and replace mode means wrapping the regular coordinate to zero (6). Stage 0,
    // matrix 1 with both flags set gives 0x6C270.
    if (c.r[3] <= 15) gInd.tevInd[c.r[3]] = indCommand(c.r[4], 0, c.r[5] ? 7 : 0, 0, c.r[7], c.r[6] ? 6 : 0, c.r[6] ? 6 : 0, 0, 0);
    if (indOff()) {
        GXSetTevDirect(c.r[3]);
    } else {
        GXSetTevIndWarp(c.r[3], c.r[4], c.r[5] != 0, c.r[6] != 0, c.r[7]);
    }
}

void gxSetTevIndirect(Ctx& c) {
    // r3 to r10 carry the first eight arguments; the ninth and tenth lie on the caller's stack, at
    // r1 + 8 and r1 + 12.
    const u32 lod = rd32(c.r[1] + 8), alpha = rd32(c.r[1] + 12);
    if (c.r[3] <= 15)
        gInd.tevInd[c.r[3]] = indCommand(c.r[4], c.r[5], c.r[6], alpha & 0xFF, c.r[7], c.r[8], c.r[9], lod & 0xFF, c.r[10]);
    // Tested after the shadow is written, so its readers still see the requested command when the
    // stage is forced to direct.
    if (indOff()) {
        GXSetTevDirect(c.r[3]);
    } else {
        GXSetTevIndirect(c.r[3], c.r[4], c.r[5], c.r[6], c.r[7], c.r[8], c.r[9], c.r[10] != 0, lod != 0, alpha);
    }
}

} // namespace recomp
