/* A game whose main thread draws, every frame, a green quad at the top left and a white marker moving
 * along the middle over the copy's grey clear, then ends the frame and waits for the retrace. Once the
 * test has written gShape (a float) it adds one more drawer:
 *   1  the post-retrace callback draws a blue quad at the top right (GXBegin and its four vertices,
 *      whole with the last store) while the main thread waits for the retrace;
 *   2  a sibling thread of lower priority draws a yellow quad at the bottom right once, from frame
 *      30 on, and then sleeps for good;
 *   3  the main thread begins each frame with a draw that declares eight vertices and stores four
 *      (its own fault), before its good quads;
 *   4  a drawer thread of higher priority, woken by the main thread as each frame begins, stores the
 *      last two vertices of its magenta quad at the bottom left, begins the next quad, stores two of
 *      its vertices and sleeps: a quad is open across the main thread's drawing and its frame end;
 *   5  the main thread draws a cyan quad at the top right in the layout GXClearVtxDesc leaves (the
 *      position direct) with only the colour set;
 *   6  the main thread sets a layout with a texture coordinate, calls a display list it built that
 *      loads one without it, and draws an orange quad at the bottom right in the list's layout;
 *   7  the retrace callback begins a purple quad at the top right and stores two of its vertices at
 *      the first of two retraces the main thread waits for, and the other two at the second;
 *   8  at frame 30 the sibling thread begins a quad, stores two of its vertices and exits;
 *   9  at frame 30 the sibling thread exits without drawing (the control of shape 8);
 *  10  at frame 90 the sibling thread begins a quad, stores two of its vertices and sleeps, and the main
 *      thread cancels it (OSCancelThread) as its next frame begins;
 *  11  at frame 90 the sibling thread begins a quad, stores two of its vertices and returns from its
 *      entry function;
 *  12  as 10, and the retrace callback cancels the sibling thread again at each of the next 30 retraces,
 *      whether or not it has ended by then: one of them comes while its end is under way.
 * Shapes 10 and 11 come after the 60th frame, where a 60 fps target has turned to interpolated presenting.
 * It reports the shape's first use. In shapes 8 and 9 the main thread also draws 300 small quads inside
 * its green one and reports, at frame 180, the time that drawing took a frame over frames 60 to 179. */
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
SDK void OSWakeupThread(void* q) { sdkSink = 9; }
SDK void OSExitThread(void* value) { sdkSink = 10; }
SDK void OSCancelThread(void* t) { sdkSink = 13; }
SDK u32 OSGetTick(void) { return (u32)sdkSink; }
SDK RetraceCallback VISetPostRetraceCallback(RetraceCallback cb) {
    sdkSink = 12;
    return 0;
}
SDK void GXCallDisplayList(const void* list, u32 size) { sdkSink = (int)size; }

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
char siblingRecord[0x400] __attribute__((aligned(32)));
static char siblingStack[0x4000] __attribute__((aligned(32)));
static char drawerRecord[0x400] __attribute__((aligned(32)));
static char drawerStack[0x4000] __attribute__((aligned(32)));
static char parkQueue[8] __attribute__((aligned(32)));
static char drawerQueue[8] __attribute__((aligned(32)));
/* Loads the vertex descriptor position and colour 0 direct, no texture coordinate, and the transform
 * unit's count of one colour: a list built by hand, as a game may. */
static const u8 layoutList[32] __attribute__((aligned(32))) = {
    0x08, 0x50, 0x00, 0x00, 0x22, 0x00, 0x08, 0x60, 0x00, 0x00, 0x00, 0x00,
    0x10, 0x00, 0x00, 0x10, 0x08, 0x00, 0x00, 0x00, 0x01};
/* Written by the test once the game runs. */
volatile float gShape;
static volatile u32 frames, callbackDraws, saidShort, saidShape, drawerHalf, splitPhase, splitOpen, siblingAsleep;

static void vertex(float x, float y, u32 rgba) {
    WGPIPE->f32 = x;
    WGPIPE->f32 = y;
    WGPIPE->f32 = 0;
    WGPIPE->u32 = rgba;
}

/* The layout of the main thread's quads: position and colour 0, direct. */
static void colourLayout(void) {
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);
    GXSetVtxDesc(11, 1);
}

/* Says once that the shape happened. */
static void sayShape(const char* text) {
    if (!saidShape++) OSReport(text);
}

