/* What the capture and interpolation test games share: the console SDK stubs they call, the
 * compiler's block copies, the write-gather pipe, the camera record and sin and cos. */
#pragma once

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#include "game_start.h"

typedef struct {
    u8 r, g, b, a;
} GXColor;
typedef struct {
    u32 words[8];
} GXTexObj;

SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK void VIInit(void) { sdkSink = 2; }
SDK void VISetNextFrameBuffer(void* fb) { sdkSink = 3; }
SDK void VIFlush(void) { sdkSink = 4; }
SDK void VIWaitForRetrace(void) { sdkSink = 7; }
SDK void* GXInit(void* base, u32 size) { return (void*)sdkSink; }
SDK void GXSetCopyClear(GXColor colour, u32 z) { sdkSink = colour.r + (int)z; }
SDK void GXCopyDisp(void* dest, u8 clear) { sdkSink = clear; }
SDK void GXSetViewport(float x, float y, float w, float h, float n, float f) { sdkSink = (int)(x + y + w + h + n + f); }
SDK void GXSetProjection(float m[4][4], u32 type) { sdkSink = (int)type; }
SDK void GXLoadPosMtxImm(float m[3][4], u32 id) { sdkSink = (int)id; }
SDK void GXSetCurrentMtx(u32 id) { sdkSink = (int)id; }
SDK void GXClearVtxDesc(void) { sdkSink = 5; }
SDK void GXSetVtxDesc(u32 attr, u32 type) { sdkSink = (int)(attr + type); }
SDK void GXSetVtxAttrFmt(u32 fmt, u32 attr, u32 cnt, u32 type, u8 frac) { sdkSink = (int)(fmt + attr + cnt + type + frac); }
SDK void GXSetArray(u32 attr, void* base, u8 stride) { sdkSink = (int)attr + stride; }
SDK void GXInvalidateVtxCache(void) { sdkSink = 6; }
SDK void GXInitTexObj(GXTexObj* obj, void* image, u16 w, u16 h, u32 fmt, u32 s, u32 t, u8 mip) { sdkSink = w + h; }
SDK void GXLoadTexObj(GXTexObj* obj, u32 map) { sdkSink = (int)map; }
SDK void GXSetNumTexGens(u8 n) { sdkSink = n; }
SDK void GXSetTexCoordGen2(u32 dst, u32 type, u32 src, u32 mtx, u8 norm, u32 post) { sdkSink = (int)(dst + type); }
SDK void GXSetNumChans(u8 n) { sdkSink = n; }
SDK void GXSetChanCtrl(u32 chan, u8 enable, u32 amb, u32 mat, u32 mask, u32 diff, u32 attn) { sdkSink = (int)chan; }
SDK void GXSetNumTevStages(u8 n) { sdkSink = n; }
SDK void GXSetTevOp(u32 stage, u32 mode) { sdkSink = (int)(stage + mode); }
SDK void GXSetTevOrder(u32 stage, u32 coord, u32 map, u32 colour) { sdkSink = (int)(stage + coord + map + colour); }
SDK void GXSetZMode(u8 enable, u32 func, u8 update) { sdkSink = enable + (int)func; }
SDK void GXSetCullMode(u32 mode) { sdkSink = (int)mode; }
SDK void GXBegin(u8 prim, u8 fmt, u16 count) { sdkSink = prim + count; }
SDK void GXBeginDisplayList(void* list, u32 size) { sdkSink = (int)size; }
/* The result is whatever the last stub call left in sdkSink, not the length of a display list. */
SDK u32 GXEndDisplayList(void) { return (u32)sdkSink; }
SDK void GXCallDisplayList(void* list, u32 size) { sdkSink = (int)size; }

/* The compiler's block copies of this freestanding game. */
void* memcpy(void* dst, const void* src, unsigned long n) {
    /* Bytes are copied from the lowest address up and n = 0 copies nothing; the two blocks must
       not overlap. */
    char* d = dst;
    const char* s = src;
    while (n--) *d++ = *s++;
    return dst;
}
void* memset(void* dst, int v, unsigned long n) {
    char* d = dst;
    while (n--) *d++ = (char)v;
    return dst;
}

/* One address seen at three widths. Volatile keeps every store, at its own width and in program
   order, even though each one overwrites the last. */
typedef union {
    volatile u8 u8;
    volatile u32 u32;
    volatile float f32;
} Pipe;
#define WGPIPE ((Pipe*)0xCC008000)

/* The camera record's matrix (the address the capture reads its views from). */
#define CAMERA ((float*)0x803A39AC)

/* sin and cos by their series over a reduced angle (no maths library here). */
static float sine(float x) {
    while (x > 3.14159265f) x -= 6.2831853f;
    while (x < -3.14159265f) x += 6.2831853f;
    float term = x, sum = x;
    for (int i = 1; i < 8; i++) {
        /* Each term comes from the one before: i = 1 divides by 2 * 3 and gives -x^3/6, i = 2
           divides by 4 * 5 and gives x^5/120. Reducing x to within pi of zero first is what lets
           seven steps suffice. */
        term *= -x * x / (float)((2 * i) * (2 * i + 1));
        sum += term;
    }
    return sum;
}
static float cosine(float x) { return sine(x + 1.5707963f); }

static void pipeF32(float v) { WGPIPE->f32 = v; }
