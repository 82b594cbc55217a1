// Tape analysis: identity pairing of values, views and vertex records, the per-value replay arrays,
// the main camera view and the camera-cut test, and the tag log's pairing statistics.
#include "recomp/interp/analysis.h"

#include "recomp/interp/capture_switches.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace recomp::interp {

namespace {

constexpr s32 kAmbiguous = -2;

// An open-addressing table from 64-bit keys to indices or counts, kept between analyses: a slot
// belongs to the current analysis when it carries the current epoch, so emptying it is one increment.
class KeyIndex {
public:
    // Empties the table, with room for `count` keys at two thirds of its slots at most (a small table
    // stays in the caches).
    void reset(size_t count) {
        size_t capacity = 16;
        while (2 * capacity < 3 * count) capacity <<= 1;
        if (slots_.size() < capacity || ++epoch_ == 0) {
            slots_.assign(std::max(capacity, slots_.size()), Slot{});
            epoch_ = 1;
        }
        mask_ = capacity - 1;
    }
    // Starts loading the key's first slot. The tables outgrow the core's own caches at some
    // ten thousand keys, and a lookup that waits for each slot in turn leaves the memory idle.
    void prefetch(u64 key) const { __builtin_prefetch(&slots_[mix(key) & mask_], 1); }
    // The key's value, inserted as `value` when absent; second is true when it was inserted.
    std::pair<s32*, bool> emplace(u64 key, s32 value) {
        for (size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.epoch != epoch_) {
                slot = {key, value, epoch_};
                return {&slot.value, true};
            }
            if (slot.key == key) return {&slot.value, false};
        }
    }
    // Key to index, -2 for a key seen more than once; true when the key was new.
    bool add(u64 key, s32 index) {
        auto [value, inserted] = emplace(key, index);
        if (!inserted) *value = kAmbiguous;
        return inserted;
    }
    // The key's value, null when absent.
    s32* slot(u64 key) {
        for (size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.epoch != epoch_) return nullptr;
            if (slot.key == key) return &slot.value;
        }
    }
    // Sets marks[value] for every key whose value lies in [0, count); marks holds count + 1 bytes,
    // the last one a sink. Without branches: whether a slot is in use follows no pattern.
    void markValues(u8* marks, size_t count) const {
        const size_t end = std::min(mask_ + 1, slots_.size());
        for (size_t i = 0; i < end; i++) {
            const Slot& slot = slots_[i];
            const u32 v = static_cast<u32>(slot.value);
            const bool mark = slot.epoch == epoch_ && v < count;
            marks[mark ? v : count] = 1;
        }
    }
    // The index of key, -1 when absent.
    s32 find(u64 key) {
        const s32* v = slot(key);
        return v ? *v : -1;
    }

private:
    struct Slot {
        u64 key = 0;
        s32 value = 0;
        u32 epoch = 0;
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    u32 epoch_ = 0;
};

// The keys of one tape's values: key to index (ambiguous when repeated) and each value's shape.
// The new tape's keys are indexed while it is paired, and that index serves again when the tape
// is the previous one of the next analysis: the previous tape's values are then not read again.
struct ValueIndex {
    KeyIndex keys;
    std::vector<u64> keyOf;  // per value: its key
    std::vector<u64> shapes; // per value: valueShape
    std::vector<u8> unique;  // per value: its key is not 0 and occurs once
    // The tape indexed, and what shows it is still the same tape with the same values.
    const Tape* tape = nullptr;
    u64 number = 0;
    const TapeValue* values = nullptr;
    size_t count = 0;

    bool holds(const Tape& t) const {
        return tape == &t && t.number != 0 && number == t.number && values == t.values.data() && count == t.values.size();
    }
    // Marks the values whose keys occur once: one walk over the table, not a lookup per value.
    void indexed(const Tape& t) {
        unique.assign(t.values.size() + 1, 0);
        keys.markValues(unique.data(), t.values.size());
        tape = &t;
        number = t.number;
        values = t.values.data();
        count = t.values.size();
    }
};

struct Maps {
    ValueIndex values[2];
    int current = -1; // the entry of values that holds the last new tape, -1 when none
    KeyIndex views, records, owners;
};

Maps& maps() {
    static Maps* m = new Maps;
    return *m;
}

// How many values ahead the passes start loading hash slots: enough to keep the memory busy.
constexpr size_t kAhead = 16;

// Key to index, ambiguous when repeated; key 0 is never mapped when skipZero.
template <class Key>
void indexKeys(KeyIndex& map, size_t count, Key key, bool skipZero) {
    map.reset(count);
    for (size_t i = 0; i < count; i++) {
        if (i + kAhead < count) map.prefetch(key(i + kAhead));
        const u64 k = key(i);
        if (skipZero && k == 0) continue;
        map.add(k, static_cast<s32>(i));
    }
}

