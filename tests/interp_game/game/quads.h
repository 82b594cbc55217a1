/* The turning quads of the interpolation test games: one quad per drawObject call (whose GX calls
 * the tests tag by the matrix id in r4) and the GX state they are drawn with. */
#pragma once

#include "game_sdk.h"

/* One quad of half size s, turned by angle about z and placed at (x, y, z) in view space. */
__attribute__((noinline)) void drawObject(float angle, float x, float y, float z, u32 id, float s, u32 colour) {
    float m[3][4] = {{cosine(angle), -sine(angle), 0, x}, {sine(angle), cosine(angle), 0, y}, {0, 0, 1, z}};
    GXLoadPosMtxImm(m, id);
    GXSetCurrentMtx(id);
    GXBegin(0x80, 0, 4);
    pipeF32(-s); pipeF32(-s); pipeF32(0); WGPIPE->u32 = colour;
    pipeF32(s); pipeF32(-s); pipeF32(0); WGPIPE->u32 = colour;
    pipeF32(s); pipeF32(s); pipeF32(0); WGPIPE->u32 = colour ^ 0x00FF0000u;
    pipeF32(-s); pipeF32(s); pipeF32(0); WGPIPE->u32 = colour ^ 0x00FF0000u;
}

/* The camera record (a translation along x) and the clear, view, projection and colour-only
 * pipeline of the quads. */
static void beginQuads(float camX) {
    u32 i;
    const float cam[12] = {1, 0, 0, -camX, 0, 1, 0, 0, 0, 0, 1, 0};
    for (i = 0; i < 12; i++) CAMERA[i] = cam[i];
    GXColor clear = {0x20, 0x30, 0x40, 0xFF};
    GXSetCopyClear(clear, 0x00FFFFFF);
    GXSetViewport(0, 0, 640, 480, 0, 1);
    float p[4][4] = {{1.81f, 0, 0, 0}, {0, 2.41f, 0, 0}, {0, 0, -0.001001f, -10.01001f}, {0, 0, -1, 0}};
    GXSetProjection(p, 0);
    GXSetZMode(1, 3, 1);
    GXSetCullMode(0);
    GXSetNumTexGens(0);
    GXSetNumChans(1);
    GXSetChanCtrl(4, 0, 0, 1, 0, 0, 2);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0xFF, 0xFF, 4);
    GXSetTevOp(0, 4); /* pass colour */
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);
    GXSetVtxDesc(11, 1);
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);
    GXSetVtxAttrFmt(0, 11, 1, 5, 0);
}
