// The frame capture: the capture buffer, the start and end of a game frame's capture, other guest
// threads joining it, the GX call index, building and publishing tapes, and the text that places a
// malformed command within a replayed tape.
#include "recomp/interp/capture.h"

#include "recomp/interp/analysis.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture_state.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/markers.h"
#include "recomp/interp/texture_snapshots.h"
#include "recomp/interp/vertex_scan.h"
#include "recomp/core/guest_calls.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"
#include "recomp/core/sched.h"
#include "recomp/tags/hero_track.h"

#include "easel/gx/easel_gx.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace recomp::interp {

namespace {

// Records a game frame's GX commands into one large buffer and turns them into a Tape at the frame
// end. startFrameCapture clears the per-frame tables and begins recording; finishFrameCapture
// scans the buffer, copies it and the tables into a new tape, analyses that against the last tape,
// queues the pair for the planner and publishes it. The working state belongs to the guest threads
// and has no lock, while the published tapes and the presented ring are shared under their own
// mutexes. A frame that nearly fills the buffer yields no tape.
thread_local s32 t_threadGeneration = 0;
std::atomic<u32> gBegun{0}, gEnded{0};

// The capture buffer: anonymous memory reads as zero and takes pages only as frames fill them.
u8* allocateCaptureBuffer() {
    void* p = mmap(nullptr, kCaptureBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fatal("frame capture: no memory for the %u MiB capture buffer", kCaptureBytes >> 20);
    return static_cast<u8*>(p);
}

void clearWorkingTables(WorkingTables& w) {
    // forEachTable walks two table sets in parallel, so w is passed twice and the second argument
    // ignored. gxCalls is a member of WorkingTables itself, outside the shared CapturedTables, and
    // needs its own clear.
    forEachTable(w, w, [](auto& table, auto&) { table.clear(); });
    w.gxCalls.clear();
}

// Moves a working table into the tape, leaving the working one empty with room of the same size
// reserved, so the next frame fills it without growing it again.
template <class T>
void moveOut(std::vector<T>& from, std::vector<T>& to) {
    // Read before the move, because the move gives the storage to the tape.
    const size_t room = from.capacity();
    to = std::move(from);
    from = std::vector<T>();
    from.reserve(room);
}

void moveTables(WorkingTables& w, Tape& t) {
    // Held by shared pointer so that a PresentedStream can keep the call marks without keeping the
    // tape.
    t.gxCalls = std::make_shared<std::vector<GxCallMark>>();
    moveOut(w.gxCalls, *t.gxCalls);
    forEachTable(w, t, [](auto& from, auto& to) { moveOut(from, to); });
}

void publish(CaptureState& s, const TapeRef& tape) {
    // lastTape and lastTapeBefore are the capture's own history for the next analysis; the lists
    // below are the ones shared with other threads. After tapes 1, 2 and 3, previousTape is 2,
    // newestTape is 3 and tape 1 sits in retiredTapes.
    s.lastTapeBefore = s.lastTape;
    s.lastTape = tape;
    {
        std::lock_guard<std::mutex> lock(publishMutex());
        PublishedTapes& p = publishedTapes();
        if (p.previousTape) p.retiredTapes.push_back(std::move(p.previousTape));
        while (p.retiredTapes.size() > 6) p.retiredTapes.pop_front();
        p.previousTape = std::move(p.newestTape);
        p.newestTape = tape;
        p.presentQueue.push_back(tape);
        // When tapes are not taken, a ninth one pushes the oldest out of the queue. It goes to
        // retiredTapes instead of being released here; that list was trimmed above, so it can
        // exceed 6 until the next publish.
        while (p.presentQueue.size() > 8) {
            p.retiredTapes.push_back(std::move(p.presentQueue.front()));
            p.presentQueue.pop_front();
        }
    }
    // Waits after the lock's scope has ended; waiting inside it would block everyone who needs
    // publishMutex for as long as the wait lasts.
    if (captureSwitches().test != 0) waitForPresenter(presentTestHandshake());
}

// The hero-track record of the track log.
void writeHeroTrack(Tape& t) {
    if (!trackLogOpen()) return;
    t.heroTrackFlags = readHeroTrack(t.heroTrack) ? 1 : 0;
    const float* h = t.heroTrack;
    trackLog("HT %llu f%u %d %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", static_cast<unsigned long long>(t.number),
             t.gameFrame, t.heroTrackFlags, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]);
}

void locateDisplayCopy(CaptureState& s, Tape& t, u32 size) {
    const u32 i = s.pendingCopyOffset;
    // Cleared before the search, so one note serves one tape whether or not the value is found.
    s.pendingCopyOffset = kNone;
    if (i == kNone) return;
    // The 8 bytes must lie wholly inside the 64-byte window and the recorded size. With i = 100 in
    // a longer tape, e is 164 and the last start tried is 156. Without a match the tape's fields
    // keep their defaults.
    const u32 e = static_cast<u32>(std::min<u64>(u64{i} + 64, size));
    for (u64 p = i; p + 8 <= e; p++) {
        if (load_be64(s.buffer + p) == s.pendingCopyValue) {
            t.displayCopyOffset = static_cast<u32>(p);
            t.displayCopyFrame = s.pendingCopyFrame;
            return;
        }
    }
}

// Markers opened by hooks are closed within the frame; one left open would keep affecting every
// later frame, so it is reset (with one warning per process).
void resetOpenMarkers(CaptureState& s) {
    const bool open = s.lockedDepth || s.untaggedDepth || s.posAsTexDepth || s.projTexDepth || !s.skyStack.empty() ||
                      s.groupOwnerNesting;
    if (!open) return;
    if (!s.markersWarned) {
        s.markersWarned = true;
        log("[interp] capture markers left open at a frame end (locked %d, untagged %d, position as texture %d, "
            "projected texture %d, sky %zu, group owner %d); reset",
            s.lockedDepth, s.untaggedDepth, s.posAsTexDepth, s.projTexDepth, s.skyStack.size(), s.groupOwnerNesting);
    }
    s.lockedDepth = s.untaggedDepth = s.posAsTexDepth = s.projTexDepth = 0;
    s.skyStack.clear();
    s.groupOwnerNesting = 0;
    s.groupOwnerId = 0;
}

} // namespace

