/* A small "game" for the whole-build test: static constructors, main, a
 * second thread, an alarm and a message queue, reporting through OSReport.
 * The console SDK functions are its own stubs (an SDK unit in the splits), so
 * the module routes them to the host replacements. */
typedef unsigned int u32;
typedef int s32;
typedef long long s64;
typedef void* OSMessage;
typedef void* (*ThreadFn)(void*);
typedef void (*AlarmHandler)(void* alarm, void* context);

#include "game_start.h"

SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK int OSCreateThread(void* t, ThreadFn fn, void* arg, void* stack, u32 size, s32 prio, u32 attr) { return sdkSink; }
SDK int OSResumeThread(void* t) { return sdkSink; }
SDK void OSInitMessageQueue(void* q, OSMessage* buf, s32 count) { sdkSink = 2; }
SDK int OSSendMessage(void* q, OSMessage msg, s32 flags) { return sdkSink; }
SDK int OSReceiveMessage(void* q, OSMessage* msg, s32 flags) { return sdkSink; }
SDK void OSCreateAlarm(void* a) { sdkSink = 3; }
SDK void OSSetAlarm(void* a, s64 ticks, AlarmHandler h) { sdkSink = 4; }

#define OS_MESSAGE_BLOCK 1
static char thread[0x400] __attribute__((aligned(32)));
static char threadStack[0x4000] __attribute__((aligned(32)));
static char queue[0x40] __attribute__((aligned(32)));
static char alarm[0x40] __attribute__((aligned(32)));
static OSMessage messages[4];
static volatile int ctorRan;
static volatile int constructorMark = 1; /* initialised data beside the constructor table */

__attribute__((constructor)) static void firstConstructor(void) {
    ctorRan = constructorMark;
    OSReport("game: constructor\n");
}

static void* worker(void* arg) {
    OSReport(arg == (void*)5 ? "game: worker started\n" : "game: worker has a wrong argument\n");
    OSSendMessage(queue, (OSMessage)1, OS_MESSAGE_BLOCK);
    return 0;
}

static void onAlarm(void* a, void* context) { OSSendMessage(queue, (OSMessage)2, 0); }

int main(void) {
    OSMessage m = 0;
    OSReport(ctorRan ? "game: main after constructors\n" : "game: main without constructors\n");
    OSInitMessageQueue(queue, messages, 4);
    OSCreateThread(thread, worker, (void*)5, threadStack + sizeof threadStack, sizeof threadStack, 16, 1);
    OSResumeThread(thread);
    OSReceiveMessage(queue, &m, OS_MESSAGE_BLOCK);
    OSReport(m == (OSMessage)1 ? "game: message from the worker\n" : "game: wrong message\n");
    OSCreateAlarm(alarm);
    OSSetAlarm(alarm, 40500, onAlarm); /* one millisecond of time base */
    OSReceiveMessage(queue, &m, OS_MESSAGE_BLOCK);
    OSReport(m == (OSMessage)2 ? "game: alarm fired\n" : "game: wrong alarm message\n");
    OSReport("game: done\n");
    return 7;
}
