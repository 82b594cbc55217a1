// Paired-single, floating-point and opcode-31 forms that qemu-ppc cannot execute or
// does not agree on, checked against values worked out by hand from their rules.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "recompiler/recompiler.h"
#include "support/module_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using recomp::Ctx;
using u32 = uint32_t;
using u64 = uint64_t;

// Translates a small PowerPC fixture program to C++, builds it as a game module, loads it and
// calls its functions one at a time against a table of expected results. A row of kCases names a
// function, fills registers and guest memory before the call and judges them after it. The
// functions meet the rows only through a Ctx and the guest memory, so every row gets a new Ctx and
// a cleared scratch area. The order in the test is fixed: translate, build, allocate guest memory,
// load, then run the rows.
constexpr u32 kBuf = 0x80200000;  // scratch memory of the transfer cases
// Only ever an input. Rows that expect a NaN give its exact bits through dbl or ask std::isnan,
// since a NaN compares unequal even to itself.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Comparing these integers instead of the doubles separates 0.0 from -0.0 and lets a NaN match the
// same NaN, payload included. t_ps_abs needs the first (-0.0 must become 0.0), t_ps_neg the
// second.
u64 bits(double v) { return std::bit_cast<u64>(v); }
// The way to write a double whose exact bits matter, such as a signalling NaN or the integer
// pattern that t_stfiwx stores.
double dbl(u64 v) { return std::bit_cast<double>(v); }
// Fills slot 0 (f) and slot 1 (ps1) of register n with the doubles as given. Nothing is rounded to
// single here, so a row can hand in 0.1 and see whether a move keeps it or a store truncates it.
void pair(Ctx& c, int n, double s0, double s1) {
    c.f[n] = s0;
    c.ps1[n] = s1;
}
// Host pointer to one byte of guest memory. The rows use it only while they run, which is after
// the test has set recomp::g_mem.
uint8_t* mem(u32 a) { return static_cast<uint8_t*>(recomp::hostp(a)); }
// Writes bytes in ascending guest addresses, so multi-byte values are spelled in the guest's
// big-endian order: {0x3F, 0xC0, 0, 0} is the single 1.5. The list holds int so that values such
// as 0xFF need no cast at the call.
void putBytes(u32 a, std::initializer_list<int> v) {
    for (int b : v) *mem(a++) = uint8_t(b);
}

// One row of the table. Several rows may name the same function with different inputs, so fn is no
// unique key.
struct Case {
    // Must match a symbol name of the built module exactly, because symbolAddress finds the
    // function by it.
    const char* fn;
    // Runs after the scratch area is cleared and r1 is set, so what it writes to guest memory is
    // still there when the function starts.
    std::function<void(Ctx&)> set;
    // Gets the Ctx the function has changed. Rows about stores ignore it and read guest memory
    // through expectBytes instead.
    std::function<void(const Ctx&)> check;
};

// Expects both slots of register n, bit for bit.
void expectPair(const Ctx& c, int n, double s0, double s1) {
    // These are EXPECTs, not ASSERTs, so a wrong slot 0 still lets slot 1 be checked and the later
    // rows run.
    EXPECT_EQ(bits(c.f[n]), bits(s0)) << "slot 0 " << c.f[n] << " want " << s0;
    EXPECT_EQ(bits(c.ps1[n]), bits(s1)) << "slot 1 " << c.ps1[n] << " want " << s1;
}
// Widening a finite float to double is exact, so a row can name an operand by its word: 0x3F800800
// is 1 + 2^-12, 0x21800000 is 2^-60. Signalling NaNs are written with dbl instead, because a float
// to double conversion may quiet them.
double single(uint32_t bits) { return double(std::bit_cast<float>(bits)); }
// Both slots hold the single with these bits.
void expectSingle(const Ctx& c, int n, uint32_t want) {
    // The comparison covers all 64 bits, while the message narrows the result to float just for
    // printing. A result left unrounded therefore fails here even when the printed word looks like
    // the wanted one.
    EXPECT_EQ(bits(c.f[n]), bits(single(want))) << std::hex << "got " << std::bit_cast<uint32_t>(float(c.f[n]));
    EXPECT_EQ(bits(c.ps1[n]), bits(single(want)));
}
// Checks consecutive bytes from a on, in guest order, so it also proves the byte order of a store.
// A list can run past the stored data to show that a neighbour was left alone, as {9, 0xAA} does
// for the one-value store.
void expectBytes(u32 a, std::initializer_list<int> v) {
    for (int b : v) {
        // The cast to int makes a failure print a number instead of a character, and the offset is
        // counted from kBuf, not from the a passed in.
        EXPECT_EQ(int(*mem(a)), b) << "at +" << (a - kBuf);
        a++;
    }
}

// Small enough to vanish in single but not in double: singles just above 1 are 2^-23 apart, so 1 +
// 2^-30 rounds back to 1, while a double's 52 fraction bits hold it. t_fadds and t_fadd use the
// same operands to tell the two roundings apart.
const double k2m30 = std::ldexp(1.0, -30);