CaptureState& captureState() {
    static CaptureState* s = [] {
        auto* c = new CaptureState;
        // The slot arrays have no initialiser in the struct, so they would hold indeterminate
        // values without these fills; -1 means that a slot has no value yet.
        std::fill(std::begin(c->slotValue), std::end(c->slotValue), -1);
        std::fill(std::begin(c->judderSlotValue), std::end(c->judderSlotValue), -1);
        return c;
    }();
    return *s;
}

void startFrameCapture() {
    // A draw open in the stream now would have its first bytes outside the recording.
    gxHoldOpenDraws();
    CaptureState& s = captureState();
    if (!s.buffer) s.buffer = allocateCaptureBuffer();
    s.captureBase = 0;
    clearWorkingTables(s.work);
    s.openSpan = -1;
    s.shadowCamera = ShadowCamera{};
    s.firstWaitingValue = 0;
    s.currentGroup = 0;
    s.groupNesting = 0;
    std::fill(std::begin(s.slotValue), std::end(s.slotValue), -1);
    std::fill(std::begin(s.judderSlotValue), std::end(s.judderSlotValue), -1);
    s.lastProjectionValue = -1;
    s.scopeOccurrences.clear();
    s.keyOccurrences.clear();
    s.lastSiteHash = 0;
    // A frame begun by a thread outside the current generation starts a new one, with recording
    // unshared again. The first frame finds 0 against 1 and moves both to 2. Threads that joined
    // under the old number then differ from captureGeneration, so joinCapture admits them anew.
    if (t_threadGeneration != s.captureGeneration) {
        s.captureGeneration++;
        easel_gx_share_recording(0);
        t_threadGeneration = s.captureGeneration;
    }
    easel_gx_begin_record(s.buffer, kCaptureBytes);
    // The tape may begin in the middle of the game's frame (a buffer swap in a retrace callback ends
    // it): its draws must not rely on vertex state written into the tape before.
    easel_gx_rewrite_vertex_state();
    gBegun++;
    s.capturing = true;
    s.frameOpen = true;
    s.paused = false;
    beginVertexScan();
    const CaptureSwitches& sw = captureSwitches();
    const u32 frame = gxFrameCount() + 1;
    // Both limits are inclusive: with tagFirst 10 and tagLast 12, frames 10, 11 and 12 are logged.
    // The signed 64-bit type holds any u32 frame and still leaves -1 for off, which
    // tagLogFrameActive tests.
    s.tagLogFrame = sw.tagLog && frame >= sw.tagFirst && frame <= sw.tagLast ? s64{frame} : -1;
}

