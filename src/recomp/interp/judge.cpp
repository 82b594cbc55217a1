// The judder judge's pipeline: markers in judged replays, batches collected from the command
// processor, the queue of judged presents and the judge thread's passes.
#include "recomp/interp/judge.h"

#include "recomp/interp/blendable.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/stable_sort.h"

#include "easel/gx/draw_decode.h"
#include "easel/gx/easel_gx.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace recomp::interp {

namespace {

// Tags the draws of every N-th blended present and brings the batches reported for them to the
// evaluations. startJudge queues a frame and rewrites the output stream with markers,
// attachJudgeTapes then completes that frame with tape copies, collectJudgeRecord stores the
// tagged batches, and judgePass joins frames and batches by slot. The work is spread over three
// threads that share one Judge, with separate mutexes for the samples and the frame queue. For one
// present, startJudge has to come before attachJudgeTapes, because the attachPending flag links
// the two.
constexpr u32 kNoneDraw = 0xFFFFF;
// Batches beyond this many are dropped until judgePass empties the list, which bounds memory when
// the judge falls behind.
constexpr size_t kMaxSamples = 262144;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Judge {
    // Presenter's thread.
    u32 sequence = 0;
    u32 blended = 0;
    std::vector<std::pair<u32, u32>> markers;
    std::vector<u8> spare;
    bool started = false;
    // Set when a present is queued and cleared by the attach, so presents that are not judged cost
    // no tape copies.
    std::atomic<bool> attachPending{false};
    // The present whose markers the command processor meets next, per slot (written when queued).
    std::array<std::atomic<u32>, 4096> slotSequence{};
    // Command-processing thread against the judge thread.
    std::mutex samplesMu;
    std::vector<JudgeSample> samples;
    // Presenter against the judge thread.
    std::mutex framesMu;
    std::deque<JudgeFrame> frames;
    // Judge thread.
    std::unordered_map<u32, std::vector<JudgeSample>> pending;
    u32 passes = 0;
};

Judge& judge() {
    // Never destroyed: the detached judge thread works on it until the process ends.
    static Judge* j = new Judge;
    return *j;
}

// The floor of 1 keeps the modulo in startJudge from dividing by zero; a setting of 0 judges each
// blended present.
u32 judgeEvery() { return static_cast<u32>(std::max(replaySwitches().judderEvery, 1)); }

void callback(const easel::gx::DrawVertexInfo* info) { collectJudgeRecord(*info); }

void writeMarker(u32 marker) {
    JudgeServices& s = judgeServices();
    if (s.writeMarker) s.writeMarker(marker);
}

} // namespace

JudgeServices& judgeServices() {
    static JudgeServices s = [] {
        JudgeServices d;
        d.writeMarker = [](u32 m) { easel_gx_set_option68(m); };
        d.installCallback = [](void (*cb)(const easel::gx::DrawVertexInfo*)) { easel::gx::set_draw_vertex_callback(cb); };
        d.judgeJudder = judgeJudder;
        d.judgeTrack = judgeTrack;
        return d;
    }();
    return s;
}

std::shared_ptr<const JudgeTape> copyForJudge(const Tape& t) {
    auto j = std::make_shared<JudgeTape>();
    j->number = t.number;
    j->previousNumber = t.previous ? t.previous->number : 0;
    j->cut = t.cut;
    j->gameFrame = t.gameFrame;
    j->mainView = t.mainView;
    j->values = t.values;
    // The new entries start as zeros, and values that fail the test below keep them.
    j->matrices.resize(t.values.size());
    for (size_t i = 0; i < t.values.size(); i++) {
        const TapeValue& v = t.values[i];
        // Twelve floats take 48 bytes; the sum is made in 64 bits so that a large offset cannot
        // wrap round and pass.
        if (v.words != 12 || u64{v.offset} + 48 > t.bytes.size()) continue;
        for (u32 k = 0; k < 12; k++) j->matrices[i][k] = tapeFloat(t.bytes, v.offset, k);
    }
    j->views = t.views;
    j->viewPartner = t.viewPartner;
    j->partner = t.partner;
    j->drawPass = t.drawPass;
    j->drawSlots = t.drawSlots;
    j->drawCenters = t.drawCenters;
    j->anchors = t.anchors;
    const size_t n = t.values.size();
    j->pivots.assign(n, {kNaN, kNaN, kNaN});
    for (size_t i = 0; i < n; i++)
        if (t.values[i].kind == kPos && t.values[i].words == 12)
            if (const float* p = findPivot(t, t.values[i])) j->pivots[i] = {p[0], p[1], p[2]};
    j->sharedOwner = t.sharedOwner;
    // The source tables carry no length of their own: it is the value count times `per`. A null
    // table leaves the copy empty, so readers must check the size before indexing.
    auto copyArray = [n](const auto& from, auto& to, size_t per) {
        if (from) to.assign(from.get(), from.get() + per * n);
    };
    copyArray(t.groupState, j->groupState, 1);
    copyArray(t.jumpHold, j->jumpHold, 1);
    copyArray(t.stepCache, j->stepCache, 1);
    copyArray(t.spinAngle, j->spinAngle, 1);
    copyArray(t.spinAxis, j->spinAxis, 3);
    copyArray(t.spinHold, j->spinHold, 1);
    j->draws = t.drawKeys.size();
    std::copy(std::begin(t.heroTrack), std::end(t.heroTrack), j->heroTrack);
    j->heroTrackFlags = t.heroTrackFlags;
    return j;
}

