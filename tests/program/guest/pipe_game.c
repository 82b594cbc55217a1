/* A game for the pipe test that does nothing wrong on the console: every frame a background quad, a
 * small quad moving across the screen and four quads textured through palettes (C8 textures, RGB565
 * palettes), each drawn with GXBegin and a loop of stores to the write-gather pipe that works out each
 * vertex before storing it (0.7 ms), so the frame's drawing spans a retrace period.
 * The frame buffers are swapped by the post-retrace callback, as console games do: the retrace that
 * ends a frame arrives at a poll inside a vertex loop of the next one. A periodic alarm posts more
 * interrupts there, and a busy sibling thread of lower priority runs whenever the drawing thread waits.
 * Its first report line after 60 frames tells how many of them the retrace swapped in the middle of a
 * draw. */
typedef unsigned int u32;
typedef int s32;
typedef long long s64;
typedef unsigned short u16;
typedef unsigned char u8;

#include "gx_stubs.h"

typedef struct {
    u32 words[8];
} GXTexObj;
typedef struct {
    u32 words[3];
} GXTlutObj;
typedef void* (*ThreadFn)(void*);
typedef void (*AlarmHandler)(void* alarm, void* context);
typedef void (*RetraceCallback)(u32 count);

SDK void GXSetTexCoordGen2(u32 dst, u32 type, u32 src, u32 mtx, u8 normalize, u32 post) {
    sdkSink = (int)(dst + type + src + mtx + post) + normalize;
}
SDK void GXInitTexObjCI(GXTexObj* obj, void* image, u16 width, u16 height, u32 format, u32 wrap_s, u32 wrap_t,
                        u8 mipmap, u32 tlut) {
    sdkSink = (int)(format + tlut);
}
SDK void GXInitTexObjLOD(GXTexObj* obj, u32 min, u32 mag, float min_lod, float max_lod, float bias, u8 clamp, u8 edge,
                         u32 aniso) {
    sdkSink = (int)(min + mag);
}
SDK void GXLoadTexObj(GXTexObj* obj, u32 map) { sdkSink = (int)map; }
SDK void GXInitTlutObj(GXTlutObj* obj, void* lut, u32 format, u16 entries) { sdkSink = (int)(format + entries); }
SDK void GXLoadTlut(GXTlutObj* obj, u32 name) { sdkSink = (int)name; }
SDK int OSCreateThread(void* t, ThreadFn fn, void* arg, void* stack, u32 size, s32 prio, u32 attr) { return sdkSink; }
SDK int OSResumeThread(void* t) { return sdkSink; }
SDK void OSInitThreadQueue(void* q) { sdkSink = 7; }
SDK void OSSleepThread(void* q) { sdkSink = 8; }
SDK void OSWakeupThread(void* q) { sdkSink = 9; }
SDK void OSCreateAlarm(void* a) { sdkSink = 10; }
SDK void OSSetPeriodicAlarm(void* a, s64 start, s64 period, AlarmHandler h) { sdkSink = 11; }
SDK u32 OSGetTick(void) { return (u32)sdkSink; }
SDK RetraceCallback VISetPostRetraceCallback(RetraceCallback cb) {
    sdkSink = 12;
    return 0;
}

/* Time base ticks (40.5 MHz) of the work on one vertex. */
#define VERTEX_TICKS 28350

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
static char siblingRecord[0x400] __attribute__((aligned(32)));
static char siblingStack[0x4000] __attribute__((aligned(32)));
static char siblingQueue[8] __attribute__((aligned(32)));
static char alarm[0x40] __attribute__((aligned(32)));
/* Four 8 x 8 C8 textures (8 x 4 tiles) and their 256-entry RGB565 palettes. */
static u8 texels[4][64] __attribute__((aligned(32)));
static u16 palettes[4][256] __attribute__((aligned(32)));
static GXTexObj textures[4];
static GXTlutObj tluts[4];
static volatile u32 siblingCount;
/* The frame buffer the next retrace shows, 0 while none waits. */
static void* volatile pendingBuffer;
static volatile int drawing;
static volatile u32 frames, swapsInsideDraws;

static void* sibling(void* arg) {
    volatile u32 spin = 0;
    for (;;) {
        u32 i;
        for (i = 0; i < 200; i++) spin += i;
        siblingCount++;
        if ((siblingCount & 0xFF) == 0) OSSleepThread(siblingQueue);
    }
    return arg;
}

static void onAlarm(void* a, void* context) { OSWakeupThread(siblingQueue); }

/* The buffer swap at the retrace. */
static void onRetrace(u32 count) {
    if (!pendingBuffer) return;
    if (drawing) swapsInsideDraws++;
    VISetNextFrameBuffer(pendingBuffer);
    VIFlush();
    pendingBuffer = 0;
}

/* The work that gives one vertex its place. */
static void workOnVertex(void) {
    const u32 start = OSGetTick();
    while (OSGetTick() - start < VERTEX_TICKS) siblingCount++;
}

