// Identifying a slot's disc image and checking it file by file on a thread of its own.
#include "setup/setup_slots.h"

#include <chrono>
#include <utility>

#include "port/log_line.h"
#include "setup/disc_image.h"

namespace setup {

const char* releaseWord(int release) {
    switch (release) {
    case 1: return "European";
    case 2: return "Japanese";
    default: return "USA";
    }
}

namespace {
// A refused image goes into the run log too: the window's red text is gone when the player asks for help.
void logRefusal(const Slot& slot, int index) {
    port::detail::logLine(std::string("[disc] ") + releaseWord(index) + " slot: " + slot.path + " refused: " + slot.label);
}
} // namespace

std::string slotHint(int release) {
    return std::string("This is the ") + releaseWord(release) + " disc; put it in its own slot.";
}

DiscCheckTask::~DiscCheckTask() {
    cancel = true;
    if (thread.joinable()) thread.join();
}

void describeDisc(Slot& slot, int index) {
    slot.identified = false;
    slot.release = 0;
    slot.label.clear();
    slot.check.reset();
    if (slot.path.empty()) return;

    int32_t release = 0;
    std::string error;
    if (!identifyRelease(slot.path, release, error)) {
        slot.label = error;
        logRefusal(slot, index);
        return;
    }
    if (release != index) {
        slot.label = slotHint(release);
        logRefusal(slot, index);
        return;
    }
    slot.identified = true;
    slot.release = index;
    slot.label = kSlotLabels[size_t(index)];
    if (discCheckEnabled()) {
        slot.check = cachedDiscCheck(slot.path, slot.release);
        if (slot.check) logImageCheck(slot);
    } else {
        // Counts as checked and undamaged, so no check thread ever runs for it.
        slot.check = DiscCheck{};
    }
}

void refuseDisc(Slot& slot, int index, std::string text, std::string why) {
    slot = Slot{};
    slot.path = std::move(text);
    slot.label = std::move(why);
    logRefusal(slot, index);
}

void logImageCheck(const Slot& slot) {
    if (!slot.check) return;
    port::detail::logLine(std::string("[disc] ") + releaseWord(slot.release) +
                          " image check: " + discCheckSummary(*slot.check, 8));
}

void discCheckThread(DiscCheckTask* task) {
    const auto start = std::chrono::steady_clock::now();
    task->result = checkGameFiles(task->path, task->release, &task->cancel,
                                  [task](float f) { task->progress.store(f); });
    task->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    task->done.store(true);
}

void startDiscCheck(DiscCheckTask& task, const Slot& slot, int index) {
    task.slot = index;
    task.path = slot.path;
    task.release = slot.release;
    task.thread = std::thread(discCheckThread, &task);
}

} // namespace setup
