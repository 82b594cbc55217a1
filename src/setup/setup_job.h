// The setup job: builds a plan's game modules and overlays on a thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "setup/setup_plan.h"
#include "setup/setup_slots.h"

namespace setup {

/// One run of a plan. Owned by the window; the job thread only writes its results.
/// Destroying it asks the thread to stop and waits for it.
struct Job {
    std::mutex mutex;                 // guards step, fraction, done, ok and error
    std::string step;                 // text of the current step
    float fraction = 0.0f;            // overall progress 0..1
    bool done = false;                // the job has ended
    bool ok = false;                  // ... with success
    std::string error;                // the failure text for the player
    std::atomic<bool> cancel{false};  // read only by the module build
    std::thread thread;               // not started for an empty plan

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();
};

/// What the job thread owns: the job, the disc path of each release (empty when its slot is
/// not identified) and its own copy of the plan.
struct JobThreadRecord {
    Job* job = nullptr;
    std::array<std::string, 3> paths;
    Plan plan;
};

/// Where a module build stands within the job, for its progress reports.
struct JobBuildStep {
    Job* job = nullptr;
    const char* region = "";  // port::regionName of the release being built
    float finished = 0.0f;    // steps finished before this build
    float steps = 1.0f;       // all steps of the plan
};

/// Starts the job thread over the three slots; the job's thread must not be running.
void startJob(Job& job, const Slot* slots, const Plan& plan);
/// The job's body: the plan's releases, then the Hidden Korvath and versions overlays.
void jobThread(std::unique_ptr<JobThreadRecord> record);
/// A module build's report: "<region>: <text>" at (finished + fraction) / steps.
void jobProgress(const JobBuildStep& at, const std::string& text, float fraction);

namespace testing {
/// Called under the job's mutex after every change of step and fraction (empty: none).
/// Set it only while no job runs.
void setJobStatusObserver(std::function<void(const std::string& step, float fraction)> observer);
} // namespace testing

} // namespace setup
