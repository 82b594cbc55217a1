/* A game for the program tests that keeps a save on the memory card in slot A before its first frame:
 * the first run creates and writes it ("game: saved"), a later one reads it back ("game: loaded ...").
 * Then it ends one frame per retrace forever. */
typedef unsigned int u32;
typedef int s32;

typedef struct {
    s32 chan;
    s32 fileNo;
    s32 offset;
    s32 length;
    unsigned short iBlock;
} CARDFileInfo;

#include "game_start.h"
#include "os_vi_stubs.h"

SDK void CARDInit(void) { sdkSink = 6; }
SDK s32 CARDMount(s32 chan, void* workArea, void* detach) { return sdkSink; }
SDK s32 CARDOpen(s32 chan, const char* name, CARDFileInfo* info) { return sdkSink; }
SDK s32 CARDCreate(s32 chan, const char* name, u32 size, CARDFileInfo* info) { return sdkSink; }
SDK s32 CARDWrite(CARDFileInfo* info, const void* buf, s32 length, s32 offset) { return sdkSink; }
SDK s32 CARDRead(CARDFileInfo* info, void* buf, s32 length, s32 offset) { return sdkSink; }
SDK s32 CARDClose(CARDFileInfo* info) { return sdkSink; }

#define CARD_RESULT_NOFILE (-4)
#define SAVE_SIZE 8192

static char save[SAVE_SIZE] __attribute__((aligned(32)));
static char workArea[0xA000] __attribute__((aligned(32)));
static char frameBuffer[640 * 2] __attribute__((aligned(32)));
static char line[96];

static void say(const char* what, const char* text) {
    char* p = line;
    for (const char* s = "game: "; *s;) *p++ = *s++;
    for (const char* s = what; *s;) *p++ = *s++;
    for (const char* s = text; *s && p < line + sizeof line - 2;) *p++ = *s++;
    *p++ = '\n';
    *p = 0;
    OSReport(line);
}

static void keepASave(void) {
    CARDInit();
    if (CARDMount(0, workArea, 0) != 0) {
        say("no memory card", "");
        return;
    }
    CARDFileInfo card;
    s32 r = CARDOpen(0, "tk save", &card);
    if (r == CARD_RESULT_NOFILE) {
        r = CARDCreate(0, "tk save", SAVE_SIZE, &card);
        for (int i = 0; i < SAVE_SIZE; i++) save[i] = 0;
        const char* text = "a saved game";
        for (int i = 0; text[i]; i++) save[i] = text[i];
        if (r == 0) r = CARDWrite(&card, save, SAVE_SIZE, 0);
        say(r == 0 ? "saved" : "save failed", "");
    } else if (r == 0) {
        r = CARDRead(&card, save, SAVE_SIZE, 0);
        save[63] = 0;
        say(r == 0 ? "loaded " : "load failed", r == 0 ? save : "");
    } else {
        say("card open failed", "");
        return;
    }
    CARDClose(&card);
}

int main(void) {
    OSReport("game: running\n");
    keepASave();
    VIInit();
    for (u32 frame = 1;; frame++) {
        VISetNextFrameBuffer(frameBuffer);
        VIFlush();
        VIWaitForRetrace();
        if (frame == 1) OSReport("game: first frame done\n");
    }
    return 0;
}
