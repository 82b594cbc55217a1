// The replay driver: copy of the newer tape, choice of the older one, the blending stages in order,
// the display-copy tag and the submission between state-slot commands.
#include "recomp/interp/replay.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/replay_state.h"

#include "easel/gx/easel_gx.h"

#include <mutex>

namespace recomp::interp {

namespace {
u64 gSavedSlot[4] = {};
bool gSelfCheck = false;
} // namespace

ReplayStats& replayStats() {
    static ReplayStats s;
    return s;
}

ReplayScratch& replayScratch() {
    static ReplayScratch* s = new ReplayScratch;
    return *s;
}

u32 crossCameraValues() { return replayScratch().crossCamera; }

void clearSavedSlots() {
    for (u64& s : gSavedSlot) s = 0;
}

void armSelfCheck(bool on) { gSelfCheck = on; }
bool selfCheckArmed() { return gSelfCheck; }
void resetSnapLineBudgets() {
    for (u32& n : replayScratch().snapLines) n = 0;
}

u64 replay(const Tape* a, Tape& b, float alpha, u64 copyTag) {
    ReplayScratch& s = replayScratch();
    // 1. The private copy every patch goes into.
    s.out.assign(b.bytes.begin(), b.bytes.end());
    s.crossCamera = 0;
    // 2. The older tape only when it is b's own previous frame and no camera cut lies between.
    if (a && a != b.previous) a = nullptr;
    if (a && b.cut) {
        a = nullptr;
        replayStats().cutPresents++;
    }
    const bool blending = a && alpha < 1.0f;
    if (blending) {
        if (gSelfCheck) {
            // The rebuild at alpha 1 is no part of this present's count of cross-camera values.
            runSelfCheck(*a, b);
            s.crossCamera = 0;
        }
        prepareBlend(*a, b, alpha);
        runInstanceGroups(*a, b, alpha);
        runValueLoop(*a, b, alpha);
        writeGroupLogXV(b);
        replayTextGroups(a, b, alpha);
        shareProjections(b);
    }
    runLateStages(a, b, alpha, blending);
    // The display copy's destination names this present.
    if (copyTag != 0 && b.displayCopyOffset != kNone && u64{b.displayCopyOffset} + 8 <= s.out.size())
        storeBe64(s.out.data() + b.displayCopyOffset, copyTag);
    writeSprayLog(a, b, alpha, blending);

    // Submission: each replay of tape n starts from the state saved after the last replay of n - 1.
    const u64 seq = b.number;
    const u8 slot = static_cast<u8>(seq % 4);
    if (seq >= 2 && gSavedSlot[(seq - 1) % 4] == seq - 1) easel_gx_restore_state(static_cast<u8>((seq - 1) % 4));
    const u8 again = b.presented.exchange(1);
    easel_gx_set_efb_copy_mode(static_cast<u8>(0x80 | again << 6 | slot));
    {
        PresentedRing& ring = presentedRing();
        std::lock_guard<std::mutex> lock(ring.mu);
        PresentedStream& e = ring.entries[ring.counter % kPresentedStreams];
        e.position = easel_gx_stream_position();
        e.size = static_cast<u32>(s.out.size());
        e.tapeNumber = seq;
        e.gameFrame = b.gameFrame;
        e.gxCalls = b.gxCalls;
        ring.counter++;
    }
    easel_gx_replay(s.out.data(), static_cast<u32>(s.out.size()));
    easel_gx_save_state(slot);
    gSavedSlot[slot] = seq;
    return seq;
}

} // namespace recomp::interp
