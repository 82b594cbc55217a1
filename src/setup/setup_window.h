// The first-run window: disc images per release, their checks, the release to play and the setup
// job's progress, until the game modules and the cross-release data are current.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "setup/setup_start.h"

namespace setup {

/// What start-up hands to the window (from the command line).
struct Options {
    bool forceSetup = false;  // --setup: show the window even when everything is installed
    bool setupAuto = false;   // --setup-auto: start the job without the player once the discs are checked
    std::string usDisc;       // --us-disc
    std::string palDisc;      // --pal-disc
    std::string jpnDisc;      // --jpn-disc
    int32_t preferred = -1;   // release of the --disc image: the one to play; -1 none
    std::string notice;       // shown above the slots (why the window is back); makes it shown
    std::string adapterNotice; // shown above the slots: the game cannot be drawn on this machine
};

/// What the window hands back on success.
struct LaunchInfo {
    int32_t release = 0;                // release to run: 0 USA, 1 Europe, 2 Japan
    std::string discPath;               // that release's disc image (UTF-8)
    std::filesystem::path modulePath;   // its game module
};

/// Where the file dialog's callback leaves its results for the window; any thread may fill it.
struct DialogMailbox {
    std::mutex mutex;
    std::optional<std::string> pending[3];  // a chosen path per slot, not yet taken
    std::string error;                      // why the dialog could not be opened; empty = none
    int errorSlot = -1;                     // the slot whose "Browse..." it answered
    bool errorLogged = true;                // the error has gone to the log
};
DialogMailbox& dialogMailbox();
/// Takes the dialog's results on the main thread: each chosen path into its slot (as if typed), and
/// a new dialog error into the log.
void collectDialogResults(WindowState& state);

/// Runs the window's frames until the chosen release is ready (true, launch filled) or the player
/// quits (false, nothing written).
bool run(const Options& options, LaunchInfo& launch);

/// Opens the platform's file dialog for one slot; the result arrives through dialogCallback.
void showOpenDialog(int index, const std::string& currentPath);
/// The dialog's callback; userdata carries the slot index.
void dialogCallback(void* userdata, const char* const* fileList, int filter);

/// "Cancel": asks the job to stop and keeps it among the stopping jobs, so the window goes on
/// drawing while the job's thread winds down; the screen returns to Choose.
void cancelJob(WindowState& state);
/// Destroys the stopping jobs whose threads have ended (each "[setup] setup job ended: ..." in the log).
void reapStoppedJobs(WindowState& state);

/// A path typed or pasted into slot `index` (typedDiscPath), as a dialog result goes: into the slot, identified,
/// the choice rule applied; a text that names no path is refused in the slot's label. False for an empty text.
bool useTypedPath(WindowState& state, int index, const std::string& text);
/// After slot `index` got a new path: it becomes the release to play when it is the only
/// identified slot; a chosen slot that is not identified gives way to the first identified one.
void applyChoiceRule(WindowState& state, int index);

namespace testing {
/// The Choose screen drawn into the current Dear ImGui window, as a frame of the window draws it
/// (for tests on a context without a window or renderer); the typed paths are the test's own.
void drawChooseScreen(WindowState& state, const Options& options);
} // namespace testing

} // namespace setup
