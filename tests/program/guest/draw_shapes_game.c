/* A game whose main thread draws, every frame, a green quad at the top left and a white marker moving
 * along the middle over the copy's grey clear, then ends the frame and waits for the retrace. Once the
 * test has written gShape (a float) it adds one more drawer:
 *   1  the post-retrace callback draws a blue quad at the top right (GXBegin and its four vertices,
 *      whole with the last store) while the main thread waits for the retrace;
 *   2  a sibling thread of lower priority draws a yellow quad at the bottom right once, from frame
 *      30 on, and then sleeps for good;
 *   3  the main thread begins each frame with a draw that declares eight vertices and stores four
 *      (its own fault), before its good quads.
 * It reports the shape's first use. */
typedef unsigned int u32;
typedef int s32;
typedef long long s64;
typedef unsigned short u16;
typedef unsigned char u8;

#include "gx_stubs.h"

typedef void* (*ThreadFn)(void*);
typedef void (*RetraceCallback)(u32 count);

SDK int OSCreateThread(void* t, ThreadFn fn, void* arg, void* stack, u32 size, s32 prio, u32 attr) { return sdkSink; }
SDK int OSResumeThread(void* t) { return sdkSink; }
SDK void OSInitThreadQueue(void* q) { sdkSink = 7; }
SDK void OSSleepThread(void* q) { sdkSink = 8; }
SDK RetraceCallback VISetPostRetraceCallback(RetraceCallback cb) {
    sdkSink = 12;
    return 0;
}

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
static char siblingRecord[0x400] __attribute__((aligned(32)));
static char siblingStack[0x4000] __attribute__((aligned(32)));
static char parkQueue[8] __attribute__((aligned(32)));
/* Written by the test once the game runs. */
volatile float gShape;
static volatile u32 frames, callbackDraws, saidShort;

/* The retrace callback's quad, drawn while the main thread waits. */
static void onRetrace(u32 count) {
    if (gShape != 1.0f) return;
    quad(480, 40, 600, 160, 0, 0x2040FFFF);
    if (++callbackDraws == 1) OSReport("game: the retrace callback draws\n");
}

/* Draws its quad once, from frame 30 on, and parks for good (at once in the other shapes). */
static void* sibling(void* arg) {
    volatile u32 spin = 0;
    while (gShape != 2.0f || frames < 30) {
        if (gShape != 0.0f && gShape != 2.0f) {
            for (;;) OSSleepThread(parkQueue);
        }
        spin++;
    }
    quad(480, 320, 600, 440, 0, 0xFFE000FF);
    OSReport("game: the sibling thread drew and parks\n");
    for (;;) OSSleepThread(parkQueue);
    return arg;
}

/* Eight vertices declared, four stored. */
static void shortDraw(void) {
    int i;
    GXBegin(0x80, 0, 8);
    for (i = 0; i < 4; i++) {
        WGPIPE->f32 = 300 + 20 * (i & 1);
        WGPIPE->f32 = 40 + 20 * (i >> 1);
        WGPIPE->f32 = 0;
        WGPIPE->u32 = 0xFF0000FF;
    }
}

int main(void) {
    static Mtx44 ortho = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
    static Mtx identity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    static const GXColor grey = {0x40, 0x40, 0x40, 0xFF};
    OSReport("game: running\n");
    VIInit();
    GXInit(fifo, sizeof fifo);
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);  /* XYZ, F32 */
    GXSetVtxAttrFmt(0, 11, 1, 5, 0); /* RGBA8 */
    GXSetNumTevStages(1);
    GXSetZMode(0, 7, 0);
    GXSetCullMode(0);
    GXSetBlendMode(0, 1, 0, 0);
    GXLoadPosMtxImm(identity, 0);
    GXSetCurrentMtx(0);
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);  /* position, direct */
    GXSetVtxDesc(11, 1); /* colour 0, direct */
    GXSetNumChans(1);
    GXSetChanCtrl(4, 0, 0, 1, 0, 0, 2); /* colour from the vertices, no lighting */
    GXSetNumTexGens(0);
    GXSetTevOrder(0, 0xFF, 0xFF, 4);
    GXSetTevOp(0, 4); /* pass the colour */
    OSInitThreadQueue(parkQueue);
    OSCreateThread(siblingRecord, sibling, 0, siblingStack + sizeof siblingStack, sizeof siblingStack, 20, 1);
    OSResumeThread(siblingRecord);
    VISetPostRetraceCallback(onRetrace);
    for (;;) {
        const float x = (float)(100 + frames * 7 % 400);
        GXSetViewport(0, 0, 640, 480, 0, 1);
        GXSetProjection(ortho, 1);
        if (gShape == 3.0f) {
            shortDraw();
            if (!saidShort++) OSReport("game: a short draw begins the frame\n");
        }
        quad(40, 40, 160, 160, 0, 0x20C040FF);
        quad(x, 220, x + 40, 260, 0, 0xFFFFFFFF);
        GXSetCopyClear(grey, 0x00FFFFFF);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        frames++;
        VIWaitForRetrace();
    }
    return 0;
}
