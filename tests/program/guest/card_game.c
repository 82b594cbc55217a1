/* A game for the program tests that keeps a save on the memory card in slot A before its first frame:
 * the first run creates and writes it ("game: saved"), a later one reads it back ("game: loaded ...").
 * Then it ends one frame per retrace forever. */
typedef unsigned int u32;
typedef int s32;

#include "os_vi_stubs.h"
#include "card_save.h"

int main(void) {
    OSReport("game: running\n");
    keepASave("a saved game");
    endFramesForever();
    return 0;
}
