/* A game for the widescreen test: a 3D scene through a 4:3 perspective (a green square ahead, a red
 * one far to the left, outside the 4:3 view but inside a 16:9 one) and a blue HUD quad near the left
 * edge of the 640 x 480 screen, drawn by the function the health-meter hook anchors to the left. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#include "game_start.h"

typedef struct {
    u8 r, g, b, a;
} GXColor;
typedef float Mtx44[4][4];
typedef float Mtx[3][4];

SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK void VIInit(void) { sdkSink = 2; }
SDK void VISetNextFrameBuffer(void* fb) { sdkSink = 3; }
SDK void VIFlush(void) { sdkSink = 4; }
SDK void VIWaitForRetrace(void) { sdkSink = 5; }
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

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));

static void quad(float x0, float y0, float x1, float y1, float z, u32 rgba) {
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

/* The HUD pass's health meter: a blue quad near the left edge, in 640 x 480 screen units. */
__attribute__((noipa, noinline)) void fn_800417F8(void) {
    static Mtx44 ortho = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
    GXSetProjection(ortho, 1);
    quad(10, 400, 60, 440, 0, 0x2040F0FF);
}

int main(void) {
    static const GXColor grey = {0x40, 0x40, 0x40, 0xFF};
    /* 60 degrees vertical, 4:3, near 1, far 100, as the console's perspective matrix. */
    const float cot = 1.7320508f, n = 1, f = 100;
    static Mtx44 persp;
    static Mtx identity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    u32 frame;
    persp[0][0] = cot / (4.0f / 3.0f);
    persp[1][1] = cot;
    persp[2][2] = -n / (f - n);
    persp[2][3] = -(f * n) / (f - n);
    persp[3][2] = -1;

    OSReport("game: running\n");
    VIInit();
    GXInit(fifo, sizeof fifo);
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);  /* position, direct */
    GXSetVtxDesc(11, 1); /* colour 0, direct */
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);  /* XYZ, F32 */
    GXSetVtxAttrFmt(0, 11, 1, 5, 0); /* RGBA8 */
    GXSetNumChans(1);
    GXSetChanCtrl(4, 0, 0, 1, 0, 0, 2); /* colour from the vertices, no lighting */
    GXSetNumTexGens(0);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0xFF, 0xFF, 4);
    GXSetTevOp(0, 4); /* pass the colour */
    GXSetZMode(0, 7, 0);
    GXSetCullMode(0);
    GXSetBlendMode(0, 1, 0, 0);
    GXLoadPosMtxImm(identity, 0);
    GXSetCurrentMtx(0);
    for (frame = 1;; frame++) {
        GXSetViewport(0, 0, 640, 480, 0, 1);
        GXSetProjection(persp, 0);
        quad(-1, -1, 1, 1, -10, 0x20C040FF);     /* ahead */
        quad(-9.5f, -1, -8.5f, 1, -10, 0xE02020FF); /* beyond the 4:3 view's left edge */
        fn_800417F8();
        GXSetCopyClear(grey, 0x00FFFFFF);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) OSReport("game: first frame done\n");
    }
    return 0;
}