// The fields sameValueShape compares, in one word; a kind too large for it marks the shape as one
// to compare in full.
constexpr u64 kWideKind = 0xFFFF;
u64 valueShape(const TapeValue& v) {
    const u64 kind = v.kind < kWideKind ? v.kind : kWideKind;
    return kind << 48 | u64{v.words} << 32 | u64{v.role} << 16 | v.fallbackKey;
}

// What the one pass over the new tape's values gathers besides the pairs.
struct ValuePass {
    std::vector<u32> votes;      // per view: position values drawn under it in the main pass
    std::vector<u32> textures;   // paired texture values, for the wrap analysis
    bool owners = false;         // some position value has an owner
};

bool countsForOwner(const TapeValue& v) { return v.kind == kPos && v.words == 12 && v.category == kPlain && v.owner != 0; }

// The index of prev's values: the one made when prev was the new tape, else made now.
ValueIndex& previousIndex(Maps& m, const Tape& prev) {
    if (m.current >= 0 && m.values[m.current].holds(prev)) return m.values[m.current];
    ValueIndex& p = m.values[0];
    m.current = -1;
    const size_t n = prev.values.size();
    indexKeys(p.keys, n, [&](size_t i) { return prev.values[i].key; }, true);
    p.keyOf.resize(n);
    p.shapes.resize(n);
    for (size_t i = 0; i < n; i++) {
        p.keyOf[i] = prev.values[i].key;
        p.shapes[i] = valueShape(prev.values[i]);
    }
    p.indexed(prev);
    return p;
}

// Pairs every value with the previous tape's value of the same key, counts owners and main-view
// votes, in one pass over the values (a tape's values do not fit the caches).
void pairValues(const Tape& prev, Tape& cur, ValuePass& pass) {
    Maps& m = maps();
    ValueIndex& p = previousIndex(m, prev);
    const int next = &p == &m.values[0] ? 1 : 0;
    ValueIndex& c = m.values[next];
    const size_t n = cur.values.size();
    c.keys.reset(n);
    c.keyOf.resize(n);
    c.shapes.resize(n);
    // Frames draw mostly in the same order: the value after the last one found in prev is tried
    // first, and the table is asked only when it holds another key.
    size_t guess = 0;
    m.owners.reset(n);
    cur.pairedCount = cur.unpairedCount = cur.untaggedCount = 0;
    cur.partner.assign(n, -1);
    pass.votes.assign(cur.views.size(), 0);
    pass.textures.clear();
    for (size_t i = 0; i < n; i++) {
        if (i + kAhead < n) {
            const TapeValue& ahead = cur.values[i + kAhead];
            if (ahead.key != 0) c.keys.prefetch(ahead.key);
            if (countsForOwner(ahead)) m.owners.prefetch(ahead.owner);
        }
        const TapeValue& v = cur.values[i];
        const u64 shape = valueShape(v);
        c.keyOf[i] = v.key;
        c.shapes[i] = shape;
        if (v.kind == kPos && v.category == kPlain && v.view < pass.votes.size() &&
            !(v.draw < cur.drawPass.size() && cur.drawPass[v.draw] != 0))
            pass.votes[v.view]++;
        if (countsForOwner(v)) {
            (*m.owners.emplace(v.owner, 0).first)++;
            pass.owners = true;
        }
        if (v.key == 0) {
            cur.untaggedCount++;
            continue;
        }
        // Only a key's first occurrence here may pair.
        if (!c.keys.add(v.key, static_cast<s32>(i))) {
            cur.unpairedCount++;
            continue;
        }
        s32 o;
        if (guess < p.count && p.keyOf[guess] == v.key)
            o = p.unique[guess] ? static_cast<s32>(guess) : kAmbiguous;
        else
            o = p.keys.find(v.key);
        if (o >= 0) guess = static_cast<size_t>(o) + 1;
        const u64 old = o >= 0 ? p.shapes[static_cast<size_t>(o)] : 0;
        if (o >= 0 && (old >> 48 == kWideKind || shape >> 48 == kWideKind
                           ? sameValueShape(prev.values[static_cast<size_t>(o)], v)
                           : old == shape)) {
            cur.partner[i] = o;
            cur.pairedCount++;
            if (v.kind == kTex) pass.textures.push_back(static_cast<u32>(i));
        } else {
            cur.unpairedCount++;
        }
    }
    c.indexed(cur);
    m.current = next;
}

