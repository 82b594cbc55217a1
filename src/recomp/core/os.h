// The OS replacements' shared pieces: per-release boot constants, the initial stack top, the
// low-memory guard, guest strings and ranges confined to the guest window, and the process exit.
#pragma once

#include "recomp/ctx.h"
#include "recomp/release.h"

#include <cstddef>
#include <string_view>

namespace recomp {

// The game's _ctors label (start of its .ctors section).
u32 ctorTableAddress(Release r);
// Size of the disc's file-system table, which the console keeps at the top of MEM1.
u32 fstSize(Release r);
// Top of the arena: below the file-system table, 32-byte aligned.
u32 arenaHigh(Release r);

// The stack pointer the game's __init_registers loads (its first lis/ori pair).
u32 initialStackTop();
// Restores the boot-information words that game code overwrote; at most 20 report lines a run.
void checkLowMemory();

// The NUL-terminated guest string at addr, cut at the end of the guest window.
std::string_view guestString(u32 addr);
// Host pointer and usable length of length guest bytes at addr, clipped at the window's end.
u8* guestRange(u32 addr, u64 length, size_t& usable);

// The message-queue trace switch (TK_TRACE_MQ, present with any value); decided once.
bool traceMqOn();

// Arms the host timer of a guest alarm: ticks from now (or from the alarm's last deadline when
// continueFromLast and that is less than the delay ago), divided by the fast-forward factor.
void armAlarm(u32 alarm, s64 ticks, u32 handler, u64 period, bool continueFromLast);

// Flushes standard output, standard error and the run log, then ends the process with status
// without running static destructors: guest, timer and retrace threads may still be running.
[[noreturn]] void exitProcess(int status);

} // namespace recomp
