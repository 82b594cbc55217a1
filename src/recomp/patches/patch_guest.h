// How the game patches reach guest memory and guest functions: US addresses translated for the
// running release, pointer plausibility, guest words changed only for the length of a call, and
// guest calls that leave the hook's own context as it was.
#pragma once

#include "recomp/ctx.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace recomp {

// A US guest address on the running release; 0 (after the miss line) when the release has none.
u32 VA(u32 usAddress);

// MEM1: 0x80000000 up to, not including, 0x81800000.
inline bool inMem1(u32 p) { return p - 0x80000000u < 0x01800000u; }
// MEM1 and the host-allocated guest heaps above it: 0x80000000 to 0x83FEFFFF.
inline bool plausibleGuestPointer(u32 p) { return p - 0x80000000u < 0x03FF0000u; }
// Bytes from p to the end of the plausible window; 0 when p lies outside it.
inline u64 plausibleBytesFrom(u32 p) { return plausibleGuestPointer(p) ? 0x83FF0000ull - p : 0; }
// [addr, addr + size) lies inside [lo, hi), computed without a wrap.
inline bool guestRangeWithin(u32 addr, u64 size, u32 lo, u64 hi) { return addr >= lo && u64{addr} + size <= hi; }
// The same for MEM1 and for the plausible window.
inline bool mem1Range(u32 addr, u64 size) { return guestRangeWithin(addr, size, 0x80000000u, 0x81800000ull); }
inline bool plausibleRange(u32 addr, u64 size) { return guestRangeWithin(addr, size, 0x80000000u, 0x83FF0000ull); }

inline float rdf(u32 a) { return flt(rd32(a)); }
inline void wrf(u32 a, float v) { wr32(a, bits32(v)); }

// Sets a floating argument or result: rounded to single precision, in both paired-single halves.
inline void setFloatReg(Ctx& c, int reg, double v) {
    const double s = static_cast<double>(static_cast<float>(v));
    c.f[reg] = s;
    c.ps1[reg] = s;
}

// Guest words changed for the duration of a call: each keeps its old value and is written back when
// the guard ends, also when the thread-exit unwinds through the hook.
class GuestWordGuard {
public:
    GuestWordGuard() = default;
    GuestWordGuard(const GuestWordGuard&) = delete;
    GuestWordGuard& operator=(const GuestWordGuard&) = delete;
    ~GuestWordGuard() { restore(); }
    // Keeps the word at addr (once per address) and writes value; an address of 0 is skipped.
    void set(u32 addr, u32 value);
    void setFloat(u32 addr, float value) { set(addr, bits32(value)); }
    // Writes every kept word back, newest first, and forgets them.
    void restore();

private:
    std::vector<std::pair<u32, u32>> kept_;
};

// Runs a function on every way out of a scope (pops of scopes a hook pushed).
template <class F> class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() { f_(); }

private:
    F f_;
};

// Calls a guest function from host code: the whole context is kept, r3.. and f1.. are set, the
// function runs and the context is put back; returns r3 after the call (f1 in *f1Out when given).
u32 callGuestSaved(Ctx& c, u32 addr, std::initializer_list<u32> args, std::initializer_list<double> floats = {},
                   double* f1Out = nullptr);

} // namespace recomp
