// The guest CPU context and the inline guest-memory helpers shared, byte for
// byte, by the runtime and every translated function of the game module.
//
// This header is freestanding: the game module is compiled with -ffreestanding
// -nostdinc, so it includes nothing and uses compiler builtins only. Field
// order and widths of Ctx, the window constants and the helpers below are the
// binary interface between the runtime and the module; changing any of them
// means raising kModuleAbiVersion.
#pragma once

namespace recomp {

using u8 = __UINT8_TYPE__;
using u16 = __UINT16_TYPE__;
using u32 = __UINT32_TYPE__;
using u64 = __UINT64_TYPE__;
using s8 = __INT8_TYPE__;
using s16 = __INT16_TYPE__;
using s32 = __INT32_TYPE__;
using s64 = __INT64_TYPE__;

inline constexpr u32 kMem1Size = 0x01800000;          // MEM1, 24 MiB
inline constexpr u32 kLockedCacheOffset = 0x01800000; // 16 KiB locked cache, right after MEM1
inline constexpr u32 kHostMemSize = 0x04000000;       // host window, 64 MiB; a power of two
inline constexpr u32 kHostMemMask = kHostMemSize - 1;
// The window must be followed by at least this many readable, writable bytes.
// A 2- or 4-byte access at the last bytes of the window (guest 0x83FFFFFE, say)
// runs up to 3 bytes past kHostMemSize; the tail absorbs it instead of the
// helpers paying for a wrap test on every access.
inline constexpr u32 kHostMemTail = 0x1000;
inline constexpr u32 kModuleAbiVersion = 5;
inline constexpr u32 kMaxPatches = 64;

struct GuestThread;
struct Ctx;

using GuestFn = void (*)(Ctx&);
using HleFn = void (*)(Ctx&);

// One translated function of the module.
struct FuncEntry {
    u32 addr;
    GuestFn fn;
};

// One canonical (US) symbol name of a translated function.
struct SymEntry {
    const char* name;
    u32 addr;
};

// The module's read-only tables, returned by tk_module_init.
struct GameModule {
    u32 abiVersion;
    const char* gameId;
    const FuncEntry* funcs; // sorted by ascending address
    u32 funcCount;
    const SymEntry* syms;
    u32 symCount;
    const FuncEntry* orig; // translated bodies of hooked functions
    u32 origCount;
};

// Shared state. In the runtime these are its own globals; in the module they
// are private copies set once by tk_module_init and never changed.
extern u8* g_mem;          // base of the guest window
extern bool* g_irqPending; // interrupt-pending flag, set atomically by the runtime
extern bool g_traceOn;     // guest call tracing
extern u8* g_patches;      // kMaxPatches runtime patch switches
extern bool g_watchOn;     // store watching

// Leave the module: provided by the runtime (or forwarded by module_rt.cpp).
void watch_store(u32 addr, u32 value, int size);
u32 mmio_rd(u32 addr, int size);
void mmio_wr(u32 addr, u32 value, int size);
HleFn hleLookup(const char* name);
[[noreturn]] void hleMissing(const char* name, u32 addr, Ctx& c);
void service_irq(Ctx& c);
void trace_enter(u32 addr, Ctx& c);
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline u32 bswap32(u32 v) { return __builtin_bswap32(v); }
inline u16 bswap16(u16 v) { return __builtin_bswap16(v); }

// Window offset of a guest address. The locked cache (top nibble 0xE) repeats
// its 16 KiB over the whole 0xE0000000 range; everything else is masked.
inline u32 hostOffset(u32 a) { return (a >> 28) == 0xE ? (kLockedCacheOffset | (a & 0x3FFF)) : (a & kHostMemMask); }
inline u8* hostp(u32 a) { return g_mem + hostOffset(a); }

inline bool is_mmio(u32 a) { return (a >> 24) == 0xCC; }

inline u64 bits64(double v) { return __builtin_bit_cast(u64, v); }
inline double dbl(u64 v) { return __builtin_bit_cast(double, v); }
inline u32 bits32(float v) { return __builtin_bit_cast(u32, v); }
inline float flt(u32 v) { return __builtin_bit_cast(float, v); }

inline double fma_(double a, double b, double c) { return __builtin_fma(a, b, c); }
inline double sqrt_(double v) { return __builtin_sqrt(v); }
inline double fabs_(double v) { return __builtin_fabs(v); }
inline bool isnan_(double v) { return __builtin_isnan(v); }
inline float sqrtf_(float v) { return __builtin_sqrtf(v); }
inline float fabsf_(float v) { return __builtin_fabsf(v); }

// A single with a signalling NaN's quiet bit set, as the processor's rounding sets it.
inline float quietF(float v) { return flt(bits32(v) | (v != v ? 0x00400000u : 0u)); }

// Code recompiled with the processor's NaN rule (the recompiler's exactNans):
// the NaN of an arithmetic result is the first NaN among frA, frB and
// frC, quieted; none (an invalid operation: 0 * inf, inf - inf...) gives the
// default NaN, sign clear. The host's default NaN has its sign set, and which
// operand's NaN it passes on follows the operand order of its instruction, which
// the host compiler chooses (and may choose otherwise in another copy of the
// function, or fold a constant operation to a NaN of its own). The NaN case is
// out of line: an arithmetic result pays one compare.
[[gnu::cold, gnu::noinline, gnu::const]] inline double nanOperand(double a, double b, double c) {
    const double v = a != a ? a : b != b ? b : c;
    return v != v ? dbl(bits64(v) | 0x0008000000000000ull) : dbl(0x7FF8000000000000ull);
}
[[gnu::cold, gnu::noinline, gnu::const]] inline float nanOperandF(float a, float b, float c) {
    const float v = a != a ? a : b != b ? b : c;
    return v != v ? flt(bits32(v) | 0x00400000u) : flt(0x7FC00000u);
}
// A double result; a single rounded from double operands (the NaN rounds too:
// the sign and the high fraction bits stay); a single of single operands.
inline double fpr(double r, double a, double b, double c) { return __builtin_expect(r != r, 0) ? nanOperand(a, b, c) : r; }
inline float fprS(float r, double a, double b, double c) {
    return __builtin_expect(r != r, 0) ? static_cast<float>(nanOperand(a, b, c)) : r;
}
inline float fprF(float r, float a, float b, float c) { return __builtin_expect(r != r, 0) ? nanOperandF(a, b, c) : r; }

// Guest memory. Every address below kDirectLimit (both MEM1 mirrors, the
// memory above MEM1, the unclassed low addresses) is the window at the masked
// address, so the common access is one compare, a mask and a byte-swapping
// copy; hardware registers, the locked cache and whatever else lies at or
// above the limit take a cold call. Stores compare against a limit the caller
// keeps (storeLimit): 0 while the watch is on, so that every store reaches it.
// Guest accesses may be unaligned, so bytes are copied with memcpy builtins.
inline constexpr u32 kDirectLimit = 0xCC000000;

inline u32 storeLimit() { return g_watchOn ? 0u : kDirectLimit; }

[[gnu::noinline, gnu::cold]] inline u32 readSlow(u32 a, int size) {
    if (is_mmio(a)) return mmio_rd(a, size);
    const u8* p = hostp(a);
    if (size == 1) return *p;
    if (size == 2) {
        u16 v;
        __builtin_memcpy(&v, p, 2);
        return bswap16(v);
    }
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return bswap32(v);
}

// The watch sees the value as passed, before hardware registers divert it, so
// watched register writes are reported too.
[[gnu::noinline, gnu::cold]] inline void writeSlow(u32 a, u32 v, int size) {
    if (g_watchOn) watch_store(a, v, size);
    if (size < 4) v &= (1u << (8 * size)) - 1;
    if (is_mmio(a)) {
        mmio_wr(a, v, size);
        return;
    }
    u8* p = hostp(a);
    if (size == 1) {
        *p = static_cast<u8>(v);
    } else if (size == 2) {
        u16 b = bswap16(static_cast<u16>(v));
        __builtin_memcpy(p, &b, 2);
    } else {
        u32 b = bswap32(v);
        __builtin_memcpy(p, &b, 4);
    }
}

inline u32 ld32(const u8* m, u32 a) {
    if (__builtin_expect(a < kDirectLimit, 1)) {
        u32 v;
        __builtin_memcpy(&v, m + (a & kHostMemMask), 4);
        return bswap32(v);
    }
    return readSlow(a, 4);
}

inline u32 ld16(const u8* m, u32 a) {
    if (__builtin_expect(a < kDirectLimit, 1)) {
        u16 v;
        __builtin_memcpy(&v, m + (a & kHostMemMask), 2);
        return bswap16(v);
    }
    return readSlow(a, 2);
}

inline u32 ld8(const u8* m, u32 a) {
    if (__builtin_expect(a < kDirectLimit, 1)) return m[a & kHostMemMask];
    return readSlow(a, 1);
}

inline void st32(u8* m, u32 limit, u32 a, u32 v) {
    if (__builtin_expect(a < limit, 1)) {
        u32 b = bswap32(v);
        __builtin_memcpy(m + (a & kHostMemMask), &b, 4);
        return;
    }
    writeSlow(a, v, 4);
}

inline void st16(u8* m, u32 limit, u32 a, u32 v) {
    if (__builtin_expect(a < limit, 1)) {
        u16 b = bswap16(static_cast<u16>(v));
        __builtin_memcpy(m + (a & kHostMemMask), &b, 2);
        return;
    }
    writeSlow(a, v, 2);
}

inline void st8(u8* m, u32 limit, u32 a, u32 v) {
    if (__builtin_expect(a < limit, 1)) {
        m[a & kHostMemMask] = static_cast<u8>(v);
        return;
    }
    writeSlow(a, v, 1);
}

// Byte-reversed accesses (lwbrx, sthbrx...): the plain accesses without their
// byte swap, with the same fast path and the same slow path (locked cache,
// hardware registers, the watch), which sees the value as the plain access of
// the same bytes would.
inline u32 ld32r(const u8* m, u32 a) {
    if (__builtin_expect(a < kDirectLimit, 1)) {
        u32 v;
        __builtin_memcpy(&v, m + (a & kHostMemMask), 4);
        return v;
    }
    return bswap32(readSlow(a, 4));
}

inline u32 ld16r(const u8* m, u32 a) {
    if (__builtin_expect(a < kDirectLimit, 1)) {
        u16 v;
        __builtin_memcpy(&v, m + (a & kHostMemMask), 2);
        return v;
    }
    return bswap16(static_cast<u16>(readSlow(a, 2)));
}

inline void st32r(u8* m, u32 limit, u32 a, u32 v) {
    if (__builtin_expect(a < limit, 1)) {
        __builtin_memcpy(m + (a & kHostMemMask), &v, 4);
        return;
    }
    writeSlow(a, bswap32(v), 4);
}

inline void st16r(u8* m, u32 limit, u32 a, u32 v) {
    const u16 b = static_cast<u16>(v);
    if (__builtin_expect(a < limit, 1)) {
        __builtin_memcpy(m + (a & kHostMemMask), &b, 2);
        return;
    }
    writeSlow(a, bswap16(b), 2);
}

// Doubles are two 32-bit halves, high word first, so each passes the
// register test and the watch alone.
// The double a loaded single becomes (lfs, psq_l): exact, by the processor's bit rule, under
// which a signalling NaN stays signalling (the host's conversion would set its quiet bit).
// The NaN case is out of line and pure, so a conversion whose double nothing reads
// goes away whole (a loop loading singles pays one compare at most).
[[gnu::cold, gnu::noinline, gnu::const]] inline double loadedNaN(u32 w) {
    return dbl(static_cast<u64>(w & 0x80000000u) << 32 | 0x7FF0000000000000ull | static_cast<u64>(w & 0x7FFFFFu) << 29);
}
inline double loadedSingle(float v) {
    const double d = static_cast<double>(v);
    if (__builtin_expect(d != d, 0)) return loadedNaN(bits32(v));
    return d;
}
// The same at a poll's write-back, a call of its own: inline, the host compiler merges it with
// the load's conversion of that value, which then runs in the loop body every time round.
[[gnu::cold, gnu::noinline, gnu::const]] inline double polledSingle(float v) { return loadedSingle(v); }
inline double ldf32(const u8* m, u32 a) { return loadedSingle(flt(ld32(m, a))); }
inline double ldf64(const u8* m, u32 a) {
    u64 hi = ld32(m, a);
    return dbl((hi << 32) | ld32(m, a + 4));
}
inline void stf64(u8* m, u32 limit, u32 a, double v) {
    u64 b = bits64(v);
    st32(m, limit, a, static_cast<u32>(b >> 32));
    st32(m, limit, a + 4, static_cast<u32>(b));
}

// The word a single-precision store writes for a register value: the
// processor copies sign, exponent and fraction bits, it does not round.
// Values below the single range are denormalised; those too small even for
// that (where the architecture leaves the result undefined) store a zero of
// the value's sign.
inline u32 singleBits(double v) {
    const u64 b = bits64(v);
    const u32 e = static_cast<u32>(b >> 52) & 0x7FF;
    if (e > 896) return static_cast<u32>((b >> 62) << 30) | (static_cast<u32>(b >> 29) & 0x3FFFFFFF);
    u32 w = static_cast<u32>(b >> 63) << 31;
    if (e >= 874) w |= static_cast<u32>(((1ull << 52) | (b & 0xFFFFFFFFFFFFFull)) >> (896 + 30 - e));
    return w;
}

inline void dcbzAt(u8* m, u32 ea) { __builtin_memset(m + hostOffset(ea & ~31u), 0, 32); }

// The runtime's own accesses through the shared window.
inline u32 rd32(u32 a) { return ld32(g_mem, a); }
inline u32 rd16(u32 a) { return ld16(g_mem, a); }
inline u32 rd8(u32 a) { return ld8(g_mem, a); }
inline u32 rd32r(u32 a) { return ld32r(g_mem, a); }
inline u32 rd16r(u32 a) { return ld16r(g_mem, a); }
inline void wr32(u32 a, u32 v) { st32(g_mem, storeLimit(), a, v); }
inline void wr16(u32 a, u32 v) { st16(g_mem, storeLimit(), a, v); }
inline void wr8(u32 a, u32 v) { st8(g_mem, storeLimit(), a, v); }
inline void wr32r(u32 a, u32 v) { st32r(g_mem, storeLimit(), a, v); }
inline void wr16r(u32 a, u32 v) { st16r(g_mem, storeLimit(), a, v); }
inline float rdf32(u32 a) { return flt(rd32(a)); }
inline double rdf64(u32 a) { return ldf64(g_mem, a); }
inline void wrf32(u32 a, float v) { wr32(a, bits32(v)); }
inline void wrf64(u32 a, double v) { stf64(g_mem, storeLimit(), a, v); }

// Condition register and XER as values: a CR field is 0 to 15 (8 LT, 4 GT,
// 2 EQ, 1 SO or unordered), each XER bit 0 or 1.
inline u32 cmps(u32 a, u32 b, u32 so) {
    s32 x = static_cast<s32>(a), y = static_cast<s32>(b);
    return (x < y ? 8u : x > y ? 4u : 2u) | so;
}
inline u32 cmpu(u32 a, u32 b, u32 so) { return (a < b ? 8u : a > b ? 4u : 2u) | so; }
// Written without a chain of conditions, which clang turned into a branch on the
// compare: in code that tests the result the other way, that branch mispredicts.
inline u32 fcmpField(double a, double b) {
    return u32(a < b) << 3 | u32(a > b) << 2 | u32(a == b) << 1 | u32(__builtin_isunordered(a, b));
}
// The FPSCR after a compare: the condition bits become the field.
inline u32 fpscrWithCc(u32 fpscr, u32 field) { return (fpscr & ~0xF000u) | (field << 12); }
inline u32 crWord(u32 c0, u32 c1, u32 c2, u32 c3, u32 c4, u32 c5, u32 c6, u32 c7) {
    return ((c0 & 15) << 28) | ((c1 & 15) << 24) | ((c2 & 15) << 20) | ((c3 & 15) << 16) | ((c4 & 15) << 12) |
           ((c5 & 15) << 8) | ((c6 & 15) << 4) | (c7 & 15);
}
inline u32 xerWord(u32 so, u32 ov, u32 ca) { return (so << 31) | (ov << 30) | (ca << 29); }
// OV of an overflow-enable form: 1 when the exact signed result does not fit in 32 bits.
inline u32 ovs32(s64 v) { return static_cast<u32>(v != static_cast<s32>(v)); }

inline u32 rotl(u32 v, u32 n) {
#if __has_builtin(__builtin_rotateleft32)
    return __builtin_rotateleft32(v, n & 31);
#else
    n &= 31;
    return (v << n) | (v >> ((32 - n) & 31));
#endif
}
inline u32 cntlzw(u32 v) { return v ? static_cast<u32>(__builtin_clz(v)) : 32; }

// The hardware leaves these undefined; the game was tested on these values.
inline u32 divw(u32 a, u32 b) {
    s32 x = static_cast<s32>(a), y = static_cast<s32>(b);
    if (b == 0 || (a == 0x80000000u && b == 0xFFFFFFFFu)) return (x < 0 && b == 0) ? 0xFFFFFFFFu : 0;
    return static_cast<u32>(x / y);
}
inline u32 divwu(u32 a, u32 b) { return b ? a / b : 0; }

// sraw and srawi: the shifted value, and the carry (set only when a negative
// value lost a 1 bit). sh of 32 or more gives all sign bits.
inline u32 sraw(u32 s, u32 sh) { return static_cast<u32>(static_cast<s32>(s) >> (sh >= 32 ? 31 : sh)); }
inline u32 srawCa(u32 s, u32 sh) {
    if (static_cast<s32>(s) >= 0) return 0;
    if (sh >= 32) return 1;
    return (sh != 0 && (s & ((1u << sh) - 1)) != 0) ? 1 : 0;
}

// A single-precision result: the value rounded once to float.
inline double roundSingle(double v) { return static_cast<double>(static_cast<float>(v)); }

// The sign of a*b + c - r, exact: 1, -1 or 0. r is a double near the exact
// sum, no larger than about 2^128 in magnitude (fmaSingleWide only asks for
// singles' midpoints and the single denormal range).
[[gnu::noinline, gnu::cold]] inline int fmaErrorSign(double a, double b, double c, double r) {
#pragma clang fp contract(off)
    // A product too small for its error to be a double: scale the smaller
    // factor, and c and r with it (the sign does not change).
    if (fabs_(a * b) < 0x1p-900) {
        if (a == 0 || b == 0) return c == r ? 0 : (c > r ? 1 : -1);
        const double k = 0x1p600;
        if (fabs_(a) < fabs_(b)) a *= k;
        else b *= k;
        c *= k;
        r *= k;
        // Still tiny: the product is below any difference of two doubles
        // (scaled), so c - r decides, and the product only when they are equal.
        if (fabs_(a * b) < 0x1p-900) {
            if (c != r) return c > r ? 1 : -1;
            return (a < 0) != (b < 0) ? -1 : 1;
        }
    }
    // a*b = p + q exactly; then a*b + c - r = p + q + c - r as a nonoverlapping
    // expansion built with exact two-sums, whose sign is that of its largest
    // nonzero part.
    const double p = a * b;
    const double q = __builtin_fma(a, b, -p);
    double e[4] = {q, 0, 0, 0};
    int n = 1;
    const double terms[3] = {p, c, -r};
    for (double t : terms) {
        double qsum = t;
        for (int i = 0; i < n; i++) {
            const double s = qsum + e[i];
            const double bv = s - qsum;
            const double av = s - bv;
            e[i] = (qsum - av) + (e[i] - bv);
            qsum = s;
        }
        e[n++] = qsum;
    }
    for (int i = n - 1; i >= 0; i--)
        if (e[i] != 0) return e[i] > 0 ? 1 : -1;
    return 0;
}

// a*b + c with one rounding, to double first: when that double is not a
// midpoint between two singles and lies in the normal single range, rounding
// it to single gives the single-rounded exact value. Otherwise round to odd
// (step one double ulp towards the exact value when the last bit is even),
// which then rounds to single correctly.
[[gnu::noinline]] inline float fmaSingleWide(double a, double b, double c) {
    const double r = __builtin_fma(a, b, c);
    const u64 x = bits64(r);
    const u32 e = static_cast<u32>(x >> 52) & 0x7FF;
    if (__builtin_expect((x & 0x1FFFFFFF) != 0x10000000 && e - 1 >= 896, 1)) return static_cast<float>(r);
    // Zero, and magnitudes of 2^128 and more (infinite as singles either way), need nothing.
    if (r == 0 || e >= 1023 + 128) return static_cast<float>(r);
    const int dir = fmaErrorSign(a, b, c, r);
    if (dir == 0 || (x & 1)) return static_cast<float>(r);
    return static_cast<float>(dbl((dir > 0) == (r > 0) ? x + 1 : x - 1));
}

// fmadds and the paired-single multiply-adds: a*b + c rounded once to single.
// Single operands (what single code keeps in its registers) make the single
// fused multiply-add exact; other operands take the wide form.
inline float fmaSingleF(double a, double b, double c) {
#if defined(__FMA__) || defined(__ARM_FEATURE_FMA)
    const float fa = static_cast<float>(a), fb = static_cast<float>(b), fc = static_cast<float>(c);
    if (__builtin_expect(static_cast<double>(fa) == a && static_cast<double>(fb) == b && static_cast<double>(fc) == c, 1))
        return __builtin_fmaf(fa, fb, fc);
#endif
    return fmaSingleWide(a, b, c);
}
inline double fmaSingle(double a, double b, double c) { return static_cast<double>(fmaSingleF(a, b, c)); }

// The same for operands known to be singles.
inline float fmaf_(float a, float b, float c) {
#if defined(__FMA__) || defined(__ARM_FEATURE_FMA)
    return __builtin_fmaf(a, b, c);
#else
    return fmaSingleWide(a, b, c);
#endif
}

// fctiw/fctiwz. Rounds to nearest even regardless of FPSCR[RN].
inline double fctiw(double v, bool truncate) {
    s32 i;
#if defined(__x86_64__)
    // The host's truncating conversion gives 0x80000000 for a NaN and for
    // anything out of range; only the positive side needs the other bound.
    if (truncate) {
        using v2d = double __attribute__((vector_size(16)));
        i = __builtin_ia32_cvttsd2si(v2d{v, 0.0});
        if (v >= 2147483647.0) i = 0x7FFFFFFF;
        return dbl(0xFFF8000000000000ull | static_cast<u32>(i));
    }
#endif
    if (isnan_(v))
        i = static_cast<s32>(0x80000000u);
    else if (v >= 2147483647.0)
        i = 0x7FFFFFFF;
    else if (v <= -2147483648.0)
        i = static_cast<s32>(0x80000000u);
    else
        i = static_cast<s32>(truncate ? v : __builtin_nearbyint(v));
    return dbl(0xFFF8000000000000ull | static_cast<u32>(i));
}

// Quantized paired-single transfers. A GQR holds the load type (bits 16-18)
// and scale (24-29) and the store type (0-2) and scale (8-13); types 4 to 7
// are u8, u16, s8, s16, anything else a single, which is never scaled.
struct PsPair {
    double ps0, ps1;
};

// 2^-s for the 6-bit signed GQR scale, built in the exponent field.
inline double qscale(s32 s) { return dbl(static_cast<u64>(1023 - s) << 52); }
inline s32 sext6(u32 v) { return static_cast<s32>(v << 26) >> 26; }

// One quantized value; size receives the bytes it occupies.
inline double dequant(const u8* m, u32 ea, u32 type, double s, u32& size) {
    switch (type) {
    case 4: size = 1; return static_cast<double>(ld8(m, ea)) * s;
    case 5: size = 2; return static_cast<double>(ld16(m, ea)) * s;
    case 6: size = 1; return static_cast<double>(static_cast<s8>(ld8(m, ea))) * s;
    case 7: size = 2; return static_cast<double>(static_cast<s16>(ld16(m, ea))) * s;
    default: size = 4; return ldf32(m, ea);
    }
}

inline s32 saturate(double v, double lo, double hi) {
    if (isnan_(v)) return 0;
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<s32>(v);
}

// Returns the size written. A single is stored as stfs stores it.
inline u32 quant(u8* m, u32 limit, u32 ea, double v, u32 type, double s) {
    double q = v * s;
    switch (type) {
    case 4: st8(m, limit, ea, static_cast<u32>(saturate(q, 0, 255))); return 1;
    case 5: st16(m, limit, ea, static_cast<u32>(saturate(q, 0, 65535))); return 2;
    case 6: st8(m, limit, ea, static_cast<u32>(saturate(q, -128, 127))); return 1;
    case 7: st16(m, limit, ea, static_cast<u32>(saturate(q, -32768, 32767))); return 2;
    default: st32(m, limit, ea, singleBits(v)); return 4;
    }
}

// psq_l: slot 1 is 1.0 when w is set, else the element after the first.
inline PsPair psqLoadValues(const u8* m, u32 gqr, u32 ea, bool w) {
    const u32 type = (gqr >> 16) & 7;
    const double s = qscale(sext6((gqr >> 24) & 0x3F));
    u32 size = 0;
    const double a = dequant(m, ea, type, s, size);
    return {a, w ? 1.0 : dequant(m, ea + size, type, s, size)};
}

// The same values as singles, which they always are: an element of at most 16
// bits scaled by a power of two from 2^-31 to 2^32, or a single.
struct PsPairF {
    float ps0, ps1;
};
inline PsPairF psqLoadSingles(const u8* m, u32 gqr, u32 ea, bool w) {
    // Singles are taken as stored: a trip through double would quiet a signalling NaN.
    if (((gqr >> 16) & 7) < 4) return {flt(ld32(m, ea)), w ? 1.0f : flt(ld32(m, ea + 4))};
    const PsPair v = psqLoadValues(m, gqr, ea, w);
    return {static_cast<float>(v.ps0), static_cast<float>(v.ps1)};
}

// psq_st: slot 1 is stored after slot 0 unless w is set.
inline void psqStoreValues(u8* m, u32 limit, u32 gqr, u32 ea, bool w, double ps0, double ps1) {
    const u32 type = gqr & 7;
    const double s = qscale(-sext6((gqr >> 8) & 0x3F));
    const u32 size = quant(m, limit, ea, ps0, type, s);
    if (!w) quant(m, limit, ea + size, ps1, type, s);
}

// The state of one guest processor thread. Everything starts at zero except
// msr, whose EE bit (0x8000) is set.
struct Ctx {
    u32 r[32] = {};
    double f[32] = {};   // also paired-single slot 0
    double ps1[32] = {}; // paired-single slot 1
    u8 cr[8] = {};       // one field per byte: 8 LT, 4 GT, 2 EQ, 1 SO/unordered
    u32 lr = 0;
    u32 ctr = 0;
    u32 ca = 0; // XER bits, each 0 or 1
    u32 so = 0;
    u32 ov = 0;
    u32 fpscr = 0;
    u32 gqr[8] = {};
    u32 msr = 0x8000;
    GuestThread* thread = nullptr; // owning scheduler record, null until set
    u32 lastFn = 0;                // kept only while tracing
    u32 ring[32] = {};             // last function entries, only while tracing
    u32 ringPos = 0;

