// The setup window's disc slots: their records, identification and background check.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "setup/disc_check.h"

namespace setup {

/// One slot of the setup window: the disc image assigned to one release (0 USA, 1 Europe, 2 Japan).
struct Slot {
    std::string path;                 // UTF-8 path of the disc image; empty = no disc
    bool identified = false;          // a supported disc of this slot's own release
    int32_t release = 0;              // the slot's release when identified, else 0
    std::string label;                // release name, wrong-slot hint or error sentence
    std::optional<DiscCheck> check;   // file-check result; read only while identified
};

/// Labels of identified slots, by slot.
inline constexpr std::array<const char*, 3> kSlotLabels = {
    "Tamro's Korvath (USA, GTKE52)", "Tamro's Korvath (Europe, GTKP52)", "Tamro's Korvath (Japan, GTKJ52)"};

/// Identified and holding a check result.
inline bool isChecked(const Slot& s) { return s.identified && s.check.has_value(); }
/// Checked, with differing files.
inline bool isDamaged(const Slot& s) { return isChecked(s) && !s.check->bad.empty(); }
/// Damaged and the player has not accepted it yet.
inline bool isDamagedUnaccepted(const Slot& s) { return isDamaged(s) && !s.check->accepted; }

/// One background check of one slot's image; owned by the window. Destroying it cancels and joins.
struct DiscCheckTask {
    int32_t slot = 0;
    std::string path;                   // the slot's path when the check started
    int32_t release = 0;
    std::atomic<float> progress{0.0f};  // 0..1, written by the check thread
    std::atomic<bool> done{false};      // the check thread's last write
    std::atomic<bool> cancel{false};
    std::optional<DiscCheck> result;    // empty when cancelled; read only after done
    double seconds = 0.0;
    std::thread thread;

    DiscCheckTask() = default;
    DiscCheckTask(const DiscCheckTask&) = delete;
    DiscCheckTask& operator=(const DiscCheckTask&) = delete;
    ~DiscCheckTask();
};

/// "This is the <release word> disc; put it in its own slot."
std::string slotHint(int release);
/// How logs and hints name a release's disc ("USA", "European", "Japanese").
const char* releaseWord(int release);
/// Recomputes identified, release, label and (for an identified image) check from the slot's path.
void describeDisc(Slot& slot, int index);
/// A slot whose text names no disc image that can be opened (a typed address of another computer): the
/// text as its path, unidentified, `why` as its label, said in the log as describeDisc's refusals are.
void refuseDisc(Slot& slot, int index, std::string text, std::string why);
/// Prints the slot's check result as one "[disc]" line, when it has one.
void logImageCheck(const Slot& slot);
/// Body of a check thread: runs the file check and sets done last.
void discCheckThread(DiscCheckTask* task);
/// Starts a check thread for the slot; the task records copies of its path and release.
void startDiscCheck(DiscCheckTask& task, const Slot& slot, int index);

} // namespace setup