/* A quad in vertex format 0 (position and the colour rgba) or 1 (position and texture coordinates). */
static void drawQuad(u32 format, float x0, float y0, float x1, float y1, u32 rgba) {
    const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    const float ss[4] = {0, 1, 1, 0}, ts[4] = {0, 0, 1, 1};
    int i;
    GXBegin(0x80, (u8)format, 4);
    drawing = 1;
    for (i = 0; i < 4; i++) {
        workOnVertex();
        WGPIPE->f32 = xs[i];
        WGPIPE->f32 = ys[i];
        WGPIPE->f32 = 0;
        if (format == 0) {
            WGPIPE->u32 = rgba;
        } else {
            WGPIPE->f32 = ss[i];
            WGPIPE->f32 = ts[i];
        }
    }
    drawing = 0;
}

static void colourFormat(void) {
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);  /* position, direct */
    GXSetVtxDesc(11, 1); /* colour 0, direct */
    GXSetNumChans(1);
    GXSetChanCtrl(4, 0, 0, 1, 0, 0, 2); /* colour from the vertices, no lighting */
    GXSetNumTexGens(0);
    GXSetTevOrder(0, 0xFF, 0xFF, 4);
    GXSetTevOp(0, 4); /* pass the colour */
}

static void textureFormat(void) {
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);  /* position, direct */
    GXSetVtxDesc(13, 1); /* texture coordinate 0, direct */
    GXSetNumChans(0);
    GXSetNumTexGens(1);
    GXSetTexCoordGen2(0, 1 /* 2x4 */, 4 /* TEX0 */, 60 /* identity */, 0, 125);
    GXSetTevOrder(0, 0, 0, 0xFF);
    GXSetTevOp(0, 3); /* replace: the texel */
}

int main(void) {
    static Mtx44 ortho = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
    static Mtx identity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    static const GXColor grey = {0x40, 0x40, 0x40, 0xFF};
    static const u16 colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFE0}; /* red, green, blue, yellow */
    u32 t, i;
    for (t = 0; t < 4; t++) {
        for (i = 0; i < 64; i++) texels[t][i] = (u8)t;
        for (i = 0; i < 256; i++) palettes[t][i] = colours[i & 3];
    }
    OSReport("game: running\n");
    VIInit();
    GXInit(fifo, sizeof fifo);
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);  /* XYZ, F32 */
    GXSetVtxAttrFmt(0, 11, 1, 5, 0); /* RGBA8 */
    GXSetVtxAttrFmt(1, 9, 1, 4, 0);  /* XYZ, F32 */
    GXSetVtxAttrFmt(1, 13, 1, 4, 0); /* ST, F32 */
    GXSetNumTevStages(1);
    GXSetZMode(0, 7, 0);
    GXSetCullMode(0);
    GXSetBlendMode(0, 1, 0, 0);
    GXLoadPosMtxImm(identity, 0);
    GXSetCurrentMtx(0);
    for (t = 0; t < 4; t++) {
        GXInitTlutObj(&tluts[t], palettes[t], 1 /* RGB565 */, 256);
        GXInitTexObjCI(&textures[t], texels[t], 8, 8, 9 /* C8 */, 0, 0, 0, t);
        GXInitTexObjLOD(&textures[t], 0, 0, 0.0f, 0.0f, 0.0f, 0, 0, 0); /* nearest */
    }
    OSInitThreadQueue(siblingQueue);
    OSCreateThread(siblingRecord, sibling, 0, siblingStack + sizeof siblingStack, sizeof siblingStack, 20, 1);
    OSResumeThread(siblingRecord);
    OSCreateAlarm(alarm);
    OSSetPeriodicAlarm(alarm, 0, 40500 /* 1 ms of time base */, onAlarm);
    VISetPostRetraceCallback(onRetrace);
    for (;;) {
        const float x = (float)(frames * 7 % 600);
        GXSetViewport(0, 0, 640, 480, 0, 1);
        GXSetProjection(ortho, 1);
        colourFormat();
        drawQuad(0, 0, 0, 640, 480, 0x202020FF);
        drawQuad(0, x, 200, x + 40, 240, 0xFFFFFFFF);
        textureFormat();
        for (t = 0; t < 4; t++) {
            GXLoadTlut(&tluts[t], t);
            GXLoadTexObj(&textures[t], 0);
            drawQuad(1, 40 + 150 * t, 300, 140 + 150 * t, 400, 0);
        }
        GXSetCopyClear(grey, 0x00FFFFFF);
        /* The previous frame is shown before this one's copy takes its buffer. */
        while (pendingBuffer) siblingCount++;
        GXCopyDisp(frameBuffer, 1);
        pendingBuffer = frameBuffer;
        frames++;
        if (frames == 1) OSReport("game: first frame done\n");
        if (frames == 60) OSReport(swapsInsideDraws ? "game: the retrace swapped buffers inside draws\n"
                                                    : "game: the retrace swapped buffers between draws only\n");
    }
    return 0;
}