// In the arithmetic rows registers 2, 4 and 3 hold the operands a, c and b, and the result is
// usually read from register 1: t_ps_madd gives 2 * 4 + 1 = 9 and 3 * 5 + 1 = 16. A compare result
// is one CR nibble: 8 less, 4 greater, 2 equal, 1 unordered. Quantized scales are signed 6-bit
// numbers: a load divides by 2^scale, so bytes 01 00 with scale 8 give 256 / 256 = 1.0, and 0x3E
// is -2, which turns 5 into 20. A store multiplies: 1.5 * 256 = 0x0180.
const Case kCases[] = {
    // Arithmetic: each slot rounded to single.
    {"t_ps_add", [](Ctx& c) { pair(c, 2, 1.0, 3.0); pair(c, 3, k2m30, k2m30); },
     [](const Ctx& c) { expectPair(c, 1, 1.0, 3.0); }},
    {"t_ps_sub", [](Ctx& c) { pair(c, 2, 5, 1); pair(c, 3, 2, 4); }, [](const Ctx& c) { expectPair(c, 1, 3, -3); }},
    {"t_ps_mul", [](Ctx& c) { pair(c, 2, 3, 1.5); pair(c, 4, 2, 4); }, [](const Ctx& c) { expectPair(c, 1, 6, 6); }},
    {"t_ps_div", [](Ctx& c) { pair(c, 2, 1, 1); pair(c, 3, 3, 4); },
     [](const Ctx& c) { expectPair(c, 1, double(float(1.0 / 3.0)), 0.25); }},
    {"t_ps_madd", [](Ctx& c) { pair(c, 2, 2, 3); pair(c, 4, 4, 5); pair(c, 3, 1, 1); },
     [](const Ctx& c) { expectPair(c, 1, 9, 16); }},
    {"t_ps_msub", [](Ctx& c) { pair(c, 2, 2, 3); pair(c, 4, 4, 5); pair(c, 3, 1, 1); },
     [](const Ctx& c) { expectPair(c, 1, 7, 14); }},
    {"t_ps_nmadd", [](Ctx& c) { pair(c, 2, 2, 3); pair(c, 4, 4, 5); pair(c, 3, 1, 1); },
     [](const Ctx& c) { expectPair(c, 1, -9, -16); }},
    {"t_ps_nmsub", [](Ctx& c) { pair(c, 2, 2, 3); pair(c, 4, 4, 5); pair(c, 3, 1, 1); },
     [](const Ctx& c) { expectPair(c, 1, -7, -14); }},
    {"t_ps_muls0", [](Ctx& c) { pair(c, 2, 2, 3); pair(c, 4, 4, 5); }, [](const Ctx& c) { expectPair(c, 1, 8, 12); }},
    {"t_ps_muls1", [](Ctx& c) { pair(c, 2, 2, 3); pair(c, 4, 4, 5); }, [](const Ctx& c) { expectPair(c, 1, 10, 15); }},
    {"t_ps_madds0", [](Ctx& c) { pair(c, 2, 2, 3); pair(c, 4, 4, 5); pair(c, 3, 1, 1); },
     [](const Ctx& c) { expectPair(c, 1, 9, 13); }},
    {"t_ps_madds1", [](Ctx& c) { pair(c, 2, 2, 3); pair(c, 4, 4, 5); pair(c, 3, 1, 1); },
     [](const Ctx& c) { expectPair(c, 1, 11, 16); }},
    // frD = frB: slot 1 takes c1 although slot 0 already read the old b1.
    {"t_ps_sum0", [](Ctx& c) { pair(c, 2, 1, 2); pair(c, 4, 10, 20); pair(c, 3, 100, 200); },
     [](const Ctx& c) { expectPair(c, 3, 201, 20); }},
    {"t_ps_sum1", [](Ctx& c) { pair(c, 2, 1, 2); pair(c, 4, 10, 20); pair(c, 3, 100, 200); },
     [](const Ctx& c) { expectPair(c, 1, 10, 201); }},
    {"t_ps_res", [](Ctx& c) { pair(c, 3, 0.0, 4.0); }, [](const Ctx& c) { expectPair(c, 1, kInf, 0.25); }},
    {"t_ps_rsqrte", [](Ctx& c) { pair(c, 3, 4.0, 0.25); }, [](const Ctx& c) { expectPair(c, 1, 0.5, 2.0); }},
    {"t_ps_sel", [](Ctx& c) { pair(c, 2, kNan, -0.0); pair(c, 4, 7, 8); pair(c, 3, 9, 10); },
     [](const Ctx& c) { expectPair(c, 1, 9, 8); }},
    // Moves and merges: no rounding; negation keeps a NaN's payload.
    {"t_ps_neg", [](Ctx& c) { pair(c, 3, 1, dbl(0x7FF8000000001234)); },
     [](const Ctx& c) { expectPair(c, 1, -1, dbl(0xFFF8000000001234)); }},
    {"t_ps_mr_rc", [](Ctx& c) { pair(c, 3, 0.1, 2.5); c.fpscr = 0x90000000; },
     [](const Ctx& c) { expectPair(c, 1, 0.1, 2.5); EXPECT_EQ(c.cr[1], 9); }},
    {"t_ps_nabs", [](Ctx& c) { pair(c, 3, 1, -2); }, [](const Ctx& c) { expectPair(c, 1, -1, -2); }},
    {"t_ps_abs", [](Ctx& c) { pair(c, 3, -1, -0.0); }, [](const Ctx& c) { expectPair(c, 1, 1, 0.0); }},
    {"t_ps_merge00", [](Ctx& c) { pair(c, 2, 1, 2); pair(c, 3, 3, 4); }, [](const Ctx& c) { expectPair(c, 1, 1, 3); }},
    {"t_ps_merge01", [](Ctx& c) { pair(c, 2, 0.1, 2); pair(c, 3, 3, 4); },
     [](const Ctx& c) { expectPair(c, 1, 0.1, 4); }},
    {"t_ps_merge10", [](Ctx& c) { pair(c, 2, 1, 2); pair(c, 3, 3, 4); }, [](const Ctx& c) { expectPair(c, 2, 2, 3); }},
    {"t_ps_merge11", [](Ctx& c) { pair(c, 2, 1, 2); pair(c, 3, 3, 4); }, [](const Ctx& c) { expectPair(c, 1, 2, 4); }},
    // Compares: the CR field and the FPSCR condition code.
    {"t_ps_cmpu0", [](Ctx& c) { pair(c, 2, 1, 9); pair(c, 3, 2, 0); c.fpscr = 0xFFFFFFFF; },
     [](const Ctx& c) { EXPECT_EQ(c.cr[3], 8); EXPECT_EQ(c.fpscr, 0xFFFF8FFFu); }},
    {"t_ps_cmpo0", [](Ctx& c) { pair(c, 2, 2, 9); pair(c, 3, 2, 0); },
     [](const Ctx& c) { EXPECT_EQ(c.cr[3], 2); EXPECT_EQ(c.fpscr, 0x2000u); }},
    {"t_ps_cmpu1", [](Ctx& c) { pair(c, 2, 0, 9); pair(c, 3, 5, 1); },
     [](const Ctx& c) { EXPECT_EQ(c.cr[3], 4); EXPECT_EQ(c.fpscr, 0x4000u); }},
    {"t_ps_cmpo1", [](Ctx& c) { pair(c, 2, 1, kNan); pair(c, 3, 2, 1); },
     [](const Ctx& c) { EXPECT_EQ(c.cr[3], 1); EXPECT_EQ(c.fpscr, 0x1000u); }},
    {"t_ps_add_rc", [](Ctx& c) { pair(c, 2, 1, 1); pair(c, 3, 1, 1); c.cr[1] = 0xF; },
     [](const Ctx& c) { EXPECT_EQ(c.cr[1], 0); }},

    // Quantized loads: GQR load type in bits 16-18, scale in 24-29.
    {"t_psq_l_w1_q0", [](Ctx& c) { c.gqr[0] = 4 << 16; c.r[3] = kBuf; putBytes(kBuf, {0xFF, 0x12}); },
     [](const Ctx& c) { expectPair(c, 1, 255, 1.0); }},
    {"t_psq_l_w0_q1", [](Ctx& c) { c.gqr[1] = 8u << 24 | 7 << 16; c.r[3] = kBuf; putBytes(kBuf, {1, 0, 0xFF, 0}); },
     [](const Ctx& c) { expectPair(c, 1, 1.0, -1.0); }},
    {"t_psq_l_w0_q1", [](Ctx& c) { c.gqr[1] = 0x3Eu << 24 | 6 << 16; c.r[3] = kBuf; putBytes(kBuf, {5, 0xFB}); },
     [](const Ctx& c) { expectPair(c, 1, 20, -20); }},
    {"t_psq_l_w0_q1", [](Ctx& c) { c.gqr[1] = 1u << 24 | 5 << 16; c.r[3] = kBuf; putBytes(kBuf, {0, 3, 0xFF, 0xFF}); },
     [](const Ctx& c) { expectPair(c, 1, 1.5, 32767.5); }},
    // A single type ignores the scale.
    {"t_psq_l_w0_q1", [](Ctx& c) { c.gqr[1] = 5u << 24; c.r[3] = kBuf; putBytes(kBuf, {0x3F, 0xC0, 0, 0, 0xC0, 0, 0, 0}); },
     [](const Ctx& c) { expectPair(c, 1, 1.5, -2.0); }},
    // Signalling NaNs stay signalling: the double is built from the word by the processor's rule
    // (exponent widened, fraction moved up), the quiet bit untouched.
    {"t_psq_l_w0_q1", [](Ctx& c) { c.gqr[1] = 0; c.r[3] = kBuf; putBytes(kBuf, {0x7F, 0x80, 0, 1, 0xFF, 0xBF, 0xFF, 0xFF}); },
     [](const Ctx& c) { expectPair(c, 1, dbl(0x7FF0000020000000ull), dbl(0xFFF7FFFFE0000000ull)); }},
    {"t_psq_l_st", [](Ctx& c) { c.gqr[1] = 0; c.r[3] = kBuf; putBytes(kBuf, {0x7F, 0x80, 0, 1, 0xFF, 0xBF, 0xFF, 0xFF}); },
     [](const Ctx&) { expectBytes(kBuf + 8, {0x7F, 0x80, 0, 1, 0xFF, 0xBF, 0xFF, 0xFF}); }},
    {"t_psq_l_st", [](Ctx& c) { c.gqr[1] = 0; c.r[3] = kBuf; putBytes(kBuf, {0x7F, 0xC0, 0, 1, 0x80, 0, 0, 1}); },
     [](const Ctx&) { expectBytes(kBuf + 8, {0x7F, 0xC0, 0, 1, 0x80, 0, 0, 1}); }},
    // A displacement of 0xFFF is -1.
    {"t_psq_l_disp_minus1", [](Ctx& c) { c.gqr[0] = 4 << 16; c.r[3] = kBuf + 1; putBytes(kBuf, {7, 9}); },
     [](const Ctx& c) { expectPair(c, 1, 7, 1.0); }},
    {"t_psq_lu", [](Ctx& c) { c.gqr[1] = 4 << 16; c.r[3] = kBuf; putBytes(kBuf + 8, {3, 4}); },
     [](const Ctx& c) { expectPair(c, 1, 3, 4); EXPECT_EQ(c.r[3], kBuf + 8); }},
    {"t_psq_lx_ra0", [](Ctx& c) { c.gqr[1] = 4 << 16; c.r[0] = 64; c.r[4] = kBuf; putBytes(kBuf, {5, 6}); },
     [](const Ctx& c) { expectPair(c, 1, 5, 6); }},
    {"t_psq_lux", [](Ctx& c) { c.gqr[1] = 4 << 16; c.r[3] = kBuf; c.r[4] = 4; putBytes(kBuf + 4, {8, 9}); },
     [](const Ctx& c) { expectPair(c, 1, 8, 1.0); EXPECT_EQ(c.r[3], kBuf + 4); }},
    // Quantized stores: GQR store type in bits 0-2, scale in 8-13; saturation, NaN, truncation.
    {"t_psq_st_w0_q2", [](Ctx& c) { c.gqr[2] = 4; c.r[3] = kBuf; pair(c, 1, 300, -1); },
     [](const Ctx&) { expectBytes(kBuf, {255, 0}); }},
    {"t_psq_st_w0_q2", [](Ctx& c) { c.gqr[2] = 4; c.r[3] = kBuf; pair(c, 1, 2.9, kNan); },
     [](const Ctx&) { expectBytes(kBuf, {2, 0}); }},
    {"t_psq_st_w0_q2", [](Ctx& c) { c.gqr[2] = 8 << 8 | 7; c.r[3] = kBuf; pair(c, 1, 1.5, -1); },
     [](const Ctx&) { expectBytes(kBuf, {0x01, 0x80, 0xFF, 0x00}); }},
    {"t_psq_st_w0_q2", [](Ctx& c) { c.gqr[2] = 5; c.r[3] = kBuf; pair(c, 1, 1, 70000); },
     [](const Ctx&) { expectBytes(kBuf, {0, 1, 0xFF, 0xFF}); }},
    {"t_psq_st_w0_q2", [](Ctx& c) { c.gqr[2] = 6; c.r[3] = kBuf; pair(c, 1, -200, 100.7); },
     [](const Ctx&) { expectBytes(kBuf, {0x80, 100}); }},
    // A single store ignores the scale and stores the processor's bits: the double
    // 0.1 keeps its truncated fraction (0x3DCCCCCC, where rounding gives ...CD).
    {"t_psq_st_w0_q2", [](Ctx& c) { c.gqr[2] = 0x3F << 8; c.r[3] = kBuf; pair(c, 1, 1.5, 0.1); },
     [](const Ctx&) { expectBytes(kBuf, {0x3F, 0xC0, 0, 0, 0x3D, 0xCC, 0xCC, 0xCC}); }},
    {"t_psq_st_w1_q2", [](Ctx& c) { c.gqr[2] = 4; c.r[3] = kBuf; pair(c, 1, 9, 10); putBytes(kBuf, {0xAA, 0xAA}); },
     [](const Ctx&) { expectBytes(kBuf, {9, 0xAA}); }},
    {"t_psq_stu", [](Ctx& c) { c.gqr[2] = 4; c.r[3] = kBuf + 8; pair(c, 1, 1, 2); },
     [](const Ctx& c) { expectBytes(kBuf + 4, {1, 2}); EXPECT_EQ(c.r[3], kBuf + 4); }},
    {"t_psq_stx", [](Ctx& c) { c.gqr[2] = 4; c.r[3] = kBuf; c.r[4] = 6; pair(c, 1, 3, 4); },
     [](const Ctx& c) { expectBytes(kBuf + 6, {3, 4}); EXPECT_EQ(c.r[3], kBuf); }},
    {"t_psq_stux", [](Ctx& c) { c.gqr[2] = 4; c.r[3] = kBuf; c.r[4] = 6; pair(c, 1, 3, 4); putBytes(kBuf + 7, {0xAA}); },
     [](const Ctx& c) { expectBytes(kBuf + 6, {3, 0xAA}); EXPECT_EQ(c.r[3], kBuf + 6); }},
    {"t_dcbz_l", [](Ctx& c) { c.r[4] = kBuf + 32 + 20; std::memset(mem(kBuf), 0xCC, 96); },
     [](const Ctx&) {
         // The address kBuf + 52 lies inside a 32-byte cache block, which starts at kBuf + 32.
         // Byte 31 must keep its 0xCC while 32 and 33 are cleared. The fill with 0xCC is needed
         // because the scratch area starts as zeros, where a cleared byte would look like an
         // untouched one.
         expectBytes(kBuf + 31, {0xCC, 0, 0});
         // The far end of the block: 63 is its last cleared byte and 64 the first one left alone,
         // so a clear of more or fewer than 32 bytes shows.
         expectBytes(kBuf + 63, {0, 0xCC});
     }},

    // Scalar floating point: single results rounded once and written to both slots.
    {"t_fadds", [](Ctx& c) { c.f[2] = 1; c.f[3] = k2m30; }, [](const Ctx& c) { expectPair(c, 1, 1, 1); }},
    {"t_fadd", [](Ctx& c) { c.f[2] = 1; c.f[3] = k2m30; c.ps1[1] = 7; },
     [](const Ctx& c) { expectPair(c, 1, 1 + k2m30, 7); }},
    // The fused 1 + 2^-23 + 2^-24 is half-way between two singles: the even one wins.
    {"t_fmadds", [](Ctx& c) { c.f[2] = 1; c.f[4] = 1 + std::ldexp(1.0, -23); c.f[3] = std::ldexp(1.0, -24); },
     [](const Ctx& c) { expectPair(c, 1, 1 + std::ldexp(1.0, -22), 1 + std::ldexp(1.0, -22)); }},
    // The fused forms round the exact value once, to single, as the processor does.
    // (1 + 2^-12)^2 + 2^-60 = 1 + 2^-11 + 2^-24 + 2^-60 lies just above the midpoint
    // 1 + 2^-11 + 2^-24 between two singles: once rounded it is the upper single
    // 0x3F801001; rounded first to double it would be the midpoint, and then the
    // even single 0x3F801000.
    {"t_fmadds", [](Ctx& c) { c.f[2] = c.f[4] = single(0x3F800800); c.f[3] = single(0x21800000); },
     [](const Ctx& c) { expectSingle(c, 1, 0x3F801001); }},
    {"t_fmsubs", [](Ctx& c) { c.f[2] = c.f[4] = single(0x3F800800); c.f[3] = single(0xA1800000); },
     [](const Ctx& c) { expectSingle(c, 1, 0x3F801001); }},
    {"t_fnmadds", [](Ctx& c) { c.f[2] = c.f[4] = single(0x3F800800); c.f[3] = single(0x21800000); },
     [](const Ctx& c) { expectSingle(c, 1, 0xBF801001); }},
    {"t_fnmsubs", [](Ctx& c) { c.f[2] = c.f[4] = single(0x3F800800); c.f[3] = single(0xA1800000); },
     [](const Ctx& c) { expectSingle(c, 1, 0xBF801001); }},
    // Below the midpoint: the lower single either way.
    {"t_fmadds", [](Ctx& c) { c.f[2] = c.f[4] = single(0x3F800800); c.f[3] = single(0xA1800000); },
     [](const Ctx& c) { expectSingle(c, 1, 0x3F801000); }},
    // An operand that is no single (2^-60 + 2^-100): the double result is still the
    // midpoint, and the exact value decides.
    {"t_fmadds", [](Ctx& c) { c.f[2] = c.f[4] = single(0x3F800800); c.f[3] = std::ldexp(1.0, -60) + std::ldexp(1.0, -100); },
     [](const Ctx& c) { expectSingle(c, 1, 0x3F801001); }},
    {"t_fmsubs", [](Ctx& c) { c.f[2] = c.f[4] = single(0x3F800800); c.f[3] = -std::ldexp(1.0, -60) - std::ldexp(1.0, -100); },
     [](const Ctx& c) { expectSingle(c, 1, 0x3F801001); }},
    {"t_fnmsubs", [](Ctx& c) { c.f[2] = c.f[4] = single(0x3F800800); c.f[3] = std::ldexp(1.0, -60) + std::ldexp(1.0, -100); },
     [](const Ctx& c) { expectSingle(c, 1, 0xBF801000); }},
    // The paired-single multiply-adds round each slot once too.
    {"t_ps_madds0", [](Ctx& c) {
         // Both slots multiply the same value, 1 + 2^-12, so both products are the square that the
         // scalar rows use and both results can be the same single.
         pair(c, 2, single(0x3F800800), single(0x3F800800));
         // Both slots must take slot 0 of this register. The 5.0 is a decoy: if slot 1 used it,
         // the result would be near 5 instead of 0x3F801001.
         pair(c, 4, single(0x3F800800), 5.0);
         // Slot 0 adds a true single, slot 1 a value with too many bits for one. Each is just
         // enough to lift the exact sum over the midpoint, so each slot must round up on its own.
         pair(c, 3, single(0x21800000), std::ldexp(1.0, -60) + std::ldexp(1.0, -100));
     },
     [](const Ctx& c) { expectPair(c, 1, single(0x3F801001), single(0x3F801001)); }},
    {"t_fres", [](Ctx& c) { c.f[3] = 0.0; }, [](const Ctx& c) { expectPair(c, 1, kInf, kInf); }},
    {"t_frsqrte", [](Ctx& c) { c.f[3] = -1.0; }, [](const Ctx& c) { EXPECT_TRUE(std::isnan(c.f[1])); }},
    {"t_fsqrt", [](Ctx& c) { c.f[3] = -0.0; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), bits(-0.0)); }},
    {"t_fsel", [](Ctx& c) { c.f[2] = kNan; c.f[4] = 1; c.f[3] = 2; }, [](const Ctx& c) { EXPECT_EQ(c.f[1], 2); }},
    {"t_fsel", [](Ctx& c) { c.f[2] = -0.0; c.f[4] = 1; c.f[3] = 2; }, [](const Ctx& c) { EXPECT_EQ(c.f[1], 1); }},
    {"t_fctiwz", [](Ctx& c) { c.f[3] = -3.9; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF80000FFFFFFFDull); }},
    {"t_fctiw", [](Ctx& c) { c.f[3] = 2.5; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF8000000000002ull); }},
    {"t_fctiw", [](Ctx& c) { c.f[3] = 3.5; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF8000000000004ull); }},
    {"t_fctiw", [](Ctx& c) { c.f[3] = 3e9; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF800007FFFFFFFull); }},
    {"t_fctiw", [](Ctx& c) { c.f[3] = -3e9; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF8000080000000ull); }},
    {"t_fctiw", [](Ctx& c) { c.f[3] = kNan; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF8000080000000ull); }},
    // The same of a single, at the bounds of the range (2147483520 is the single below 2^31).
    {"t_fctiwz_single", [](Ctx& c) { c.f[3] = 2147483648.0; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF800007FFFFFFFull); }},
    {"t_fctiwz_single", [](Ctx& c) { c.f[3] = 2147483520.0; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF800007FFFFF80ull); }},
    {"t_fctiwz_single", [](Ctx& c) { c.f[3] = -2147483904.0; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF8000080000000ull); }},
    {"t_fctiwz_single", [](Ctx& c) { c.f[3] = kInf; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF800007FFFFFFFull); }},
    {"t_fctiwz_single", [](Ctx& c) { c.f[3] = kNan; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF8000080000000ull); }},
    {"t_fctiwz_single", [](Ctx& c) { c.f[3] = -3.9; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF80000FFFFFFFDull); }},
    {"t_fctiw_single", [](Ctx& c) { c.f[3] = 2.5; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF8000000000002ull); }},
    {"t_fctiw_single", [](Ctx& c) { c.f[3] = 3e9; }, [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF800007FFFFFFFull); }},
    {"t_fcmpu", [](Ctx& c) { c.f[2] = kNan; c.f[3] = 1; }, [](const Ctx& c) { EXPECT_EQ(c.cr[3], 1); EXPECT_EQ(c.fpscr, 0x1000u); }},
    {"t_fcmpo", [](Ctx& c) { c.f[2] = 1; c.f[3] = kNan; }, [](const Ctx& c) { EXPECT_EQ(c.cr[3], 1); EXPECT_EQ(c.fpscr, 0x1000u); }},
    {"t_mtfsf_mffs", [](Ctx& c) { c.f[3] = dbl(0x123456789ABCDEF0ull); },
     [](const Ctx& c) { EXPECT_EQ(c.fpscr, 0x9ABCDEF0u); EXPECT_EQ(bits(c.f[1]), 0x9ABCDEF0ull); }},
    {"t_mtfsb1", [](Ctx& c) { c.fpscr = 0x100; }, [](const Ctx& c) { EXPECT_EQ(c.fpscr, 0x100u); }},
    {"t_fmr_rc", [](Ctx& c) { c.f[3] = 0.1; c.fpscr = 0x9000000F; },
     [](const Ctx& c) { EXPECT_EQ(c.f[1], 0.1); EXPECT_EQ(c.cr[1], 9); }},
    {"t_fadd_rc", [](Ctx& c) { c.f[2] = 1; c.f[3] = 1; c.cr[1] = 0xF; }, [](const Ctx& c) { EXPECT_EQ(c.cr[1], 0); }},
    {"t_frsp", [](Ctx& c) { c.f[3] = 0.1; }, [](const Ctx& c) { expectPair(c, 1, double(0.1f), double(0.1f)); }},
    // stfs and its forms store the processor's bits of a double: sign, exponent and
    // the top of the fraction, not rounded; below the single range denormalised, and
    // far below it (undefined on the processor) a zero of the sign.
    {"t_stfs", [](Ctx& c) { c.r[3] = kBuf; c.f[1] = 0.1; }, [](const Ctx&) { expectBytes(kBuf, {0x3D, 0xCC, 0xCC, 0xCC}); }},
    {"t_stfs", [](Ctx& c) { c.r[3] = kBuf; c.f[1] = 1e300; }, [](const Ctx&) { expectBytes(kBuf, {0x71, 0xBF, 0x21, 0xE4}); }},
    {"t_stfs", [](Ctx& c) { c.r[3] = kBuf; c.f[1] = -std::ldexp(1.0, -130); },
     [](const Ctx&) { expectBytes(kBuf, {0x80, 0x08, 0, 0}); }},
    {"t_stfs", [](Ctx& c) { c.r[3] = kBuf; c.f[1] = std::ldexp(1.0, -149); }, [](const Ctx&) { expectBytes(kBuf, {0, 0, 0, 1}); }},
    {"t_stfs", [](Ctx& c) { c.r[3] = kBuf; c.f[1] = -std::ldexp(1.0, -200); },
     [](const Ctx&) { expectBytes(kBuf, {0x80, 0, 0, 0}); }},
    {"t_stfs", [](Ctx& c) { c.r[3] = kBuf; c.f[1] = kInf; }, [](const Ctx&) { expectBytes(kBuf, {0x7F, 0x80, 0, 0}); }},
    {"t_stfsu", [](Ctx& c) { c.r[3] = kBuf; c.f[1] = 0.1; },
     [](const Ctx& c) { expectBytes(kBuf + 4, {0x3D, 0xCC, 0xCC, 0xCC}); EXPECT_EQ(c.r[3], kBuf + 4); }},
    {"t_stfsx", [](Ctx& c) { c.r[3] = kBuf; c.r[4] = 8; c.f[1] = 1e300; },
     [](const Ctx&) { expectBytes(kBuf + 8, {0x71, 0xBF, 0x21, 0xE4}); }},
    {"t_stfsux", [](Ctx& c) { c.r[3] = kBuf; c.r[4] = 12; c.f[1] = 0.1; },
     [](const Ctx& c) { expectBytes(kBuf + 12, {0x3D, 0xCC, 0xCC, 0xCC}); EXPECT_EQ(c.r[3], kBuf + 12); }},
    {"t_fneg", [](Ctx& c) { c.f[3] = dbl(0x7FF8000000000042ull); },
     [](const Ctx& c) { EXPECT_EQ(bits(c.f[1]), 0xFFF8000000000042ull); }},

    // Opcode 31: XER moves, the undefined quotients as the console gives them, caches.
    {"t_mcrxr", [](Ctx& c) { c.so = c.ov = c.ca = 1; },
     [](const Ctx& c) { EXPECT_EQ(c.cr[2], 0xE); EXPECT_EQ(c.so + c.ov + c.ca, 0u); }},
    {"t_xer_roundtrip", [](Ctx& c) { c.r[3] = 0xFFFFFFFF; }, [](const Ctx& c) { EXPECT_EQ(c.r[4], 0xE0000000u); }},
    {"t_divw", [](Ctx& c) { c.r[3] = 0x80000000; c.r[4] = 0xFFFFFFFF; }, [](const Ctx& c) { EXPECT_EQ(c.r[5], 0u); }},
    {"t_divw", [](Ctx& c) { c.r[3] = 0xFFFFFFF6; c.r[4] = 0; }, [](const Ctx& c) { EXPECT_EQ(c.r[5], 0xFFFFFFFFu); }},
    {"t_divw", [](Ctx& c) { c.r[3] = 5; c.r[4] = 0; }, [](const Ctx& c) { EXPECT_EQ(c.r[5], 0u); }},
    {"t_divw", [](Ctx& c) { c.r[3] = u32(-7); c.r[4] = 2; }, [](const Ctx& c) { EXPECT_EQ(c.r[5], u32(-3)); }},
    {"t_divwu", [](Ctx& c) { c.r[3] = 0xFFFFFFFF; c.r[4] = 0; }, [](const Ctx& c) { EXPECT_EQ(c.r[5], 0u); }},
    // The overflow-enable form: a zero divisor (and 0x80000000 / -1) sets OV and SO, which reaches
    // CR0; a quotient that fits clears OV and leaves SO set.
    {"t_divwo_rc", [](Ctx& c) { c.r[3] = 0xFFFFFFF6; c.r[4] = 0; },
     [](const Ctx& c) { EXPECT_EQ(c.r[5], 0xFFFFFFFFu); EXPECT_EQ(c.cr[0], 9); EXPECT_EQ(c.ov, 1u); EXPECT_EQ(c.so, 1u); }},
    {"t_divwo_rc", [](Ctx& c) { c.r[3] = 0x80000000; c.r[4] = 0xFFFFFFFF; },
     [](const Ctx& c) { EXPECT_EQ(c.r[5], 0u); EXPECT_EQ(c.cr[0], 3); EXPECT_EQ(c.ov, 1u); EXPECT_EQ(c.so, 1u); }},
    {"t_divwo_rc", [](Ctx& c) { c.r[3] = 10; c.r[4] = 2; c.ov = 1; c.so = 1; },
     [](const Ctx& c) { EXPECT_EQ(c.r[5], 5u); EXPECT_EQ(c.cr[0], 5); EXPECT_EQ(c.ov, 0u); EXPECT_EQ(c.so, 1u); }},
    {"t_dcbz", [](Ctx& c) { c.r[3] = kBuf; c.r[4] = 32 + 20; std::memset(mem(kBuf), 0xCC, 96); },
     [](const Ctx&) {
         // Here the address is the sum of two registers, kBuf and 52, and it must be rounded down
         // after the addition: the cleared block again runs from offset 32 to 63.
         expectBytes(kBuf + 31, {0xCC, 0, 0});
         expectBytes(kBuf + 63, {0, 0xCC});
     }},
    {"t_stfiwx", [](Ctx& c) { c.r[3] = kBuf; c.r[4] = 4; c.f[3] = dbl(0x1122334455667788ull); },
     [](const Ctx&) { expectBytes(kBuf + 4, {0x55, 0x66, 0x77, 0x88}); }},
    {"t_lfsx", [](Ctx& c) { c.r[3] = kBuf; c.r[4] = 4; putBytes(kBuf + 4, {0x3F, 0xC0, 0, 0}); },
     [](const Ctx& c) { expectPair(c, 1, 1.5, 1.5); }},
    {"t_lfsx", [](Ctx& c) { c.r[3] = kBuf; c.r[4] = 4; putBytes(kBuf + 4, {0xFF, 0x80, 0, 1}); },
     [](const Ctx& c) { expectPair(c, 1, dbl(0xFFF0000020000000ull), dbl(0xFFF0000020000000ull)); }},
    {"t_lfs_moves", [](Ctx& c) { c.r[3] = kBuf; c.ps1[2] = 5; c.ps1[3] = 6; putBytes(kBuf, {0x7F, 0x80, 0, 1}); },
     [](const Ctx& c) {
         // The loaded word 0x7F800001 widened by bits: its fraction 1 moves up 29 places and
         // becomes 0x20000000. The quiet bit stays clear, which a float to double conversion in
         // the host would not promise.
         const double snan = dbl(0x7FF0000020000000ull);
         expectPair(c, 1, snan, snan);
         // Slot 0 receives the NaN unchanged, while slot 1 still holds the 5 that the row put
         // there.
         expectPair(c, 2, snan, 5);
         // Only the sign bit differs from the loaded NaN. Payload and clear quiet bit survive, and
         // slot 1 keeps its 6.
         expectPair(c, 3, dbl(0xFFF0000020000000ull), 6);
         // Unlike registers 2 and 3, both slots hold the NaN here.
         expectPair(c, 4, snan, snan);
     }},
    {"t_lfdx", [](Ctx& c) { c.r[4] = kBuf; c.ps1[1] = 7; putBytes(kBuf, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}); },
     [](const Ctx& c) { expectPair(c, 1, 1.5, 7); }},
    {"t_msr", [](Ctx& c) { c.r[3] = 0x1234; }, [](const Ctx& c) { EXPECT_EQ(c.r[4], 0x1234u); EXPECT_EQ(c.msr, 0x1234u); }},
    {"t_gqr", [](Ctx& c) { c.r[3] = 0x00070007; }, [](const Ctx& c) { EXPECT_EQ(c.gqr[1], 0x00070007u); EXPECT_EQ(c.r[4], 0x00070007u); }},
    {"t_mfsr_tw", [](Ctx& c) { c.r[4] = 0xABCD; }, [](const Ctx& c) { EXPECT_EQ(c.r[4], 0xABCDu); }},
};

