/* A game for the widescreen test: a 3D scene through a 4:3 perspective (a green square ahead, a red
 * one far to the left, outside the 4:3 view but inside a 16:9 one) and a blue HUD quad near the left
 * edge of the 640 x 480 screen, drawn by the function the health-meter hook anchors to the left. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#include "gx_stubs.h"

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));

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
