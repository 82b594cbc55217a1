// The judder judge's pipeline: draw markers inserted into judged replays, the batches the command
// processor reports for them, and the judge thread that hands each judged present with its batches
// to the evaluations.
#pragma once

#include "recomp/interp/tape.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace easel::gx {
struct DrawVertexInfo;
}

namespace recomp::interp {

// What the evaluations read of one tape, copied when the present is queued: the presenter's
// replays keep writing into the tape's own tables while the judge thread works.
struct JudgeTape {
    u64 number = 0;
    u64 previousNumber = 0; // of the tape it was compared with, 0 none
    bool cut = false;
    u32 gameFrame = 0;
    u16 mainView = kNone16;
    std::vector<TapeValue> values;
    std::vector<std::array<float, 12>> matrices; // each value's recorded words (12-word values), else zeros
    std::vector<TapeView> views;
    std::vector<s32> viewPartner;
    std::vector<s32> partner;
    std::vector<u8> drawPass;
    std::vector<std::array<s32, 10>> drawSlots;
    std::vector<std::array<float, 3>> drawCenters;
    size_t draws = 0;
    float heroTrack[9] = {};
    u8 heroTrackFlags = 0;
};
std::shared_ptr<const JudgeTape> copyForJudge(const Tape& t);

// One judged present.
struct JudgeFrame {
    u32 slot = 0;
    std::shared_ptr<const JudgeTape> older, newer; // empty until attached
    float alpha = 1.0f;
    u32 sequence = 0; // the present sequence number after its increment
};

// One drawn batch of a judged draw.
struct JudgeSample {
    u32 marker = 0;
    u32 sequence = 0; // of the present whose markers were current when it arrived
    u8 primitive = 0;
    u8 matrixSlot = 0;
    u16 vertexCount = 0;
    u8 positionFound = 0;
    float positionMatrix[12] = {};
    float projection[16] = {};
    float firstVertex[3] = {};
    float bounds[4] = {};
    float viewport[4] = {};
};

// The graphics layer's side; the program installs the real ones, tests their own.
struct JudgeServices {
    std::function<void(u32 marker)> writeMarker;
    std::function<void(void (*)(const easel::gx::DrawVertexInfo*))> installCallback;
    // Starts the judge thread (false: tests run the passes themselves).
    bool startThread = true;
    // The evaluations of one present (judder, then hero track).
    std::function<void(const JudgeFrame&, const std::vector<JudgeSample>&)> judgeJudder, judgeTrack;
};
JudgeServices& judgeServices();

// Before the replay submits its output stream: queues every N-th blended present and marks its
// draws in `out` (swapped with a reused buffer); a none marker otherwise.
void startJudge(const Tape* a, const Tape& b, float alpha, std::vector<u8>& out);
// After the replay: completes the newest queued present with copies of its tapes.
void attachJudgeTapes(const TapeRef& a, const TapeRef& b);
// The draw-vertex callback (command-processing thread).
void collectJudgeRecord(const easel::gx::DrawVertexInfo& info);
// One pass of the judge thread.
void judgePass();
// The marked copy of `in`: a marker command before each draw's span and a none marker after it.
void markStream(const Tape& b, u32 slot, const std::vector<u8>& in, std::vector<u8>& out);

namespace testing {
bool judgeThreadStarted();
size_t queuedJudgeFrames();
void resetJudge();
} // namespace testing

} // namespace recomp::interp