    // Out of line: the runtime provides these (the module forwards them).
    void call(u32 addr);
    u32 mfspr(u32 spr);
    void mtspr(u32 spr, u32 value);
    u32 mftb(u32 tbr);
    [[noreturn]] void unimplemented(u32 addr, u32 insn);

    // Architecture bit n: bit 0 is the LT bit of cr0.
    u32 crbit(u32 n) const { return (cr[(n >> 2) & 7] >> (3 - (n & 3))) & 1; }
    void setCrbit(u32 n, u32 v) {
        u8 mask = static_cast<u8>(1u << (3 - (n & 3)));
        u8& field = cr[(n >> 2) & 7];
        field = v ? static_cast<u8>(field | mask) : static_cast<u8>(field & ~mask);
    }

    // The context-updating forms of the helpers above, for host code.
    void cmps(int field, u32 a, u32 b) { cr[field] = static_cast<u8>(recomp::cmps(a, b, so)); }
    void cmpu(int field, u32 a, u32 b) { cr[field] = static_cast<u8>(recomp::cmpu(a, b, so)); }
    void setCr0(u32 v) { cmps(0, v, 0); }
    void setCr1() { cr[1] = static_cast<u8>(fpscr >> 28); }

    // The ordered flag only matters for exception bits, which are not kept.
    void fcmp(int field, double a, double b, [[maybe_unused]] bool ordered) {
        const u32 c = fcmpField(a, b);
        cr[field] = static_cast<u8>(c);
        fpscr = fpscrWithCc(fpscr, c);
    }

