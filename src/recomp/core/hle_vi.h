// VI replacements and the retrace thread, which posts a retrace interrupt at the console's field
// rate.
#pragma once

#include "recomp/core/sched.h"
#include "recomp/ctx.h"

#include <optional>

namespace recomp {

// Guest boot, once, after OSInit: allocates the retrace queue and starts the retrace thread.
void startRetraceThread();
// Shutdown: stops the retrace thread and joins it.
void stopRetraceThread();
// Body of the retrace thread.
void retraceThread();
// The retrace interrupt handler.
void onRetrace(Ctx& ctx);
// 50 Hz on the European release unless video.pal60, else 60000/1001 Hz; read every period.
double retraceRate();
// Retraces delivered so far.
u32 retraceCount();
// The retrace count handed to frame interpolation at a frame end.
u32 presentRetraceCount();
// True on the European release, whose display copy ends the frame.
bool frameEndAtDisplayCopy();
// The last VISetBlack value.
bool viBlack();
// VI register reads from the hardware-register dispatch (0xCC002000..0xCC002FFF).
u32 viRegisterRead(u32 address, int size);

// The game's VI message-queue object sVIMessageQueue, at its US address: a base word, an interval
// word, then from +8 the message queue that receives a message every retrace.
inline constexpr u32 kViMessageObjectUs = 0x803A3600;
inline constexpr u32 kViMessageQueueOffset = 8;
// The object's address on the running release; nullopt (after the miss line) when it has none.
std::optional<u32> viMessageObject();

namespace testing {
// Retraces the thread's schedule has called for so far (at the fast-forward factor while that is on), paused
// time aside: more than retraceCount() by those a late thread or a game still busy with the last one lost.
double retracesScheduled();
// Replaces how the retrace thread posts its interrupt (null restores postInterrupt).
void setRetracePost(void (*post)(sched::IrqHandler h));
// Sets or clears the retrace thread's run flag (a test running the body on its own thread).
void setRetraceRunning(bool on);
} // namespace testing

} // namespace recomp
