/* The console SDK's GX functions as the drawing program-test games stub them (each keeps a body of its
 * own in the SDK section, and the module routes the calls to the host replacements), with the OS and
 * VI ones, the write-gather pipe their vertices go through and a quad drawn through it. */
#pragma once

#include "os_vi_stubs.h"

typedef struct {
    u8 r, g, b, a;
} GXColor;
typedef float Mtx44[4][4];
typedef float Mtx[3][4];

SDK void* GXInit(void* base, u32 size) { return (void*)sdkSink; }
SDK void GXSetCopyClear(GXColor colour, u32 z) { sdkSink = colour.r + (int)z; }
SDK void GXCopyDisp(void* dest, u8 clear) { sdkSink = clear; }
SDK void GXSetViewport(float x, float y, float w, float h, float n, float f) { sdkSink = (int)(x + y + w + h + n + f); }
SDK void GXSetProjection(Mtx44 m, u32 type) { sdkSink = (int)(m[0][0] + type); }
SDK void GXLoadPosMtxImm(Mtx m, u32 id) { sdkSink = (int)(m[0][0] + id); }
SDK void GXSetCurrentMtx(u32 id) { sdkSink = (int)id; }
SDK void GXClearVtxDesc(void) { sdkSink = 6; }
SDK void GXSetVtxDesc(u32 attr, u32 type) { sdkSink = (int)(attr + type); }
SDK void GXSetVtxAttrFmt(u32 fmt, u32 attr, u32 cnt, u32 type, u8 frac) { sdkSink = (int)(fmt + attr + cnt + type + frac); }
SDK void GXSetNumChans(u8 n) { sdkSink = n; }
SDK void GXSetChanCtrl(u32 chan, u8 enable, u32 amb, u32 mat, u32 mask, u32 diff, u32 attn) {
    sdkSink = (int)(chan + enable + amb + mat + mask + diff + attn);
}
SDK void GXSetNumTexGens(u8 n) { sdkSink = n; }
SDK void GXSetNumTevStages(u8 n) { sdkSink = n; }
SDK void GXSetTevOrder(u32 stage, u32 coord, u32 map, u32 color) { sdkSink = (int)(stage + coord + map + color); }
SDK void GXSetTevOp(u32 stage, u32 mode) { sdkSink = (int)(stage + mode); }
SDK void GXSetZMode(u8 compare, u32 func, u8 update) { sdkSink = (int)(compare + func + update); }
SDK void GXSetCullMode(u32 mode) { sdkSink = (int)mode; }
SDK void GXSetBlendMode(u32 type, u32 src, u32 dst, u32 op) { sdkSink = (int)(type + src + dst + op); }
SDK void GXBegin(u8 prim, u8 fmt, u16 count) { sdkSink = prim + fmt + count; }

typedef union {
    volatile u8 u8;
    volatile u16 u16;
    volatile u32 u32;
    volatile float f32;
} Pipe;
#define WGPIPE ((Pipe*)0xCC008000)

/* A quad of one colour, four vertices of position and colour. */
static inline void quad(float x0, float y0, float x1, float y1, float z, u32 rgba) {
    const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    int i;
    GXBegin(0x80, 0, 4);
    for (i = 0; i < 4; i++) {
        WGPIPE->f32 = xs[i];
        WGPIPE->f32 = ys[i];
        WGPIPE->f32 = z;
        WGPIPE->u32 = rgba;
    }
}
