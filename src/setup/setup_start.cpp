// The setup window's main button: from the slots to a running job.
#include "setup/setup_start.h"

#include "port/install_state.h"
#include "setup/disc_check.h"

namespace setup {

void startSetupJob(WindowState& state) {
    // Pressing the button accepts the damage for good: the cached result carries it from now on.
    for (Slot& slot : state.slots) {
        if (!isDamagedUnaccepted(slot)) continue;
        slot.check->accepted = true;
        saveDiscCheck(slot.path, slot.release, *slot.check);
    }

    port::InstallState& install = port::installState();
    install.usDisc = state.slots[0].identified ? state.slots[0].path : std::string();
    install.palDisc = state.slots[1].identified ? state.slots[1].path : std::string();
    install.jpnDisc = state.slots[2].identified ? state.slots[2].path : std::string();
    install.base = state.chosen;
    port::writeInstallIni();

    state.plan = makePlan(state.slots.data());
    // The old job is cancelled and joined before its replacement exists.
    state.job.reset();
    state.job = std::make_unique<Job>();
    if (!state.plan.error.empty()) {
        state.job->done = true;
        state.job->error = state.plan.error;
    } else if (!state.plan.empty()) {
        startJob(*state.job, state.slots.data(), state.plan);
    } else {
        state.job->done = true;
        state.job->ok = true;
    }
    state.screen = Screen::Prepare;
    state.jobStarted = true;
}

} // namespace setup
