// The presenter's services in the program: the pacer's present time, the graphics layer's frame
// count and drain, and the frame dumps of the test path.
#include "recomp/frame_dump.h"
#include "recomp/interp/analysis.h"
#include "recomp/interp/present.h"
#include "recomp/pacing.h"

#include "easel/easel.h"
#include "easel/gx/easel_gx.h"

namespace recomp::interp {

namespace {
[[maybe_unused]] const bool gInstalled = [] {
    PresenterServices& s = presenterServices();
    s.presentTime = [] { return frame::presentTime(); };
    s.frameCount = [] { return easel_get_frame_count(); };
    s.claimDump = [](const std::string& name) { return reinterpret_cast<u64>(claimPresentDump(name)); };
    s.dumpWritten = [](u64 handle) { return framedumpLookup(reinterpret_cast<const void*>(handle)); };
    s.lateReadbacks = [] { efbApplyLateReadbacks(); };
    s.drainGx = [] { easel_gx_drain(); };
    s.matchReport = [](const Tape& a, const Tape& b, const Tape& c) { matchReport(a, b, c); };
    return true;
}();
} // namespace

} // namespace recomp::interp
