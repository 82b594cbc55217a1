// The replay's switches, parsed from the environment by a static initialiser.
#include "recomp/interp/replay_switches.h"

#include "recomp/interp/capture_switches.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace recomp::interp {

namespace {

// Holds the one set of switches that replaySwitches hands out by reference. readSwitches fills a
// fresh set, so a variable that is absent leaves the default from the header, and then replaces
// this one whole. Static initialisers of other source files may run earlier and would see only
// defaults.
ReplaySwitches gSwitches;

// Presence alone counts: a value of "0" also turns such a switch on.
bool isSet(const char* name) { return std::getenv(name) != nullptr; }
// False when the variable is unset, so a negated test makes a switch that is on by default.
bool beginsWith(const char* name, char c) {
    const char* v = std::getenv(name);
    return v && v[0] == c;
}
// An empty path or a failed open gives null, which means the log is off; an existing file is
// emptied.
std::FILE* openFile(const char* path) { return path && path[0] ? std::fopen(path, "w") : nullptr; }

// Leaves the closed pointers in s, so readSwitches must follow before anyone uses them.
void closeFiles(ReplaySwitches& s) {
    for (std::FILE* f : {s.boxLog, s.textboxLog, s.xlLog, s.sprayLog, s.twistLog, s.skyLog, s.groupLog, s.groupLogX})
        if (f) std::fclose(f);
}

void readSwitches() {
    ReplaySwitches s;
    s.screw = !beginsWith("TK_SCREW_BLEND", '0');
    s.skewFlipOff = isSet("TK_SKEW_FLIP_SWITCH");
    s.lightArc = isSet("TK_LIGHT_ARC");
    s.boxesOff = beginsWith("TK_INTERP_2D_LAYOUT", '0');
    if (const char* v = std::getenv("TK_OWNCAM_INSTANCES")) s.ownCamInstances = std::atoi(v);
    s.ownCamPivot = isSet("TK_OWNCAM_PIVOT");
    s.pivotMembers = isSet("TK_PIVOT_MEMBERS");
    s.xlBoxSlide = isSet("TK_XL_BOX_SLIDE");
    // Base 0 accepts decimal, hexadecimal and octal: "0x80" and "128" are the same mask.
    if (const char* v = std::getenv("TK_INTERP_NOBLEND")) s.noBlend = static_cast<u32>(std::strtoul(v, nullptr, 0));
    if (const char* v = std::getenv("TK_GROUP_TAPE")) s.groupTape = std::strtoll(v, nullptr, 10);
    s.textboxBlocks = beginsWith("TK_TEXTBOX_LOG_BLOCKS", '1');
    if (const char* v = std::getenv("TK_JUDDER_PX")) s.judderPx = static_cast<float>(std::atof(v));
    // The test path only changes the default; TK_JUDDER_EVERY, read next, overrides it.
    s.judderEvery = interpTestSteps(std::getenv("TK_INTERP_TEST")) != 0 ? 1 : 3;
    if (const char* v = std::getenv("TK_JUDDER_EVERY")) s.judderEvery = std::max(1, std::atoi(v));
    if (const char* v = std::getenv("TK_INTERP_PACING")) s.pacingOld = std::strcmp(v, "old") == 0;
    s.phaseLock = !beginsWith("TK_PHASE_LOCK", '0');
    if (const char* v = std::getenv("TK_MTX_DUMP")) std::sscanf(v, "%x,%x", &s.mtxDumpLo, &s.mtxDumpHi);
    // The form is path,first,last, as in "sky.txt,100,200". The path ends at the first comma, and
    // no file is opened unless both numbers parse.
    if (const char* v = std::getenv("TK_SKY_LOG")) {
        const char* comma = std::strchr(v, ',');
        unsigned first = 0, last = 0;
        if (comma && std::sscanf(comma + 1, "%u,%u", &first, &last) == 2) {
            s.skyLog = openFile(std::string(v, comma).c_str());
            s.skyFirst = first;
            s.skyLast = last;
        }
    }
    s.boxLog = openFile(std::getenv("TK_2D_LOG"));
    s.textboxLog = openFile(std::getenv("TK_TEXTBOX_LOG"));
    s.xlLog = openFile(std::getenv("TK_XL_LOG"));
    s.sprayLog = openFile(std::getenv("TK_SPRAY_LOG"));
    s.twistLog = openFile(std::getenv("TK_TWIST_LOG"));
    // The empty name is excluded here because adding ".x" would make it a valid path.
    if (const char* v = std::getenv("TK_GROUP_LOG"); v && v[0]) {
        s.groupLog = openFile(v);
        s.groupLogX = openFile((std::string(v) + ".x").c_str());
    }
    gSwitches = s;
}

[[maybe_unused]] const bool gRead = (readSwitches(), true);

} // namespace

const ReplaySwitches& replaySwitches() { return gSwitches; }

namespace testing {
// File pointers taken from the switches before this call are closed by it and must be fetched
// again.
void rereadReplaySwitches() {
    closeFiles(gSwitches);
    readSwitches();
}
} // namespace testing

} // namespace recomp::interp
