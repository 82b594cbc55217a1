// The presenter in the program: the replay it hands each pair to, the pacer's present time, the
// graphics layer's frame count, drain and kept picture, the frame dumps of the test path, and the
// frame gate's present hook, which turns interpolated presentation on.
#include "recomp/core/gx_seam.h"
#include "recomp/devtools/frame_dump.h"
#include "recomp/interp/analysis.h"
#include "recomp/interp/judge.h"
#include "recomp/interp/present.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/text_groups.h"
#include "recomp/interp/view_pair.h"
#include "recomp/pacing/pacing.h"

#include "easel/easel.h"
#include "easel/gx/easel_gx.h"

namespace recomp::interp {

namespace {
[[maybe_unused]] const bool gInstalled = [] {
    PresenterServices& s = presenterServices();
    s.replay = [](const Tape* a, Tape& b, float alpha, u64 tag) { replay(a, b, alpha, tag); };
    s.attachJudgePair = [](const TapeRef& a, const TapeRef& b) { attachJudgeTapes(a, b); };
    s.presentTime = [] { return frame::presentTime(); };
    s.frameCount = [] { return easel_get_frame_count(); };
    s.claimDump = [](const std::string& name) { return reinterpret_cast<u64>(claimPresentDump(name)); };
    s.dumpWritten = [](u64 handle) { return framedumpLookup(reinterpret_cast<const void*>(handle)); };
    s.lateReadbacks = [] { efbApplyLateReadbacks(); };
    s.drainGx = [] { easel_gx_drain(); };
    s.matchReport = [](const Tape& a, const Tape& b, const Tape& c) { matchReport(a, b, c); };
    s.clearSavedSlots = [] { clearSavedSlots(); };
    s.armSelfCheck = [](bool on) { armSelfCheck(on); };
    s.resetSnapCounters = [] { resetSnapLineBudgets(); };
    s.replayCounters = [] {
        ReplayCounters c;
        c.stats = replayStats();
        c.text = textStats();
        c.crossCamera = crossCameraValues();
        return c;
    };
    s.clearReplayCounters = [](bool all) {
        // The per-kind snaps go with every trace line, the rest with the summary.
        ReplayStats& r = replayStats();
        if (!all) {
            for (u32& k : r.snappedKind) k = 0;
            return;
        }
        r = ReplayStats{};
        textStats() = TextStats{};
    };
    s.blendedView = [](u16 view, float out[12]) { return blendedView(view, out); };
    s.keepPicture = [] { easel_keep_last_picture(); };
    Hooks h = hooks();
    h.present = [](bool lockstep) { present(lockstep); };
    h.resetTapes = [] { resetTapes(); };
    setHooks(h);
    return true;
}();
} // namespace

} // namespace recomp::interp
