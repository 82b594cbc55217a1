// The replay's environment switches and diagnostic files, read once when the program starts.
#pragma once

#include "recomp/ctx.h"

#include <cstdio>

namespace recomp::interp {

struct ReplaySwitches {
    bool screw = true;           // TK_SCREW_BLEND: on unless it begins with "0"
    bool skewFlipOff = false;    // TK_SKEW_FLIP_SWITCH set: no handedness break
    bool lightArc = false;       // TK_LIGHT_ARC set: the shadow camera keeps its blended translation
    bool boxesOff = false;       // TK_INTERP_2D_LAYOUT begins with "0"
    int ownCamInstances = 1;     // TK_OWNCAM_INSTANCES (atoi), 1 when unset
    bool ownCamPivot = false;    // TK_OWNCAM_PIVOT set
    bool pivotMembers = false;   // TK_PIVOT_MEMBERS set
    bool xlBoxSlide = false;     // TK_XL_BOX_SLIDE set
    u32 noBlend = 0;             // TK_INTERP_NOBLEND: bit k re-views kind k; 0x80 keeps light blocks
    s64 groupTape = -1;          // TK_GROUP_TAPE
    bool textboxBlocks = false;  // TK_TEXTBOX_LOG_BLOCKS begins with "1"
    float judderPx = 1.5f;       // TK_JUDDER_PX
    int judderEvery = 3;         // TK_JUDDER_EVERY (0 counts as 1); 1 while the present test path is on
    bool pacingOld = false;      // TK_INTERP_PACING equals "old"
    bool phaseLock = true;       // TK_PHASE_LOCK: on unless it begins with "0"
    u32 mtxDumpLo = 0, mtxDumpHi = 0; // TK_MTX_DUMP "%x,%x"
    u32 skyFirst = 0, skyLast = 0;    // TK_SKY_LOG frames
    // Diagnostic files (null when off).
    std::FILE* boxLog = nullptr;     // TK_2D_LOG
    std::FILE* textboxLog = nullptr; // TK_TEXTBOX_LOG
    std::FILE* xlLog = nullptr;      // TK_XL_LOG
    std::FILE* sprayLog = nullptr;   // TK_SPRAY_LOG
    std::FILE* twistLog = nullptr;   // TK_TWIST_LOG
    std::FILE* skyLog = nullptr;     // TK_SKY_LOG
    std::FILE* groupLog = nullptr;   // TK_GROUP_LOG
    std::FILE* groupLogX = nullptr;  // TK_GROUP_LOG + ".x"
};
const ReplaySwitches& replaySwitches();

namespace testing {
// Closes the files and reads every switch again from the environment.
void rereadReplaySwitches();
} // namespace testing

} // namespace recomp::interp
