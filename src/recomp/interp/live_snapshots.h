// Live vertex-array snapshots: outside frame capture, the parts of the vertex arrays a draw reads
// are copied into per-frame arenas and the stream's array commands pointed at the copies before the
// FIFO processor can read them; and the race check that reports guest stores into arrays an
// unprocessed draw still reads live.
#pragma once

#include "recomp/ctx.h"

namespace recomp::interp {

// GXBegin, before the host GXBegin (a held batch: when it is finally written).
void prepareDrawArrays(u32 format, u32 count);
// Every gather-pipe write that goes to the stream.
void appendSnapshotBytes(u32 value, s32 bytes);
// The open batch is closed, before the host GXEnd.
void snapshotDrawArrays();
// GXCallDisplayList, before the host GXCallDisplayList.
void snapshotDisplayList(const u8* bytes, u32 size);
// After the host GXEnd of a batch and after the host GXCallDisplayList.
void noteArrayUse();
// The store watch's race check (reportVtxRace and vtxRaceCheckOn of gx_seam.h): a guest store of
// `bytes` at address hits a range an unprocessed draw reads live (logged here).
bool findVtxRace(u32 address, u32 bytes);
bool raceCheckOn();
// Every game-frame end, after the open batch was closed.
void vtxSnapFrameEnd();
// The stream now holds the live address of this array (GXSetArray).
void forgetLivePointer(u32 index);
// GXInvalidateVtxCache: the frame's copies are not reused.
void clearLiveSnapshotCache();

// -1 when the variable is unset or empty, 0 when it begins with "0", else 1.
int envTristate(const char* name);

// Figures of the live snapshots, for the benchmark.
struct LiveSnapshotStats {
    u64 bytesCopied;  // since the last frame end
    u32 arenas;       // arenas that exist (three, more while the FIFO processor lags)
    u64 raceHitsTotal;
};
LiveSnapshotStats liveSnapshotStats();

namespace testing {
void resetLiveSnapshots();
// Overrides the switches (-1 unset, 0 off, 1 on).
void setLiveSnapshotSwitches(int snap, int race, int log);
// Requests larger than this take a block of their own.
inline constexpr u32 kBigBlockThreshold = 0x40000;
// The arena block of `bytes`; the pointer stays valid until its arena is recycled.
u8* arenaAllocForTest(u32 bytes);
bool arenaBlockIsBig(const u8* block);
// Hit counts of the display-list cache (cache hits, variants in use of a list, the slot last filled).
u32 displayListCacheHits();
// A range [lo, hi) of MEM1 offsets read live by a draw at stream position `position`.
void queueLiveRange(u32 lo, u32 hi, u64 position);
} // namespace testing

} // namespace recomp::interp