// Position values whose owner draws more than one of them (and without flag A) share it.
void markSharedOwners(Tape& cur, const ValuePass& pass) {
    cur.sharedOwner.assign(cur.values.size(), 0);
    if (!pass.owners) return;
    Maps& m = maps();
    const size_t n = cur.values.size();
    for (size_t i = 0; i < n; i++) {
        if (i + kAhead < n && countsForOwner(cur.values[i + kAhead])) m.owners.prefetch(cur.values[i + kAhead].owner);
        const TapeValue& v = cur.values[i];
        if (countsForOwner(v) && v.scopeFlagA == 0 && m.owners.find(v.owner) > 1) cur.sharedOwner[i] = 1;
    }
}

u32 componentBytes(u8 type) { return type <= 1 ? 1 : type <= 3 ? 2 : 4; }

// The largest move of the first three components of corresponding vertices of two snapshots.
float arrayJump(const Tape& prev, const Tape& cur, const TapeArrayRef& r, s32 partner) {
    if (partner < 0 || r.componentType > 4) return -1.0f;
    const u32 cb = componentBytes(r.componentType);
    if (r.stride < 3 * cb) return -1.0f;
    const SnapshotBytes& a = prev.vertexStreams[prev.vertexRecords[static_cast<size_t>(partner)].stream];
    const SnapshotBytes& b = cur.vertexStreams[r.stream];
    if (b.size() < 3 * cb) return 0.0f;
    float jump = 0.0f;
    for (u64 at = 0; at + 3 * cb <= b.size() && at + 3 * cb <= a.size(); at += r.stride)
        for (u32 c = 0; c < 3; c++)
            jump = std::fmax(jump, std::fabs(decodeComponent(b.data() + at + c * cb, r.componentType, r.shift) -
                                             decodeComponent(a.data() + at + c * cb, r.componentType, r.shift)));
    return jump;
}

void pairRecords(const Tape& prev, Tape& cur) {
    Maps& m = maps();
    indexKeys(m.records, prev.vertexRecords.size(), [&](size_t i) { return prev.vertexRecords[i].key; }, false);
    cur.vertexPartner.assign(cur.vertexRecords.size(), -1);
    for (size_t i = 0; i < cur.vertexRecords.size(); i++) {
        const TapeArrayRef& r = cur.vertexRecords[i];
        const s32 t = m.records.find(r.key);
        if (t < 0) continue;
        const TapeArrayRef& q = prev.vertexRecords[static_cast<size_t>(t)];
        if (q.stride == r.stride && q.componentCount == r.componentCount && q.componentType == r.componentType &&
            q.shift == r.shift && prev.vertexStreams[q.stream].size() == cur.vertexStreams[r.stream].size())
            cur.vertexPartner[i] = t;
    }
    static std::FILE* log = openArrayLog();
    if (!log) return;
    for (size_t i = 0; i < cur.vertexRecords.size(); i++) {
        const TapeArrayRef& r = cur.vertexRecords[i];
        std::fprintf(log, "%llu %zu key %016llX bytes %zu stride %u type %u partner %d jump %.2f\n",
                     static_cast<unsigned long long>(cur.number), i, static_cast<unsigned long long>(r.key),
                     cur.vertexStreams[r.stream].size(), r.stride, r.componentType, cur.vertexPartner[i],
                     arrayJump(prev, cur, r, cur.vertexPartner[i]));
    }
    std::fprintf(log, "%llu end %zu records\n", static_cast<unsigned long long>(cur.number), cur.vertexRecords.size());
}

// The main view and the cut test; false when the frame has no main view.
void findMainViewAndCut(const Tape& prev, Tape& cur, const std::vector<u32>& votes) {
    u32 best = 0, main = kNone16;
    for (size_t i = 0; i < votes.size(); i++) {
        if (votes[i] > best) {
            best = votes[i];
            main = static_cast<u32>(i);
        }
    }
    cur.cut = false;
    if (best <= 7) {
        cur.mainView = kNone16;
        return;
    }
    cur.mainView = static_cast<u16>(main);
    const s32 t = cur.viewPartner[main];
    const u16 pm = prev.mainView;
    const bool noCamera = t < 0;
    float moved = 0, turned = 0;
    bool farJump = false;
    if (t >= 0 && t != pm && pm < prev.views.size()) {
        viewMotion(prev.views[pm], cur.views[main], &moved, &turned);
        farJump = turned > 30.0f || moved > 250.0f;
    }
    const bool mainMoved = prev.views.size() != cur.views.size() && pm != kNone16 && pm != main;
    if (noCamera || farJump || mainMoved) {
        cur.cut = true;
        moved = turned = 0;
    } else if (isOrthonormal(prev.views[static_cast<size_t>(t)]) && isOrthonormal(cur.views[main])) {
        viewMotion(prev.views[static_cast<size_t>(t)], cur.views[main], &moved, &turned);
        cur.eyeMove = moved;
        cur.turn = turned;
        cur.cut = (moved > 250.0f && (moved > 1500.0f || moved > 3.0f * prev.eyeMove + 60.0f)) ||
                  (turned > 30.0f && turned > 3.0f * prev.turn + 8.0f);
    }
    if (!captureSwitches().trace) return;
    const unsigned long long number = cur.number;
    if (!(prev.views.size() == cur.views.size() && t == pm))
        log("[interp] tape %llu: views %zu -> %zu, main %d -> %u (paired with %d), moved %.0f turned %.0f, cut %d", number,
            prev.views.size(), cur.views.size(), pm == kNone16 ? -1 : static_cast<int>(pm), main, t, moved, turned,
            cur.cut ? 1 : 0);
    if (cur.cut)
        log("[interp] tape %llu: camera cut (%s; eye moved %.0f, turned %.0f degrees)", number,
            t < 0 ? "no main camera before" : "jump", moved, turned);
}

} // namespace

