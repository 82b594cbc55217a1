// Versions, the notice rules (skip, later), the start-up check's switches and the one-job rule.
#include "support/captured_output.h"
#include "updater_fixture.h"


namespace updtest {
namespace {

namespace upd = port::update;
using upd::State;

TEST(UpdaterVersions, CompareTable) {
    // Parts compare as numbers, not as text: in 1.10 against 1.9 the second parts are 10 and 9, so
    // the first is newer, though as text it would sort lower. Suffixes such as -rc1, a or +build.7
    // do not count, and the empty part in 1..2 reads as 0.
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.2", "v1.2.0", 0},     {"1.2.0-rc1", "1.2", 0}, {"1.10", "1.9", 1},   {"1.9", "1.10", -1},
        {"1.2a", "1.2", 0},       {"", "0", 0},            {"V2", "1.99", 1},    {"1.2+build.7", "1.2", 0},
        {"1.2 beta", "1.2.0", 0}, {"1..2", "1.0.2", 0},    {"1.2.1", "1.2", 1},  {"2.0", "10.0", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(upd::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // The swapped pair must give the negated result, so each row checks both directions and
        // equal rows stay 0.
        EXPECT_EQ(upd::compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    // Trailing zeros are dropped, which is why 1.2 and v1.2.0 compare as equal; a version of zeros
    // alone leaves no parts.
    EXPECT_EQ(upd::parseVersion("v1.2.0.0"), (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(upd::parseVersion("0").empty());
}

// The base fixture sets the running version to 1.0.0, so v1.2.0 and v1.3.0 count as newer here and
// v1.0.0 as current.
class NoticeTest : public UpdaterTest {
protected:
    // A local test feed naming this tag; the check runs on this thread.
    void check(const std::string& tag, bool manual) {
        fs::path feed = tmp / "feed.json";
        // The tag goes into the JSON unescaped, so it must hold no quotes or backslashes. The
        // empty asset list does not keep a newer tag from being reported as Available.
        tktest::writeFile(feed, R"({"tag_name":")" + tag + R"(","assets":[]})");
        upd::testing::setFeedOverride(feed.string());
        upd::runUpdateCheck(manual);
    }
};

TEST_F(NoticeTest, SkipHidesTheTagUntilAManualCheck) {
    check("v1.2.0", false);
    ASSERT_EQ(upd::status().state, State::Available);
    EXPECT_TRUE(upd::noticeWanted());

    // The skip stores the tag as the feed spelled it, with its leading v.
    upd::skipVersion();
    EXPECT_EQ(port::settings().updates.skip_version, "v1.2.0");
    EXPECT_FALSE(upd::noticeWanted());
    check("v1.2.0", false);
    // A skip hides only the notice: the check still finds the release and reports it as Available.
    EXPECT_EQ(upd::status().state, State::Available);
    EXPECT_FALSE(upd::noticeWanted());

    check("v1.2.0", true); // the menu's check lifts the skip
    EXPECT_TRUE(upd::noticeWanted());
    // The skip is set again because the manual check lifted it; the next check then shows that a
    // stored v1.2.0 does not hide v1.3.0.
    upd::skipVersion();
    EXPECT_FALSE(upd::noticeWanted());

    check("v1.3.0", false); // another tag is announced as usual
    EXPECT_TRUE(upd::noticeWanted());
}

TEST_F(NoticeTest, SkipWithNothingShownStoresNothing) {
    // No check has run in this test, so there is no release to skip; the older value shows that
    // the call leaves the setting alone instead of overwriting it.
    port::settings().updates.skip_version = "v0.9";
    upd::skipVersion();
    EXPECT_EQ(port::settings().updates.skip_version, "v0.9");
}

TEST_F(NoticeTest, LaterLastsUntilTheMenuChecks) {
    check("v1.2.0", false);
    upd::remindLater();
    EXPECT_TRUE(upd::laterChosen());
    EXPECT_FALSE(upd::noticeWanted());
    check("v1.2.0", false); // a check that is not the menu's keeps "later"
    EXPECT_FALSE(upd::noticeWanted());

    // The feed override from check() still applies, so this job finds v1.2.0 again. The job must
    // have ended before the expectations read its result.
    upd::checkNow();
    waitJob();
    EXPECT_FALSE(upd::laterChosen());
    EXPECT_TRUE(upd::noticeWanted());
}

TEST_F(NoticeTest, OnlyStatesWithANewerReleaseShowTheNotice) {
    // The check makes a newer release known first, so that in both loops the state alone decides
    // about the notice.
    check("v1.2.0", false);
    for (State s : {State::Idle, State::Checking, State::UpToDate, State::CheckFailed, State::Installing, State::Failed}) {
        upd::setState(s, "");
        EXPECT_FALSE(upd::noticeWanted()) << int(s);
    }
    for (State s : {State::Available, State::Downloading, State::Verifying, State::Unpacking, State::Ready}) {
        upd::setState(s, "");
        EXPECT_TRUE(upd::noticeWanted()) << int(s);
    }
}

TEST_F(NoticeTest, UpToDateNamesTheRunningVersion) {
    check("v1.0.0", true);
    upd::Status s = upd::status();
    // The feed's tag equals the running version, which is not newer. The release folder flag holds
    // because SetUp wrote the essential files.
    EXPECT_EQ(s.state, State::UpToDate);
    EXPECT_EQ(s.message, "You have the latest version (1.0.0).");
    EXPECT_TRUE(s.manualCheck);
    EXPECT_TRUE(s.releaseFolder);
}

class StartupCheckTest : public UpdaterTest {
protected:
    void TearDown() override {
        // The environment belongs to the whole test program, so a value left here would reach the
        // tests that run after this one.
        unsetenv("TK_UPDATE_CHECK");
        UpdaterTest::TearDown();
    }
    // Runs startupCheck, waits for its job, returns what it logged.
    std::string runStartupCheck() {
        // Capturing starts before the call and ends after the job, so lines from both the call and
        // its job are in the result.
        tktest::captureStdout();
        upd::startupCheck();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(upd::testing::waitForJob(std::chrono::seconds(60)));
        return tktest::capturedStdout();
    }
    void useFileFeed() {
        tktest::writeFile(tmp / "feed.json", R"({"tag_name":"v1.2.0"})");
        upd::testing::setFeedOverride((tmp / "feed.json").string());
    }
};

TEST_F(StartupCheckTest, SwitchesThatStopIt) {
    useFileFeed();
    port::settings().updates.check_at_startup = false;
    EXPECT_NE(runStartupCheck().find("[update] startup check off (F1 > Game)\n"), std::string::npos);
    EXPECT_EQ(upd::status().state, State::Idle);
    // Back on, so that below only the environment variable can stop the check.
    port::settings().updates.check_at_startup = true;

    for (const char* off : {"0", "0x"}) {
        setenv("TK_UPDATE_CHECK", off, 1);
        // Unlike the setting, the variable stops the check without a log line.
        EXPECT_EQ(runStartupCheck(), "") << off;
        EXPECT_EQ(upd::status().state, State::Idle);
    }
    for (const char* on : {"1", ""}) {
        // Drops the state of the pass before, so that Available below comes from this pass's own
        // job.
        upd::testing::reset();
        setenv("TK_UPDATE_CHECK", on, 1);
        std::string out = runStartupCheck();
        EXPECT_NE(out.find("checking for updates (running 1.0.0 via TK_UPDATE_VERSION, startup)"), std::string::npos) << out;
        EXPECT_EQ(upd::status().state, State::Available) << on;
    }
}

TEST_F(StartupCheckTest, OutsideAReleaseFolderOnlyATestFeedStartsIt) {
    // One missing essential file is enough for the folder to stop counting as a release folder.
    fs::remove(game / "pipelines.bin");
    std::string out = runStartupCheck();
    EXPECT_NE(out.find("[update] not a release folder (" + game.string() + "): no startup check"), std::string::npos)
        << out;
    EXPECT_EQ(upd::status().state, State::Idle);
    EXPECT_FALSE(upd::status().releaseFolder);

    // The file is still missing; the feed override alone lets the check start.
    useFileFeed();
    runStartupCheck();
    EXPECT_EQ(upd::status().state, State::Available);
}

} // namespace
} // namespace updtest
