// Helpers of the replay tests: tapes built from words, and the graphics layer's stream captured
// while a replay submits.
#pragma once

#include "recomp/interp/analysis.h"
#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"

#include "easel/gx/fifo.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

namespace replaytest {

using namespace recomp;
using namespace recomp::interp;
namespace fifo = easel::gx::fifo;

// A tape of `size` zero bytes with the replay's per-value arrays for n values.
inline std::shared_ptr<Tape> makeTape(u64 number, u32 size, u32 values = 0) {
    auto t = std::make_shared<Tape>();
    t->number = number;
    t->bytes.assign(size, 0);
    t->gxCalls = std::make_shared<std::vector<GxCallMark>>();
    t->values.resize(values);
    t->partner.assign(values, -1);
    t->sharedOwner.assign(values, 0);
    allocateReplayArrays(*t, values + 1);
    return t;
}

// (Re)allocates the replay's per-value arrays for the values the tape now holds.
inline void allocateValueArrays(Tape& t) {
    const u32 values = static_cast<u32>(t.values.size());
    t.partner.resize(values, -1);
    t.sharedOwner.resize(values, 0);
    allocateReplayArrays(t, values + 1);
}

// Appends n words as a value's data at the end of the tape's bytes; its index.
inline u32 addValue(Tape& t, TapeValue v, const float* words, u32 n) {
    v.offset = static_cast<u32>(t.bytes.size());
    t.bytes.resize(t.bytes.size() + 4 * n);
    for (u32 i = 0; i < n; i++) storeBe32(t.bytes.data() + v.offset + 4 * i, std::bit_cast<u32>(words[i]));
    t.values.push_back(v);
    return static_cast<u32>(t.values.size() - 1);
}

// A keyed 12-word position matrix of view 0 drawn by draw `draw`.
inline TapeValue positionValue(u64 key = 0x1234, u32 draw = 0) {
    TapeValue v;
    v.kind = kPos;
    v.words = 12;
    v.key = key;
    v.view = 0;
    v.draw = draw;
    v.scoped = true;
    return v;
}

inline Mtx34 translation(float x, float y, float z) { return Mtx34{{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}}; }

// Frame k of a scene under a camera that slides along x (-3 a frame): one view and `draws` draws of
// key 7 in pass 0, centred at (0, 1, 0), and no values yet.
inline std::shared_ptr<Tape> slidingCameraTape(u32 k, u32 draws) {
    auto t = makeTape(10 + k, 0);
    TapeView cam;
    const Mtx34 c = translation(-3.0f * static_cast<float>(k), 0, 0);
    std::copy(c.m, c.m + 12, cam.m);
    t->views.push_back(cam);
    t->mainView = 0;
    t->drawKeys.assign(draws, 7);
    t->drawPass.assign(draws, 0);
    t->drawCenters.assign(draws, {0, 1, 0});
    return t;
}

// Draw d's values of a model instance (owner 0x9000 + d / 5): its position matrix m, the normal
// matrix of m's 3x3 part, a colour register of `colourBits` and a 4-vertex block moved by `shift`.
inline void addInstanceDraw(Tape& t, u32 d, const float* m, u32 colourBits, float shift) {
    TapeValue v;
    v.draw = d;
    v.key = 0x100 + d;
    v.scoped = true;
    v.view = 0;
    v.owner = 0x9000 + d / 5;
    v.kind = kPos;
    v.words = 12;
    addValue(t, v, m, 12);
    v.kind = kNrm;
    v.words = 9;
    const float n[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    addValue(t, v, n, 9);
    v.owner = 0;
    v.kind = kColor;
    v.words = 1;
    v.role = 3;
    v.scopeKind = 2;
    const float colour = std::bit_cast<float>(colourBits);
    addValue(t, v, &colour, 1);
    v.scopeKind = 0;
    v.kind = kVerts;
    v.words = 4;
    v.role = 12;
    float verts[12];
    for (int i = 0; i < 12; i++) verts[i] = 10.0f * static_cast<float>(i) + shift;
    addValue(t, v, verts, 12);
}

// With a previous tape: every value paired with its place in it, and the main views paired. Then the
// per-value arrays for what the tape holds.
inline void finishFrameTape(Tape& t, const Tape* previous) {
    if (previous) {
        t.previous = previous;
        t.viewPartner = {0};
        t.partner.resize(t.values.size());
        for (u32 i = 0; i < t.values.size(); i++) t.partner[i] = static_cast<s32>(i);
    }
    allocateValueArrays(t);
}

// Two consecutive tapes a (n) and b (n + 1) with one camera each, b's main view paired with a's.
struct TapePair {
    std::shared_ptr<Tape> a = makeTape(10, 0), b = makeTape(11, 0);
    TapePair(const Mtx34& camA = translation(0, 0, 0), const Mtx34& camB = translation(0, 0, 0)) {
        b->previous = a.get();
        TapeView va, vb;
        std::copy(camA.m, camA.m + 12, va.m);
        std::copy(camB.m, camB.m + 12, vb.m);
        a->views.push_back(va);
        b->views.push_back(vb);
        a->mainView = b->mainView = 0;
        b->viewPartner = {0};
        a->drawKeys = b->drawKeys = {1, 2, 3, 4};
        a->drawPass = b->drawPass = {0, 0, 0, 0};
    }
    // The same value in both tapes with its own words, paired; its index in b.
    u32 add(TapeValue v, const float* wordsA, const float* wordsB, u32 n) {
        const u32 ia = addValue(*a, v, wordsA, n);
        const u32 ib = addValue(*b, v, wordsB, n);
        b->partner.resize(b->values.size(), -1);
        b->partner[ib] = static_cast<s32>(ia);
        return ib;
    }
    void finish() {
        allocateValueArrays(*a);
        allocateValueArrays(*b);
    }
};

// The last replay's submitted copy.
inline const std::vector<u8>& replayOutput() { return replayScratch().out; }

inline void putFloats(Tape& t, u32 offset, std::initializer_list<float> fs) {
    for (float f : fs) {
        storeBe32(t.bytes.data() + offset, std::bit_cast<u32>(f));
        offset += 4;
    }
}
inline void putFloats(Tape& t, u32 offset, const float* fs, u32 n) {
    for (u32 i = 0; i < n; i++) storeBe32(t.bytes.data() + offset + 4 * i, std::bit_cast<u32>(fs[i]));
}
inline float outFloat(const std::vector<u8>& out, u32 offset) { return std::bit_cast<float>(load_be32(out.data() + offset)); }

// The graphics layer's command buffer with nothing processing it (no frame is open), so every
// byte written stays in the buffer to be read back.
struct StreamCapture {
    StreamCapture() {
        fifo::set_consumer([](const uint8_t*, uint32_t size, uint64_t) -> uint64_t { return size; });
        fifo::init();
    }
    ~StreamCapture() {
        fifo::shutdown();
        fifo::set_consumer(nullptr);
    }
    u32 mark() const { return fifo::buffer_size(); }
    std::vector<u8> since(u32 from) const { return {fifo::buffer() + from, fifo::buffer() + fifo::buffer_size()}; }
};

// Sets or clears an environment variable and reads the replay switches again.
struct EnvSwitch {
    const char* name;
    EnvSwitch(const char* n, const char* value) : name(n) {
        if (value) setenv(n, value, 1);
        else unsetenv(n);
        testing::rereadReplaySwitches();
    }
    ~EnvSwitch() {
        unsetenv(name);
        testing::rereadReplaySwitches();
    }
};

} // namespace replaytest
