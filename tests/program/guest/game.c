/* A small game for the program tests: it reports once, then ends one frame per retrace forever,
 * as a game's main loop does. The console SDK functions are its own stubs (an SDK unit in the
 * splits), so the module routes them to the host replacements. */
typedef unsigned int u32;

#define SDK __attribute__((noipa, noinline, used, section(".text.sdk")))
static volatile int sdkSink;
SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK void VIInit(void) { sdkSink = 2; }
SDK void VISetNextFrameBuffer(void* fb) { sdkSink = 3; }
SDK void VIFlush(void) { sdkSink = 4; }
SDK void VIWaitForRetrace(void) { sdkSink = 5; }

/* The arena is kept by the game's own code, as the console's arena unit is. */
static void* arenaLo;
static void* arenaHi;
__attribute__((noipa, used)) void OSSetArenaLo(void* p) { arenaLo = p; }
__attribute__((noipa, used)) void OSSetArenaHi(void* p) { arenaHi = p; }

/* Initial stack and small-data registers, as lis/ori pairs. */
__asm__(".text\n.globl __init_registers\n.type __init_registers,@function\n__init_registers:\n"
        "lis 1,0x8040\nori 1,1,0x0000\nlis 2,0x8050\nori 2,2,0x8000\nlis 13,0x8052\nori 13,13,0x1234\nblr\n"
        ".size __init_registers,.-__init_registers\n");

extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
void __init_user(void) {
    for (void (**p)(void) = __init_array_start; p < __init_array_end; p++) (*p)();
}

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
