// The setup job with stand-in compilers: steps and fractions, stamps written only after a
// successful overlay build, failures that end the job, cancel, and the main button.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "port/data_dirs.h"
#include "port/install_state.h"
#include "setup/disc_check.h"
#include "setup/module_key.h"
#include "setup/setup_job.h"
#include "setup/setup_start.h"
#include "setup_fixtures.h"
#include "support/captured_output.h"

namespace {

using namespace sjtest;

class JobTest : public SetupTest {
protected:
    // Runs the plan of the slots to its end and returns the ended job.
    std::unique_ptr<setup::Job> runJob(const setup::Slot* slots, const setup::Plan& plan,
                                       std::unique_ptr<setup::Job> job = std::make_unique<setup::Job>()) {
        // Joining the thread before returning means that a test can read the job's fields without
        // the lock, and that all of the job's output has been captured.
        tktest::captureStdout();
        setup::startJob(*job, slots, plan);
        job->thread.join();
        output = tktest::capturedStdout();
        return job;
    }
    // A member so that a failed assertion in the test body can print what the job wrote.
    std::string output;
};

TEST_F(JobTest, ThreeReleasesAndBothOverlays) {
    fakeTools();
    setup::Slot slots[3];
    for (int r = 0; r < 3; ++r) slots[r] = slot(writeDisc(r), r);
    const setup::Plan plan = setup::makePlan(slots);
    // The overlays need certain discs: Hidden Korvath the USA and European ones, the per-version
    // data the USA disc and at least one other. With three stale modules this makes five steps.
    ASSERT_EQ(plan.releases, (std::vector<int32_t>{0, 1, 2}));
    ASSERT_TRUE(plan.hiddenKorvath && plan.versions);

    auto job = runJob(slots, plan);
    {
        std::lock_guard lock(job->mutex);
        EXPECT_TRUE(job->done);
        ASSERT_TRUE(job->ok) << job->error << "\n" << output;
        EXPECT_EQ(job->step, "Done");
        EXPECT_EQ(job->fraction, 1.0f);
    }
    std::vector<std::pair<std::string, float>> expected;
    for (int r = 0; r < 3; ++r) {
        const std::string region = port::regionName(r);
        // Each of the five steps owns a fifth of the bar, and a module build scales its own
        // fractions into that. For r = 1 the build starts at 0.2, compiles from 0.2 + 0.02 / 5 =
        // 0.204, links from 0.392 and ends at 0.4.
        const float at = r / 5.0f;
        expected.insert(expected.end(), {{"Reading the " + region + " disc", at},
                                         {region + ": Translating the game code", at},
                                         {region + ": Compiling the game", at + 0.02f / 5},
                                         {region + ": Linking the game module", at + 0.96f / 5},
                                         {region + ": Done", at + 0.2f}});
    }
    // The three modules end at 0.6, so the overlays start at 0.6 and 0.8.
    expected.insert(expected.end(), {{"Building the European Hidden Korvath data", 0.6f},
                                     {"Building the per-version korvath data", 0.8f},
                                     {"Done", 1.0f}});
    expectStatuses(statuses(), expected);

    // Both stamps are the digits alone, and a second press finds nothing to do.
    setup::DiscImage discs[3];
    std::string error;
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(setup::identifyDiscImage(discs[r], slots[r].path, error)) << error;
    // The expected stamps are computed from freshly identified discs, so this also proves that a
    // stamp depends on the discs and not on the state of the finished job.
    EXPECT_EQ(tktest::readFile(port::hiddenKorvathDir() / "overlay.key"),
              setup::hiddenKorvathOverlayStamp(discs[0], discs[1]));
    EXPECT_EQ(tktest::readFile(port::hiddenKorvathDir() / "versions/versions.key"),
              setup::versionsOverlayStamp({&discs[0], &discs[1], &discs[2]}));
    EXPECT_EQ(setup::readTextFile(setup::versionsStampPath()).size(), 40u);
    EXPECT_TRUE(fs::exists(port::hiddenKorvathDir() / "usa/manifest.txt"));
    EXPECT_TRUE(fs::exists(setup::versionsDir() / "manifest.txt"));
    // Freed only now because the stamps above are computed from these images.
    for (auto& d : discs) setup::freeNodResult(d);
    EXPECT_TRUE(setup::makePlan(slots).empty());
}

TEST_F(JobTest, FailingSecondBuildKeepsTheFirstAndBuildsNoOverlay) {
    // The European build's compiler fails.
    fakeTools("case \"$out\" in *GTKP52*) echo 'bad code' >&2; exit 3;; esac\n");
    // The shell fragment looks for GTKP52 in the output path, so the USA compiler calls succeed
    // and only those of the European build exit with 3.
    setup::Slot slots[3] = {slot(writeDisc(0), 0), slot(writeDisc(1), 1), {}};
    const setup::Plan plan = setup::makePlan(slots);
    ASSERT_EQ(plan.releases, (std::vector<int32_t>{0, 1}));

    auto job = runJob(slots, plan);
    EXPECT_TRUE(job->done);
    EXPECT_FALSE(job->ok);
    EXPECT_TRUE(job->error.starts_with("Compiling ")) << job->error;
    // The job's error has to carry both the exit status and what the compiler wrote to stderr,
    // since this text is what explains the failure.
    EXPECT_NE(job->error.find("failed (exit 3):\nbad code"), std::string::npos) << job->error;
    EXPECT_EQ(statuses().back().first.substr(0, 8), "Europe: ");
    EXPECT_FALSE(fs::exists(port::hiddenKorvathDir()));

    // The USA module was installed before the failure and is not built again. The next plan holds
    // the European one and both overlays, which were never reached.
    const setup::Plan next = setup::makePlan(slots);
    EXPECT_EQ(next.releases, std::vector<int32_t>{1});
    EXPECT_TRUE(next.hiddenKorvath);
    EXPECT_TRUE(next.versions);
}

TEST_F(JobTest, FailedOverlayWritesNoStamp) {
    struct Case {
        const char* name;
        int second;                          // the release beside the USA disc
        std::vector<std::string> omit;       // left off the second disc
        std::string error;
    };
    const Case cases[] = {
        {"HiddenKorvath", 1, {"/Map/map2u.szp"},
         "Building the Hidden Korvath data failed: the PAL disc has no /Map/map2u.szp"},
        {"Versions", 2, {"/Map/map4.szp"},
         "Building the per-version korvath data failed: the Japan disc has no /Map/map4.szp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tktest::OverlayDiscSpec spec;
        // Leaves one needed map off the second disc, so the overlay build fails while the discs
        // themselves can still be identified.
        spec.omit = c.omit;
        spec.tag = std::string("bad") + c.name;
        setup::Slot slots[3];
        slots[0] = slot(writeDisc(0), 0);
        slots[c.second] = slot(writeDisc(c.second, spec), c.second);
        // Both modules are current, so the plan holds overlays only and the failure comes from the
        // overlay step.
        installCurrentModule(slots[0].path);
        installCurrentModule(slots[c.second].path);
        // A stamp of an earlier build of other discs.
        fs::create_directories(setup::versionsDir());
        // A stamp that matches no discs makes the plan include the overlay. It also shows that a
        // failed build removes the old stamp instead of leaving it beside data that may be half
        // replaced.
        tktest::writeFile(setup::versionsStampPath(), std::string(40, 'a'));
        tktest::writeFile(setup::hiddenKorvathStampPath(), std::string(40, 'a'));

        const setup::Plan plan = setup::makePlan(slots);
        EXPECT_TRUE(plan.releases.empty());
        // Release 1 is the European disc. With the Japan disc in its place, only the per-version
        // data can be built.
        EXPECT_EQ(plan.hiddenKorvath, c.second == 1);
        EXPECT_TRUE(plan.versions);
        auto job = runJob(slots, plan);
        EXPECT_TRUE(job->done);
        EXPECT_FALSE(job->ok);
        EXPECT_EQ(job->error, c.error);
        // Holds for both cases: when Hidden Korvath fails, the job ends before the per-version
        // step, and the old per-version stamp must still be gone.
        EXPECT_EQ(setup::readTextFile(setup::versionsStampPath()), "");
        if (c.second == 1) EXPECT_EQ(setup::readTextFile(setup::hiddenKorvathStampPath()), "");
        // The next press plans the overlay again.
        EXPECT_TRUE(setup::makePlan(slots).versions);
        // Clears the data and the stamps, which lie below this folder, so that the second case
        // starts without leftovers of the first.
        fs::remove_all(port::hiddenKorvathDir());
    }
}

// The owner's cancel is seen before every step, not only inside a module build: a job cancelled
// while a step reports its status builds nothing after it.
TEST_F(JobTest, CancelIsHonouredBetweenSteps) {
    setup::Slot slots[3] = {slot(writeDisc(0), 0), slot(writeDisc(1), 1), {}};
    installCurrentModule(slots[0].path);
    installCurrentModule(slots[1].path);
    const setup::Plan plan = setup::makePlan(slots);
    ASSERT_TRUE(plan.releases.empty());
    ASSERT_TRUE(plan.hiddenKorvath && plan.versions);

    auto job = std::make_unique<setup::Job>();
    // The unique_ptr is moved into runJob further down, which leaves job empty. The Job object
    // stays where it is, so this raw pointer remains valid for the observer.
    setup::Job* seen = job.get();
    setup::testing::setJobStatusObserver([seen](const std::string& step, float) {
        // The flag is set while the first overlay step reports its status, which is the latest
        // moment before its build begins.
        if (step == "Building the European Hidden Korvath data") seen->cancel = true;
    });
    auto ended = runJob(slots, plan, std::move(job));
    // The observer outlives the test body unless it is cleared, and it holds a pointer to a job
    // that is destroyed at the end of this test.
    setup::testing::setJobStatusObserver(nullptr);
    EXPECT_TRUE(ended->done);
    EXPECT_FALSE(ended->ok);
    EXPECT_EQ(ended->error, "Cancelled.");
    EXPECT_FALSE(fs::exists(port::hiddenKorvathDir() / "manifest.txt"));
    EXPECT_EQ(setup::readTextFile(setup::hiddenKorvathStampPath()), "");
    EXPECT_EQ(setup::readTextFile(setup::versionsStampPath()), "");
}

// A stamp that cannot be written is a failure with the reason, not a silent rebuild at every start.
TEST_F(JobTest, UnwritableStampFailsWithItsReason) {
    const fs::path blocked = box.root() / "stamp-is-a-folder";
    // A folder with something in it can neither be opened as a file for writing nor be replaced by
    // a rename, so the write fails whichever way it is done.
    fs::create_directories(blocked / "inside");
    std::string error;
    EXPECT_FALSE(setup::writeStampFile(blocked, std::string(40, 'a'), error));
    EXPECT_TRUE(error.starts_with("Could not write " + blocked.string() + ": ")) << error;
    const fs::path fine = box.root() / "versions.key";
    EXPECT_TRUE(setup::writeStampFile(fine, std::string(40, 'b'), error)) << error;
    EXPECT_EQ(setup::readTextFile(fine), std::string(40, 'b'));
}

// The main button with an image that stopped opening: the job ends at once with the reason.
TEST_F(JobTest, MainButtonWithAChangedImageFailsAtOnce) {
    const fs::path junk = box.root() / "changed.iso";
    tktest::writeFile(junk, std::string(4096, 'x'));
    setup::WindowState state;
    state.slots[0] = slot(junk.string(), 0);
    state.chosen = 0;
    setup::startSetupJob(state);
    ASSERT_TRUE(state.job);
    EXPECT_TRUE(state.job->done);
    EXPECT_FALSE(state.job->ok);
    EXPECT_TRUE(state.job->error.starts_with("Could not read the disc image")) << state.job->error;
    // The image is read before any thread starts, so the failure is complete when startSetupJob
    // returns and there is nothing to join.
    EXPECT_FALSE(state.job->thread.joinable());
    EXPECT_EQ(state.screen, setup::Screen::Prepare);
}

struct CancelCase {
    const char* name;
    bool destroy;  // the owner destroys the job instead of setting the flag and joining
};

// Lets GoogleTest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// JobTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class CancelTest : public JobTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, DuringCompileEndsWithCancelledAndNoModule) {
    const fs::path fifo = box.root() / "started";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each compiler starts a helper that would run for a minute and announces it.
    fakeTools(mbtest::announcedHelper(fifo));
    setup::Slot slots[3] = {slot(writeDisc(0), 0), {}, {}};
    const auto start = std::chrono::steady_clock::now();
    auto job = std::make_unique<setup::Job>();
    tktest::captureStdout();
    setup::startJob(*job, slots, setup::makePlan(slots));
    // The callback cancels only after a compiler's helper has announced itself through the fifo,
    // so the cancel really falls into a running compile and not before it.
    mbtest::ProcessWatch helpers(mbtest::readAnnouncedPids(fifo, [&] { // once a compiler runs
        if (GetParam().destroy) {
            // The destructor has to stop the work and join the thread by itself, because
            // destroying a std::thread that is still joinable ends the program.
            job.reset();
        } else {
            job->cancel = true;
            job->thread.join();
        }
    }));
    tktest::capturedStdout();
    EXPECT_EQ(helpers.survivors(20000), std::vector<int>{}) << "a compiler's helper outlived the cancel";
    // The helpers would run for a minute, so finishing within 50 seconds shows that they were
    // stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    // In the Destroy case the job no longer exists, so only the files and the next plan can be
    // checked.
    if (job) {
        EXPECT_TRUE(job->done);
        EXPECT_FALSE(job->ok);
        EXPECT_EQ(job->error, "Cancelled.");
    }
    EXPECT_FALSE(fs::exists(setup::modulePath(0)));
    EXPECT_EQ(setup::makePlan(slots).releases, std::vector<int32_t>{0});
}

INSTANTIATE_TEST_SUITE_P(Owner, CancelTest,
                         ::testing::Values(CancelCase{"Flag", false}, CancelCase{"Destroy", true}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST_F(JobTest, MainButtonAcceptsDamageRecordsTheInstallAndEndsAnEmptyPlanAtOnce) {
    const std::string us = writeDisc(0);
    // The only identified disc has a current module, and a single disc gives no overlay to build,
    // so the plan is empty.
    installCurrentModule(us);
    setup::WindowState state;
    state.slots[0] = slot(us, 0);
    state.slots[0].check->files = 4;
    state.slots[0].check->bad = {"/Event/event08.szp (contents)"};
    state.slots[1].path = (box.root() / "missing.iso").string();  // not identified: dropped from install.ini
    state.chosen = 0;

    setup::startSetupJob(state);
    EXPECT_EQ(state.screen, setup::Screen::Prepare);
    EXPECT_TRUE(state.jobStarted);
    EXPECT_TRUE(state.plan.empty());
    ASSERT_TRUE(state.job);
    EXPECT_TRUE(state.job->done);
    EXPECT_TRUE(state.job->ok);
    EXPECT_FALSE(state.job->thread.joinable());

    // Pressing the main button with a damaged disc counts as accepting the damage. The choice is
    // also written to the cached check, with the list of bad files unchanged.
    EXPECT_TRUE(state.slots[0].check->accepted);
    auto cached = setup::cachedDiscCheck(us, 0);
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(cached->accepted);
    EXPECT_EQ(cached->bad, state.slots[0].check->bad);

    // The state in memory is emptied first, so the values below can only come from install.ini.
    port::installState() = {};
    port::readInstallIni();
    EXPECT_EQ(port::installState().usDisc, us);
    EXPECT_EQ(port::installState().palDisc, "");
    EXPECT_EQ(port::installState().base, 0);
}

TEST_F(JobTest, MainButtonStartsAJobForAStalePlanAndReplacesTheOldJob) {
    fakeTools();
    setup::WindowState state;
    state.slots[2] = slot(writeDisc(2), 2);
    state.chosen = 2;
    // A job of an earlier press that has ended.
    state.job = std::make_unique<setup::Job>();
    state.job->done = true;
    state.job->error = "earlier failure";

    tktest::captureStdout();
    setup::startSetupJob(state);
    ASSERT_TRUE(state.job);
    EXPECT_EQ(state.plan.releases, std::vector<int32_t>{2});
    ASSERT_TRUE(state.job->thread.joinable());
    state.job->thread.join();
    tktest::capturedStdout();
    EXPECT_TRUE(state.job->ok) << state.job->error;
    EXPECT_EQ(state.job->error, "");
    EXPECT_EQ(port::installState().base, 2);
    // The finished build has made the module current, so the same slots give nothing more to do.
    EXPECT_TRUE(setup::makePlan(state.slots.data()).empty());
}

} // namespace