    u32 getCr() const { return crWord(cr[0], cr[1], cr[2], cr[3], cr[4], cr[5], cr[6], cr[7]); }
    void mtcrf(u32 crm, u32 v) {
        for (int i = 0; i < 8; i++)
            if (crm & (0x80u >> i)) cr[i] = static_cast<u8>((v >> (28 - 4 * i)) & 0xF);
    }

    u32 getXer() const { return xerWord(so, ov, ca); }
    void setXer(u32 v) {
        so = (v >> 31) & 1;
        ov = (v >> 30) & 1;
        ca = (v >> 29) & 1;
    }

    static u32 rotl(u32 v, u32 n) { return recomp::rotl(v, n); }
    static u32 cntlzw(u32 v) { return recomp::cntlzw(v); }
    static u32 divw(u32 a, u32 b) { return recomp::divw(a, b); }
    static u32 divwu(u32 a, u32 b) { return recomp::divwu(a, b); }

    void sraw(int d, u32 s, u32 sh) {
        ca = srawCa(s, sh);
        r[d] = recomp::sraw(s, sh);
    }

    void setSingle(int d, double v) {
        f[d] = v;
        ps1[d] = v;
    }

    static double fctiw(double v, bool truncate) { return recomp::fctiw(v, truncate); }
    static double qscale(s32 s) { return recomp::qscale(s); }
    static s32 sext6(u32 v) { return recomp::sext6(v); }
    static s32 saturate(double v, double lo, double hi) { return recomp::saturate(v, lo, hi); }
    static u32 quant(u32 ea, double v, u32 type, double s) {
        return recomp::quant(g_mem, storeLimit(), ea, v, type, s);
    }

