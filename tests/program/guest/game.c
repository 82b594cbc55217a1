/* A small game for the program tests: it reports once, then ends one frame per retrace forever,
 * as a game's main loop does. The console SDK functions are its own stubs (an SDK unit in the
 * splits), so the module routes them to the host replacements. */
typedef unsigned int u32;

#include "game_start.h"
#include "os_vi_stubs.h"


static char frameBuffer[640 * 2] __attribute__((aligned(32)));

int main(void) {
    OSReport("game: running\n");
    VIInit();
    for (u32 frame = 1;; frame++) {
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) OSReport("game: first frame done\n");
    }
    return 0;
}
