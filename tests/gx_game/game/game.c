/* A small "game" that draws the way the console SDK lets it: vertex setup through GX calls, then
 * GXBegin and the vertex components stored one by one to the write-gather pipe, the batch ended by
 * the next GX call. The SDK functions are its own stubs (an SDK unit in the splits), so the module
 * routes them to the host replacements. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef short s16;

#include "game_start.h"

SDK void OSInit(void) { sdkSink = 0; }
SDK void* GXInit(void* base, u32 size) { return (void*)sdkSink; }
SDK void GXClearVtxDesc(void) { sdkSink = 1; }
SDK void GXSetVtxDesc(u32 attr, u32 type) { sdkSink = 2; }
SDK void GXSetVtxAttrFmt(u32 fmt, u32 attr, u32 cnt, u32 type, u8 frac) { sdkSink = 3; }
SDK void GXBegin(u8 prim, u8 fmt, u16 count) { sdkSink = 4; }
SDK void GXSetTevOp(u32 stage, u32 mode) { sdkSink = 5; }
SDK void GXFlush(void) { sdkSink = 6; }

/* The write-gather pipe: every store of any size lands at the same address. */
typedef union {
    volatile u8 u8;
    volatile u16 u16;
    volatile u32 u32;
    volatile float f32;
} Pipe;
#define WGPIPE ((Pipe*)0xCC008000)

static char fifo[0x10000] __attribute__((aligned(32)));

int main(void) {
    int i;
    OSInit();
    GXInit(fifo, sizeof fifo);
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);  /* position, direct */
    GXSetVtxDesc(11, 1); /* colour 0, direct */
    GXSetVtxDesc(13, 1); /* texture coordinate 0, direct */
    GXSetVtxAttrFmt(0, 9, 0, 3, 0);  /* XY, S16 */
    GXSetVtxAttrFmt(0, 11, 1, 5, 0); /* RGBA8 */
    GXSetVtxAttrFmt(0, 13, 0, 0, 0); /* S, U8 */
    GXBegin(0x80, 0, 4);
    for (i = 0; i < 4; i++) {
        WGPIPE->u16 = (u16)(10 * i);
        WGPIPE->u16 = (u16)(s16)(-20 * i);
        WGPIPE->u32 = 0x11223300u + i;
        WGPIPE->u8 = (u8)i;
    }
    GXSetTevOp(0, 4);
    GXClearVtxDesc();
    GXSetVtxDesc(9, 1);
    GXSetVtxAttrFmt(1, 9, 1, 4, 0); /* XYZ, F32 */
    GXBegin(0x90, 1, 3);
    for (i = 0; i < 3; i++) {
        WGPIPE->f32 = 1.5f * i;
        WGPIPE->f32 = -2.0f;
        WGPIPE->f32 = 0.25f;
    }
    GXFlush();
    return 7;
}