void finishFrameCapture(u32 retraces) {
    CaptureState& s = captureState();
    if (!s.capturing) return;
    s64 mark = steadyNanos();
    const s64 t0 = mark;
    // A frame end inside an open draw (a retrace callback's buffer swap) moves the whole draw to the
    // next frame: the tape ends before its header.
    if (!s.paused) gxHoldOpenDraws();
    // A paused capture has no open segment to end, so captureBase alone is the size. With a base
    // of 3000 and 500 bytes in the segment the size is 3500, or 3000 when paused.
    const u32 size = s.captureBase + (s.paused ? 0 : easel_gx_end_record());
    std::vector<SnapshotBytes> streams;
    std::vector<TapeArrayRef> records;
    u64 streamBytes = 0;
    // The scan results stay in locals because the tape is created only once the size has been
    // accepted.
    scanFrameVertices(s.buffer, size, streams, streamBytes, records);
    std::vector<std::shared_ptr<const SnapshotBytes>> copies;
    u64 copyBytes = 0;
    collectTextureCopies(copies, copyBytes);
    closeSpanAt(size);
    openDraw(0);
    resetOpenMarkers(s);
    s.capturing = false;
    s.frameOpen = false;
    gEnded++;
    if (s.tagLogFrame != -1 && captureSwitches().tagLog) std::fflush(captureSwitches().tagLog);
    const u32 scanMicros = static_cast<u32>(elapsedMicros(mark));
    // A recording that ends within 4 KiB of the buffer's end is treated as too large: the limit is
    // 67,104,768 bytes. The return comes before tapeCounter and lastTape change, so the next tape
    // takes the next number and is compared with the last one built.
    if (u64{size} + 4096 >= kCaptureBytes) {
        if (!s.dropLogged) {
            s.dropLogged = true;
            log("[interp] frame larger than %u MiB; dropped", kCaptureBytes >> 20);
        }
        return;
    }
    auto tape = std::make_shared<Tape>();
    Tape& t = *tape;
    t.number = ++s.tapeCounter;
    t.gameFrame = gxFrameCount() + 1;
    appendBytes(t.bytes, s.buffer, size);
    moveTables(s.work, t);
    const u32 valueCount = static_cast<u32>(t.values.size());
    // A text group may end beyond the values captured. With 40 values, an end of 50 becomes 40, so
    // walking a group stays inside t.values.
    for (TextGroup& g : t.textGroups) g.end = std::min(g.end, valueCount);
    t.shadowCamera = s.shadowCamera;
    t.vertexStreams = std::move(streams);
    t.vertexRecords = std::move(records);
    t.vertexScanBytes = streamBytes;
    t.textureCopies = std::move(copies);
    t.textureCopyBytes = copyBytes;
    t.retraces = retraces;
    t.scanMicros = scanMicros;
    writeHeroTrack(t);
    t.buildMicros = static_cast<u32>(elapsedMicros(mark));
    locateDisplayCopy(s, t, size);
    if (s.lastTape) {
        t.cutMicros = analyzeTape(*s.lastTape, t);
        // The jerk measurement needs three tapes in an unbroken chain, so both previous links are
        // tested; having older tapes is not enough.
        if (judderLogOpen() && s.lastTapeBefore && s.lastTape->previous == s.lastTapeBefore.get() &&
            t.previous == s.lastTape.get()) {
            measureJerk(*s.lastTapeBefore, *s.lastTape, t);
            t.jerkMicros = static_cast<u32>(elapsedMicros(mark));
        }
        writeTagLogStatistics(t);
    }
    t.endTime = steadyNanos();
    t.closeMicros = static_cast<s32>((t.endTime - t0) / 1000);
    if (judderTraceOpen())
        judderTrace("T %llu %u %.1f %u %u %u\n", static_cast<unsigned long long>(t.number), t.retraces,
                    microsSinceEpoch(t.endTime), static_cast<u32>(t.closeMicros), t.cut ? 1u : 0u, gxFrameCount());
    // The replay's per-tape work (the tape's matrix forms, the plan of the pair it ends) goes to
    // the planner thread, before the tape is published and the game thread may wait in publish.
    queuePairWork(t.previous == s.lastTape.get() ? s.lastTape : nullptr, tape);
    // Comes last because publish replaces lastTape, which the analysis and the pair work above
    // still use as this tape's predecessor.
    publish(s, tape);
}

bool isCapturing() {
    const CaptureState& s = captureState();
    return s.capturing && !s.paused;
}

bool frameOpen() { return captureState().frameOpen; }

u32 tapeOffset() {
    const CaptureState& s = captureState();
    if (!s.capturing || s.paused) return kNone;
    return s.captureBase + easel_gx_record_size();
}

u8* captureBuffer() { return captureState().buffer; }

void joinCapture() {
    CaptureState& s = captureState();
    // Tests frameOpen and not isCapturing, so a thread can also join while the recording is
    // paused. The matching generation makes later calls from the same thread return at once.
    if (!s.frameOpen || t_threadGeneration == s.captureGeneration) return;
    easel_gx_share_recording(1);
    t_threadGeneration = s.captureGeneration;
    if (s.joinsLogged < 8) {
        s.joinsLogged++;
        log("[interp] guest thread %08X joins the frame capture (GX calls outside the drawing thread)",
            sched::currentThreadAddress());
    }
}

void recordGxCall(u32 site) {
    if (!isCapturing()) return;
    // Marks must be appended in stream order, since describeFifoFault searches this list by binary
    // search on the offset.
    captureState().work.gxCalls.push_back({tapeOffset(), site});
}

