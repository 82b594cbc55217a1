// The DVD replacements' timing model, destination check and served-file routing, for the drive
// thread and for tests.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// The speed factor of a TK_DVD_SPEED text: 1 / the number for a finite number above 0, else the
// default 0.1 (as if the drive ran ten times faster than the console's).
double dvdSpeedFactor(const char* text);
// Modelled drive time of a read in seconds: (bytes / 3,000,000 + 0.01) x the factor of TK_DVD_SPEED.
double dvdTransferDelay(u32 bytes);
// True when [destination, destination + size) lies in memory the game allocates reads into;
// otherwise logs the refusal with the label and the caller's link register.
bool checkDvdDestination(u32 destination, u32 size, const char* label, u32 lr);

// The served-file id of a disc path (first provider that serves it), or -1.
s32 findServedFile(const char* path);
// The size of a served file's bytes.
u32 servedFileSize(s32 id);
// Reads from a served file into host memory: bytes copied (the rest of length zeroed), or -1.
s32 readServedFile(s32 id, void* dst, s32 length, s32 offset);

// Warnings of the drive so far: reads issued while the file's previous read was in flight, and
// reads that repeated the previous offset and size.
u32 dvdOverlapWarnings();
u32 dvdRepeatWarnings();

namespace testing {
// Overrides TK_DVD_ASYNC: true reads at once on the calling thread ("old"), false queues reads.
void setDvdAsyncOld(bool old);
} // namespace testing

} // namespace recomp