// Looks a name up in the loaded module's own symbol table, so the cases need no fixed addresses.
// It uses the module pointer without a check, so call it only after loadGameModule has succeeded.
// The scan is linear and the first match wins.
uint32_t symbolAddress(const std::string& name) {
    const recomp::GameModule* m = recomp::gameModule();
    for (uint32_t i = 0; i < m->symCount; i++)
        if (name == m->syms[i].name) return m->syms[i].addr;
    // An unknown name gives 0, which the test passes on to findGuestFunction before it asserts on
    // the function found.
    return 0;
}

// One test covers the whole table because translating and compiling the module is the costly part
// and is needed just once. The steps before the loop are ASSERTs, since each needs the result of
// the one before.
TEST(PairedSingleTables, RecompiledFormsGiveTheHandComputedResults) {
    const fs::path dir = TK_PS_FIXTURE_DIR;
    tkrc::Input in;
    // The binary is read into a std::string, which keeps zero bytes, and then copied by range, so
    // its full length reaches the recompiler.
    const std::string dolText = tktest::readFile(dir / "ps_cases.dol");
    in.dol.assign(dolText.begin(), dolText.end());
    in.version = "GTKE52";
    in.symbols = tktest::readFile(dir / "ps_cases.map");
    tkrc::Output out;
    std::string error;
    // Words the recompiler cannot translate do not make it fail: the fixture holds such words on
    // purpose, and they show up in out.summary.
    ASSERT_TRUE(tkrc::recompile(in, out, error)) << error;
    // The three words with no translation are counted, by their texts.
    for (const char* what : {"unsupported fp op63 xo24: 1", "unsupported op31 xo20: 1", "unsupported ps xo992/0: 1"})
        EXPECT_NE(out.summary.find(what), std::string::npos) << what << "\n" << out.summary;

    // Declared at function scope so that the folder with the built module stays around until the
    // last row has run.
    tktest::TempDir tmp("tk-ppc-ps");
    tktest::ModuleBuildOptions options;
    // Turns any warning in the generated C++ into a failed build, so the test also guards the
    // quality of the emitted code, not just its results.
    options.extraCompileFlags = {"-Wall", "-Wextra", "-Werror"};
    options.jobs = 4;
    tktest::ModuleBuild build = tktest::buildGameModule(tmp.path(), tktest::moduleSources(out.files), options);
    // build.output is printed on failure, which is where a warning raised to an error by the flags
    // above can be read.
    ASSERT_TRUE(build.ok) << build.output;
    // Must come before the clearing below and before the first row, since both work on this
    // memory.
    recomp::g_mem = recomp::allocGuestMemory();
    ASSERT_NE(recomp::g_mem, nullptr);
    // Gives memory outside the scratch area a known start as well. The loop later clears only 256
    // bytes at kBuf, so anything a row wrote elsewhere would stay for the rows after it.
    std::memset(recomp::g_mem, 0, recomp::kMem1Size);
    // The DOL's text is not needed: every case is a translated function.
    ASSERT_TRUE(recomp::loadGameModule(build.path, error)) << error;

    // Rows run in table order, but none may depend on an earlier one: registers and scratch bytes
    // start afresh each time.
    for (const Case& k : kCases) {
        // Adds the function's name to each failure in this turn. Rows that share a function also
        // share this text, so the printed values must tell them apart.
        SCOPED_TRACE(k.fn);
        recomp::GuestFn fn = recomp::findGuestFunction(symbolAddress(k.fn));
        // An ASSERT leaves the whole test, so a misspelled or untranslated function that yields no
        // pointer also stops the rows after it.
        ASSERT_NE(fn, nullptr);
        // Must precede k.set, which writes the inputs here. Without it, bytes stored by one row
        // could satisfy the next row's check, as in the runs of t_stfs and t_psq_st_w0_q2 rows.
        // The largest fill in the table is 96 bytes, so 256 covers them; a new row that reaches
        // further needs a larger clear.
        std::memset(mem(kBuf), 0, 256);
        // A new context for each row. Some rows count on its starting values: t_ps_cmpo0 sets no
        // fpscr and expects exactly 0x2000 afterwards.
        Ctx c;
        // r1 is the PowerPC stack pointer, and the stack grows down from it. This start lies
        // 0x1500000 bytes (21 MiB) above kBuf, so a stack frame pushed by a case does not reach
        // the scratch bytes.
        c.r[1] = 0x81700000;
        k.set(c);
        // The function works on c in place and on guest memory directly, so k.check must see this
        // same c, and do so before the next turn clears the scratch area.
        fn(c);
        k.check(c);
    }
}

}  // namespace
