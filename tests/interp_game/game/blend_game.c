/* A game for the interpolation test: nine quads turning and sliding at constant speeds, drawn
 * through the console SDK's GX calls at the time of their frame number minus gShift, so a reference
 * run can draw any fractional step. Each quad is drawn by drawObject, whose GX calls the test tags by
 * the matrix id in r4. At frame CUT_FRAME the camera jumps 2000 units and the scene is laid out anew:
 * a camera cut. */
#include "game_sdk.h"

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[64] __attribute__((aligned(32)));

/* Set by a reference run: draw frame k at time k - gShift. */
volatile float gShift;

#define CUT_FRAME 40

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
