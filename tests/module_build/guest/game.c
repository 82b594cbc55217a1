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

#define SDK __attribute__((noipa, noinline, used, section(".text.sdk")))
static volatile int sdkSink;
SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK int OSCreateThread(void* t, ThreadFn fn, void* arg, void* stack, u32 size, s32 prio, u32 attr) { return sdkSink; }
SDK int OSResumeThread(void* t) { return sdkSink; }
SDK void OSInitMessageQueue(void* q, OSMessage* buf, s32 count) { sdkSink = 2; }
SDK int OSSendMessage(void* q, OSMessage msg, s32 flags) { return sdkSink; }
SDK int OSReceiveMessage(void* q, OSMessage* msg, s32 flags) { return sdkSink; }
SDK void OSCreateAlarm(void* a) { sdkSink = 3; }
SDK void OSSetAlarm(void* a, s64 ticks, AlarmHandler h) { sdkSink = 4; }

/* The arena is kept by the game's own code, as the console's arena unit is. */
static void* arenaLo;
static void* arenaHi;
__attribute__((noipa, used)) void OSSetArenaLo(void* p) { arenaLo = p; }
__attribute__((noipa, used)) void OSSetArenaHi(void* p) { arenaHi = p; }

/* Initial stack and small-data registers, as lis/ori pairs. */
__asm__(".text\n.globl __init_registers\n.type __init_registers,@function\n__init_registers:\n"
        "lis 1,0x8040\nori 1,1,0x0000\nlis 2,0x8050\nori 2,2,0x8000\nlis 13,0x8052\nori 13,13,0x1234\nblr\n"
        ".size __init_registers,.-__init_registers\n");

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

extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
void __init_user(void) {
    for (void (**p)(void) = __init_array_start; p < __init_array_end; p++) (*p)();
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
