// The interpolation's switches: each parsed once from the environment with its own rule.
#include "interp_replay/replay_env.h"

#include "recomp/interp/capture_switches.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace replaytest;

// Checks how environment variables turn into the interpolation's replay and capture switches. A
// table pairs a variable and its text with a condition on the parsed switches. For each row the
// loop sets or unsets the variable, has both switch sets read the environment again, tests the
// condition and unsets the variable. The conditions look through references to the shared switch
// objects, so they mean something only after that second reading. A last reading after the loop
// leaves the switches parsed from an environment without the table's variables.
struct SwitchCase {
    const char* name;
    const char* variable;
    const char* value; // null: unset
    std::function<bool()> holds;
};

TEST(InterpSwitches, EachSwitchParsesByItsRule) {
    // Taken once and captured by reference in the table's conditions. This relies on a reread
    // updating these same objects: a condition looks at the fields when it is called, not when the
    // table is built.
    const ReplaySwitches& r = replaySwitches();
    const CaptureSwitches& c = captureSwitches();
    // Rows for one variable differ in the part of its rule they pin. The screw blend goes off only
    // by a leading 0, so "off" leaves it on; the no-blend mask follows C prefixes, so "010" is 8;
    // an empty first number in the track log gives radius 0 and still lets the 5 after it be read.
    const SwitchCase cases[] = {
        {"screw on by default", "TK_SCREW_BLEND", nullptr, [&] { return r.screw; }},
        {"screw off by a leading 0", "TK_SCREW_BLEND", "0", [&] { return !r.screw; }},
        {"screw stays on for the word off", "TK_SCREW_BLEND", "off", [&] { return r.screw; }},
        {"skew flip switch set even when empty", "TK_SKEW_FLIP_SWITCH", "", [&] { return r.skewFlipOff; }},
        {"light arc set", "TK_LIGHT_ARC", "0", [&] { return r.lightArc; }},
        {"2D layout off by a leading 0", "TK_INTERP_2D_LAYOUT", "0", [&] { return r.boxesOff; }},
        {"2D layout on otherwise", "TK_INTERP_2D_LAYOUT", "1", [&] { return !r.boxesOff; }},
        {"own-camera instances default 1", "TK_OWNCAM_INSTANCES", nullptr, [&] { return r.ownCamInstances == 1; }},
        {"own-camera instances 0", "TK_OWNCAM_INSTANCES", "0", [&] { return r.ownCamInstances == 0; }},
        {"no-blend mask hexadecimal", "TK_INTERP_NOBLEND", "0x81", [&] { return r.noBlend == 0x81; }},
        {"no-blend mask octal", "TK_INTERP_NOBLEND", "010", [&] { return r.noBlend == 8; }},
        {"group tape default -1", "TK_GROUP_TAPE", nullptr, [&] { return r.groupTape == -1; }},
        {"text box blocks by a leading 1", "TK_TEXTBOX_LOG_BLOCKS", "1x", [&] { return r.textboxBlocks; }},
        {"text box blocks off otherwise", "TK_TEXTBOX_LOG_BLOCKS", "yes", [&] { return !r.textboxBlocks; }},
        {"judder px default 1.5", "TK_JUDDER_PX", nullptr, [&] { return r.judderPx == 1.5f; }},
        {"judder every 0 counts as 1", "TK_JUDDER_EVERY", "0", [&] { return r.judderEvery == 1; }},
        {"judder every default 3", "TK_JUDDER_EVERY", nullptr, [&] { return r.judderEvery == 3; }},
        {"pacing old", "TK_INTERP_PACING", "old", [&] { return r.pacingOld; }},
        {"pacing older is not old", "TK_INTERP_PACING", "older", [&] { return !r.pacingOld; }},
        {"phase lock off by 0", "TK_PHASE_LOCK", "0", [&] { return !r.phaseLock; }},
        {"matrix dump range", "TK_MTX_DUMP", "80001000,80002000", [&] { return r.mtxDumpLo == 0x80001000 && r.mtxDumpHi == 0x80002000; }},
        {"matrix dump single number is empty", "TK_MTX_DUMP", "80001000", [&] { return r.mtxDumpHi == 0; }},
        {"sky log without frames stays off", "TK_SKY_LOG", "/tmp/tk_sky_test.txt", [&] { return r.skyLog == nullptr; }},
        {"sky log with frames", "TK_SKY_LOG", "/tmp/tk_sky_test.txt,100,120", [&] { return r.skyLog && r.skyFirst == 100 && r.skyLast == 120; }},
        {"2D log empty stays off", "TK_2D_LOG", "", [&] { return r.boxLog == nullptr; }},
        {"trace set by 0", "TK_INTERP_TRACE", "0", [&] { return c.trace; }},
        {"test 1 gives 1 step", "TK_INTERP_TEST", "1", [&] { return c.test == 1; }},
        {"test 4 gives 4 steps, trailing text ignored", "TK_INTERP_TEST", "4 steps", [&] { return c.test == 4; }},
        {"test 0 is off", "TK_INTERP_TEST", "0", [&] { return c.test == 0; }},
        {"test empty is off", "TK_INTERP_TEST", "", [&] { return c.test == 0; }},
        {"test as a word is off", "TK_INTERP_TEST", "yes", [&] { return c.test == 0; }},
        {"test below 0 is off", "TK_INTERP_TEST", "-2", [&] { return c.test == 0; }},
        {"test 1 makes judging every present", "TK_INTERP_TEST", "1", [&] { return r.judderEvery == 1; }},
        {"test 0 leaves judging every third", "TK_INTERP_TEST", "0", [&] { return r.judderEvery == 3; }},
        {"draws one frame", "TK_INTERP_DRAWS", "120", [&] { return c.draws && c.drawsFirst == 120 && c.drawsLast == 120; }},
        {"draws a range", "TK_INTERP_DRAWS", "120,130", [&] { return c.drawsFirst == 120 && c.drawsLast == 130; }},
        {"tag log needs a frame", "TK_TAG_LOG", "/tmp/tk_tag_test.txt", [&] { return c.tagLog == nullptr; }},
        {"tag log one frame", "TK_TAG_LOG", "/tmp/tk_tag_test.txt,10", [&] { return c.tagLog && c.tagFirst == 10 && c.tagLast == 10; }},
        {"track radius", "TK_TRACK_LOG", "/tmp/tk_track_test.txt,500", [&] { return c.trackRadius == 500 && c.trackPixels == 3; }},
        {"track empty radius", "TK_TRACK_LOG", "/tmp/tk_track_test.txt,,5", [&] { return c.trackRadius == 0 && c.trackPixels == 5; }},
    };
    for (const SwitchCase& k : cases) {
        // The pointer is tested, not the text: an empty string is set as an empty variable, which
        // some switches treat differently from an unset one.
        if (k.value) setenv(k.variable, k.value, 1);
        else unsetenv(k.variable);
        // Both sets are read again for every row, because TK_INTERP_TEST reaches into both: it
        // gives the capture step count and also changes judderEvery.
        recomp::interp::testing::rereadReplaySwitches();
        recomp::interp::testing::rereadCaptureSwitches();
        EXPECT_TRUE(k.holds()) << k.name;
        // Rows that expect a default need the earlier rows' variables gone; judderEvery is 3 only
        // while TK_INTERP_TEST does not make it 1.
        unsetenv(k.variable);
    }
    // Without this the last row's track log settings would stay in force for later tests in the
    // same process.
    recomp::interp::testing::rereadReplaySwitches();
    recomp::interp::testing::rereadCaptureSwitches();
    // The result is ignored, so a log that was never created does no harm.
    for (const char* f : {"/tmp/tk_sky_test.txt", "/tmp/tk_tag_test.txt", "/tmp/tk_track_test.txt"}) std::remove(f);
}

} // namespace