void allocateReplayArrays(Tape& t, size_t n) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    t.stepCache.reset(new float[n]);
    t.spinAngle.reset(new float[n]);
    t.spinAxis.reset(new float[3 * n]());
    t.spinHold.reset(new u8[n]());
    t.jumpHold.reset(new u8[n]());
    t.groupState.reset(new u8[n]());
    t.groupMean.reset(new float[3 * n]);
    std::fill_n(t.stepCache.get(), n, -1.0f);
    std::fill_n(t.spinAngle.get(), n, -1.0f);
    std::fill_n(t.groupMean.get(), 3 * n, kNaN);
}

u32 analyzeTape(const Tape& prev, Tape& cur) {
    s64 mark = steadyNanos();
    cur.previous = &prev;
    const size_t n = cur.values.size();
    allocateReplayArrays(cur, n);
    static ValuePass pass;
    pairValues(prev, cur, pass);
    analyzeTexWrap(prev, cur, pass.textures);
    markSharedOwners(cur, pass);
    Maps& m = maps();
    indexKeys(m.views, prev.viewKeys.size(), [&](size_t i) { return prev.viewKeys[i]; }, false);
    cur.viewPartner.assign(cur.views.size(), -1);
    for (size_t i = 0; i < cur.views.size() && i < cur.viewKeys.size(); i++) {
        const s32 t = m.views.find(cur.viewKeys[i]);
        if (t >= 0) cur.viewPartner[i] = t;
    }
    pairRecords(prev, cur);
    cur.pairMicros = static_cast<u32>(elapsedMicros(mark));
    findMainViewAndCut(prev, cur, pass.votes);
    return static_cast<u32>(elapsedMicros(mark));
}

void writeTagLogStatistics(const Tape& t) {
    const CaptureSwitches& sw = captureSwitches();
    if (!sw.tagLog || t.displayCopyFrame < sw.tagFirst || t.displayCopyFrame > sw.tagLast) return;
    u32 counts[6][3] = {};
    for (size_t i = 0; i < t.values.size(); i++) {
        const TapeValue& v = t.values[i];
        if (v.kind > kVerts) continue;
        const bool paired = i < t.partner.size() && t.partner[i] >= 0;
        counts[v.kind][paired ? 0 : v.key != 0 ? 1 : 2]++;
    }
    std::fprintf(sw.tagLog,
                 "== f%u tape %llu: paired/unpaired/untagged pos %u/%u/%u nrm %u/%u/%u tex %u/%u/%u proj %u/%u/%u light "
                 "%u/%u/%u verts %u/%u/%u; views %zu main %d cut %d\n",
                 t.displayCopyFrame, static_cast<unsigned long long>(t.number), counts[0][0], counts[0][1], counts[0][2],
                 counts[1][0], counts[1][1], counts[1][2], counts[2][0], counts[2][1], counts[2][2], counts[3][0],
                 counts[3][1], counts[3][2], counts[4][0], counts[4][1], counts[4][2], counts[5][0], counts[5][1],
                 counts[5][2], t.views.size(), static_cast<int>(t.mainView), t.cut ? 1 : 0);
    for (size_t i = 0; i < t.views.size(); i++)
        std::fprintf(sw.tagLog, "   view %zu key %016llX -> a %d\n", i, static_cast<unsigned long long>(t.viewKeys[i]),
                     i < t.viewPartner.size() ? t.viewPartner[i] : -1);
    std::fflush(sw.tagLog);
}

} // namespace recomp::interp
