/* A game for the program tests that draws, each frame, a grey RGB565 texture over the whole screen and
 * four colour-indexed quads at x 80, 240, 400 and 560 (80 wide, rows 200-280) whose palettes have a
 * format the console does not have (5). The program skips those textures; nothing else may change.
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
typedef struct {
    u32 words[3];
} GXTlutObj;
SDK void GXInitTexObjCI(GXTexObj* obj, void* image, u16 width, u16 height, u32 format, u32 wrap_s, u32 wrap_t,
                        u8 mipmap, u32 tlut) { sdkSink = (int)(format + tlut); }
SDK void GXInitTlutObj(GXTlutObj* obj, void* lut, u32 format, u16 entries) { sdkSink = (int)(format + entries); }
SDK void GXLoadTlut(GXTlutObj* obj, u32 name) { sdkSink = (int)name; }
SDK void GXBegin(u8 prim, u8 fmt, u16 count) { sdkSink = prim + fmt + count; }

/* The write-gather pipe: every store lands at the same address. */
#define WGPIPE ((volatile float*)0xCC008000)

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
static u16 grey[16] __attribute__((aligned(32)));
static u8 indices[4][64] __attribute__((aligned(32)));
static u16 palettes[4][256] __attribute__((aligned(32)));
static GXTexObj background;
static GXTexObj textures[4];
static GXTlutObj tluts[4];

static void quad(float x0, float y0, float x1, float y1) {
    const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    const float ss[4] = {0, 1, 1, 0}, ts[4] = {0, 0, 1, 1};
    int i;
    GXBegin(0x80, 0, 4); /* quads */
    for (i = 0; i < 4; i++) {
        *WGPIPE = xs[i];
        *WGPIPE = ys[i];
        *WGPIPE = -0.5f;
        *WGPIPE = ss[i];
        *WGPIPE = ts[i];
    }
}

int main(void) {
    static const float ortho[4][4] = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
    static const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    const GXColor teal = {0x20, 0x90, 0x80, 0xFF};
    u32 i, t;
    for (i = 0; i < 16; i++) grey[i] = 0x4208; /* 0x42 0x41 0x42 */
    for (t = 0; t < 4; t++) {
        for (i = 0; i < 64; i++) indices[t][i] = (u8)t;
        for (i = 0; i < 256; i++) palettes[t][i] = 0xFFE0; /* yellow, were the format known */
    }
    OSReport("game: running\n");
    VIInit();
    GXInit(fifo, sizeof fifo);
    GXSetCopyClear(teal, 0x00FFFFFF);
    GXInitTexObj(&background, grey, 4, 4, 4 /* RGB565 */, 0, 0, 0);
    GXInitTexObjLOD(&background, 0, 0, 0.0f, 0.0f, 0.0f, 0, 0, 0); /* nearest */
    for (t = 0; t < 4; t++) {
        GXInitTlutObj(&tluts[t], palettes[t], 5, 256);
        GXInitTexObjCI(&textures[t], indices[t], 8, 8, 9 /* C8 */, 0, 0, 0, t);
        GXInitTexObjLOD(&textures[t], 0, 0, 0.0f, 0.0f, 0.0f, 0, 0, 0);
    }
    for (u32 frame = 1;; frame++) {
        GXSetProjection(ortho, 1);
        GXLoadPosMtxImm(identity, 0);
        GXSetCurrentMtx(0);
        GXSetCullMode(0);
        GXSetZMode(0, 7, 0);
        GXClearVtxDesc();
        GXSetVtxDesc(9, 1);  /* position, direct */
        GXSetVtxDesc(13, 1); /* texture coordinate 0, direct */
        GXSetVtxAttrFmt(0, 9, 1, 4, 0);  /* XYZ, F32 */
        GXSetVtxAttrFmt(0, 13, 1, 4, 0); /* ST, F32 */
        GXSetNumChans(0);
        GXSetNumTexGens(1);
        GXSetTexCoordGen2(0, 1 /* 2x4 */, 4 /* TEX0 */, 60 /* identity */, 0, 125);
        GXSetNumTevStages(1);
        GXSetTevOrder(0, 0, 0, 0xFF);
        GXSetTevOp(0, 3); /* replace: the texel */
        GXLoadTexObj(&background, 0);
        quad(0, 0, 640, 480);
        for (t = 0; t < 4; t++) {
            GXLoadTlut(&tluts[t], t);
            GXLoadTexObj(&textures[t], 0);
            quad(80 + 160 * t, 200, 160 + 160 * t, 280);
        }
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) OSReport("game: first frame done\n");
    }
    return 0;
}