/* Two vertices of the callback's purple quad at each of two retraces. */
static void splitQuadAtRetrace(void) {
    if (splitPhase == 1 && !splitOpen) {
        GXBegin(0x80, 0, 4);
        vertex(480, 40, 0x8020C0FF);
        vertex(600, 40, 0x8020C0FF);
        splitOpen = 1;
    } else if (splitPhase == 2 && splitOpen) {
        vertex(600, 160, 0x8020C0FF);
        vertex(480, 160, 0x8020C0FF);
        splitOpen = 0;
        sayShape("game: the retrace callbacks draw a quad across two retraces\n");
    }
}

/* The retrace callback's quad, drawn while the main thread waits. */
static void onRetrace(u32 count) {
    static u32 cancelsAgain;
    if (gShape == 12.0f && siblingAsleep == 2 && cancelsAgain < 30) {
        cancelsAgain++;
        OSCancelThread(siblingRecord);
    }
    if (gShape == 7.0f) splitQuadAtRetrace();
    if (gShape != 1.0f) return;
    quad(480, 40, 600, 160, 0, 0x2040FFFF);
    if (++callbackDraws == 1) OSReport("game: the retrace callback draws\n");
}

static int siblingShape(void) {
    return gShape == 2.0f || gShape == 8.0f || gShape == 9.0f || gShape == 10.0f || gShape == 11.0f || gShape == 12.0f;
}

/* The frame from which the sibling acts in its shape. */
static u32 siblingFrame(void) { return gShape >= 10.0f ? 90 : 30; }

/* Half of the sibling's quad: GXBegin and two of its four vertices. */
static void siblingHalfQuad(void) {
    GXBegin(0x80, 0, 4);
    vertex(480, 320, 0xFFE000FF);
    vertex(600, 320, 0xFFE000FF);
}

/* From its frame on: draws its quad once and parks for good (shape 2), exits inside a draw (8) or
 * outside one (9), sleeps inside a draw until it is cancelled (10, 12) or returns inside one (11); parks
 * at once in the other shapes. */
static void* sibling(void* arg) {
    volatile u32 spin = 0;
    while (!siblingShape() || frames < siblingFrame()) {
        if (gShape != 0.0f && !siblingShape()) {
            for (;;) OSSleepThread(parkQueue);
        }
        spin++;
    }
    if (gShape == 2.0f) {
        quad(480, 320, 600, 440, 0, 0xFFE000FF);
        OSReport("game: the sibling thread drew and parks\n");
        for (;;) OSSleepThread(parkQueue);
    }
    if (gShape == 10.0f || gShape == 12.0f) {
        siblingHalfQuad();
        OSReport("game: the sibling thread sleeps inside its draw\n");
        siblingAsleep = 1;
        for (;;) OSSleepThread(parkQueue);
    }
    if (gShape == 11.0f) {
        siblingHalfQuad();
        OSReport("game: the sibling thread returns inside its draw\n");
        return arg;
    }
    if (gShape == 8.0f) {
        siblingHalfQuad();
        OSReport("game: the sibling thread exits inside its draw\n");
    } else {
        OSReport("game: the sibling thread exits\n");
    }
    OSExitThread(arg);
    return arg;
}

/* Woken as each frame begins: ends the quad it began the frame before and begins the next. */
static void* drawer(void* arg) {
    for (;;) {
        OSSleepThread(drawerQueue);
        if (drawerHalf) {
            vertex(160, 440, 0xFF00FFFF);
            vertex(40, 440, 0xFF00FFFF);
        }
        GXBegin(0x80, 0, 4);
        vertex(40, 320, 0xFF00FFFF);
        vertex(160, 320, 0xFF00FFFF);
        drawerHalf = 1;
        sayShape("game: the drawer thread sleeps inside its draw\n");
    }
    return arg;
}

/* Eight vertices declared, four stored. */
static void shortDraw(void) {
    int i;
    GXBegin(0x80, 0, 8);
    for (i = 0; i < 4; i++) vertex(300 + 20 * (i & 1), 40 + 20 * (i >> 1), 0xFF0000FF);
}

/* The cyan quad in the layout GXClearVtxDesc leaves, with the colour added. */
static void clearedLayoutQuad(void) {
    GXClearVtxDesc();
    GXSetVtxDesc(11, 1);
    quad(480, 40, 600, 160, 0, 0x00E0E0FF);
    colourLayout();
    sayShape("game: a quad in the layout GXClearVtxDesc leaves\n");
}

