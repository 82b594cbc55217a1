// The run state of this start (last_run_state.ini) and the start-up recovery it drives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace port {

// A run-state record as last_run_state.ini holds it.
struct RunState {
    std::string state;   // "starting", "running", "exited" or "crashed"
    std::string phase;   // "startup", then "play"
    std::string reason;  // hang or crash text; empty when none
    std::string version; // program version that wrote the record
    int32_t failedStarts = 0;
    int32_t crashesInRow = 0;
};

// Reads the last run's record, logs how it ended, writes this run's record and may ask what to do.
void decideRecovery(bool canRebuild);
// When the run state is still "starting", records "running" with phase "play".
void markRunning();
// Records a clean end; the process ends right after. A run already recorded as crashed stays so.
void markExited();
// Puts back the record `before` (taken ahead of markExited()) when the process went on after all, as after
// a restart the system refused: its later end must not read as a clean exit. A crash recorded since stays.
void restoreRunState(const RunState& before);
// While starting: the hang text (null when the main thread moves again).
void setHangReason(const char* text);
// Keeps the text (at most 599 characters, line breaks blanked) as the reason of a crash record.
void setFatalReason(const char* text);
// The reason kept by setFatalReason; empty when none.
std::string fatalReason();
// Records a crash; safe in crash handlers (takes no lock, allocates nothing).
void markCrashed(const char* text);
// True once this run has been recorded as crashed: its end is no clean exit, however it comes.
bool crashRecorded();

// configDir() / "last_run_state.ini".
std::filesystem::path runStatePath();
// The record in last_run_state.ini; empty when missing or unreadable (`ec` says why; a file that is no
// regular file, such as a named pipe, is refused by its kind without waiting).
RunState readRunState();
RunState readRunState(std::error_code& ec);
// Writes this run's record in place; skipped silently when it cannot be written (start-up says it once).
void writeRunState();
// The current process record (a copy).
RunState currentRunState();

// The player's answer: 0 start normally, 1 reset settings, 2 rebuild game data, 3 put saves aside.
int askRecoveryChoice(const RunState& last, bool canRebuild);
// The question's text.
std::string recoveryMessage(const RunState& last, bool canRebuild);
// Backs settings.ini up and resets every setting.
void resetSettingsForRecovery();
// Removes the game modules, the overlays and the shader caches so the start builds them again.
void rebuildGameData();
// Moves every memory-card folder aside.
void putSavesAside();
// The memory-card folders that exist.
std::vector<std::filesystem::path> cardFolders();

namespace testing {
// Forgets the process record so a test can start again.
void resetRunState();
// Called with the copy of a card folder that could not be renamed, before the copy is read back.
void setSaveCopyHook(std::function<void(const std::filesystem::path&)> hook);
} // namespace testing

} // namespace port
