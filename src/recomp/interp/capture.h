// Frame capture: every game frame's GX command stream recorded into a tape, built and analysed at
// the frame end and published to the presenter; the ring that places malformed commands of
// replayed tapes.
#pragma once

#include "recomp/interp/tape.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace recomp::interp {

// Opens the capture of the next game frame (the frame gate's beginFrameCapture, on the game thread).
void startFrameCapture();
// Closes the frame; builds, analyses and publishes its tape (the frame gate's endFrameCapture).
void finishFrameCapture(u32 retraces);
// A capture is open and not paused.
bool isCapturing();
// A capture is open, paused or not (the GX call prologue joins other threads to it).
bool frameOpen();
// captureBase + the bytes recorded in the open segment; kNone when not capturing or paused.
u32 tapeOffset();
// The first byte of the capture buffer (null before the first capture).
u8* captureBuffer();
// The calling guest thread writes its GX commands into the frame's recording, when it has not
// joined this capture yet.
void joinCapture();
// Appends {tapeOffset, site} to the GX call index while capturing.
void recordGxCall(u32 site);
// Notes where the display copy's 8-byte destination value is expected.
void markDisplayCopy(u32 offset, u64 expected, u32 count);
// Around display-list recording: the list records into its own buffer, not into the tape.
void pauseCapture();
void resumeCapture();
// Places a malformed command's stream position within a replayed tape; empty when it lies in none.
std::string describeFifoFault(u64 position);

// The published tapes; all guarded by publishMutex().
struct PublishedTapes {
    TapeRef newestTape;
    TapeRef previousTape;
    std::deque<TapeRef> presentQueue; // not yet taken by the presenter, oldest first
    std::deque<TapeRef> retiredTapes;  // kept alive after leaving the published pair or the queue
};
std::mutex& publishMutex();
PublishedTapes& publishedTapes();

// Where a replayed copy of a tape lies in the graphics layer's command stream (size 0: empty).
struct PresentedStream {
    u64 position = 0;
    u32 size = 0;
    u64 tapeNumber = 0;
    u32 gameFrame = 0;
    std::shared_ptr<std::vector<GxCallMark>> gxCalls;
};
inline constexpr u32 kPresentedStreams = 16;
// The ring the replay writes (entry counter mod 16) and describeFifoFault reads.
struct PresentedRing {
    std::mutex mu;
    PresentedStream entries[kPresentedStreams];
    u32 counter = 0;
};
PresentedRing& presentedRing();

// The presentation test mode's handshake: the game thread waits after each publish while the
// flag stays set, until 20 s passed or the presenter's last present started over 0.5 s ago.
struct PresentTestHandshake {
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;
    std::atomic<s64> lastPresentStart{0}; // steady-clock ns, written by the presenter
};
PresentTestHandshake& presentTestHandshake();
// The game thread's side after a publish: raises the flag and waits until the presenter clears it,
// limitNs passed or no present started for 0.5 s. It leaves only with the handshake's mutex, which the
// presenter holds while guest memory is poisoned.
void waitForPresenter(PresentTestHandshake& h, s64 limitNs = 20'000'000'000);

namespace testing {
// Forgets every tape, table and counter of the capture (tape numbers start at 1 again).
void resetCapture();
// Captures opened and closed so far (any thread may read them).
u32 capturesBegun();
u32 capturesEnded();
} // namespace testing

} // namespace recomp::interp
