/* The console SDK's OS and VI functions as the program-test games stub them: each keeps a body of its
 * own in the SDK section, and the module routes the calls to the host replacements. */
#pragma once

#include "game_start.h"

SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK void VIInit(void) { sdkSink = 2; }
SDK void VISetNextFrameBuffer(void* fb) { sdkSink = 3; }
SDK void VIFlush(void) { sdkSink = 4; }
SDK void VIWaitForRetrace(void) { sdkSink = 5; }

/* The main loop of a game that only ends frames: one per retrace, forever, said after the first. */
static inline void endFramesForever(void) {
    static char frameBuffer[640 * 2] __attribute__((aligned(32)));
    VIInit();
    for (u32 frame = 1;; frame++) {
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) OSReport("game: first frame done\n");
    }
}
