// Helpers of the frame-capture tests: a fresh capture with the GX replacements, frames captured
// around a test's GX calls, and the tapes they leave.
#pragma once

#include "gx_game/gx_game_util.h"

#include "recomp/gx/gx_capture.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_state.h"
#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/live_snapshots.h"
#include "recomp/interp/texture_snapshots.h"
#include "recomp/interp/vertex_scan.h"
#include "recomp/tags/tag_hooks.h"

#include "port/install_state.h"

#include <functional>

namespace interptest {

using namespace recomp;
using namespace recomp::interp;
using gxgame::call;
using gxgame::context;
using gxgame::pipe;
using gxgame::putFloats;
using gxgame::putWords;

// The camera matrix address the capture reads views from (US release).
inline constexpr u32 kCamera = 0x803A3820 + 396;

// Guest memory, the GX replacements and the host API at start-up, an empty FIFO, and every table
// of the capture, the scans and the snapshots forgotten; the frame capture installed.
inline void freshCapture() {
    gxgame::freshReplacements();
    port::installState().runningRelease = 0;
    interp::testing::resetCapture();
    interp::testing::resetVertexScan();
    interp::testing::resetTextureSnapshots();
    interp::testing::resetLiveSnapshots();
    interp::testing::resetTagHooks();
    interp::testing::rereadCaptureSwitches();
    setGxCapture(&frameCapture());
}

inline TapeRef newestTape() {
    std::lock_guard<std::mutex> lock(publishMutex());
    return publishedTapes().newestTape;
}

// One game frame captured around draw; its tape (null when it was dropped).
inline TapeRef captureFrame(const std::function<void()>& draw, u32 retraces = 0) {
    const TapeRef before = newestTape();
    startFrameCapture();
    draw();
    finishFrameCapture(retraces);
    const TapeRef after = newestTape();
    return after == before ? nullptr : after;
}

// A camera matrix for the capture's views: rotation rows and translation.
inline void setCamera(std::initializer_list<float> words) { putFloats(kCamera, words); }
inline void identityCamera() { setCamera({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}); }

} // namespace interptest
