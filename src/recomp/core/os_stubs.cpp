// OS replacements that need no guest state of their own: caches and the locked cache, interrupt
// masks, contexts, reports and reset, modes, EXI, UART, debugger and processor registers.
#include "recomp/core/os.h"

#include "recomp/core/hle.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/log.h"

#include "port/log_line.h"
#include "port/settings/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace recomp {

namespace {
u32 gProgressiveMode = 0;
u32 gSoundMode = 1;

// The guest's report text as it comes (not always whole lines): standard output only.
void writeOut(std::string_view text) { port::detail::streamLine(text); }

// LCLoadBlocks / LCStoreBlocks: count blocks of 32 bytes, 0 meaning 128.
void copyBlocks(Ctx& c) {
    u64 bytes = c.r[5] == 0 ? 4096 : static_cast<u64>(c.r[5]) * 32;
    size_t dstRoom = 0, srcRoom = 0;
    u8* dst = guestRange(c.r[3], bytes, dstRoom);
    u8* src = guestRange(c.r[4], bytes, srcRoom);
    std::memmove(dst, src, std::min(dstRoom, srcRoom));
}
} // namespace

// [SECTION] Interrupt masks: no interrupt controller is modelled

HLE(__OSSetInterruptHandler) { c.r[3] = 0; }
HLE(__OSUnmaskInterrupts) { c.r[3] = 0; }
HLE(__OSMaskInterrupts) { c.r[3] = 0; }

// [SECTION] Caches: guest memory is coherent host memory

HLE(DCFlushRange) { (void)c; }
HLE(DCFlushRangeNoSync) { (void)c; }
HLE(DCStoreRange) { (void)c; }
HLE(DCStoreRangeNoSync) { (void)c; }
HLE(ICInvalidateRange) { (void)c; }
HLE(DCInvalidateRange) { efbCpuWrite(c.r[3], static_cast<s32>(c.r[4])); }

// dcbz on every 32-byte block the range touches; no watch report, no register test.
HLE(DCZeroRange) {
    u32 addr = c.r[3];
    u64 len = c.r[4];
    if (len == 0) return;
    u32 start = addr & ~31u;
    u64 bytes = ((addr & 31u) + len + 31) & ~u64{31};
    size_t usable = 0;
    u8* p = guestRange(start, bytes, usable);
    std::memset(p, 0, usable);
}

// The locked cache always exists in the window and transfers complete at once.
HLE(LCEnable) { (void)c; }
HLE(LCDisable) { (void)c; }
HLE(LCQueueWait) { (void)c; }
HLE(LCLoadBlocks) { copyBlocks(c); }
HLE(LCStoreBlocks) { copyBlocks(c); }

// [SECTION] Contexts, errors, reset, modes

HLE(OSClearContext) { (void)c; }
HLE(OSSetCurrentContext) { (void)c; }
HLE(OSFillFPUContext) { (void)c; }
HLE(OSSetErrorHandler) { c.r[3] = 0; }

HLE(OSPanic) {
    std::string file(guestString(c.r[3]));
    std::string message(guestString(c.r[5]));
    fatal("OSPanic %s:%u: %s", file.c_str(), c.r[4], message.c_str());
}

HLE(OSReport) { writeOut(guestString(c.r[3])); }

HLE(OSResetSystem) {
    log("[os] OSResetSystem(%u, %08X, %u)", c.r[3], c.r[4], c.r[5]);
    exitProcess(0);
}

HLE(OSGetResetSwitchState) { c.r[3] = 0; }
HLE(OSGetResetCode) { c.r[3] = 0; }
HLE(OSGetProgressiveMode) { c.r[3] = gProgressiveMode; }
HLE(OSSetProgressiveMode) { gProgressiveMode = c.r[3]; }
HLE(OSGetSoundMode) { c.r[3] = gSoundMode; }
HLE(OSSetSoundMode) { gSoundMode = c.r[3]; }

// Settings 1..5 choose the European game's languages 0..4; anything else is language 0.
HLE(OSGetLanguage) {
    u32 v = static_cast<u32>(port::settings().enhancements.pal_language) - 1;
    c.r[3] = v < 5 ? v : 0;
}

// [SECTION] EXI, UART, debugger

HLE(EXIProbe) { c.r[3] = 0; }
HLE(EXIProbeEx) { c.r[3] = 0xFFFFFFFF; }
HLE(EXISelect) { c.r[3] = 0; }
HLE(EXIDeselect) { c.r[3] = 0; }
HLE(EXIImmEx) { c.r[3] = 0; }
HLE(EXILock) { c.r[3] = 0; }
HLE(EXIUnlock) { c.r[3] = 1; }
HLE(InitializeUART) { c.r[3] = 0; }
HLE(ReadUARTN) { c.r[3] = 0; }

HLE(WriteUARTN) {
    size_t usable = 0;
    const u8* p = guestRange(c.r[3], c.r[4], usable);
    writeOut({reinterpret_cast<const char*>(p), usable});
    c.r[3] = 0;
}

HLE(DBInit) { (void)c; }
HLE(DBPrintf) { writeOut(guestString(c.r[3])); }

// [SECTION] Processor registers

HLE(PPCMfmsr) { c.r[3] = c.msr; }
HLE(PPCMtmsr) { c.msr = c.r[3]; }
HLE(PPCMfhid2) { c.r[3] = c.mfspr(920); }
HLE(PPCMthid2) { c.mtspr(920, c.r[3]); }
HLE(PPCSync) { (void)c; }
HLE(PPCHalt) {
    (void)c;
    fatal("PPCHalt");
}

} // namespace recomp
