/* A stub audio driver in the manner of the game's: it sets up one DSP voice that plays a tone from
 * guest RAM, and on each AI DMA interrupt opens a mix frame of 7 subframes, releases the DSP once
 * per subframe from its DSP interrupt, copies the mix into the next DMA buffer and queues it.
 * Besides, small stand-ins for the driver and game functions that the host hooks: channel
 * allocation, one-shot play, the sequence loader, the sound-mode setter, the saved-options
 * functions and the jukebox's sound calls. The host reads and sets the g* variables. */
typedef unsigned int u32;
typedef int s32;
typedef short s16;
typedef unsigned short u16;
typedef unsigned char u8;

#define SDK __attribute__((noipa, noinline, used, section(".text.sdk")))
#define GAME __attribute__((noipa, noinline, used))

/* Console SDK stubs (an SDK unit in the splits): the host replaces them. */
static volatile u32 sdkSink;
SDK void OSInit(void) { sdkSink = 4; }
SDK void OSReport(const char* text) { sdkSink = (u32)text[0]; }
SDK void OSInitMessageQueue(void* q, void** buf, s32 count) { sdkSink = (u32)count; }
SDK int OSSendMessage(void* q, void* msg, s32 flags) { return (int)sdkSink; }
SDK int OSReceiveMessage(void* q, void** msg, s32 flags) { return (int)sdkSink; }
SDK void AIInit(void* stack) { sdkSink = 1; }
SDK void AIInitDMA(u32 addr, u32 length) { sdkSink = addr + length; }
SDK void AIStartDMA(void) { sdkSink = 2; }
SDK void* AIRegisterDMACallback(void (*cb)(void)) { return (void*)sdkSink; }

/* Initial stack and small-data registers, as lis/ori pairs; no static constructors. */
__asm__(".text\n.globl __init_registers\n.type __init_registers,@function\n__init_registers:\n"
        "lis 1,0x8040\nori 1,1,0x0000\nlis 2,0x8050\nori 2,2,0x8000\nlis 13,0x8052\nori 13,13,0x1234\nblr\n"
        ".size __init_registers,.-__init_registers\n");
GAME void __init_user(void) {}
/* The arena is kept by the game's own code, as the console's arena unit is. */
static void* arenaLo;
static void* arenaHi;
GAME void OSSetArenaLo(void* p) { arenaLo = p; }
GAME void OSSetArenaHi(void* p) { arenaHi = p; }

/* Driver functions the host replaces outright. */
void DSPSendCommands(u32* words, u32 count) __asm__("DSPSendCommands__FPUlUl");
GAME void DSPSendCommands(u32* words, u32 count) { sdkSink = words[0] + count; }
void DSPReleaseHalt(void) __asm__("DSPReleaseHalt__Fv");
GAME void DSPReleaseHalt(void) { sdkSink = 3; }

/* Voice record fields (big-endian on the console, as the compiler stores them). */
#define V16(v, off) (*(volatile u16*)((u8*)(v) + (off)))
#define V32(v, off) (*(volatile u32*)((u8*)(v) + (off)))

#define FRAMES 560
#define TONE 320 /* samples of the looped tone buffer: 10 periods */

static s16 mixLeft[FRAMES] __attribute__((aligned(32)));
static s16 mixRight[FRAMES] __attribute__((aligned(32)));
static s16 dmaBuf[2][FRAMES * 2] __attribute__((aligned(32)));
static u8 voiceTable[0x180] __attribute__((aligned(32)));
static s16 resampling[64 * 4] __attribute__((aligned(32)));
static s16 tone[TONE] __attribute__((aligned(32)));
static u32 commands[5] __attribute__((aligned(32)));
static char queue[0x40] __attribute__((aligned(32)));
static void* messages[4];

