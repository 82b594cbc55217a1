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
    std::vector<std::array<float, 3>> anchors;  // motion vectors that scopes registered
    std::vector<std::array<float, 3>> pivots;   // per value: the replay's pivot of the draw, NaN none
    // The replay's per-value state as the present's replay left it (empty when never allocated).
    std::vector<u8> sharedOwner;
    std::vector<u8> groupState;   // instance policy: 0 blend, 1 switched, 2 linear
    std::vector<u8> jumpHold;
    std::vector<float> stepCache;
    std::vector<float> spinAngle;
    std::vector<float> spinAxis;  // three per value
    std::vector<u8> spinHold;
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

// Judge screen units: a view-space point through a row-major 4x4 projection, scaled so that the
// view is 1080 high. False when the point is not in front of the near plane (w <= 1), not finite or
// far outside the view.
bool projectJudge(const float projection[16], const float p[3], float out[2]);
// The projection's last row is that of a perspective projection.
bool isPerspective(const float projection[16]);
// The camera between views a and b at alpha: rotations blended, the eye on the straight line
// between the two eyes. False when the rotations do not blend.
bool blendCamera(const float a[12], const float b[12], float alpha, float out[12]);

// The evaluations of one judged present (judge thread): where each batch was drawn against where
// the replay's own rules put it (judder log), and how the vertices near the hero moved against
// their straight path (hero-track log).
void judgeJudder(const JudgeFrame& f, const std::vector<JudgeSample>& samples);
void judgeTrack(const JudgeFrame& f, const std::vector<JudgeSample>& samples);

// Counters of the evaluations since the last summary, written by the judge thread.
struct AtomicMax {
    std::atomic<float> value{0.0f};
    void raise(float x);
};
struct JudderStats {
    std::atomic<u64> presents{0}, batches{0}, flagged{0};
    std::array<std::atomic<u64>, 8> byWhy{}, byWhyVisible{};
    std::atomic<u64> flaggedVisible{0}, flaggedHidden{0};
    AtomicMax worst, worstVisible;
};
struct TrackStats {
    std::atomic<u64> presents{0}, judged{0}, flagged{0}, nozzleJudged{0}, nozzleFlagged{0};
    std::atomic<u64> unknownMatrix{0}, unpaired{0};
    AtomicMax worst;
};
JudderStats& judderStats();
TrackStats& trackStats();
// The "[judder]" and "[track]" lines of the presenter's summary, when their logs are open and
// anything was judged; the counters start again.
void writeJudgeSummaries();

namespace testing {
// Forgets the evaluations' counters and the state they keep across presents.
void resetJudgeEvaluations();
bool judgeThreadStarted();
size_t queuedJudgeFrames();
void resetJudge();
} // namespace testing

} // namespace recomp::interp
