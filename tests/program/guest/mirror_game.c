/* A game for the mirror-mode test: its final screen copy (the function the mirror hooks) draws an
 * 8 x 8 RGB565 texture whose left half is red and right half blue over the whole screen, with 16-bit
 * texture coordinates after each position as the game's copy sends them; it runs in the game scene
 * and reads a stick record through the function the stick mirror hooks.
 * The SDK functions are its own stubs (an SDK unit in the splits), so the module routes them to the host
 * replacements; the vertices go to the write-gather pipe as the SDK's inline functions store them. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#include "game_start.h"
#include "os_vi_stubs.h"

typedef struct {
    u8 r, g, b, a;
} GXColor;

typedef struct {
    u32 words[8];
} GXTexObj;

SDK void* GXInit(void* base, u32 size) { return (void*)sdkSink; }
SDK void GXSetCopyClear(GXColor colour, u32 z) { sdkSink = colour.r + (int)z; }
SDK void GXCopyDisp(void* dest, u8 clear) { sdkSink = clear; }
SDK void GXSetProjection(const float mtx[4][4], u32 type) { sdkSink = (int)type; }
SDK void GXLoadPosMtxImm(const float mtx[3][4], u32 id) { sdkSink = (int)id; }
SDK void GXSetCurrentMtx(u32 id) { sdkSink = (int)id; }
SDK void GXSetCullMode(u32 mode) { sdkSink = (int)mode; }
SDK void GXSetZMode(u8 enable, u32 func, u8 update) { sdkSink = enable + (int)func + update; }
SDK void GXClearVtxDesc(void) { sdkSink = 6; }
SDK void GXSetVtxDesc(u32 attr, u32 type) { sdkSink = (int)(attr + type); }
SDK void GXSetVtxAttrFmt(u32 fmt, u32 attr, u32 cnt, u32 type, u8 frac) { sdkSink = (int)(fmt + attr + cnt + type) + frac; }
SDK void GXSetNumChans(u8 n) { sdkSink = n; }
SDK void GXSetNumTexGens(u8 n) { sdkSink = n; }
SDK void GXSetTexCoordGen2(u32 dst, u32 type, u32 src, u32 mtx, u8 normalize, u32 post) { sdkSink = (int)(dst + type + src + mtx + post) + normalize; }
SDK void GXSetNumTevStages(u8 n) { sdkSink = n; }
SDK void GXSetTevOrder(u32 stage, u32 coord, u32 map, u32 colour) { sdkSink = (int)(stage + coord + map + colour); }
SDK void GXSetTevOp(u32 stage, u32 mode) { sdkSink = (int)(stage + mode); }
SDK void GXInitTexObj(GXTexObj* obj, void* image, u16 width, u16 height, u32 format, u32 wrap_s, u32 wrap_t, u8 mipmap) { sdkSink = (int)format; }
SDK void GXInitTexObjLOD(GXTexObj* obj, u32 min, u32 mag, float min_lod, float max_lod, float bias, u8 clamp, u8 edge, u32 aniso) { sdkSink = (int)(min + mag); }
SDK void GXLoadTexObj(GXTexObj* obj, u32 map) { sdkSink = (int)map; }
SDK void GXBegin(u8 prim, u8 fmt, u16 count) { sdkSink = prim + fmt + count; }

/* The write-gather pipe: every store lands at the same address. */
#define WGPIPE_F ((volatile float*)0xCC008000)
#define WGPIPE_H ((volatile u16*)0xCC008000)

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
/* 8 x 8 RGB565 in 4 x 4 tiles: tiles 0 and 2 are the left half. */
static u16 texels[64] __attribute__((aligned(32)));
static GXTexObj texture;
static float stickRecord[32];
static volatile int stickSign;

/* 0x8000 is 1.0 in the 16-bit coordinates (15 fraction bits). */
static void vertex(float x, float y, u16 s, u16 t) {
    *WGPIPE_F = x;
    *WGPIPE_F = y;
    *WGPIPE_F = -0.5f;
    *WGPIPE_H = s;
    *WGPIPE_H = t;
}

__attribute__((noinline)) void fn_8005F8B8(void) {
    GXLoadTexObj(&texture, 0);
    GXBegin(0x80, 0, 4); /* quads */
    vertex(0, 0, 0, 0);
    vertex(640, 0, 0x8000, 0);
    vertex(640, 480, 0x8000, 0x8000);
    vertex(0, 480, 0, 0x8000);
}

/* The game's stick read: the horizontal value at +0x44. */
__attribute__((noinline)) void fn_800807EC(float* record) { stickSign = record[0x44 / 4] < 0 ? -1 : 1; }

int main(void) {
    static const float ortho[4][4] = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
    static const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    const GXColor teal = {0x20, 0x90, 0x80, 0xFF};
    u32 i;
    for (i = 0; i < 64; i++) texels[i] = (i / 16) % 2 == 0 ? 0xF800 : 0x001F;
    /* The game scene runs (sCurScene). */
    *(volatile u32*)0x804CFF98 = 0x8021DB68;
    stickRecord[0x44 / 4] = 0.5f;
    OSReport("game: running\n");
    VIInit();
    GXInit(fifo, sizeof fifo);
    GXSetCopyClear(teal, 0x00FFFFFF);
    GXInitTexObj(&texture, texels, 8, 8, 4 /* RGB565 */, 0, 0, 0);
    GXInitTexObjLOD(&texture, 0, 0, 0.0f, 0.0f, 0.0f, 0, 0, 0); /* nearest */
    for (u32 frame = 1;; frame++) {
        GXSetProjection(ortho, 1);
        GXLoadPosMtxImm(identity, 0);
        GXSetCurrentMtx(0);
        GXSetCullMode(0);
        GXSetZMode(0, 7, 0);
        GXClearVtxDesc();
        GXSetVtxDesc(9, 1);  /* position, direct */
        GXSetVtxDesc(13, 1); /* texture coordinate 0, direct */
        GXSetVtxAttrFmt(0, 9, 1, 4, 0);   /* XYZ, F32 */
        GXSetVtxAttrFmt(0, 13, 1, 2, 15); /* ST, U16 with 15 fraction bits */
        GXSetNumChans(0);
        GXSetNumTexGens(1);
        GXSetTexCoordGen2(0, 1 /* 2x4 */, 4 /* TEX0 */, 60 /* identity */, 0, 125);
        GXSetNumTevStages(1);
        GXSetTevOrder(0, 0, 0, 0xFF);
        GXSetTevOp(0, 3); /* replace: the texel */
        fn_8005F8B8();
        fn_800807EC(stickRecord);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) {
            OSReport(stickSign < 0 ? "game: stick x negated\n" : "game: stick x as stored\n");
            OSReport("game: first frame done\n");
        }
    }
    return 0;
}
