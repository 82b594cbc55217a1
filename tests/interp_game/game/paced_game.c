/* A game for the whole-program pacing test: nine quads turning and circling at constant speeds, one
 * game frame per two retraces (30 a second, as the retail game runs). Frame k is drawn at time
 * k - gShift[k % 1024], so a reference run can draw any fractional step of each frame; the quads stay
 * on the screen however long it runs. */
#include "quads.h"

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[64] __attribute__((aligned(32)));

/* Set by a reference run: draw frame k at time k - gShift[k % 1024]. */
volatile float gShift[1024];

static void drawFrame(u32 k) {
    const float t = (float)k - gShift[k & 1023];
    u32 i;
    beginQuads(0.0f);
    /* Nine quads in a grid, each turning on the spot and circling its place at its own speed. */
    for (i = 0; i < 9; i++) {
        const float fi = (float)i;
        const float spin = (i & 1 ? -1.0f : 1.0f) * (0.05f + 0.012f * fi);
        const float orbit = (i & 2 ? -1.0f : 1.0f) * (0.08f + 0.01f * fi);
        const float x0 = -220.0f + 220.0f * (float)(i % 3), y0 = -150.0f + 150.0f * (float)(i / 3);
        const u32 colour = 0x40200000u * (i + 1) + 0x30A0FFu;
        drawObject(t * spin, x0 + 60.0f * cosine(t * orbit), y0 + 40.0f * sine(t * orbit), -520.0f - 10.0f * fi,
                   3 * i, 45, colour);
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
        VIWaitForRetrace();
        VIWaitForRetrace();
        if (k == 1) OSReport("game: first frame done\n");
    }
    return 0;
}
