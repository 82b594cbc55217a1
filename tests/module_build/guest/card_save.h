/* A save kept on the memory card in slot A, as the test games keep one: the card SDK's stubs, and
 * keepASave, which creates and writes the save on a first run and reads it back on a later one, saying
 * what happened through OSReport ("game: saved", "game: loaded <text>"). The game defines u32, s32 and
 * OSReport before it includes this. */
#pragma once

#include "game_start.h"

typedef struct {
    s32 chan;
    s32 fileNo;
    s32 offset;
    s32 length;
    unsigned short iBlock;
} CARDFileInfo;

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
static char line[160];

/* OSReport of "game: " + what + text + "\n". */
static void say(const char* what, const char* text) {
    char* p = line;
    for (const char* s = "game: "; *s;) *p++ = *s++;
    for (const char* s = what; *s;) *p++ = *s++;
    for (const char* s = text; *s && p < line + sizeof line - 2;) *p++ = *s++;
    *p++ = '\n';
    *p = 0;
    OSReport(line);
}

/* Keeps `text` as the save, or reads the save kept before; 0 when no card is mounted. */
static int keepASave(const char* text) {
    CARDInit();
    if (CARDMount(0, workArea, 0) != 0) {
        say("no memory card", "");
        return 0;
    }
    CARDFileInfo card;
    s32 r = CARDOpen(0, "tk save", &card);
    if (r == CARD_RESULT_NOFILE) {
        r = CARDCreate(0, "tk save", SAVE_SIZE, &card);
        for (int i = 0; i < SAVE_SIZE; i++) save[i] = 0;
        for (int i = 0; i < SAVE_SIZE && text[i]; i++) save[i] = text[i];
        if (r == 0) r = CARDWrite(&card, save, SAVE_SIZE, 0);
        say(r == 0 ? "saved" : "save failed", "");
    } else if (r == 0) {
        r = CARDRead(&card, save, SAVE_SIZE, 0);
        save[63] = 0;
        say(r == 0 ? "loaded " : "load failed", r == 0 ? save : "");
    } else {
        say("card open failed", "");
        return 1;
    }
    CARDClose(&card);
    return 1;
}
