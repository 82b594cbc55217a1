/* A game for the interpolation test: nine quads turning and sliding at constant speeds, drawn
 * through the console SDK's GX calls at the time of their frame number minus gShift, so a reference
 * run can draw any fractional step. Each quad is drawn by drawObject, whose GX calls the test tags by
 * the matrix id in r4. At frame CUT_FRAME the camera jumps 2000 units and the scene is laid out anew:
 * a camera cut. */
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
SDK u32 GXEndDisplayList(void) { return (u32)sdkSink; }
SDK void GXCallDisplayList(void* list, u32 size) { sdkSink = (int)size; }

/* The compiler's block copies of this freestanding game. */
void* memcpy(void* dst, const void* src, unsigned long n) {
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

typedef union {
    volatile u8 u8;
    volatile u32 u32;
    volatile float f32;
} Pipe;
#define WGPIPE ((Pipe*)0xCC008000)

/* The camera record's matrix (the address the capture reads its views from). */
#define CAMERA ((float*)0x803A39AC)

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[64] __attribute__((aligned(32)));

/* Set by a reference run: draw frame k at time k - gShift. */
volatile float gShift;

#define CUT_FRAME 40

/* sin and cos by their series over a reduced angle (no maths library here). */
static float sine(float x) {
    while (x > 3.14159265f) x -= 6.2831853f;
    while (x < -3.14159265f) x += 6.2831853f;
    float term = x, sum = x;
    for (int i = 1; i < 8; i++) {
        term *= -x * x / (float)((2 * i) * (2 * i + 1));
        sum += term;
    }
    return sum;
}
static float cosine(float x) { return sine(x + 1.5707963f); }

static void pipeF32(float v) { WGPIPE->f32 = v; }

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

static void drawFrame(u32 k) {
    const float t = (float)k - gShift;
    u32 i;
    /* The camera: still, then 2000 units away from the cut on. */
    const float camX = k >= CUT_FRAME ? 2000.0f : 0.0f;
    const float cam[12] = {1, 0, 0, -camX, 0, 1, 0, 0, 0, 0, 1, 0};
    for (i = 0; i < 12; i++) CAMERA[i] = cam[i];
    /* After the cut the scene is laid out elsewhere around the camera. */
    const float layout = k >= CUT_FRAME ? 90.0f : 0.0f;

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
    /* Nine quads in a grid, each turning and sliding at its own constant speed. */
    for (i = 0; i < 9; i++) {
        const float fi = (float)i;
        const float spin = (i & 1 ? -1.0f : 1.0f) * (0.05f + 0.012f * fi);
        const float vx = 4.0f - fi, vy = 2.5f - 0.6f * fi;
        const float x0 = -220.0f + 220.0f * (float)(i % 3) - 30.0f, y0 = -150.0f + 150.0f * (float)(i / 3);
        const u32 colour = 0x40200000u * (i + 1) + 0x30A0FFu;
        drawObject(t * spin, x0 + vx * t + layout, y0 + vy * t - 0.5f * layout, -520.0f - 10.0f * fi, 3 * i, 45, colour);
    }
}

int main(void) {
    u32 k;
    OSInit();
    VIInit();
    GXInit(fifo, sizeof fifo);
    OSReport("game: running\n");
    for (k = 1;; k++) {
        drawFrame(k);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
    }
    return 0;
}
