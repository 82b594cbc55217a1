// The presenter in the program: the replay it hands each pair to, the pacer's present time, the
// graphics layer's frame count and drain, the frame dumps of the test path, and the frame gate's
// present hook, which turns interpolated presentation on.
#include "recomp/frame_dump.h"
#include "recomp/gx_seam.h"
#include "recomp/interp/analysis.h"
#include "recomp/interp/judge.h"
#include "recomp/interp/present.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/text_groups.h"
#include "recomp/interp/view_pair.h"

#include <algorithm>
#include <iterator>
#include "recomp/pacing.h"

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
        const ReplayStats& r = replayStats();
        ReplayCounters c;
        c.blended = r.blended;
        c.snapped = r.snapped;
        c.reViewed = r.reViewed;
        c.cutPresents = r.cutPresents;
        for (int k = 0; k < 7; k++) c.snappedKind[k] = r.snappedKind[k];
        c.crossCamera = crossCameraValues();
        c.lightsBlended = r.lightsBlended;
        c.lightsUnpaired = r.lightsUnpaired;
        c.lightsJumped = r.lightsJumped;
        c.projectionsShared = r.projectionsShared;
        c.colorsBlended = r.colorsBlended;
        c.colorsSwitched = r.colorsSwitched;
        c.instancesLinear = r.instancesLinear;
        c.instancesSwitched = r.instancesSwitched;
        c.turnedBack = r.turnedBack;
        c.bornMoving = r.bornMoving;
        c.ownCamSkinned = r.ownCamSkinned;
        c.ownCamRigid = r.ownCamRigid;
        c.boxesBlended = r.boxesBlended;
        c.boxesCaptured = r.boxesCaptured;
        c.arraysBlended = r.arraysBlended;
        const TextStats& t = textStats();
        c.textGroups = t.groupsReplayed;
        c.textPanels = t.panelsBlended;
        c.textScrolled = t.groupsScrolled;
        c.textFaded = t.lettersFaded;
        return c;
    };
    s.clearReplayCounters = [](bool all) {
        ReplayStats& r = replayStats();
        for (u32& k : r.snappedKind) k = 0;
        if (!all) return;
        // Everything but the per-kind snaps is a summary counter.
        const ReplayStats kinds = r;
        r = ReplayStats{};
        std::copy(std::begin(kinds.snappedKind), std::end(kinds.snappedKind), r.snappedKind);
        textStats() = TextStats{};
    };
    s.blendedView = [](u16 view, float out[12]) { return blendedView(view, out); };
    Hooks h = hooks();
    h.present = [](bool lockstep) { present(lockstep); };
    h.resetTapes = [] { resetTapes(); };
    setHooks(h);
    return true;
}();
} // namespace

} // namespace recomp::interp