    // psq_l and psq_st through GQRi.
    void psqLoad(int d, u32 ea, bool w, int i) {
        const PsPair v = psqLoadValues(g_mem, gqr[i & 7], ea, w);
        f[d] = v.ps0;
        ps1[d] = v.ps1;
    }
    void psqStore(int d, u32 ea, bool w, int i) { psqStoreValues(g_mem, storeLimit(), gqr[i & 7], ea, w, f[d], ps1[d]); }

    static void dcbz(u32 ea) { dcbzAt(g_mem, ea); }

    // Every translated function calls this first.
    void enter(u32 addr) {
        if (__builtin_expect(g_traceOn, 0)) trace_enter(addr, *this);
    }

    // Translated loops call this at every backward branch.
    void poll() {
        if (__builtin_expect(__atomic_load_n(g_irqPending, __ATOMIC_RELAXED) && (msr & 0x8000), 0))
            service_irq(*this);
    }
};

#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
static_assert(sizeof(Ctx) == 856 && __builtin_offsetof(Ctx, cr) == 640 && __builtin_offsetof(Ctx, msr) == 704 &&
                  __builtin_offsetof(Ctx, thread) == 712 && __builtin_offsetof(Ctx, ringPos) == 852,
              "Ctx layout changed: raise kModuleAbiVersion");
#endif

// Whether a loop back edge must let interrupts run: one is pending and the
// context has external interrupts enabled (msr is read only then).
inline bool irqWaiting(const bool* pending, const Ctx& c) {
    return __builtin_expect(__atomic_load_n(pending, __ATOMIC_RELAXED) && (c.msr & 0x8000), 0);
}

} // namespace recomp