volatile u32 gNoCallback;   /* set by the host: register no DMA callback */
volatile u32 gTarget = 20;  /* interrupts after which main is woken */
volatile u32 gInterrupts;   /* AI DMA interrupts handled */
volatile u32 gCopies;       /* mix copies made */
static int gCurrent;
static int gSubframesLeft;

/* The DSP interrupt: the next subframe, or after the last one the copy into the DMA buffer. */
void DspSync(void) __asm__("DspSync__Fv");
GAME void DspSync(void) {
    if (--gSubframesLeft > 0) {
        DSPReleaseHalt();
        return;
    }
    void Snc_imixcopy(s16*, s16*, s16*, s32) __asm__("Snc_imixcopy__FPsPsPsl");
    Snc_imixcopy(mixRight, mixLeft, dmaBuf[gCurrent], FRAMES);
    AIInitDMA((u32)dmaBuf[gCurrent], FRAMES * 4);
    gCurrent ^= 1;
}

/* The mix copy: each DMA frame holds the right sample, then the left one. */
void Snc_imixcopy(s16* right, s16* left, s16* dest, s32 frames) __asm__("Snc_imixcopy__FPsPsPsl");
GAME void Snc_imixcopy(s16* right, s16* left, s16* dest, s32 frames) {
    for (s32 i = 0; i < frames; i++) {
        dest[2 * i] = right[i];
        dest[2 * i + 1] = left[i];
    }
    gCopies++;
}

static void onDma(void) {
    gInterrupts++;
    commands[0] = 0x82000000u | (7u << 16) | 0x1000u;
    commands[1] = (u32)mixLeft;
    commands[2] = (u32)mixRight;
    DSPSendCommands(commands, 3);
    gSubframesLeft = 7;
    DSPReleaseHalt();
    if (gInterrupts == gTarget) OSSendMessage(queue, (void*)1, 0);
}

/* A quarter-scale sine of 10 periods over the buffer (a table of one period, 32 samples). */
static const s16 kSine[32] = {0,     1598,  3135,  4551,  5792,  6811,  7568,  8035,  8192,  8035,  7568,
                              6811,  5792,  4551,  3135,  1598,  0,     -1598, -3135, -4551, -5792, -6811,
                              -7568, -8035, -8192, -8035, -7568, -6811, -5792, -4551, -3135, -1598};

static void setUpVoice(void) {
    for (int i = 0; i < TONE; i++) tone[i] = kSine[i % 32];
    resampling[1] = 0x7FFF; /* phase 0 passes the sample through */
    u8* v = voiceTable;
    V16(v, 0x000) = 1;          /* active */
    V16(v, 0x004) = 0x1000;     /* pitch 1.0 */
    V16(v, 0x008) = 1;          /* start */
    V32(v, 0x074) = 0x7FFFFFFF; /* samples still to play */
    V16(v, 0x100) = 32;         /* PCM16 from guest RAM at the output rate */
    V32(v, 0x110) = (u32)tone;  /* continue at the buffer start */
    V16(v, 0x114) = TONE;       /* buffer length */
    V32(v, 0x118) = (u32)tone;
    V16(v, 0x010) = 3328;       /* mixer 0: left bus, full volume */
    V16(v, 0x012) = 0x7FFF;
    V16(v, 0x014) = 0x7FFF;
    V16(v, 0x018) = 3424;       /* mixer 1: right bus, full volume */
    V16(v, 0x01A) = 0x7FFF;
    V16(v, 0x01C) = 0x7FFF;
    commands[0] = 0x81000000u | 1;
    commands[1] = (u32)voiceTable;
    commands[2] = (u32)resampling;
    commands[3] = 0;
    commands[4] = 0;
    DSPSendCommands(commands, 5);
}

int main(void) {
    void* m = 0;
    OSInitMessageQueue(queue, messages, 4);
    setUpVoice();
    AIInit(0);
    if (!gNoCallback) AIRegisterDMACallback(onDma);
    AIInitDMA((u32)dmaBuf[0], FRAMES * 4);
    AIStartDMA();
    OSReceiveMessage(queue, &m, 1);
    OSReport("driver: woken\n");
    return (int)gInterrupts;
}

