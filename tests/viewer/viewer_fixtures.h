// Fixtures of the model viewer's tests: synthetic mdl, bin and bmd models and archives built to the
// game's layouts, and a fake guest whose game functions are small stand-ins (a bump heap, loaders
// that fill the fields the viewer reads back) recording every call.
#pragma once

#include "support/fake_guest.h"

#include "port/install_state.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/guest_memory.h"
#include "recomp/viewer/viewer.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace viewertest {

using recomp::u16;
using recomp::u32;
using recomp::u8;
using Bytes = std::vector<u8>;

inline void put32(Bytes& b, size_t at, u32 v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}
inline void put16(Bytes& b, size_t at, u32 v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<u8>(v >> 8);
    b[at + 1] = static_cast<u8>(v);
}
inline void putf(Bytes& b, size_t at, float v) { put32(b, at, recomp::bits32(v)); }

// An "mdl" model: joints at 8, positions from 128 (three floats each), section words at 72..96.
inline Bytes mdlModel(u32 joints, const std::vector<std::array<float, 3>>& positions, u32 nextSection = 0) {
    Bytes b(128, 0);
    put32(b, 0, 0x04B40000);
    put16(b, 8, joints);
    put32(b, 72, 128);
    for (size_t i = 0; i < positions.size(); ++i)
        for (int a = 0; a < 3; ++a) putf(b, 128 + 12 * i + 4 * a, positions[i][a]);
    if (nextSection) put32(b, 76, nextSection);
    b.resize(std::max<size_t>(b.size(), nextSection + 16), 0);
    return b;
}

// A "bin" room model with 6-byte (or 12-byte) positions at 128 and one 140-byte record after them.
inline Bytes roomModel(const std::vector<std::array<float, 3>>& positions, bool floats, float recordValue = 0) {
    const size_t stride = floats ? 12 : 6;
    const u32 records = static_cast<u32>(128 + stride * positions.size());
    Bytes b(records + 140 + 4, 0);
    b[0] = 2;
    for (size_t at = 12; at <= 68; at += 4) put32(b, at, records + 140);
    put32(b, 20, 128);
    put32(b, 60, records);
    put32(b, 72, floats ? 2 : 0);
    for (size_t i = 0; i < positions.size(); ++i)
        for (int a = 0; a < 3; ++a) {
            if (floats) putf(b, 128 + 12 * i + 4 * a, positions[i][a]);
            else put16(b, 128 + 6 * i + 2 * a, static_cast<u32>(static_cast<int>(positions[i][a])) & 0xFFFF);
        }
    putf(b, records + 40, recordValue);
    return b;
}

