/* A game for the interpolation test: nine quads turning and sliding at constant speeds, drawn
 * through the console SDK's GX calls at the time of their frame number minus gShift, so a reference
 * run can draw any fractional step. Each quad is drawn by drawObject, whose GX calls the test tags by
 * the matrix id in r4. At frame CUT_FRAME the camera jumps 2000 units and the scene is laid out anew:
 * a camera cut. */
#include "quads.h"

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[64] __attribute__((aligned(32)));

/* Set by a reference run: draw frame k at time k - gShift. */
volatile float gShift;

#define CUT_FRAME 40

static void drawFrame(u32 k) {
    const float t = (float)k - gShift;
    u32 i;
    /* The camera: still, then 2000 units away from the cut on. */
    beginQuads(k >= CUT_FRAME ? 2000.0f : 0.0f);
    /* After the cut the scene is laid out elsewhere around the camera. */
    const float layout = k >= CUT_FRAME ? 90.0f : 0.0f;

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
