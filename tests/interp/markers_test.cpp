// Capture markers and draws: text groups and their regions, draw spans, display-list recording
// between capture segments, and markers a frame leaves open.
#include "interp/interp_env.h"

#include "recomp/interp/markers.h"
#include "recomp/interp/values.h"

#include <gmock/gmock.h>

#include <cmath>

namespace interptest {
namespace {

constexpr u32 kMatrix = 0x80200000;

// Records one value in the tape per call, so the tests below use it as a counter: the n-th call
// made inside a frame becomes values[n - 1].
void load() { call("GXLoadPosMtxImm", {kMatrix, 0}); }

// Five of the six loads sit in or next to a group: the outer group opens after value 0 and closes
// after value 3, giving first 1 and end 4, with end exclusive. The group left open holds value 5
// alone.
TEST(Markers, NestedTextGroupsRecordOneGroupThatTheOutermostEndCloses) {
    freshCapture();
    const TapeRef t = captureFrame([] {
        load();
        beginTextGroup(7, true);
        load();
        beginTextGroup(8, false); // nested: no group of its own
        load();
        // This matches the nested begin, so group 7 stays open and the next load still belongs to
        // it.
        endTextGroup();
        load();
        endTextGroup();
        load();
        beginTextGroup(9, false); // left open at the frame end
        load();
    });
    ASSERT_EQ(t->textGroups.size(), 2u);
    EXPECT_EQ(t->textGroups[0].id, 7);
    EXPECT_EQ(t->textGroups[0].first, 1u);
    EXPECT_EQ(t->textGroups[0].end, 4u);
    EXPECT_EQ(t->textGroups[0].groupFlag, 1);
    EXPECT_EQ(t->textGroups[1].end, 6u) << "an open group ends at the frame's values";
    // A value's textGroup is the group's index in textGroups plus one; 0 means no group.
    std::vector<u16> groups;
    for (const TapeValue& v : t->values) groups.push_back(v.textGroup);
    EXPECT_THAT(groups, ::testing::ElementsAre(0, 1, 1, 1, 0, 2));
}

// The end moves from 1 to 3, past value 1, which was recorded while the group was closed.
// Reopening finds the group by its id and adds no second entry.
TEST(Markers, AReopenedGroupGrowsToTheNewValues) {
    freshCapture();
    const TapeRef t = captureFrame([] {
        beginTextGroup(7, false);
        load();
        endTextGroup();
        load();
        reopenTextGroup(7);
        load();
        endTextGroup();
    });
    ASSERT_EQ(t->textGroups.size(), 1u);
    EXPECT_EQ(t->textGroups[0].end, 3u);
    EXPECT_EQ(t->values[2].textGroup, 1);
}

TEST(Markers, RegionsOutsideGroupsGoToTheOwnersNewestGroup) {
    freshCapture();
    const TapeRef t = captureFrame([] {
        call("GXSetScissor", {0, 0, 640, 480}); // no group, no owner: dropped
        beginTextGroup(5, false);
        endTextGroup();
        // A second group with the same id makes the owner lookup ambiguous; the regions below must
        // land in this one, number 2, not in the first.
        beginTextGroup(5, false);
        endTextGroup();
        pushGroupOwner(5);
        call("GXSetScissor", {0, 0, 320, 240});
        call("GXSetViewport", {}, {0, 0, 640, 480, 0, 1});
        popGroupOwner();
        pushGroupOwner(6); // no group with this id
        call("GXSetScissor", {0, 0, 100, 100});
        popGroupOwner();
    });
    ASSERT_EQ(t->groupRegions.size(), 2u);
    EXPECT_EQ(t->groupRegions[0].group, 2);
    EXPECT_EQ(t->groupRegions[0].scissor, 1);
    // The offset points at the command's opcode, here a BP register load.
    EXPECT_EQ(t->bytes[t->groupRegions[0].offset], 0x61);
    EXPECT_EQ(t->groupRegions[1].scissor, 0);
    // An XF load is an opcode, two length bytes and two address bytes, so offset + 4 is the low
    // byte of the viewport's address 0x101A.
    EXPECT_EQ(t->bytes[t->groupRegions[1].offset + 4], 0x1A) << "the viewport's XF load";
}

// A value takes the index of the next draw to open. The load between the two openDraw calls
// therefore counts for draw 1, although draw 0's span is still open.
TEST(Markers, ValuesBelongToTheDrawTheyPrecedeAndSpansStayOpenUntilClosed) {
    freshCapture();
    const TapeRef t = captureFrame([] {
        load();
        openDraw(1);
        openDrawSpan(tapeOffset());
        load();
        openDraw(2); // no GX call closed the first draw's span
        openDrawSpan(tapeOffset());
        closeHeldSpan();
        load();
    });
    ASSERT_EQ(t->drawKeys.size(), 3u) << "two draws and the frame's closing one";
    EXPECT_EQ(t->values[0].draw, 0u);
    EXPECT_EQ(t->values[1].draw, 1u);
    EXPECT_EQ(t->values[2].draw, 2u) << "values after the last draw belong to the closing one";
    EXPECT_EQ(t->drawSpans[0].end, kNone) << "left open-ended";
    EXPECT_NE(t->drawSpans[1].end, kNone);
    // No vertices were sent for this draw, so its centre stays NaN, which can't be mistaken for a
    // real position at zero.
    EXPECT_TRUE(std::isnan(t->drawCenters[0][0]));
}

TEST(Markers, DisplayListsRecordOutsideTheTapeAndCalledListsLandInIt) {
    freshCapture();
    u32 called = 0;
    const TapeRef t = captureFrame([&] {
        call("GXSetTevOp", {0, 4});
        const u32 before = tapeOffset();
        call("GXBeginDisplayList", {0x80300000, 0x100});
        // While a list is being recorded there is no tape position, and kNone says so.
        EXPECT_EQ(tapeOffset(), kNone);
        call("GXSetTevColor", {1, 0x80300200});
        call("GXEndDisplayList");
        EXPECT_EQ(tapeOffset() % 32, 0u) << "the next segment starts after the padding";
        EXPECT_GE(tapeOffset(), before);
        // Taken just before the call, so that the offsets checked below prove the values lie in
        // the bytes the call added.
        called = tapeOffset();
        call("GXCallDisplayList", {0x80300000, 0x20});
    });
    // The colour went into the list; it is recorded where the called list's bytes lie in the tape.
    ASSERT_EQ(t->values.size(), 2u);
    // One colour yields two values, each starting right after the opcode of its own BP load.
    for (const TapeValue& v : t->values) {
        EXPECT_EQ(v.kind, kColor);
        EXPECT_GT(v.offset, called);
        EXPECT_EQ(t->bytes[v.offset - 1], 0x61);
    }
    EXPECT_EQ(t->drawKeys.size(), 2u) << "the list call and the closing draw";
    EXPECT_NE(t->drawSpans[0].begin, kNone);
}

// The exact match on the output covers both frames: the first reports its locked and sky counts,
// and the second, which leaves untagged open, prints nothing more.
TEST(Markers, MarkersLeftOpenAtAFrameEndAreResetWithOneWarning) {
    freshCapture();
    const std::string out = gxgame::printed([] {
        captureFrame([] {
            beginLocked();
            beginSky();
        });
        captureFrame([] { beginUntagged(); });
    });
    EXPECT_EQ(out,
              "[interp] capture markers left open at a frame end (locked 1, untagged 0, position as texture 0, projected "
              "texture 0, sky 1, group owner 0); reset\n");
    const TapeRef t = captureFrame([] { load(); });
    EXPECT_EQ(t->values.size(), 1u) << "recording goes on";
}

} // namespace
} // namespace interptest