// A "bmd" model with one VTX1 chunk holding positions of a component type and fraction bits.
inline Bytes bmdModel(u32 count, u32 type, u8 frac, const Bytes& data, bool withPosition = true) {
    Bytes b(32, 0);
    std::memcpy(b.data(), "QMD2bmd3", 8);
    Bytes chunk(64, 0);
    std::memcpy(chunk.data(), "VTX1", 4);
    put32(chunk, 8, 64);                  // format list
    put32(chunk, 16 + 11 * 4, 0);         // data offsets all 0
    const size_t list = 64;
    put32(chunk, list, withPosition ? 9 : 11);
    put32(chunk, list + 4, count);
    put32(chunk, list + 8, type);
    chunk.resize(list + 12 + 1, 0);
    chunk[list + 12] = frac;
    chunk.resize(list + 16, 0);
    put32(chunk, list + 16, 255);
    chunk.resize(list + 32, 0);
    const u32 pos = static_cast<u32>(chunk.size());
    put32(chunk, 12, pos);
    chunk.insert(chunk.end(), data.begin(), data.end());
    while (chunk.size() % 4) chunk.push_back(0);
    put32(chunk, 4, static_cast<u32>(chunk.size()));
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

// A RARC file of these members (paths below the root).
inline Bytes archive(const std::vector<std::pair<std::string, Bytes>>& files) {
    recomp::rarc::Archive a;
    for (const auto& [path, bytes] : files) recomp::rarc::addFile(a, path, bytes);
    return recomp::rarc::write(a);
}

// The function list of the viewer's fake guest: GX calls, the game functions it runs, by name.
inline const std::vector<std::pair<std::string, u32>>& functions() {
    static const std::vector<std::pair<std::string, u32>> fns = [] {
        std::vector<std::pair<std::string, u32>> v;
        const char* gx[] = {"GXSetProjection", "GXSetViewport", "GXSetScissor", "GXLoadPosMtxImm", "GXSetCurrentMtx",
                            "GXSetNumChans", "GXSetChanCtrl", "GXSetChanMatColor", "GXSetNumTexGens",
                            "GXSetNumTevStages", "GXSetNumIndStages", "GXSetTevDirect", "GXSetTevOrder", "GXSetTevOp",
                            "GXSetBlendMode", "GXSetAlphaCompare", "GXSetZMode", "GXSetCullMode", "GXSetColorUpdate",
                            "GXSetAlphaUpdate", "GXSetDstAlpha", "GXSetZCompLoc", "GXSetFog", "GXClearVtxDesc",
                            "GXSetVtxDesc", "GXSetVtxAttrFmt", "GXBegin", "GXSetTexCoordGen2", "GXSetChanAmbColor",
                            "GXInitLightPos", "GXInitLightColor", "GXInitLightAttn", "GXLoadLightObjImm"};
        u32 at = 0x801F0000;
        for (const char* n : gx) v.push_back({n, at += 0x100});
        const u32 us[] = {0x801CE2A0, 0x8005AA34, 0x800589B0, 0x8005CBBC, 0x8005C7AC, 0x8001EC34, 0x8005F518,
                          0x8005831C, 0x8005832C, 0x8005DF84, 0x8005F498, 0x8005F5B0, 0x8005F280, 0x8005C2C0,
                          0x8005C2B8, 0x80059710, 0x8005DB10, 0x800581E8, 0x80059C54, 0x80059F6C, 0x80057F90,
                          0x80015CF4, 0x801B7338, 0x801C7814, 0x801C79F0, 0x801B5F2C, 0x800AAF5C, 0x801C043C,
                          0x801C0050, 0x801CEB80, 0x801CF578, 0x80061B40, 0x80061A24, 0x8005AA3C, 0x80058850,
                          0x8005C8E4, 0x8005C920, 0x8001CF64, 0x8001D3F4, 0x8001D96C, 0x8001CFB4, 0x8001E7EC,
                          0x8001E8EC, 0x8001E938, 0x8001DE1C, 0x8001DE90, 0x8001E908, 0x801C3CC0, 0x801C5574,
                          0x801CC844, 0x801C97AC, 0x801C9080, 0x801C9F78, 0x801CA7A4, 0x801BC7D4, 0x801C7058,
                          0x801C6DB0, 0x801C6E54, 0x801C71A4, 0x801BFF44};
        for (u32 a : us) {
            char name[16];
            std::snprintf(name, sizeof name, "fn_%08X", a);
            v.push_back({name, a});
        }
        v.push_back({"PSMTXInverse", 0x80003100});
        v.push_back({"PSMTXIdentity", 0x80003200});
        v.push_back({"PSMTXCopy", 0x80003300});
        v.push_back({"__ct__8S3DModelFll", 0x80058368});
        return v;
    }();
    return fns;
}

inline std::string fn(u32 us) {
    char name[16];
    std::snprintf(name, sizeof name, "fn_%08X", us);
    return name;
}

// The game heap's words and a root heap in MEM1.
inline constexpr u32 kCurrentHeapWord = 0x804D94F4, kRootHeapWord = 0x804D94F8;

// The stand-in game: a bump heap in the viewer's heap memory (or MEM1 before the viewer's heap
// exists) that fails past `heapLimit` bytes; the loaders write what the viewer reads back.
struct StubGame {
    u32 next = recomp::viewer::kHeapMemory;
    u32 heapLimit = 0x1000000;
    u32 used = 0;
    bool roomLoads = true;
    bool bmdDataLoads = true;
    u32 currentHeapDuringCtor = 0;
    u32 currentHeapDuringBmd = 0;
    float travelPerFrame = 0; // x of every joint = frame * this
};

inline StubGame& stub() {
    static StubGame s;
    return s;
}

inline u32 bump(u32 size) {
    StubGame& s = stub();
    if (s.used + size > s.heapLimit) return 0;
    const u32 a = s.next;
    s.next += (size + 31) & ~31u;
    s.used += (size + 31) & ~31u;
    for (u32 i = 0; i < size; ++i) recomp::wr8(a + i, 0);
    return a;
}

inline void writeJoints(u32 model, float frame) {
    const u32 joints = recomp::rd16(recomp::rd32(model + 8) + 8);
    const u32 mats = recomp::rd32(model + 20);
    for (u32 j = 0; j < joints; ++j) {
        const u32 m = mats + 48 * j;
        for (int i = 0; i < 12; ++i) recomp::wrf32(m + 4 * i, (i % 5 == 0) ? 1.0f : 0.0f);
        recomp::wrf32(m + 12, frame * stub().travelPerFrame + static_cast<float>(j));
        recomp::wrf32(m + 28, static_cast<float>(j));
        recomp::wrf32(m + 44, 0.0f);
    }
}

inline tktest::FakeGuest& guest() {
    static tktest::FakeGuest* g = [] {
        recomp::g_mem = recomp::allocGuestMemory();
        auto* guest = new tktest::FakeGuest;
        for (const auto& [name, addr] : functions()) guest->function(name, addr);
        guest->install();
        return guest;
    }();
    port::installState().runningRelease = 0;
    return *g;
}

// Every stand-in body installed, no calls recorded, MEM1 and the viewer's memory zero, the viewer reset.
inline void reset(tktest::FakeGuest& g) {
    using namespace recomp;
    for (const auto& [name, addr] : functions()) g.setBody(name, {});
    g.calls.clear();
    std::memset(g_mem, 0, kMem1Size);
    std::memset(g_mem + 0x01810000, 0, 0x20000);
    stub() = StubGame{};
    viewer::testing::reset();
    wr32(kRootHeapWord, 0x80400000);
    g.setBody(fn(0x801CE2A0), [](Ctx& c) { c.r[3] = bump(c.r[3]); });
    g.setBody(fn(0x801CF578), [](Ctx&) {
        stub().next = viewer::kHeapMemory;
        stub().used = 0;
    });
    g.setBody("__ct__8S3DModelFll", [](Ctx& c) {
        stub().currentHeapDuringCtor = rd32(kCurrentHeapWord);
        const u32 model = c.r[3], copy = c.r[4];
        wr32(model + 8, copy);
        wr32(model + 20, bump(48 * std::max<u32>(1, rd16(copy + 8))));
    });
    g.setBody(fn(0x8005AA34), [](Ctx& c) { wrf32(c.r[3] + 16, static_cast<float>(c.f[1])); });
    g.setBody(fn(0x800589B0), [](Ctx& c) { writeJoints(c.r[3], rdf32(c.r[3] + 16)); });
    g.setBody("PSMTXIdentity", [](Ctx& c) {
        for (int i = 0; i < 12; ++i) wrf32(c.r[3] + 4 * i, (i % 5 == 0) ? 1.0f : 0.0f);
    });
    g.setBody("PSMTXInverse", [](Ctx& c) {
        for (int i = 0; i < 48; i += 4) wr32(c.r[4] + i, rd32(c.r[3] + i));
        for (int at : {12, 28, 44}) wrf32(c.r[4] + at, -rdf32(c.r[3] + at));
    });
    g.setBody(fn(0x8001D3F4), [](Ctx& c) {
        wr8(c.r[3], stub().roomLoads ? 2 : 0);
        wr32(c.r[3] + 60, bump(128));
    });
    g.setBody(fn(0x8001E908), [](Ctx& c) {
        wr32(c.r[3], 1);
        wr32(c.r[3] + 296, 0x80001234);
        wr32(c.r[4] + 16, 40);
    });
    g.setBody(fn(0x801C3CC0), [](Ctx& c) {
        stub().currentHeapDuringBmd = rd32(kCurrentHeapWord);
        if (!stub().bmdDataLoads) {
            c.r[3] = 0;
            return;
        }
        const u32 data = bump(64);
        const u32 joints = bump(4);
        wr32(joints, bump(96));
        wr32(data + 24, joints);
        c.r[3] = data;
    });
    g.setBody(fn(0x801C5574), [](Ctx& c) {
        const u32 obj = bump(16);
        wr16(obj + 2, 30);
        wr32(obj + 4, 0xFFFF);
        c.r[3] = obj;
    });
    g.setBody(fn(0x801CC844), [](Ctx& c) { c.r[3] = bump(16); });
}

// The calls made to these functions (others left out), in order.
inline std::vector<std::string> callsAmong(const tktest::FakeGuest& g, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& c : g.calls)
        if (std::find(names.begin(), names.end(), c.name) != names.end()) out.push_back(c.name);
    return out;
}

} // namespace viewertest
