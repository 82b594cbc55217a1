/* A two-player game for the co-op test. At start it loads its map (where the two-player switch comes
 * in and gives port 2 a pad object through the game-pad constructor), then makes player 1 with port
 * 1's pad and, when the two-player flag word is set, player 2 with port 2's. Each frame it reads the
 * controllers, runs the scene's frame work, moves each player by its pad's stick, lays the views out
 * (each camera's viewport through the camera update) and draws one view per camera: a green view 0
 * and a blue view 1, each with its player as a white square. The players' positions lie at fixed
 * addresses for the test to read. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef signed char s8;

#include "gx_stubs.h"

typedef struct {
    u16 button;
    s8 stickX, stickY, substickX, substickY;
    u8 triggerL, triggerR, analogA, analogB;
    s8 err;
    u8 spare;
} PADStatus;

SDK int PADInit(void) { return sdkSink; }
SDK u32 PADRead(PADStatus* status) { return (u32)sdkSink; }

/* The game's words at the addresses the two-player mode knows. */
#define WORD(a) (*(volatile u32*)(a))
#define GAME_PADS 0x804D8078u
#define TWO_PLAYER 0x804D80B0u
#define CAMERA_TABLE 0x803A4C80u
#define CURRENT_CAMERA 0x804D8240u
#define VIEW_COUNT 0x804CFF90u
#define PLAYER1 0x80600000u
#define PLAYER2 0x80602000u
#define CAMERA0 0x80610000u
#define CAMERA1 0x80610400u

typedef struct {
    u32 port;
    u32 made;
} GamePad;

typedef struct {
    u32 pad; /* its GamePad */
    u8 gap[0x40];
    float x, y, z; /* +0x44 */
    u8 gap2[0xFC - 0x50];
    short health; /* +0xFC */
} Player;

static PADStatus pads[4] __attribute__((aligned(32)));
static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
static GamePad port1Pad;

__attribute__((noipa, noinline)) void __ct__Q24Mirl7GamePadFQ24Mirl7PadPort(GamePad* pad, u32 port) {
    pad->port = port;
    pad->made = 1;
}

static void makePlayer(u32 at, u32 pad, float x) {
    Player* p = (Player*)at;
    u32 i;
    for (i = 0; i < 0x1400; i += 4) WORD(at + i) = 0;
    p->pad = pad;
    p->x = x;
    p->health = 10;
}

/* The scene manager's map load: the players of the map. */
__attribute__((noipa, noinline)) void fn_8000C188(void) {
    makePlayer(PLAYER1, WORD(GAME_PADS), -100);
    if (WORD(TWO_PLAYER) == 1 && WORD(GAME_PADS + 4) != 0) makePlayer(PLAYER2, WORD(GAME_PADS + 4), 100);
}

/* The player getter. */
__attribute__((noipa, noinline)) u32 fn_800E9750__Q24Mirl9EnManagerFl(u32 index) {
    if (index == 0) return PLAYER1;
    if (index == 1 && ((Player*)PLAYER2)->pad != 0) return PLAYER2;
    return 0;
}

/* The scene's per-frame work and the camera update from the viewports: nothing of their own here. */
__attribute__((noipa, noinline)) void fn_800112F8(void) { sdkSink = 7; }
__attribute__((noipa, noinline)) void fn_80020654(void) { sdkSink = 8; }

/* The view layout: each camera updated in turn. */
__attribute__((noipa, noinline)) void fn_80011150(void) {
    u32 v;
    for (v = 0; v < WORD(VIEW_COUNT); v++) {
        WORD(CURRENT_CAMERA) = WORD(CAMERA_TABLE + 4 * v);
        fn_80020654();
    }
}

static void movePlayer(u32 at) {
    Player* p = (Player*)at;
    const PADStatus* s;
    if (p->pad == 0) return;
    s = &pads[((GamePad*)p->pad)->port & 3];
    if (s->err != 0) return;
    p->x += s->stickX / 16.0f;
    p->z -= s->stickY / 16.0f;
}

static void setRect(u32 cam) {
    WORD(cam + 0xD0) = 0;
    WORD(cam + 0xD4) = 0;
    WORD(cam + 0xD8) = 640;
    WORD(cam + 0xDC) = 480;
}

int main(void) {
    static const GXColor grey = {0x40, 0x40, 0x40, 0xFF};
    static Mtx44 ortho = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
    static Mtx identity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    static const u32 colours[2] = {0x20C040FF, 0x2040F0FF};
    u32 frame, v;

    OSReport("game: running\n");
    VIInit();
    PADInit();
    GXInit(fifo, sizeof fifo);
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);
    GXSetVtxDesc(11, 1);
    GXSetVtxAttrFmt(0, 9, 1, 4, 0);
    GXSetVtxAttrFmt(0, 11, 1, 5, 0);
    GXSetNumChans(1);
    GXSetChanCtrl(4, 0, 0, 1, 0, 0, 2);
    GXSetNumTexGens(0);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0xFF, 0xFF, 4);
    GXSetTevOp(0, 4);
    GXSetZMode(0, 7, 0);
    GXSetCullMode(0);
    GXSetBlendMode(0, 1, 0, 0);
    GXLoadPosMtxImm(identity, 0);
    GXSetCurrentMtx(0);

    port1Pad.port = 0;
    WORD(GAME_PADS) = (u32)&port1Pad;
    WORD(CAMERA_TABLE) = CAMERA0;
    WORD(CAMERA_TABLE + 4) = CAMERA1;
    fn_8000C188();
    for (frame = 1;; frame++) {
        PADRead(pads);
        fn_800112F8();
        movePlayer(PLAYER1);
        movePlayer(PLAYER2);
        WORD(VIEW_COUNT) = ((Player*)PLAYER2)->pad != 0 ? 2 : 1;
        /* The game's own layout: every view over the whole screen. */
        setRect(CAMERA0);
        setRect(CAMERA1);
        fn_80011150();
        for (v = 0; v < WORD(VIEW_COUNT); v++) {
            const u32 cam = WORD(CAMERA_TABLE + 4 * v);
            const Player* p = (const Player*)(v == 0 ? PLAYER1 : PLAYER2);
            const float x0 = (float)(int)WORD(cam + 0xD0), y0 = (float)(int)WORD(cam + 0xD4);
            const float x1 = (float)(int)WORD(cam + 0xD8), y1 = (float)(int)WORD(cam + 0xDC);
            GXSetViewport(x0, y0, x1 - x0, y1 - y0, 0, 1);
            GXSetProjection(ortho, 1);
            quad(0, 0, 640, 480, 0, colours[v]);
            quad(300 + p->x * 0.2f, 220 + p->z * 0.2f, 340 + p->x * 0.2f, 260 + p->z * 0.2f, 0, 0xFFFFFFFF);
        }
        GXSetCopyClear(grey, 0x00FFFFFF);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) OSReport("game: first frame done\n");
    }
    return 0;
}
