// What a press of the setup button plans: stale modules in slot order and the two
// overlays by their stamp files; the stamps themselves; the slots' identification.
#include <gtest/gtest.h>

#include "port/data_dirs.h"
#include "setup/disc_check.h"
#include "setup/disc_image.h"
#include "setup/setup_plan.h"
#include "setup/setup_slots.h"
#include "setup_fixtures.h"
#include "support/captured_output.h"

namespace {

using namespace sjtest;

// A record that holds only main.dol bytes: enough for the stamps.
struct DolOnly {
    setup::DiscImage image;
    DolOnly(const std::string& dol, int release) {
        image.dol.assign(dol.begin(), dol.end());
        image.release = release;
    }
};

TEST(Stamps, KnownAnswers) {
    DolOnly usa("abc", 0), europe("", 1), japan("", 2);
    // sha1("hidden-korvath-overlay 3\n" + sha1("abc") + "\n" + sha1(""))
    EXPECT_EQ(setup::hiddenKorvathOverlayStamp(usa.image, europe.image), "141ef40678dba6b493fa14d090ebe9fc0deffaaf");
    // sha1("versions-overlay 1\nGTKE52 " + sha1("abc") + "\nGTKJ52 " + sha1(""))
    EXPECT_EQ(setup::versionsOverlayStamp({&usa.image, &japan.image}), "ee2e0f1d573244657d689e1a6d8ad2f112122f4a");
    EXPECT_EQ(setup::versionsOverlayStamp({}), "09ddff0729b678716789374daed0de32baaa006a");
    // Order matters: the discs are hashed in slot order.
    EXPECT_NE(setup::versionsOverlayStamp({&japan.image, &usa.image}),
              setup::versionsOverlayStamp({&usa.image, &japan.image}));
}

enum Stamp { Missing, Right, RightWithLineEnd, Garbage };

struct PlanCase {
    const char* name;
    std::vector<int> slots;        // releases whose slot holds an identified image
    std::vector<int> current;      // releases whose module is already current
    Stamp overlayKey, versionsKey; // stamps of the discs in the slots
    std::vector<int32_t> releases;
    bool hiddenKorvath, versions;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTest : public SetupTest, public ::testing::WithParamInterface<PlanCase> {};

void writeStamp(const fs::path& path, Stamp kind, const std::string& right) {
    if (kind == Missing) return;
    const std::string text = kind == Right ? right : kind == RightWithLineEnd ? right + "\n" : std::string(40, '0');
    tktest::writeFile(path, text);
}

TEST_P(PlanTest, Plans) {
    const PlanCase& c = GetParam();
    setup::Slot slots[3];
    std::string paths[3];
    for (int r : c.slots) {
        paths[r] = writeDisc(r);
        slots[r] = slot(paths[r], r);
    }
    for (int r : c.current) installCurrentModule(paths[r]);

    // The stamps the discs in the slots call for.
    setup::DiscImage discs[3];
    std::vector<const setup::DiscInfo*> open;
    std::string error;
    for (int r : c.slots) {
        ASSERT_TRUE(setup::identifyDiscImage(discs[r], paths[r], error)) << error;
        open.push_back(&discs[r]);
    }
    writeStamp(setup::hiddenKorvathStampPath(), c.overlayKey,
               setup::hiddenKorvathOverlayStamp(discs[0], discs[1]));
    writeStamp(setup::versionsStampPath(), c.versionsKey, setup::versionsOverlayStamp(open));
    for (auto& d : discs) setup::freeNodResult(d);

    const setup::Plan plan = setup::makePlan(slots);
    EXPECT_EQ(plan.releases, c.releases);
    EXPECT_EQ(plan.hiddenKorvath, c.hiddenKorvath);
    EXPECT_EQ(plan.versions, c.versions);
    EXPECT_EQ(plan.empty(), c.releases.empty() && !c.hiddenKorvath && !c.versions);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, PlanTest,
    ::testing::Values(
        PlanCase{"NoDisc", {}, {}, Garbage, Garbage, {}, false, false},
        PlanCase{"OneStaleDiscNoOverlayWhateverTheStamps", {1}, {}, Garbage, Garbage, {1}, false, false},
        PlanCase{"OneCurrentDisc", {2}, {2}, Missing, Missing, {}, false, false},
        PlanCase{"AllStaleInSlotOrder", {0, 1, 2}, {}, Right, Right, {0, 1, 2}, false, false},
        PlanCase{"UsaJapanVersionsMissing", {0, 2}, {0, 2}, Missing, Missing, {}, false, true},
        PlanCase{"UsaJapanCurrent", {0, 2}, {0, 2}, Missing, Right, {}, false, false},
        PlanCase{"UsaJapanVersionsWithLineEnd", {0, 2}, {2}, Missing, RightWithLineEnd, {0}, false, true},
        PlanCase{"UsaEuropeOverlayMissing", {0, 1}, {0, 1}, Missing, Right, {}, true, true},
        PlanCase{"UsaEuropeOverlayWithLineEnd", {0, 1}, {0, 1}, RightWithLineEnd, Right, {}, true, true},
        PlanCase{"UsaEuropeCurrent", {0, 1}, {0, 1}, Right, Right, {}, false, false},
        PlanCase{"UsaEuropeOtherVersions", {0, 1}, {0, 1}, Right, Garbage, {}, false, true},
        PlanCase{"EuropeJapanNeverHiddenKorvath", {1, 2}, {1, 2}, Missing, Right, {}, false, false}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST_F(SetupTest, PlanFailsWhenAnIdentifiedImageChangedAndLeavesOutUnidentifiedOnes) {
    const std::string us = writeDisc(0);
    const std::string jp = writeDisc(2);
    const fs::path junk = box.root() / "junk.iso";
    tktest::writeFile(junk, std::string(4096, 'x'));

    setup::Slot slots[3];
    slots[0] = slot(us, 0);
    slots[2] = slot(jp, 2);
    slots[2].identified = false;          // a path the window did not accept: left out
    setup::Plan plan = setup::makePlan(slots);
    EXPECT_EQ(plan.error, "");
    EXPECT_EQ(plan.releases, std::vector<int32_t>{0});
    EXPECT_FALSE(plan.versions);

    // An image identified once that no longer opens fails the plan with its reason.
    slots[1] = slot(junk.string(), 1);
    plan = setup::makePlan(slots);
    EXPECT_TRUE(plan.error.starts_with("Could not read the disc image")) << plan.error;
    EXPECT_TRUE(plan.releases.empty());
    EXPECT_FALSE(plan.hiddenKorvath || plan.versions);

    // So does one that has become another release's.
    slots[1] = slot(jp, 1);
    plan = setup::makePlan(slots);
    EXPECT_EQ(plan.error, "This is the Japanese disc; put it in its own slot.");
    EXPECT_TRUE(plan.releases.empty());
}

TEST_F(SetupTest, DescribeDisc) {
    const std::string us = writeDisc(0);
    const std::string eu = writeDisc(1);
    const fs::path junk = box.root() / "junk.iso";
    tktest::writeFile(junk, std::string(4096, 'x'));

    setup::Slot s;
    setup::describeDisc(s, 0);
    EXPECT_FALSE(s.identified);
    EXPECT_EQ(s.label, "");

    // Refusals are shown beside the slot and logged, so last_run.log names them too.
    s.path = eu;
    tktest::captureStdout();
    setup::describeDisc(s, 0);
    EXPECT_EQ(tktest::capturedStdout(),
              "[disc] USA slot: " + eu + " refused: This is the European disc; put it in its own slot.\n");
    EXPECT_FALSE(s.identified);
    EXPECT_EQ(s.label, "This is the European disc; put it in its own slot.");

    s.path = junk.string();
    tktest::captureStdout();
    setup::describeDisc(s, 0);
    EXPECT_EQ(tktest::capturedStdout(), "[disc] USA slot: " + s.path + " refused: " + s.label + "\n");
    EXPECT_FALSE(s.identified);
    EXPECT_TRUE(s.label.starts_with("Could not read the disc image")) << s.label;

    // Identified, not checked yet: the window starts a check.
    s.path = us;
    setup::describeDisc(s, 0);
    EXPECT_TRUE(s.identified);
    EXPECT_EQ(s.release, 0);
    EXPECT_EQ(s.label, "Tamro's Korvath (USA, GTKE52)");
    EXPECT_FALSE(s.check.has_value());

    // A cached result is taken and logged.
    setup::DiscCheck cached;
    cached.files = 3;
    cached.bad = {"/a.bin (contents)"};
    setup::saveDiscCheck(us, 0, cached);
    tktest::captureStdout();
    setup::describeDisc(s, 0);
    const std::string out = tktest::capturedStdout();
    ASSERT_TRUE(s.check.has_value());
    EXPECT_EQ(s.check->bad, cached.bad);
    EXPECT_EQ(out, "[disc] USA image check: 1 of 3 game files differ from the retail disc: /a.bin (contents)\n");

    // Checks off: an empty passing result, so no check ever runs.
    setenv("TK_DISC_CHECK", "0", 1);
    setup::describeDisc(s, 0);
    ASSERT_TRUE(s.check.has_value());
    EXPECT_EQ(s.check->files, 0);
    EXPECT_TRUE(s.check->bad.empty());
    EXPECT_FALSE(s.check->accepted);
    unsetenv("TK_DISC_CHECK");
}

TEST_F(SetupTest, DiscCheckThreadStoresItsResultThenDone) {
    const std::string us = writeDisc(0);
    setup::Slot s = slot(us, 0);
    setup::DiscCheckTask task;
    setup::startDiscCheck(task, s, 0);
    task.thread.join();
    EXPECT_TRUE(task.done);
    EXPECT_EQ(task.path, us);
    ASSERT_TRUE(task.result.has_value());
    EXPECT_EQ(size_t(task.result->files), setup::retailFileList(0).size());
    EXPECT_GE(task.seconds, 0.0);
}

} // namespace
