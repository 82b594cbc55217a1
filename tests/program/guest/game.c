/* A small game for the program tests: it reports once, then ends one frame per retrace forever,
 * as a game's main loop does. The console SDK functions are its own stubs (an SDK unit in the
 * splits), so the module routes them to the host replacements. */
typedef unsigned int u32;

#include "game_start.h"
#include "os_vi_stubs.h"

int main(void) {
    OSReport("game: running\n");
    endFramesForever();
    return 0;
}
