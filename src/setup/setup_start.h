// The setup window's state and its main button's action: accept damage, record the install, start the job.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "setup/setup_job.h"
#include "setup/setup_plan.h"
#include "setup/setup_slots.h"

namespace setup {

/// The setup window's screens.
enum class Screen : int32_t { Choose = 0, CheckDisc = 1, Prepare = 2, CompileShaders = 3, Failed = 4 };

/// Everything the running setup window keeps; only the main thread touches it.
struct WindowState {
    std::array<Slot, 3> slots;            // USA, Europe, Japan
    Screen screen = Screen::Choose;
    int32_t chosen = 0;                   // release to play
    bool interactive = false;             // the window counts as shown to the player
    bool autoStart = false;               // start the job once every identified slot is checked
    bool jobStarted = false;              // the main button then reads "Continue"
    Plan plan;                            // what the current job builds
    std::unique_ptr<Job> job;             // the current job, or none
    std::unique_ptr<DiscCheckTask> task;  // the running disc check, or none
    int32_t framesDrawn = 0;
    std::vector<std::unique_ptr<Job>> stopping;  // cancelled jobs whose threads have not ended yet
    std::string folderNotice;             // the settings or data folder cannot be written: shown above the slots
};

/// The main button: accepts damaged images, writes install.ini, makes the plan and starts a new job
/// (replacing and so cancelling the old one); an empty plan ends the job at once with success.
void startSetupJob(WindowState& state);

} // namespace setup
