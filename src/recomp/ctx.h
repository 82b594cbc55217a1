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
inline constexpr u32 kModuleAbiVersion = 3;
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

// Host pointer of a guest address. The locked cache (top nibble 0xE) repeats
// its 16 KiB over the whole 0xE0000000 range; everything else is masked.
inline u8* hostp(u32 a) {
    u32 off = (a >> 28) == 0xE ? (kLockedCacheOffset | (a & 0x3FFF)) : (a & kHostMemMask);
    return g_mem + off;
}

inline bool is_mmio(u32 a) { return (a >> 24) == 0xCC; }

inline u64 bits64(double v) { return __builtin_bit_cast(u64, v); }
inline double dbl(u64 v) { return __builtin_bit_cast(double, v); }
inline u32 bits32(float v) { return __builtin_bit_cast(u32, v); }
inline float flt(u32 v) { return __builtin_bit_cast(float, v); }

inline double fma_(double a, double b, double c) { return __builtin_fma(a, b, c); }
inline double sqrt_(double v) { return __builtin_sqrt(v); }
inline double fabs_(double v) { return __builtin_fabs(v); }
inline bool isnan_(double v) { return __builtin_isnan(v); }

// Guest accesses may be unaligned, so bytes are copied with memcpy builtins.
inline u32 rd32(u32 a) {
    if (__builtin_expect(is_mmio(a), 0)) return mmio_rd(a, 4);
    u32 v;
    __builtin_memcpy(&v, hostp(a), 4);
    return bswap32(v);
}

inline u32 rd16(u32 a) {
    if (__builtin_expect(is_mmio(a), 0)) return mmio_rd(a, 2);
    u16 v;
    __builtin_memcpy(&v, hostp(a), 2);
    return bswap16(v);
}

inline u32 rd8(u32 a) {
    if (__builtin_expect(is_mmio(a), 0)) return mmio_rd(a, 1);
    return *hostp(a);
}

// Byte-reversed loads (lwbrx, lhbrx): host order, never hardware registers.
inline u32 rd32r(u32 a) {
    u32 v;
    __builtin_memcpy(&v, hostp(a), 4);
    return v;
}

inline u32 rd16r(u32 a) {
    u16 v;
    __builtin_memcpy(&v, hostp(a), 2);
    return v;
}

// The watch sees the value as passed, before hardware registers divert it, so
// watched register writes are reported too.
inline void wr32(u32 a, u32 v) {
    if (__builtin_expect(g_watchOn, 0)) watch_store(a, v, 4);
    if (__builtin_expect(is_mmio(a), 0)) {
        mmio_wr(a, v, 4);
        return;
    }
    u32 b = bswap32(v);
    __builtin_memcpy(hostp(a), &b, 4);
}

inline void wr16(u32 a, u32 v) {
    if (__builtin_expect(g_watchOn, 0)) watch_store(a, v, 2);
    if (__builtin_expect(is_mmio(a), 0)) {
        mmio_wr(a, v & 0xFFFF, 2);
        return;
    }
    u16 b = bswap16(static_cast<u16>(v));
    __builtin_memcpy(hostp(a), &b, 2);
}

inline void wr8(u32 a, u32 v) {
    if (__builtin_expect(g_watchOn, 0)) watch_store(a, v, 1);
    if (__builtin_expect(is_mmio(a), 0)) {
        mmio_wr(a, v & 0xFF, 1);
        return;
    }
    *hostp(a) = static_cast<u8>(v);
}

// Byte-reversed stores (stwbrx, sthbrx): no watch, never hardware registers.
inline void wr32r(u32 a, u32 v) { __builtin_memcpy(hostp(a), &v, 4); }

inline void wr16r(u32 a, u32 v) {
    u16 b = static_cast<u16>(v);
    __builtin_memcpy(hostp(a), &b, 2);
}

