// What the capture and interpolation game tests share: the capture's frame end and the window a run
// draws into.
#pragma once

#include "easel/easel.h"
#include "easel/vi.h"
#include "easel/window.h"
#include "recomp/core/gx_seam.h"
#include "recomp/core/hle_vi.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/interp/capture.h"

#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace interpgame {

// The capture's frame ends: the GX replacements' own work, then one tape closed and the next opened,
// on the game thread as the frame gate does in interpolated presentation.
inline void captureFrameEnd() {
    recomp::gxFrameEndHook();
    recomp::interp::finishFrameCapture(recomp::presentRetraceCount());
    recomp::interp::startFrameCapture();
}

// A 640 x 480 window on the software driver with its files in `folder`, and the game loaded; false
// (the reason printed) when the game does not start.
inline bool openGame(const char* appName, const std::filesystem::path& folder, const char* dol, const char* module) {
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    easel::vi::GXRenderModeObj renderMode{};
    renderMode.fb_width = 640;
    renderMode.efb_height = 480;
    easel::vi::configure(&renderMode);
    easel::set_window_scale(1.0f);
    static std::string dir;
    dir = folder.string();
    EaselConfig cfg{};
    cfg.app_name = appName;
    cfg.config_path = dir.c_str();
    cfg.cache_path = dir.c_str();
    cfg.window_width = 640;
    cfg.window_height = 480;
    cfg.allow_cpu_adapter = true;
    easel_initialize(0, nullptr, &cfg);
    std::string error;
    if (!mbtest::loadGame(dol, module, error)) {
        std::printf("start failed: %s\n", error.c_str());
        return false;
    }
    return true;
}

} // namespace interpgame
