/* A game for the program tests whose picture is two colours: teal, the clear colour of its display
 * copies, and on the left half orange, the clear of a texture copy of that half. A part of the EFB is
 * cleared by drawing, so the orange appears only when the clear's pipeline was made and drawn. */
typedef unsigned int u32;
typedef unsigned char u8;

#include "game_start.h"
#include "os_vi_stubs.h"

typedef struct {
    u8 r, g, b, a;
} GXColor;

SDK void* GXInit(void* base, u32 size) { return (void*)sdkSink; }
SDK void GXSetCopyClear(GXColor colour, u32 z) { sdkSink = colour.r + (int)z; }
SDK void GXCopyDisp(void* dest, u8 clear) { sdkSink = clear; }
SDK void GXSetTexCopySrc(u32 left, u32 top, u32 width, u32 height) { sdkSink = (int)(left + top + width + height); }
SDK void GXSetTexCopyDst(u32 width, u32 height, u32 format, u8 mipmap) { sdkSink = (int)(width + height + format + mipmap); }
SDK void GXCopyTex(void* dest, u8 clear) { sdkSink = clear + 1; }

static char fifo[0x10000] __attribute__((aligned(32)));
static char frameBuffer[640 * 480 * 2] __attribute__((aligned(32)));
static char copyBuffer[320 * 480 * 2] __attribute__((aligned(32)));

int main(void) {
    const GXColor teal = {0x20, 0x90, 0x80, 0xFF};
    const GXColor orange = {0xF0, 0x80, 0x10, 0xFF};
    OSReport("game: running\n");
    VIInit();
    GXInit(fifo, sizeof fifo);
    for (u32 frame = 1;; frame++) {
        GXSetCopyClear(orange, 0x00FFFFFF);
        GXSetTexCopySrc(0, 0, 320, 480);
        GXSetTexCopyDst(320, 480, 4, 0); /* RGB565 */
        GXCopyTex(copyBuffer, 1);
        GXSetCopyClear(teal, 0x00FFFFFF);
        GXCopyDisp(frameBuffer, 1);
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) OSReport("game: first frame done\n");
    }
    return 0;
}