/* ---- Stand-ins for the driver and game functions that the host hooks. ---- */

/* The driver's physical channel table: 64 entries of 16 bytes, entry i starting with the byte i;
 * the word at +8 names the owning object. */
u8 gChannels[64 * 16] __attribute__((aligned(32)));
volatile u32 gNextChannel = 5;
void* AllocDSPchannel(u32 a, u32 b) __asm__("AllocDSPchannel__FUlUl");
GAME void* AllocDSPchannel(u32 a, u32 b) {
    for (int i = 0; i < 64; i++) gChannels[16 * i] = (u8)i;
    return &gChannels[16 * gNextChannel];
}

/* A one-shot play: returns the handle the host stores the sound id under. */
volatile u32 gOneShotResult;
GAME u32 playOneShot(u32 a, u16* soundId) { return soundId ? gOneShotResult : 0; }

/* The sequence loader. */
volatile u32 gSeqCalls, gSeqData;
GAME void Snq_SetSeqData_Limit(u32 track, u32 data, u32 size, u32 mode) {
    gSeqCalls++;
    gSeqData = data;
}

/* The game's sound-mode setter and its saved-options functions, which pass the mode in a byte. */
volatile s32 gSoundMode = -1;
volatile u32 gSetterCalls;
GAME void fn_8018A70C(s32 mode) {
    gSoundMode = mode;
    gSetterCalls++;
}
volatile s32 gSavedModeSeen = -1;
GAME void fn_8005582C(u8* modeByte) {
    gSavedModeSeen = *modeByte;
    fn_8018A70C(*modeByte);
}
GAME void fn_800558C8(u8* modeByte) { gSavedModeSeen = *modeByte; }

/* The DSP overload check: returns how many voices it stopped. */
volatile u32 gOverloadCalls;
u32 BreakLowerActiveDSPchannel(u8 limit) __asm__("BreakLowerActiveDSPchannel__FUc");
GAME u32 BreakLowerActiveDSPchannel(u8 limit) {
    gOverloadCalls++;
    return 1;
}

/* The jukebox's sound calls: each records what it was called with. */
volatile u32 gPlayedId, gStartedWithInfo, gStopMusicCalls, gStoppedHandle, gResumed, gInfoFlags;
static u32 gInfo[2];
GAME void fn_80188760(u32 soundId, u32 zero) { gPlayedId = soundId; }
GAME void fn_8018A570(u32 zero) { gStopMusicCalls++; }
u32* getSoundInfoFromID(u32 sys, u32 soundId) __asm__("getSoundInfoFromID__8SNVBasicFUl");
GAME u32* getSoundInfoFromID(u32 sys, u32 soundId) {
    gInfo[0] = gInfoFlags;
    return gInfo;
}
void stopSound(u32 handle, u32 zero) __asm__("stop__8SNVSoundFUl");
GAME void stopSound(u32 handle, u32 zero) { gStoppedHandle = handle; }
__attribute__((noipa, noinline, used, section(".jbstart"))) void startWithInfo(u32 sys, u32 soundId, u32 handle) {
    gStartedWithInfo = soundId;
}
__attribute__((noipa, noinline, used, section(".jbresume"))) void resumeDvdTask(void) { gResumed++; }

/* Driver paths the host runs with guest interrupts disabled: each notes the MSR it ran with. */
volatile u32 gMsrSeen = 0xFFFFFFFF;
GAME void fn_8019754C(void) {
    u32 msr;
    __asm__ volatile("mfmsr %0" : "=r"(msr));
    gMsrSeen = msr;
}

/* The sound manager's per-frame work on its sound-effect category lists. */
volatile u32 gCategoryCalls;
GAME void fn_80191A1C(u32 manager) { gCategoryCalls++; }
