/* A game for the frame-capture test: a moving, textured scene drawn through the console SDK's GX
 * calls, every frame a function of its frame number. Before drawing frame k it rewrites its texture's
 * texels and its position array, so a frame replayed later shows the bytes it was drawn with only when
 * the capture kept them. It draws an indexed, textured quad, a directly coloured quad under another
 * matrix, and a display list recorded at start, and writes its camera where the game keeps it. */
#include "game_sdk.h"

static char fifo[0x10000] __attribute__((aligned(32)));
static u16 texels[16 * 16] __attribute__((aligned(32)));
static float positions[4 * 3] __attribute__((aligned(32)));
static char list[256] __attribute__((aligned(32)));
static u32 listSize;
static GXTexObj texture;
static char frameBuffer[64] __attribute__((aligned(32)));

/* A rotation about z by angle with a translation. */
static void loadMatrix(float angle, float tx, float ty, float tz, u32 id) {
    float m[3][4] = {{cosine(angle), -sine(angle), 0, tx}, {sine(angle), cosine(angle), 0, ty}, {0, 0, 1, tz}};
    GXLoadPosMtxImm(m, id);
}

static void recordList(void) {
    GXBeginDisplayList(list, sizeof list);
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);  /* position, direct */
    GXSetVtxDesc(11, 1); /* colour 0, direct */
    GXSetVtxAttrFmt(1, 9, 1, 4, 0);
    GXSetVtxAttrFmt(1, 11, 1, 5, 0);
    GXBegin(0x90, 1, 3); /* triangles */
    pipeF32(-40); pipeF32(-100); pipeF32(0); WGPIPE->u32 = 0xFFFF00FF;
    pipeF32(40); pipeF32(-100); pipeF32(0); WGPIPE->u32 = 0x00FFFFFF;
    pipeF32(0); pipeF32(-40); pipeF32(0); WGPIPE->u32 = 0xFF00FFFF;
    listSize = GXEndDisplayList();
}

static void drawFrame(u32 k) {
    const float t = (float)k;
    u32 i;
    /* Texels and positions of this frame. */
    for (i = 0; i < 16 * 16; i++) texels[i] = (u16)(((i + k) & 8) ? 0xF800 + (k & 0x3F) * 32 : 0x001F + (i & 0x7E0));
    const float s = 60.0f + 20.0f * sine(t * 0.05f);
    const float quad[4][2] = {{-s, -s}, {s, -s}, {s, s}, {-s, s}};
    for (i = 0; i < 4; i++) {
        positions[3 * i] = quad[i][0];
        positions[3 * i + 1] = quad[i][1];
        positions[3 * i + 2] = 0;
    }
    /* The camera: moving along x. */
    const float cam[12] = {1, 0, 0, -sine(t * 0.02f) * 30.0f, 0, 1, 0, 0, 0, 0, 1, 0};
    for (i = 0; i < 12; i++) CAMERA[i] = cam[i];

    GXColor clear = {0x20, 0x30, 0x40, 0xFF};
    GXSetCopyClear(clear, 0x00FFFFFF);
    GXSetViewport(0, 0, 640, 480, 0, 1);
    /* A perspective of the console's kind: depth -n/(f-n) and -fn/(f-n) for near 10 and far 10000. */
    float p[4][4] = {{1.81f, 0, 0, 0}, {0, 2.41f, 0, 0}, {0, 0, -0.001001f, -10.01001f}, {0, 0, -1, 0}};
    GXSetProjection(p, 0);
    GXSetZMode(1, 3, 1);
    GXSetCullMode(0);

    /* The textured quad: indexed positions, direct texture coordinates. */
    loadMatrix(t * 0.03f, cam[3], 20, -400, 0);
    GXSetCurrentMtx(0);
    GXClearVtxDesc();
    GXSetVtxDesc(9, 2);
    GXSetVtxDesc(13, 1);
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);
    GXSetVtxAttrFmt(0, 13, 1, 4, 0);
    GXSetArray(9, positions, 12);
    GXInvalidateVtxCache();
    GXInitTexObj(&texture, texels, 16, 16, 4, 0, 0, 0);
    GXLoadTexObj(&texture, 0);
    GXSetNumChans(1);
    GXSetChanCtrl(4, 0, 0, 1, 0, 0, 2);
    GXSetNumTexGens(1);
    GXSetTexCoordGen2(0, 1, 4, 60, 0, 125);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0, 0, 4);
    GXSetTevOp(0, 3); /* replace */
    GXBegin(0x80, 0, 4); /* quads */
    for (i = 0; i < 4; i++) {
        WGPIPE->u8 = (u8)i;
        pipeF32((i == 1 || i == 2) ? 1.0f : 0.0f);
        pipeF32(i >= 2 ? 1.0f : 0.0f);
    }

    /* A coloured quad under another matrix. */
    loadMatrix(-t * 0.05f, 120 + cam[3], -60, -350, 3);
    GXSetCurrentMtx(3);
    GXSetNumTexGens(0);
    GXSetTevOrder(0, 0xFF, 0xFF, 4);
    GXSetTevOp(0, 4); /* pass colour */
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);
    GXSetVtxDesc(11, 1);
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);
    GXSetVtxAttrFmt(0, 11, 1, 5, 0);
    GXBegin(0x80, 0, 4);
    for (i = 0; i < 4; i++) {
        pipeF32(quad[i][0] * 0.5f);
        pipeF32(quad[i][1] * 0.5f);
        pipeF32(0);
        WGPIPE->u32 = 0x40C08000u + (k & 0x7F);
    }

    /* The display list under a third matrix. */
    loadMatrix(t * 0.02f, -150 + cam[3], 0, -380, 6);
    GXSetCurrentMtx(6);
    GXCallDisplayList(list, listSize);
}

int main(void) {
    u32 k;
    OSInit();
    VIInit();
    GXInit(fifo, sizeof fifo);
    recordList();
    OSReport("game: running\n");
    for (k = 1;; k++) {
        drawFrame(k);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
    }
    return 0;
}
