/* A small "game" that reads a file from its disc with an asynchronous read and a callback, then
 * keeps what it read as a save on the memory card in slot A: the first run creates and writes
 * the save, a later run finds it and reads it back. It reports through OSReport. The console SDK
 * functions are its own stubs (an SDK unit in the splits), so the module routes them to the host
 * replacements. */
typedef unsigned int u32;
typedef int s32;
typedef void* OSMessage;

typedef struct {
    s32 chan;
    s32 fileNo;
    s32 offset;
    s32 length;
    unsigned short iBlock;
} CARDFileInfo;

typedef void (*DVDCallback)(s32 result, void* fileInfo);

#include "game_start.h"

SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK void OSInitMessageQueue(void* q, OSMessage* buf, s32 count) { sdkSink = 2; }
SDK int OSSendMessage(void* q, OSMessage msg, s32 flags) { return sdkSink; }
SDK int OSReceiveMessage(void* q, OSMessage* msg, s32 flags) { return sdkSink; }
SDK int DVDOpen(const char* path, void* fileInfo) { return sdkSink; }
SDK int DVDReadAsyncPrio(void* fileInfo, void* buf, s32 length, s32 offset, DVDCallback cb, s32 prio) { return sdkSink; }
SDK int DVDClose(void* fileInfo) { return sdkSink; }
SDK void CARDInit(void) { sdkSink = 3; }
SDK s32 CARDMount(s32 chan, void* workArea, void* detach) { return sdkSink; }
SDK s32 CARDOpen(s32 chan, const char* name, CARDFileInfo* info) { return sdkSink; }
SDK s32 CARDCreate(s32 chan, const char* name, u32 size, CARDFileInfo* info) { return sdkSink; }
SDK s32 CARDWrite(CARDFileInfo* info, const void* buf, s32 length, s32 offset) { return sdkSink; }
SDK s32 CARDRead(CARDFileInfo* info, void* buf, s32 length, s32 offset) { return sdkSink; }
SDK s32 CARDClose(CARDFileInfo* info) { return sdkSink; }

#define OS_MESSAGE_BLOCK 1
#define CARD_RESULT_NOFILE (-4)
#define SAVE_SIZE 8192

static char fileInfo[0x40] __attribute__((aligned(32)));
static char diskText[64] __attribute__((aligned(32)));
static char save[SAVE_SIZE] __attribute__((aligned(32)));
static char workArea[0xA000] __attribute__((aligned(32)));
static char queue[0x40] __attribute__((aligned(32)));
static OSMessage messages[4];
static char line[160];

static void readDone(s32 result, void* info) { OSSendMessage(queue, (OSMessage)result, 0); }

/* OSReport of "game: " + what + text + "\n". */
static void report(const char* what, const char* text) {
    char* p = line;
    for (const char* s = "game: "; *s;) *p++ = *s++;
    for (const char* s = what; *s;) *p++ = *s++;
    for (const char* s = text; *s && p < line + sizeof line - 2;) *p++ = *s++;
    *p++ = '\n';
    *p = 0;
    OSReport(line);
}

int main(void) {
    OSMessage m = 0;
    OSInitMessageQueue(queue, messages, 4);
    if (!DVDOpen("/save/greeting.txt", fileInfo)) {
        report("disc file missing", "");
        return 1;
    }
    DVDReadAsyncPrio(fileInfo, diskText, 32, 0, readDone, 2);
    OSReceiveMessage(queue, &m, OS_MESSAGE_BLOCK);
    if ((s32)m <= 0) {
        report("disc read failed", "");
        return 2;
    }
    diskText[(s32)m < 63 ? (s32)m : 63] = 0;
    report("disc says ", diskText);
    DVDClose(fileInfo);

    CARDInit();
    if (CARDMount(0, workArea, 0) != 0) {
        report("no memory card", "");
        return 3;
    }
    CARDFileInfo card;
    s32 r = CARDOpen(0, "tk save", &card);
    if (r == CARD_RESULT_NOFILE) {
        r = CARDCreate(0, "tk save", SAVE_SIZE, &card);
        for (int i = 0; i < SAVE_SIZE; i++) save[i] = 0;
        for (int i = 0; diskText[i]; i++) save[i] = diskText[i];
        if (r == 0) r = CARDWrite(&card, save, SAVE_SIZE, 0);
        report(r == 0 ? "saved" : "save failed", "");
    } else if (r == 0) {
        r = CARDRead(&card, save, SAVE_SIZE, 0);
        save[63] = 0;
        report(r == 0 ? "loaded " : "load failed", r == 0 ? save : "");
    } else {
        report("card open failed", "");
    }
    CARDClose(&card);
    report("done", "");
    return 7;
}
