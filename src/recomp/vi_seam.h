// What the runtime core needs of the VI replacements: register reads and the retrace count.
// The VI side installs its functions at start-up; until then reads give 0.
#pragma once

#include "recomp/ctx.h"

#include <optional>

namespace recomp {

using ViRegisterReadFn = u32 (*)(u32 addr, int size);
using RetraceCountFn = u32 (*)();

// Installs the VI register read (hardware registers 0xCC002000..0xCC002FFF).
void setViRegisterReadHook(ViRegisterReadFn fn);
// Installs the source of the retrace count shown by the scheduler dump.
void setRetraceCountHook(RetraceCountFn fn);

// The game's VI message-queue object sVIMessageQueue, at its US address: a base word, an interval
// word, then from +8 the message queue that receives a message every retrace.
inline constexpr u32 kViMessageObjectUs = 0x803A3600;
inline constexpr u32 kViMessageQueueOffset = 8;
// The object's address on the running release; nullopt (after the miss line) when it has none.
std::optional<u32> viMessageObject();

// A VI register read through the installed hook; 0 without one.
u32 viRegisterReadHooked(u32 addr, int size);
// The retrace count through the installed hook; 0 without one.
u32 retraceCountHooked();

} // namespace recomp