// `in` and `out` must be different buffers, since `out` is cleared and then filled piecewise from
// `in`. Spans that are unset, empty or run past the stream get no markers.
void markStream(const Tape& b, u32 slot, const std::vector<u8>& in, std::vector<u8>& out) {
    Judge& j = judge();
    const u32 none = slot << 20 | kNoneDraw;
    j.markers.clear();
    for (size_t i = 0; i < b.drawSpans.size(); i++) {
        const DrawSpan& s = b.drawSpans[i];
        if (s.begin == kNone || s.end == kNone || s.end <= s.begin || s.end > in.size()) continue;
        // The slot takes the top 12 bits and the draw the low 20: slot 3, draw 5 gives 0x00300005.
        j.markers.emplace_back(s.begin, slot << 20 | (static_cast<u32>(i) & kNoneDraw));
        j.markers.emplace_back(s.end, none);
    }
    // Stable: a draw's end marker stays ahead of the start of a draw that begins where it ends.
    stableSort(j.markers, [](const auto& x, const auto& y) { return x.first < y.first; });
    out.clear();
    // Each marker command is 7 bytes, so this is the exact final size: a 30-byte stream with one
    // marked draw grows to 44.
    out.reserve(in.size() + 7 * j.markers.size());
    size_t at = 0;
    for (const auto& [pos, marker] : j.markers) {
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + pos);
        at = pos;
        // The marker follows the three command bytes with its highest byte first, so 0x00300005 is
        // written as 00 30 00 05.
        const u8 cmd[7] = {0x50, 0x00, 0x68, static_cast<u8>(marker >> 24), static_cast<u8>(marker >> 16),
                           static_cast<u8>(marker >> 8), static_cast<u8>(marker)};
        out.insert(out.end(), cmd, cmd + 7);
    }
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
}

void startJudge(const Tape* a, const Tape& b, float alpha, std::vector<u8>& out) {
    if (!judderLogOpen()) return;
    Judge& j = judge();
    JudgeServices& sv = judgeServices();
    if (!j.started) {
        j.started = true;
        if (sv.installCallback) sv.installCallback(&callback);
        if (sv.startThread)
            std::thread([] {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(4));
                    judgePass();
                }
            }).detach();
    }
    // Each present takes a number while the log is open, judged or not, so a slot comes back after
    // 4096 presents.
    const u32 s = j.sequence++;
    const u32 slot = s & 0xFFF;
    const u32 none = slot << 20 | kNoneDraw;
    // The negated comparison also sends a NaN alpha this way. The none marker keeps this present's
    // draws from carrying the tag of an earlier one.
    if (!a || !(alpha < 1.0f)) {
        writeMarker(none);
        return;
    }
    // The increment comes first: with N = 4, the 4th, 8th and 12th blended presents are judged.
    if (++j.blended % judgeEvery() != 0) {
        writeMarker(none);
        return;
    }
    // Stored before the marked stream is handed back, so the number is in place when its batches
    // arrive. It is s + 1 because 0 is the state of an unused slot.
    j.slotSequence[slot].store(s + 1);
    {
        std::lock_guard<std::mutex> lock(j.framesMu);
        j.frames.push_back({slot, nullptr, nullptr, alpha, s + 1});
    }
    j.attachPending = true;
    markStream(b, slot, out, j.spare);
    // The caller gets the marked stream, and its old buffer becomes the spare for the next judged
    // present.
    out.swap(j.spare);
}