inline float rdf32(u32 a) { return flt(rd32(a)); }
// Two 32-bit halves, high word first, so each passes the register test alone.
inline double rdf64(u32 a) {
    u64 hi = rd32(a);
    return dbl((hi << 32) | rd32(a + 4));
}
inline void wrf32(u32 a, float v) { wr32(a, bits32(v)); }
inline void wrf64(u32 a, double v) {
    u64 b = bits64(v);
    wr32(a, static_cast<u32>(b >> 32));
    wr32(a + 4, static_cast<u32>(b));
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

    void cmps(int field, u32 a, u32 b) {
        s32 x = static_cast<s32>(a), y = static_cast<s32>(b);
        cr[field] = static_cast<u8>((x < y ? 8 : x > y ? 4 : 2) | so);
    }
    void cmpu(int field, u32 a, u32 b) { cr[field] = static_cast<u8>((a < b ? 8 : a > b ? 4 : 2) | so); }
    void setCr0(u32 v) { cmps(0, v, 0); }
    void setCr1() { cr[1] = static_cast<u8>(fpscr >> 28); }

    // The ordered flag only matters for exception bits, which are not kept.
    void fcmp(int field, double a, double b, [[maybe_unused]] bool ordered) {
        u8 c = (isnan_(a) || isnan_(b)) ? 1 : a < b ? 8 : a > b ? 4 : 2;
        cr[field] = c;
        fpscr = (fpscr & ~0xF000u) | (static_cast<u32>(c) << 12);
    }

    u32 getCr() const {
        u32 v = 0;
        for (int i = 0; i < 8; i++) v |= static_cast<u32>(cr[i] & 0xF) << (28 - 4 * i);
        return v;
    }
    void mtcrf(u32 crm, u32 v) {
        for (int i = 0; i < 8; i++)
            if (crm & (0x80u >> i)) cr[i] = static_cast<u8>((v >> (28 - 4 * i)) & 0xF);
    }

    u32 getXer() const { return (so << 31) | (ov << 30) | (ca << 29); }
    void setXer(u32 v) {
        so = (v >> 31) & 1;
        ov = (v >> 30) & 1;
        ca = (v >> 29) & 1;
    }

    static u32 rotl(u32 v, u32 n) {
#if __has_builtin(__builtin_rotateleft32)
        return __builtin_rotateleft32(v, n & 31);
#else
        n &= 31;
        return (v << n) | (v >> ((32 - n) & 31));
#endif
    }
    static u32 cntlzw(u32 v) { return v ? static_cast<u32>(__builtin_clz(v)) : 32; }

    // The hardware leaves these undefined; the game was tested on these values.
    static u32 divw(u32 a, u32 b) {
        s32 x = static_cast<s32>(a), y = static_cast<s32>(b);
        if (b == 0 || (a == 0x80000000u && b == 0xFFFFFFFFu)) return (x < 0 && b == 0) ? 0xFFFFFFFFu : 0;
        return static_cast<u32>(x / y);
    }
    static u32 divwu(u32 a, u32 b) { return b ? a / b : 0; }

    void sraw(int d, u32 s, u32 sh) {
        s32 v = static_cast<s32>(s);
        if (sh >= 32) {
            r[d] = static_cast<u32>(v >> 31);
            ca = v < 0 ? 1 : 0;
            return;
        }
        r[d] = static_cast<u32>(v >> sh);
        ca = (v < 0 && sh != 0 && (s & ((1u << sh) - 1)) != 0) ? 1 : 0;
    }

    void setSingle(int d, double v) {
        f[d] = v;
        ps1[d] = v;
    }

    // fctiw/fctiwz. Rounds to nearest even regardless of FPSCR[RN].
    static double fctiw(double v, bool truncate) {
        s32 i;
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

    // 2^-s for the 6-bit signed GQR scale, built in the exponent field.
    static double qscale(s32 s) { return dbl(static_cast<u64>(1023 - s) << 52); }
    static s32 sext6(u32 v) { return static_cast<s32>(v << 26) >> 26; }

    // One quantized value; size receives the bytes it occupies.
    static double dequant(u32 ea, u32 type, double s, u32& size) {
        switch (type) {
        case 4: size = 1; return static_cast<double>(rd8(ea)) * s;
        case 5: size = 2; return static_cast<double>(rd16(ea)) * s;
        case 6: size = 1; return static_cast<double>(static_cast<s8>(rd8(ea))) * s;
        case 7: size = 2; return static_cast<double>(static_cast<s16>(rd16(ea))) * s;
        default: size = 4; return rdf32(ea);
        }
    }

    static s32 saturate(double v, double lo, double hi) {
        if (isnan_(v)) return 0;
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        return static_cast<s32>(v);
    }

    // Returns the size written.
    static u32 quant(u32 ea, double v, u32 type, double s) {
        double q = v * s;
        switch (type) {
        case 4: wr8(ea, static_cast<u32>(saturate(q, 0, 255))); return 1;
        case 5: wr16(ea, static_cast<u32>(saturate(q, 0, 65535))); return 2;
        case 6: wr8(ea, static_cast<u32>(saturate(q, -128, 127))); return 1;
        case 7: wr16(ea, static_cast<u32>(saturate(q, -32768, 32767))); return 2;
        default: wrf32(ea, static_cast<float>(v)); return 4;
        }
    }

    // psq_l: type and scale from the upper half of GQRi.
    void psqLoad(int d, u32 ea, bool w, int i) {
        u32 g = gqr[i & 7];
        u32 type = (g >> 16) & 7;
        double s = qscale(sext6((g >> 24) & 0x3F));
        u32 size = 0;
        f[d] = dequant(ea, type, s, size);
        ps1[d] = w ? 1.0 : dequant(ea + size, type, s, size);
    }

    // psq_st: type and scale from the lower half of GQRi.
    void psqStore(int d, u32 ea, bool w, int i) {
        u32 g = gqr[i & 7];
        u32 type = g & 7;
        double s = qscale(-sext6((g >> 8) & 0x3F));
        u32 size = quant(ea, f[d], type, s);
        if (!w) quant(ea + size, ps1[d], type, s);
    }

    static void dcbz(u32 ea) { __builtin_memset(hostp(ea & ~31u), 0, 32); }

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

} // namespace recomp