/* The orange quad in the layout the display list loads (position and colour), after the game set one
 * with a texture coordinate: the list's layout is the one the quad is read with. */
static void listLayoutQuad(void) {
    colourLayout();
    GXSetVtxDesc(13, 1);
    GXCallDisplayList(layoutList, sizeof layoutList);
    quad(480, 320, 600, 440, 0, 0xFF8000FF);
    colourLayout();
    sayShape("game: a quad in the layout a display list loads\n");
}

/* Decimal digits of n after text, then a line end. */
static void reportNumber(const char* text, u32 n) {
    char line[96];
    char digits[12];
    int i = 0, d = 0;
    while (text[i] && i < 80) {
        line[i] = text[i];
        i++;
    }
    do {
        digits[d++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    while (d) line[i++] = digits[--d];
    line[i++] = '\n';
    line[i] = 0;
    OSReport(line);
}

/* 300 small quads inside the green one; the time they take adds up from frame 60 to 179. */
static void manyQuads(void) {
    static u32 ticks;
    const u32 start = OSGetTick();
    int i;
    for (i = 0; i < 300; i++) {
        const float x = (float)(50 + i % 10 * 10), y = (float)(50 + i / 10 % 10 * 10);
        quad(x, y, x + 8, y + 8, 0, 0x20C040FF);
    }
    if (frames >= 60 && frames < 180) ticks += OSGetTick() - start;
    /* The time base runs at 40.5 MHz: 81 ticks are 2 us. */
    if (frames == 180) reportNumber("game: the main thread's 300 quads took us a frame: ", ticks / 120 * 2 / 81);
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
    GXSetVtxAttrFmt(0, 13, 1, 4, 0); /* ST, F32 (the layout a display list replaces) */
    GXSetNumTevStages(1);
    GXSetZMode(0, 7, 0);
    GXSetCullMode(0);
    GXSetBlendMode(0, 1, 0, 0);
    GXLoadPosMtxImm(identity, 0);
    GXSetCurrentMtx(0);
    colourLayout();
    GXSetNumChans(1);
    GXSetChanCtrl(4, 0, 0, 1, 0, 0, 2); /* colour from the vertices, no lighting */
    GXSetNumTexGens(0);
    GXSetTevOrder(0, 0xFF, 0xFF, 4);
    GXSetTevOp(0, 4); /* pass the colour */
    OSInitThreadQueue(parkQueue);
    OSInitThreadQueue(drawerQueue);
    OSCreateThread(siblingRecord, sibling, 0, siblingStack + sizeof siblingStack, sizeof siblingStack, 20, 1);
    OSResumeThread(siblingRecord);
    OSCreateThread(drawerRecord, drawer, 0, drawerStack + sizeof drawerStack, sizeof drawerStack, 10, 1);
    OSResumeThread(drawerRecord);
    VISetPostRetraceCallback(onRetrace);
    for (;;) {
        const float x = (float)(100 + frames * 7 % 400);
        if (gShape == 4.0f) OSWakeupThread(drawerQueue);
        if (siblingAsleep == 1) {
            siblingAsleep = 2;
            OSCancelThread(siblingRecord);
            OSReport("game: the main thread cancels the sibling thread\n");
        }
        GXSetViewport(0, 0, 640, 480, 0, 1);
        GXSetProjection(ortho, 1);
        if (gShape == 3.0f) {
            shortDraw();
            if (!saidShort++) OSReport("game: a short draw begins the frame\n");
        }
        if (gShape == 5.0f) clearedLayoutQuad();
        if (gShape == 6.0f) listLayoutQuad();
        quad(40, 40, 160, 160, 0, 0x20C040FF);
        if (gShape == 8.0f || gShape == 9.0f) manyQuads();
        quad(x, 220, x + 40, 260, 0, 0xFFFFFFFF);
        GXSetCopyClear(grey, 0x00FFFFFF);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        frames++;
        if (gShape == 7.0f) {
            splitPhase = 1;
            VIWaitForRetrace();
            splitPhase = 2;
            VIWaitForRetrace();
            splitPhase = 0;
        } else {
            VIWaitForRetrace();
        }
    }
    return 0;
}
