// Checks of the inline guest helpers, written freestanding so the same code
// runs in a hosted test and inside a game module built without any library.
//
// The fake runtime services behind mmio_rd, mmio_wr, watch_store, service_irq
// and trace_enter record their calls in guest memory at kScratch, so the
// checks read them the same way in both settings.
#pragma once

#include "recomp/ctx.h"

namespace ctxcases {

using namespace recomp;

// Where the fakes record: last mmio write (addr, value, size), last watched
// store (addr, value, size), service count, last traced address.
inline constexpr u32 kScratch = 0x817E0000;
inline constexpr u32 kMmioWrAddr = kScratch + 0x00;
inline constexpr u32 kMmioWrValue = kScratch + 0x04;
inline constexpr u32 kMmioWrSize = kScratch + 0x08;
inline constexpr u32 kWatchAddr = kScratch + 0x10;
inline constexpr u32 kWatchValue = kScratch + 0x14;
inline constexpr u32 kWatchSize = kScratch + 0x18;
inline constexpr u32 kServiceCount = kScratch + 0x20;
inline constexpr u32 kTraceAddr = kScratch + 0x24;

// What the fake mmio_rd answers.
inline constexpr u32 fakeMmioValue(u32 addr, int size) {
    return 0xA5000000u | ((addr & 0xFFFF) << 8) | static_cast<u32>(size);
}

struct Failure {
    u32 line;
    u64 got;
    u64 want;
};

struct Checker {
    Failure* out;
    u32 max;
    u32 count = 0;
    void expect(u32 line, u64 got, u64 want) {
        if (got == want) return;
        if (count < max) out[count] = {line, got, want};
        count++;
    }
};

#define CTX_EXPECT(got, want) ck.expect(__LINE__, static_cast<u64>(got), static_cast<u64>(want))

inline u32 scratch(u32 a) { return rd32r(a); } // fakes store host order

// Runs every check; wrongCase adds one check that must fail. Flags in effect
// (g_watchOn, g_traceOn) decide which expectations apply.
inline u32 runCtxCases(Failure* out, u32 max, bool wrongCase) {
    Checker ck{out, max};

    // Mirrors: cached, uncached and unclassed addresses share MEM1.
    wr8(0x80000000, 0x5A);
    CTX_EXPECT(rd8(0xC0000000), 0x5A);
    wr32(0x90001234, 0x11223344);
    CTX_EXPECT(rd32(0x00001234), 0x11223344);
    CTX_EXPECT(hostp(0x90001234) - g_mem, 0x1234);

    // The locked cache repeats every 16 KiB and is the 16 KiB at 0x81800000.
    wr8(0xE0000000, 0x77);
    CTX_EXPECT(rd8(0xE0004000), 0x77);
    CTX_EXPECT(rd8(0xEFFFC000), 0x77);
    CTX_EXPECT(rd8(0x81800000), 0x77);
    CTX_EXPECT(hostp(0xE0003FFF) - g_mem, kLockedCacheOffset + 0x3FFF);

    // Big-endian values, unaligned.
    wr32(0x80000101, 0xDEADBEEF);
    CTX_EXPECT(*hostp(0x80000101), 0xDE);
    CTX_EXPECT(*hostp(0x80000104), 0xEF);
    CTX_EXPECT(rd16(0x80000102), 0xADBE);
    CTX_EXPECT(rd32r(0x80000101), 0xEFBEADDE);
    CTX_EXPECT(rd16r(0x80000101), 0xADDE);
    wr32r(0x80000200, 0x01020304);
    CTX_EXPECT(rd32(0x80000200), 0x04030201);
    if (g_watchOn) { // the watch sees the bytes as a plain store of them would, in RAM too
        CTX_EXPECT(scratch(kWatchAddr), 0x80000200);
        CTX_EXPECT(scratch(kWatchValue), 0x04030201);
        CTX_EXPECT(scratch(kWatchSize), 4);
    }
    wr16r(0x80000210, 0xA1B2);
    CTX_EXPECT(rd16(0x80000210), 0xB2A1);
    if (g_watchOn) {
        CTX_EXPECT(scratch(kWatchAddr), 0x80000210);
        CTX_EXPECT(scratch(kWatchValue), 0xB2A1);
        CTX_EXPECT(scratch(kWatchSize), 2);
    }

    // wr16 keeps the low half; the watch sees the value as passed.
    wr16(0x80000300, 0x12345678);
    CTX_EXPECT(*hostp(0x80000300), 0x56);
    CTX_EXPECT(*hostp(0x80000301), 0x78);
    if (g_watchOn) {
        CTX_EXPECT(scratch(kWatchAddr), 0x80000300);
        CTX_EXPECT(scratch(kWatchValue), 0x12345678);
        CTX_EXPECT(scratch(kWatchSize), 2);
    }

    // Hardware registers leave the module, byte-reversed accesses too: they read the
    // register, never the MEM1 bytes under its masked address.
    CTX_EXPECT(rd16(0xCC00202C), fakeMmioValue(0xCC00202C, 2));
    CTX_EXPECT(rd32(0xCC002030), fakeMmioValue(0xCC002030, 4));
    CTX_EXPECT(rd8(0xCC002031), fakeMmioValue(0xCC002031, 1));
    wr32(0x0000202C, 0xCAFEF00D);
    CTX_EXPECT(rd32r(0xCC00202C), bswap32(fakeMmioValue(0xCC00202C, 4)));
    CTX_EXPECT(rd16r(0xCC00202C), bswap16(static_cast<u16>(fakeMmioValue(0xCC00202C, 2))));
    wr32r(0xCC008004, 0x11223344);
    CTX_EXPECT(scratch(kMmioWrAddr), 0xCC008004);
    CTX_EXPECT(scratch(kMmioWrValue), 0x44332211);
    CTX_EXPECT(scratch(kMmioWrSize), 4);
    if (g_watchOn) { // the watch sees the bytes as a plain store of them would
        CTX_EXPECT(scratch(kWatchAddr), 0xCC008004);
        CTX_EXPECT(scratch(kWatchValue), 0x44332211);
        CTX_EXPECT(scratch(kWatchSize), 4);
    }
    wr16r(0xCC008008, 0xABCD1234);
    CTX_EXPECT(scratch(kMmioWrValue), 0x3412);
    CTX_EXPECT(scratch(kMmioWrSize), 2);
    CTX_EXPECT(rd32(0x0000202C), 0xCAFEF00D);
    CTX_EXPECT(rd32(0x00008004), 0);
    wr16(0xCC008000, 0x12345678);
    CTX_EXPECT(scratch(kMmioWrAddr), 0xCC008000);
    CTX_EXPECT(scratch(kMmioWrValue), 0x5678);
    CTX_EXPECT(scratch(kMmioWrSize), 2);
    if (g_watchOn) {
        CTX_EXPECT(scratch(kWatchAddr), 0xCC008000);
        CTX_EXPECT(scratch(kWatchValue), 0x12345678);
    }
    wr8(0xCC008001, 0x1FF);
    CTX_EXPECT(scratch(kMmioWrValue), 0xFF);
    CTX_EXPECT(scratch(kMmioWrSize), 1);
    CTX_EXPECT(rd32(0x80008000), 0); // nothing reached the masked MEM1 address

    // Doubles are two words, high first, each diverted on its own.
    wrf64(0x80000400, 1.5);
    CTX_EXPECT(rd32(0x80000400), 0x3FF80000);
    CTX_EXPECT(rd32(0x80000404), 0);
    CTX_EXPECT(bits64(rdf64(0x80000400)), bits64(1.5));
    wrf64(0xCC008010, -2.0);
    CTX_EXPECT(scratch(kMmioWrAddr), 0xCC008014);
    CTX_EXPECT(scratch(kMmioWrValue), 0);
    wrf32(0x80000410, 0.25f);
    CTX_EXPECT(rd32(0x80000410), 0x3E800000);
    CTX_EXPECT(bits32(rdf32(0x80000410)), 0x3E800000);

    // The last bytes of the window spill into its tail, never past it.
    wr32(0x83FFFFFE, 0xA1B2C3D4);
    CTX_EXPECT(rd32(0x83FFFFFE), 0xA1B2C3D4);
    CTX_EXPECT(rd16(0x83FFFFFF), 0xB2C3);
    CTX_EXPECT(rd8(0x80000000), 0x5A); // no wrap to the start

    // One compare for the common access: below the hardware registers every address
    // is the masked window, including addresses of no class of their own; above them
    // the cold path gives the same result.
    wr32(0xCB001000, 0x01020304);
    CTX_EXPECT(rd32(0x03001000), 0x01020304);
    wr32(0xD0001004, 0x05060708); // above the registers: masked by the cold path
    CTX_EXPECT(rd32(0x80001004), 0x05060708);
    CTX_EXPECT(ld32(g_mem, 0xD0001004), 0x05060708);
    st16(g_mem, storeLimit(), 0xF0001008, 0xAABB);
    CTX_EXPECT(rd16(0x80001008), 0xAABB);
    CTX_EXPECT(storeLimit(), g_watchOn ? 0u : kDirectLimit);
    st8(g_mem, kDirectLimit, 0x80001010, 0); // a limit of its own: never watched
    if (g_watchOn) { // every store reaches the watch, fast or not
        st8(g_mem, storeLimit(), 0x80001010, 0x1FF);
        CTX_EXPECT(scratch(kWatchAddr), 0x80001010);
        CTX_EXPECT(scratch(kWatchValue), 0x1FF);
        CTX_EXPECT(scratch(kWatchSize), 1);
    }
    CTX_EXPECT(rd8(0x80001010), g_watchOn ? 0xFF : 0);

    // The single-precision store copies bits (no rounding), denormalises below the
    // single range and gives a signed zero far below it.
    struct SingleBitsCase {
        u64 v;
        u32 w;
    };
    const SingleBitsCase singles[] = {
        {0x3FF0000000000000ull, 0x3F800000}, {0x3FB999999999999Aull, 0x3DCCCCCC}, // 1.0, 0.1
        {0x7E37E43C8800759Cull, 0x71BF21E4}, {0x7FF0000000000000ull, 0x7F800000}, // 1e300, infinity
        {0xB7D0000000000000ull, 0x80080000}, {0x36A0000000000000ull, 0x00000001}, // -2^-130, 2^-149
        {0x3810000000000000ull, 0x00800000}, {0xB370000000000000ull, 0x80000000}, // 2^-126, -2^-200
        {0x7FF8000000000001ull, 0x7FC00000}, {0, 0},
    };
    for (const auto& t : singles) CTX_EXPECT(singleBits(dbl(t.v)), t.w);

    // A loaded single becomes the double by the processor's bit rule, in line and at a
    // poll's write-back alike: NaNs keep their payload and a signalling one its clear
    // quiet bit; denormal singles are exact normal doubles.
    const SingleBitsCase loaded[] = {
        {0x7FF0000020000000ull, 0x7F800001}, {0xFFF7FFFFE0000000ull, 0xFFBFFFFF}, // signalling NaNs
        {0x7FF8000000000000ull, 0x7FC00000}, {0xFFFC000020000000ull, 0xFFE00001}, // quiet NaNs
        {0xFFF0000000000000ull, 0xFF800000}, {0x36A0000000000000ull, 0x00000001}, // -infinity, 2^-149
        {0x8000000000000000ull, 0x80000000}, {0x3FF0000000000000ull, 0x3F800000}, // -0, 1.0
    };
    for (const auto& t : loaded) {
        CTX_EXPECT(bits64(loadedSingle(flt(t.w))), t.v);
        CTX_EXPECT(bits64(polledSingle(flt(t.w))), t.v);
    }

    // Fused single forms round once: (1 + 2^-12)^2 + 2^-60 is just above a
    // midpoint between two singles, with single operands and with a double one.
    const double a = static_cast<double>(flt(0x3F800800));
    CTX_EXPECT(bits32(fmaSingleF(a, a, static_cast<double>(flt(0x21800000)))), 0x3F801001);
    CTX_EXPECT(bits32(fmaSingleF(a, a, dbl(0x3C30000000000001ull))), 0x3F801001);
    CTX_EXPECT(bits32(fmaSingleF(a, a, -dbl(0x3C30000000000001ull))), 0x3F801000);
    CTX_EXPECT(bits32(fmaSingleF(a, a, 0.0)), 0x3F801000); // the midpoint itself: the even single
    CTX_EXPECT(bits32(fmaf_(flt(0x3F800800), flt(0x3F800800), flt(0x21800000))), 0x3F801001);
    CTX_EXPECT(bits64(fmaSingle(a, a, static_cast<double>(flt(0x21800000)))), bits64(static_cast<double>(flt(0x3F801001))));

    // Arithmetic helpers.
    struct DivCase {
        u32 a, b, q;
    };
    const DivCase divs[] = {
        {0x80000000, 0xFFFFFFFF, 0}, {5, 0, 0}, {0xFFFFFFFB, 0, 0xFFFFFFFF}, {7, 2, 3},
        {0xFFFFFFF9, 2, 0xFFFFFFFD}, {0x80000000, 1, 0x80000000},
    };
    for (const auto& d : divs) CTX_EXPECT(Ctx::divw(d.a, d.b), d.q);
    CTX_EXPECT(Ctx::divwu(5, 0), 0);
    CTX_EXPECT(Ctx::divwu(0xFFFFFFFF, 2), 0x7FFFFFFF);
    CTX_EXPECT(Ctx::cntlzw(0), 32);
    CTX_EXPECT(Ctx::cntlzw(1), 31);
    CTX_EXPECT(Ctx::cntlzw(0x80000000), 0);
    CTX_EXPECT(Ctx::rotl(0x80000001, 33), Ctx::rotl(0x80000001, 1));
    CTX_EXPECT(Ctx::rotl(0x80000001, 1), 3);
    CTX_EXPECT(Ctx::rotl(0x12345678, 0), 0x12345678);

    Ctx c;
    CTX_EXPECT(c.msr, 0x8000);
    CTX_EXPECT(c.r[31] | c.lr | c.ctr | c.fpscr | c.ringPos, 0);
    struct SrawCase {
        u32 s, sh, r, ca;
    };
    const SrawCase sraws[] = {
        {0x80000000, 40, 0xFFFFFFFF, 1}, {0x7FFFFFFF, 40, 0, 0}, {0xFFFFFFFF, 1, 0xFFFFFFFF, 1},
        {0xFFFFFFFE, 1, 0xFFFFFFFF, 0},  {0xFFFFFFFF, 0, 0xFFFFFFFF, 0}, {0x80000000, 31, 0xFFFFFFFF, 0},
        {0x40000000, 4, 0x04000000, 0},  {0x80000001, 32, 0xFFFFFFFF, 1},
    };
    for (const auto& s : sraws) {
        c.ca = 7;
        c.sraw(9, s.s, s.sh);
        CTX_EXPECT(c.r[9], s.r);
        CTX_EXPECT(c.ca, s.ca);
    }

    // Condition register: field order, architecture bit numbers, SO copy.
    c.cmps(0, 0xFFFFFFFF, 1);
    CTX_EXPECT(c.cr[0], 8);
    c.cmpu(1, 0xFFFFFFFF, 1);
    CTX_EXPECT(c.cr[1], 4);
    c.so = 1;
    c.setCr0(0);
    CTX_EXPECT(c.cr[0], 3);
    c.so = 0;
    c.mtcrf(0xFF, 0x12345678);
    CTX_EXPECT(c.getCr(), 0x12345678);
    CTX_EXPECT(c.cr[0], 1);
    CTX_EXPECT(c.cr[7], 8);
    c.mtcrf(0x01, 0xFFFFFFF0);
    CTX_EXPECT(c.getCr(), 0x12345670);
    CTX_EXPECT(c.crbit(3), 1);  // SO of cr0 (cr0 = 0001)
    CTX_EXPECT(c.crbit(0), 0);  // LT of cr0
    CTX_EXPECT(c.crbit(28), 0); // LT of cr7 (now 0)
    c.setCrbit(28, 1);
    CTX_EXPECT(c.cr[7], 8);
    c.setCrbit(3, 0);
    CTX_EXPECT(c.cr[0], 0);
    c.setXer(0xFFFFFFFF);
    CTX_EXPECT(c.so + c.ov + c.ca, 3);
    CTX_EXPECT(c.getXer(), 0xE0000000);
    c.fpscr = 0xA0000000;
    c.setCr1();
    CTX_EXPECT(c.cr[1], 0xA);

    // Floating-point compare: unordered and the FPSCR condition bits.
    double nan = dbl(0x7FF8000000000000ull);
    c.fpscr = 0xFFFF0FFF;
    c.fcmp(2, nan, 1.0, true);
    CTX_EXPECT(c.cr[2], 1);
    CTX_EXPECT(c.fpscr, 0xFFFF1FFF);
    c.fcmp(3, 1.0, 2.0, false);
    CTX_EXPECT(c.cr[3], 8);
    CTX_EXPECT((c.fpscr >> 12) & 0xF, 8);
    c.fcmp(3, 2.0, 2.0, false);
    CTX_EXPECT(c.cr[3], 2);
    const double inf = dbl(0x7FF0000000000000ull);
    const struct {
        double a, b;
        u32 field;
    } kFcmp[] = {{2.0, 1.0, 4}, {1.0, nan, 1}, {nan, nan, 1}, {-0.0, 0.0, 2}, {-inf, -1e308, 8},
                 {inf, inf, 2}, {inf, nan, 1}, {-2.0, -3.0, 4}};
    for (const auto& k : kFcmp) CTX_EXPECT(fcmpField(k.a, k.b), k.field);

    // fctiw: rounding, saturation, NaN and the returned double's high word.
    struct FctiwCase {
        double v;
        bool trunc;
        u32 want;
    };
    const FctiwCase fctiws[] = {
        {3.5, false, 4}, {2.5, false, 2}, {-2.5, false, 0xFFFFFFFE}, {3.7, true, 3}, {-3.7, true, 0xFFFFFFFD},
        {1e10, false, 0x7FFFFFFF}, {-1e10, true, 0x80000000}, {nan, false, 0x80000000},
        {2147483647.0, false, 0x7FFFFFFF}, {-2147483648.0, false, 0x80000000},
    };
    for (const auto& f : fctiws) {
        u64 b = bits64(Ctx::fctiw(f.v, f.trunc));
        CTX_EXPECT(static_cast<u32>(b), f.want);
        CTX_EXPECT(static_cast<u32>(b >> 32), 0xFFF80000);
    }

    // Quantization: clamps, sign, NaN, floats, scales.
    CTX_EXPECT(bits64(Ctx::qscale(3)), bits64(0.125));
    CTX_EXPECT(bits64(Ctx::qscale(-2)), bits64(4.0));
    CTX_EXPECT(static_cast<u32>(Ctx::sext6(0x3F)), 0xFFFFFFFF);
    CTX_EXPECT(Ctx::sext6(0x1F), 31);
    CTX_EXPECT(Ctx::quant(0x80000500, 300.0, 4, 1.0), 1);
    CTX_EXPECT(rd8(0x80000500), 255);
    Ctx::quant(0x80000500, -1.5, 6, 1.0);
    CTX_EXPECT(rd8(0x80000500), 0xFF);
    Ctx::quant(0x80000500, nan, 4, 1.0);
    CTX_EXPECT(rd8(0x80000500), 0);
    CTX_EXPECT(Ctx::quant(0x80000502, -100000.0, 7, 1.0), 2);
    CTX_EXPECT(rd16(0x80000502), 0x8000);
    CTX_EXPECT(Ctx::quant(0x80000504, 70000.0, 5, 1.0), 2);
    CTX_EXPECT(rd16(0x80000504), 0xFFFF);
    CTX_EXPECT(Ctx::quant(0x80000508, 0.75, 0, 8.0), 4); // floats ignore the scale
    CTX_EXPECT(rd32(0x80000508), bits32(0.75f));

    // psq_st then psq_l through a GQR: s16 with scale 8 each way.
    c.gqr[2] = (7u << 16) | (8u << 24) | 7u | (8u << 8);
    c.f[4] = 1.5;
    c.ps1[4] = -0.25;
    c.psqStore(4, 0x80000600, false, 2);
    CTX_EXPECT(rd16(0x80000600), 384);
    CTX_EXPECT(rd16(0x80000602), 0xFFC0);
    c.psqLoad(5, 0x80000600, false, 2);
    CTX_EXPECT(bits64(c.f[5]), bits64(1.5));
    CTX_EXPECT(bits64(c.ps1[5]), bits64(-0.25));
    c.ps1[5] = 7.0;
    c.psqLoad(5, 0x80000602, true, 2);
    CTX_EXPECT(bits64(c.f[5]), bits64(-0.25));
    CTX_EXPECT(bits64(c.ps1[5]), bits64(1.0));
    // u8 loads with a negative load scale (x4); floats take 4 bytes each.
    wr16(0x80000610, 0x0203);
    c.gqr[3] = (4u << 16) | (0x3Eu << 24);
    c.psqLoad(6, 0x80000610, false, 3);
    CTX_EXPECT(bits64(c.f[6]), bits64(8.0));
    CTX_EXPECT(bits64(c.ps1[6]), bits64(12.0));
    c.gqr[0] = 0;
    wrf32(0x80000620, 2.0f);
    wrf32(0x80000624, 3.0f);
    c.psqLoad(7, 0x80000620, false, 0);
    CTX_EXPECT(bits64(c.ps1[7]), bits64(3.0));
    c.setSingle(8, 0.5);
    CTX_EXPECT(bits64(c.ps1[8]), bits64(0.5));

    // dcbz clears one aligned 32-byte line, in the locked cache too.
    for (u32 i = 0; i < 40; i++) wr8(0xE0000100 + i, 0xEE);
    Ctx::dcbz(0xE000011F);
    // Byte-reversed accesses to the locked cache take its 16 KiB, as plain ones do.
    wr32r(0xE0004100, 0x0A0B0C0D);
    CTX_EXPECT(rd32(0xE0000100), 0x0D0C0B0A);
    CTX_EXPECT(rd32r(0xEFFF8100), 0x0A0B0C0D);
    CTX_EXPECT(rd16r(0xE0000102), 0x0A0B);
    wr16r(0xE0000102, 0x1234);
    CTX_EXPECT(rd32(0x81800100), 0x0D0C3412);
    CTX_EXPECT(rd32(0x00004100), 0);
    wr32(0xE0000100, 0);
    CTX_EXPECT(rd32(0xE0000100), 0);
    CTX_EXPECT(rd32(0xE000011C), 0);
    CTX_EXPECT(rd8(0xE0000120), 0xEE);
    CTX_EXPECT(rd8(0x81800100), 0);

    // Interrupt poll: only with the flag set and EE on.
    u32 before = scratch(kServiceCount);
    *g_irqPending = false;
    c.poll();
    *g_irqPending = true;
    c.msr = 0;
    c.poll();
    CTX_EXPECT(scratch(kServiceCount), before);
    c.msr = 0x8000;
    c.poll();
    CTX_EXPECT(scratch(kServiceCount), before + 1);
    *g_irqPending = false;

    // Function entry reaches the trace only while tracing.
    wr32r(kTraceAddr, 0);
    c.enter(0x80003100);
    CTX_EXPECT(scratch(kTraceAddr), g_traceOn ? 0x80003100 : 0);

    if (wrongCase) CTX_EXPECT(Ctx::cntlzw(0), 31);
    return ck.count;
}

#undef CTX_EXPECT

} // namespace ctxcases