void markDisplayCopy(u32 offset, u64 expected, u32 count) {
    CaptureState& s = captureState();
    if (!isCapturing() || offset == kNone) return;
    // One note is held at a time: a later display copy in the frame replaces an earlier one.
    s.pendingCopyOffset = offset;
    s.pendingCopyValue = expected;
    s.pendingCopyFrame = count;
}

std::string describeFifoFault(u64 position) {
    PresentedRing& ring = presentedRing();
    std::shared_ptr<std::vector<GxCallMark>> calls;
    u64 tape = 0;
    u32 frame = 0, size = 0, offset = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(ring.mu);
        // Visits all 16 entries starting at counter mod 16, so a counter of 18 goes from entry 2
        // round to entry 1. There is no break, so the last match in that order is kept.
        for (u32 k = 0; k < kPresentedStreams; k++) {
            const PresentedStream& e = ring.entries[(ring.counter + k) % kPresentedStreams];
            if (e.size == 0 || position < e.position || position >= e.position + e.size) continue;
            found = true;
            tape = e.tapeNumber;
            frame = e.gameFrame;
            size = e.size;
            offset = static_cast<u32>(position - e.position);
            // Copying the pointer keeps the marks alive after the lock is released, even if the
            // ring entry is overwritten while the text is built.
            calls = e.gxCalls;
        }
    }
    if (!found) return {};
    char head[128];
    std::snprintf(head, sizeof head, "in the replay of game frame %u (tape %llu) at offset %u of %u", frame,
                  static_cast<unsigned long long>(tape), offset, size);
    std::string text = head;
    if (!calls) return text;
    text += "; GX calls before it (bytes before the bad one): ";
    // Finds the first mark past the fault, so a mark exactly at the offset still counts as before
    // it. With marks at 100, 400, 900 and 1200 and a fault at 1000, the loop steps back and prints
    // distances 100, 600 and 900; it stops after four.
    const auto after = std::upper_bound(calls->begin(), calls->end(), offset,
                                        [](u32 o, const GxCallMark& m) { return o < m.offset; });
    int written = 0;
    for (auto it = after; it != calls->begin() && written < 4;) {
        --it;
        char part[48];
        std::snprintf(part, sizeof part, "%s-%u B: ", written ? "; " : "", offset - it->offset);
        text += part;
        text += describeGuestAddress(it->site);
        written++;
    }
    return text;
}

std::mutex& publishMutex() {
    // Allocated and never deleted, like the other shared objects below, so threads still running
    // at process exit do not meet a destroyed mutex.
    static std::mutex* m = new std::mutex;
    return *m;
}

PublishedTapes& publishedTapes() {
    static PublishedTapes* p = new PublishedTapes;
    return *p;
}

PresentedRing& presentedRing() {
    static PresentedRing* r = new PresentedRing;
    return *r;
}

void waitForPresenter(PresentTestHandshake& h, s64 limitNs) {
    std::unique_lock<std::mutex> lock(h.mu);
    h.waiting = true;
    const s64 began = steadyNanos();
    while (h.waiting) {
        const s64 now = steadyNanos();
        if (now - began > limitNs) break;
        const s64 last = h.lastPresentStart.load();
        // Until a first present has been noted, lastPresentStart is 0 and only limitNs can end the
        // wait early.
        if (last != 0 && now - last > 500'000'000) break;
        // The 50 ms timeout makes the loop recheck both time limits even if nobody notifies. The
        // mutex is released during the wait, which lets the presenter clear the flag.
        h.cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    h.waiting = false;
}

PresentTestHandshake& presentTestHandshake() {
    static PresentTestHandshake* h = new PresentTestHandshake;
    return *h;
}

namespace testing {
u32 capturesBegun() { return gBegun.load(); }
u32 capturesEnded() { return gEnded.load(); }
void resetCapture() {
    CaptureState& s = captureState();
    if (s.capturing && !s.paused) easel_gx_end_record();
    u8* buffer = s.buffer;
    // Rebuilt in place, so references obtained from captureState stay usable. The buffer pointer
    // is carried across to keep the existing mapping, and the slot arrays need their -1 fills
    // again.
    s.~CaptureState();
    new (&s) CaptureState;
    s.buffer = buffer;
    std::fill(std::begin(s.slotValue), std::end(s.slotValue), -1);
    std::fill(std::begin(s.judderSlotValue), std::end(s.judderSlotValue), -1);
    t_threadGeneration = 0;
    {
        std::lock_guard<std::mutex> lock(publishMutex());
        publishedTapes() = PublishedTapes{};
    }
    std::lock_guard<std::mutex> lock(presentedRing().mu);
    for (PresentedStream& e : presentedRing().entries) e = PresentedStream{};
    presentedRing().counter = 0;
}
} // namespace testing

} // namespace recomp::interp
