// The setup job thread: module builds, overlay builds and their stamp files, with progress for the window.
#include "setup/setup_job.h"

#include <cassert>
#include <exception>

#include "port/data_dirs.h"
#include "port/install_state.h"
#include "setup/hidden_korvath_overlay.h"
#include "setup/module_build.h"
#include "setup/tool_runs.h"
#include "setup/versions_overlay.h"

namespace setup {

namespace {

// Runs with the job's mutex held, so an observer that locks that mutex again would deadlock.
std::function<void(const std::string&, float)> g_observer;

// Sets step and fraction; the caller holds the job's mutex.
void setStatusLocked(Job& job, std::string step, float fraction) {
    job.step = std::move(step);
    job.fraction = fraction;
    if (g_observer) g_observer(job.step, job.fraction);
}

void setStatus(Job& job, std::string step, float fraction) {
    std::lock_guard lock(job.mutex);
    setStatusLocked(job, std::move(step), fraction);
}

// Error and done change under one lock, so a reader holding the mutex that sees done also sees the
// reason. Step and fraction stay where the job stopped.
void fail(Job& job, const std::string& error) {
    std::lock_guard lock(job.mutex);
    job.error = error;
    job.done = true;
}

// An opened image that is released however the step ends.
struct OpenDisc {
    DiscInfo info;
    OpenDisc() = default;
    // A copy would release the same image twice.
    OpenDisc(const OpenDisc&) = delete;
    OpenDisc& operator=(const OpenDisc&) = delete;
    ~OpenDisc() { freeNodResult(info); }
};

// The owner's cancel request, looked at before every step.
bool cancelled(const Job& job, std::string& error) {
    if (!job.cancel.load()) return false;
    error = "Cancelled.";
    return true;
}

// The steps of the plan in order; false with the error text at the first failure.
bool runPlan(const JobThreadRecord& rec, std::string& error) {
    Job& job = *rec.job;
    const Plan& plan = rec.plan;
    // Each module and each overlay counts as one step: two releases plus both overlays make 4. An
    // empty plan gives 0, but then no block below runs and nothing is divided by it.
    const float steps = float(plan.releases.size() + (plan.hiddenKorvath ? 1 : 0) + (plan.versions ? 1 : 0));
    float finished = 0.0f;

    for (int32_t r : plan.releases) {
        if (cancelled(job, error)) return false;
        const char* region = port::regionName(r);
        setStatus(job, std::string("Reading the ") + region + " disc", finished / steps);
        OpenDisc disc;
        // A release outside 0..2 gets an empty path instead of reading past the array. The
        // conditional yields a temporary string, which the reference keeps alive for the rest of
        // the round.
        const std::string& path = r >= 0 && r < 3 ? rec.paths[size_t(r)] : std::string();
        if (!identifyDiscImage(disc.info, path, error) || cancelled(job, error)) return false;
        BuildProgress progress;
        // Captured by value below, so the callback does not depend on this local; the job it
        // points to must outlive the build.
        const JobBuildStep at{&job, region, finished, steps};
        progress.progress = [at](const std::string& text, float f) { jobProgress(at, text, f); };
        progress.cancel = &job.cancel;
        // The fallback text below relies on error still being empty here, which is why jobThread
        // starts with a fresh string.
        if (!buildGameModule(disc.info, progress, error)) {
            // The build leaves the text alone when it is cancelled before compiling.
            if (error.empty()) error = job.cancel ? "Cancelled." : "The game module could not be built.";
            return false;
        }
        finished += 1.0f;
    }

    if (plan.hiddenKorvath) {
        if (cancelled(job, error)) return false;
        setStatus(job, "Building the European Hidden Korvath data", finished / steps);
        // The overlay needs the US and European discs together, at indexes 0 and 1; makePlan asks
        // for it only when it could open both.
        OpenDisc usa, europe;
        if (!identifyDiscImage(usa.info, rec.paths[0], error) || !identifyDiscImage(europe.info, rec.paths[1], error))
            return false;
        // The stamp is written only after the build succeeds, so a failed or cancelled build is
        // not recorded as current.
        if (cancelled(job, error) ||
            !buildHiddenKorvathOverlay(usa.info, europe.info, port::hiddenKorvathDir(), error) ||
            !writeStampFile(hiddenKorvathStampPath(), hiddenKorvathOverlayStamp(usa.info, europe.info), error))
            return false;
        finished += 1.0f;
    }

    // This has to follow the Hidden Korvath step, which empties the versions folder too; in the
    // other order the fresh data would be lost.
    if (plan.versions) {
        if (cancelled(job, error)) return false;
        setStatus(job, "Building the per-version korvath data", finished / steps);
        // opened points into this array, so it must live until the stamp is computed. Discs go in
        // by release order, as in makePlan, because the stamp depends on the order.
        OpenDisc discs[3];
        std::vector<const DiscInfo*> opened;
        for (size_t i = 0; i < 3; ++i) {
            if (rec.paths[i].empty()) continue;
            if (!identifyDiscImage(discs[i].info, rec.paths[i], error)) return false;
            opened.push_back(&discs[i].info);
        }
        if (cancelled(job, error) || !buildEventTextOverlay(opened, versionsDir(), error) ||
            !writeStampFile(versionsStampPath(), versionsOverlayStamp(opened), error))
            return false;
    }
    return true;
}

} // namespace

// The thread works on this object through a raw pointer, so it must end before the members go. Do
// not destroy a job while holding its mutex: the thread may need it to finish.
Job::~Job() {
    cancel = true;
    if (thread.joinable()) thread.join();
}

void startJob(Job& job, const Slot* slots, const Plan& plan) {
    assert(!job.thread.joinable() && "a job runs once; make a new one");
    auto record = std::make_unique<JobThreadRecord>();
    record->job = &job;
    // Paths and plan are copied, so the window may change its slots while the job runs. The slots
    // pointer must cover three entries.
    for (size_t i = 0; i < 3; ++i)
        if (slots[i].identified) record->paths[i] = slots[i].path;
    record->plan = plan;
    job.thread = std::thread(jobThread, std::move(record));
}

void jobThread(std::unique_ptr<JobThreadRecord> record) {
    Job& job = *record->job;
    std::string error;
    bool ok = false;
    // An exception leaving a thread's function would terminate the program.
    try {
        ok = runPlan(*record, error);
    } catch (const std::exception& e) {
        // A failure the builders did not turn into a text still ends the job, not the program.
        error = std::string("Setup failed: ") + e.what();
    }
    if (!ok) {
        fail(job, error);
        return;
    }
    // The last step, ok and done are set under one lock, so a reader that sees done never finds ok
    // still unset after a success.
    std::lock_guard lock(job.mutex);
    setStatusLocked(job, "Done", 1.0f);
    job.ok = true;
    job.done = true;
}

// Takes the mutex itself, so the caller must not hold it. With 1 of 4 steps finished and a build
// at 0.5, the overall fraction is (1 + 0.5) / 4 = 0.375.
void jobProgress(const JobBuildStep& at, const std::string& text, float fraction) {
    std::lock_guard lock(at.job->mutex);
    setStatusLocked(*at.job, std::string(at.region) + ": " + text, (at.finished + fraction) / at.steps);
}

namespace testing {
void setJobStatusObserver(std::function<void(const std::string&, float)> observer) {
    g_observer = std::move(observer);
}
} // namespace testing

} // namespace setup