void attachJudgeTapes(const TapeRef& a, const TapeRef& b) {
    Judge& j = judge();
    if (!j.attachPending.exchange(false)) return;
    // Copied here, on the presenter's thread, between replays.
    std::shared_ptr<const JudgeTape> older = a ? copyForJudge(*a) : nullptr;
    std::shared_ptr<const JudgeTape> newer = b ? copyForJudge(*b) : nullptr;
    // The lock is taken after the copying, so the judge thread does not wait for it. The newest
    // frame is still in the queue here, because judgePass leaves at least one behind.
    std::lock_guard<std::mutex> lock(j.framesMu);
    if (j.frames.empty()) return;
    j.frames.back().older = std::move(older);
    j.frames.back().newer = std::move(newer);
}

void collectJudgeRecord(const easel::gx::DrawVertexInfo& info) {
    if ((info.tag & kNoneDraw) == kNoneDraw) return;
    Judge& j = judge();
    JudgeSample s;
    s.marker = info.tag;
    s.sequence = j.slotSequence[info.tag >> 20].load();
    s.primitive = info.primitive;
    s.matrixSlot = info.matrixIndex;
    s.vertexCount = info.count;
    s.positionFound = info.firstPositionValid ? 1 : 0;
    std::copy(&info.positionMatrix[0][0], &info.positionMatrix[0][0] + 12, s.positionMatrix);
    std::copy(&info.projection[0][0], &info.projection[0][0] + 16, s.projection);
    std::copy(info.firstPosition, info.firstPosition + 3, s.firstVertex);
    std::copy(info.screenBounds, info.screenBounds + 4, s.bounds);
    std::copy(info.viewport, info.viewport + 4, s.viewport);
    std::lock_guard<std::mutex> lock(j.samplesMu);
    if (j.samples.size() < kMaxSamples) j.samples.push_back(s);
}

void judgePass() {
    if (!judderLogOpen()) return;
    Judge& j = judge();
    JudgeServices& sv = judgeServices();
    std::vector<JudgeSample> taken;
    {
        std::lock_guard<std::mutex> lock(j.samplesMu);
        // Swapping keeps the lock short; the sorting into slots happens outside it.
        taken.swap(j.samples);
    }
    for (const JudgeSample& s : taken) j.pending[s.marker >> 20].push_back(s);
    for (;;) {
        JudgeFrame f;
        {
            std::lock_guard<std::mutex> lock(j.framesMu);
            if (j.frames.size() < 2) break;
            // A frame counts as complete once a later queued frame has batches, since the command
            // processor has then moved past it. With 32 frames waiting, the oldest is taken
            // anyway, so presents without batches cannot block the queue.
            bool later = j.frames.size() >= 32;
            for (size_t i = 1; i < j.frames.size() && !later; i++) later = j.pending.count(j.frames[i].slot) != 0;
            if (!later) break;
            f = std::move(j.frames.front());
            j.frames.pop_front();
        }
        auto it = j.pending.find(f.slot);
        if (it == j.pending.end()) continue;
        // Slots come round every 4096 presents: samples of an earlier present of this slot are stale.
        std::vector<JudgeSample>& own = it->second;
        own.erase(std::remove_if(own.begin(), own.end(), [&](const JudgeSample& s) { return s.sequence != f.sequence; }),
                  own.end());
        if (f.newer && !own.empty()) {
            if (sv.judgeJudder) sv.judgeJudder(f, own);
            if (trackLogOpen() && sv.judgeTrack) sv.judgeTrack(f, own);
        }
        j.pending.erase(it);
    }
    // Batches whose frame has already gone would otherwise pile up; this drops everything pending,
    // including batches of frames still queued.
    if (j.pending.size() > 256) j.pending.clear();
    // True on passes 64, 128 and so on.
    if ((j.passes++ & 63) == 63) {
        flushJudderLog();
        flushTrackLog();
    }
}

namespace testing {
bool judgeThreadStarted() { return judge().started; }
size_t queuedJudgeFrames() {
    std::lock_guard<std::mutex> lock(judge().framesMu);
    return judge().frames.size();
}
void resetJudge() {
    Judge& j = judge();
    j.sequence = j.blended = 0;
    // Makes the next startJudge install the callback again, through whatever services are set by
    // then.
    j.started = false;
    j.attachPending = false;
    for (auto& s : j.slotSequence) s.store(0);
    {
        std::lock_guard<std::mutex> lock(j.samplesMu);
        j.samples.clear();
    }
    {
        std::lock_guard<std::mutex> lock(j.framesMu);
        j.frames.clear();
    }
    j.pending.clear();
    j.passes = 0;
}
} // namespace testing

} // namespace recomp::interp
