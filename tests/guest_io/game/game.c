/* A small "game" that reads a file from its disc with an asynchronous read and a callback, then
 * keeps what it read as a save on the memory card in slot A: the first run creates and writes
 * the save, a later run finds it and reads it back. It reports through OSReport. The console SDK
 * functions are its own stubs (an SDK unit in the splits), so the module routes them to the host
 * replacements. */
typedef unsigned int u32;
typedef int s32;
typedef void* OSMessage;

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

#include "card_save.h"

#define OS_MESSAGE_BLOCK 1

static char fileInfo[0x40] __attribute__((aligned(32)));
static char diskText[64] __attribute__((aligned(32)));
static char queue[0x40] __attribute__((aligned(32)));
static OSMessage messages[4];

static void readDone(s32 result, void* info) { OSSendMessage(queue, (OSMessage)result, 0); }

int main(void) {
    OSMessage m = 0;
    OSInitMessageQueue(queue, messages, 4);
    if (!DVDOpen("/save/greeting.txt", fileInfo)) {
        say("disc file missing", "");
        return 1;
    }
    DVDReadAsyncPrio(fileInfo, diskText, 32, 0, readDone, 2);
    OSReceiveMessage(queue, &m, OS_MESSAGE_BLOCK);
    if ((s32)m <= 0) {
        say("disc read failed", "");
        return 2;
    }
    diskText[(s32)m < 63 ? (s32)m : 63] = 0;
    say("disc says ", diskText);
    DVDClose(fileInfo);

    if (!keepASave(diskText)) return 3;
    say("done", "");
    return 7;
}
