// The function emitter: instruction lines, labels, branch forms, loops, patch
// switches, jump-table switches, fall-through and untranslatable words; guest
// registers as locals written back where the context is observed; compare folds
// and single-precision shadows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ppc_builder.h"
#include "recompiler/func_emitter.h"
#include "recompiler/text.h"

namespace tkrc::detail {
namespace {

using namespace rctest;
using Lines = std::vector<std::string>;

constexpr u32 A = 0x80003100;

constexpr u32 rlwinm(u32 a, u32 s, u32 sh, u32 mb, u32 me, bool rc = false) {
    return 21u << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1 | (rc ? 1 : 0);
}
constexpr u32 rlwimi(u32 a, u32 s, u32 sh, u32 mb, u32 me) { return 20u << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1; }
constexpr u32 x31(u32 d, u32 a, u32 b, u32 xo, bool rc = false) { return 31u << 26 | d << 21 | a << 16 | b << 11 | xo << 1 | (rc ? 1 : 0); }
constexpr u32 af(u32 op, u32 d, u32 a, u32 b, u32 c, u32 xo, bool rc = false) {
    return op << 26 | d << 21 | a << 16 | b << 11 | c << 6 | xo << 1 | (rc ? 1 : 0);
}

// Translates the words at A as one function; other functions may be declared too.
struct Fn {
    std::vector<uint8_t> bytes;
    std::unique_ptr<Dol> dol;
    std::unique_ptr<Recompiler> rc;

    explicit Fn(std::vector<u32> words, FuncTable extra = {}) {
        // A second text section where the other functions of a test may live.
        bytes = makeDol({{A, words}, {0x80004000, std::vector<u32>(8, blr())}});
        dol = std::make_unique<Dol>(bytes);
        extra[A] = Func{"f", u32(words.size() * 4)};
        rc = std::make_unique<Recompiler>(*dol, extra, ObjectTable{}, std::vector<TuRange>{}, nullptr);
    }
    // Every line, the local declarations first.
    Lines all(u32 size = 0) {
        FuncEmitter em(*rc, A, size ? size : rc->funcs.at(A).size);
        return em.translate();
    }
    // The translated instructions, without the local declarations.
    Lines lines(u32 size = 0) {
        Lines out;
        for (std::string& l : all(size))
            if (!isDeclaration(l)) out.push_back(std::move(l));
        return out;
    }
    static bool isDeclaration(const std::string& l) {
        for (const char* p : {"    u8* const mem", "    const u32 wlim", "    [[maybe_unused]] "})
            if (l.rfind(p, 0) == 0) return true;
        return false;
    }
};

TEST(Emitter, CountedLoopExample) {
    Fn f({li(3, 0), addi(3, 3, 1), cmplwi(0, 3, 10), bc(12, 0, A + 12, A + 4), blr()});
    EXPECT_EQ(f.all(), (Lines{
                           "    [[maybe_unused]] u32 k0a = 0;",
                           "    [[maybe_unused]] u32 r3 = c.r[3], cr0 = c.cr[0], so = c.so & 1u;",
                           "    r3 = 0u + 0x00000000u;",
                           "L_80003104:;",
                           "    r3 = r3 + 0x00000001u;",
                           "    k0a = r3;",
                           // The branch tests the compare's operands; the poll hands the context the
                           // registers (CR0 from the compare) before interrupts run: the field itself
                           // is never computed.
                           "    if (k0a < 0xAu) { if (irqWaiting(g_irqPending, c)) { c.r[3] = r3; c.cr[0] = u8(cmpu(k0a, 0xAu, "
                           "so)); pollIrq(c); } goto L_80003104; }",
                           "    { c.r[3] = r3; c.cr[0] = u8(cmpu(k0a, 0xAu, so)); return; }",
                       }));
}

TEST(Emitter, SingleInstructionLines) {
    struct Case {
        const char* what;
        u32 word;
        Lines lines;
    } cases[] = {
        {"lis", lis(3, 0x8000), {"    r3 = 0u + 0x80000000u;"}},
        {"addi -1", addi(3, 3, -1), {"    r3 = r3 + 0xFFFFFFFFu;"}},
        {"cmpwi", D(11, 0, 3, 0xFFFF), {"    k0a = r3;"}},
        {"cmplwi cr7", D(10, 28, 3, 0xFFFF), {"    k7a = r3;"}},
        {"nop", nop(), {"    r0 = r0 | 0x0u;"}},
        {"oris", D(25, 4, 5, 0x1234), {"    r5 = r4 | 0x12340000u;"}},
        {"andi.", D(28, 4, 5, 0x8001), {"    r5 = r4 & 0x8001u;", "    k0a = r5;"}},
        {"addic.", D(13, 3, 4, 0xFFFF),
         {"    { const u32 s = r4; r3 = s + 0xFFFFFFFFu; ca = r3 < s; }", "    k0a = r3;"}},
        {"subfic", D(8, 3, 0, 100), {"    { const u32 s = r0; r3 = 0x00000064u - s; ca = s <= 0x00000064u; }"}},
        // Multiplies and negation wrap in unsigned arithmetic: no signed overflow in the output.
        {"mulli", D(7, 3, 4, 0xFFFD), {"    r3 = r4 * 0xFFFFFFFDu;"}},
        {"mullw", x31(3, 4, 5, 235), {"    r3 = r4 * r5;"}},
        // Overflow enabled: OV from the operands before rD is written, SO keeps it.
        {"mullwo.", x31(3, 4, 5, 235 | 512, true),
         {"    ov = ovs32(s64(s32(r4)) * s32(r5)); so |= ov;", "    r3 = r4 * r5;", "    k0a = r3;"}},
        {"mulhwo", x31(3, 4, 5, 75 | 512), {"    r3 = u32((s64(s32(r4)) * s64(s32(r5))) >> 32);"}},
        {"neg", x31(3, 4, 0, 104), {"    r3 = 0u - r4;"}},
        {"rlwinm 16..31", rlwinm(3, 4, 0, 16, 31), {"    r3 = rotl(r4, 0) & 0x0000FFFFu;"}},
        {"rlwinm. wrap", rlwinm(3, 4, 31, 31, 0, true),
         {"    r3 = rotl(r4, 31) & 0x80000001u;", "    k0a = r3;"}},
        {"rlwimi whole", rlwimi(3, 4, 8, 0, 31), {"    r3 = (rotl(r4, 8) & 0xFFFFFFFFu) | (r3 & 0x00000000u);"}},
        {"lwzu r3,4(r3)", D(33, 3, 3, 4), {"    { const u32 e = (r3 + 0x00000004u); r3 = ld32(mem, e); r3 = e; }"}},
        {"stwu r1,-16(r1)", D(37, 1, 1, 0xFFF0), {"    { const u32 e = (r1 + 0xFFFFFFF0u); st32(mem, wlim, e, r1); r1 = e; }"}},
        {"lha r0 base", D(42, 5, 0, 8), {"    r5 = u32(s16(ld16(mem, (0u + 0x00000008u))));"}},
        {"lmw", D(46, 29, 1, 8),
         {"    { const u32 e = (r1 + 0x00000008u); r29 = ld32(mem, e); r30 = ld32(mem, e + 4u); r31 = ld32(mem, e + 8u); }"}},
        // A single load fills both slots and their shadows.
        {"lfs", D(48, 1, 3, 4), {"    { const float v = flt(ld32(mem, (r3 + 0x00000004u))); f1 = loadedSingle(v); p1 = loadedSingle(v); sf1 = v; "
          "sp1 = v; }"}},
        {"psq_lu", 57u << 26 | 2u << 21 | 3u << 16 | 1u << 15 | 5u << 12 | 0xFF8,
         {"    { const u32 e = (r3 + 0xFFFFFFF8u); const PsPairF q = psqLoadSingles(mem, c.gqr[5], e, 1); "
          "f2 = loadedSingle(q.ps0); p2 = loadedSingle(q.ps1); sf2 = q.ps0; sp2 = q.ps1; r3 = e; }"}},
        {"crxor clear", xl(6, 6, 193) | 6u << 11,
         {"    cr1 = (cr1 & 0xDu) | (u32((((cr1 >> 1) & 1u) ^ ((cr1 >> 1) & 1u))) << 1);"}},
        {"mcrf", xl(7 << 2, 1 << 2, 0), {}},
        {"isync", xl(0, 0, 150), {"    // isync/rfi"}},
        {"twi", 3u << 26, {"    // twi"}},
        {"mflr", x31(0, 8, 0, 339), {"    r0 = lr;"}},
        {"mtctr", x31(5, 9, 0, 467), {"    ctr = r5;"}},
        // The runtime's special registers see the whole context.
        {"mfspr hid2", x31(3, 920 & 31, 920 >> 5, 339), {"    { const u32 v = c.mfspr(920); r3 = v; }"}},
        {"mtspr gqr3", x31(4, 915 & 31, 915 >> 5, 467), {"    c.gqr[3] = r4;"}},
        {"mtcrf", 31u << 26 | 4u << 21 | 0x80u << 12 | 144u << 1, {"    { [[maybe_unused]] const u32 v = r4; cr0 = (v >> 28) & 15u; }"}},
        {"lwzx a=0", x31(3, 0, 5, 23), {"    r3 = ld32(mem, (0u + r5));"}},
        {"stwux", x31(3, 3, 5, 183), {"    { const u32 e = (r3 + r5); st32(mem, wlim, e, r3); r3 = e; }"}},
        {"srawi.", x31(4, 3, 4, 824, true),
         {"    { const u32 s = r4; r3 = sraw(s, 4); ca = srawCa(s, 4); }", "    k0a = r3;"}},
        {"mcrxr cr2", x31(8, 0, 0, 512), {"    cr2 = (so << 3) | (ov << 2) | (ca << 1); so = 0; ov = 0; ca = 0;"}},
        {"mftb", x31(3, 268 & 31, 268 >> 5, 371), {"    { const u32 v = c.mftb(268); r3 = v; }"}},
        {"lfsux", x31(1, 3, 4, 567),
         {"    { const u32 e = (r3 + r4); const float v = flt(ld32(mem, e)); f1 = loadedSingle(v); p1 = loadedSingle(v); "
          "sf1 = v; sp1 = v; r3 = e; }"}},
        {"stfiwx a=0", x31(3, 0, 4, 983), {"    st32(mem, wlim, (0u + r4), u32(bits64(f3)));"}},
        // A register not known to hold a single is stored by the processor's conversion.
        {"stfs", D(52, 3, 4, 8), {"    st32(mem, wlim, (r4 + 0x00000008u), singleBits(f3));"}},
        {"dcbz", x31(0, 3, 4, 1014), {"    dcbzAt(mem, (r3 + r4));"}},
        {"sync", x31(0, 0, 0, 598), {"    // cache/sync"}},
        {"mfsr", x31(3, 5, 0, 595), {"    // sr access"}},
        {"tw", x31(4, 3, 3, 4), {"    // tw"}},
        // Floating point: singles rounded once into both slots, doubles into slot 0.
        {"fadds.", af(59, 1, 2, 3, 0, 21, true),
         {"    { const float v = float(f2 + f3); f1 = v; p1 = v; sf1 = v; sp1 = v; }", "    cr1 = fpscr >> 28;"}},
        {"fmadd", af(63, 1, 2, 3, 4, 29), {"    f1 = fma_(f2, f4, f3);"}},
        {"fnmsubs", af(59, 1, 2, 3, 4, 30),
         {"    { const float v = -fmaSingleF(f2, f4, -f3); f1 = v; p1 = v; sf1 = v; sp1 = v; }"}},
        {"fsel", af(63, 1, 2, 3, 4, 23), {"    f1 = (f2 >= 0.0) ? f4 : f3;"}},
        {"fcmpo cr3", 63u << 26 | 12u << 21 | 2u << 16 | 3u << 11 | 32u << 1,
         {"    q3a = f2; q3b = f3; qfa = q3a; qfb = q3b;"}},
        {"fctiwz", 63u << 26 | 1u << 21 | 3u << 11 | 15u << 1, {"    f1 = fctiw(f3, 1);"}},
        {"mffs.", 63u << 26 | 1u << 21 | 583u << 1 | 1,
         {"    f1 = dbl(u64((fpscr & 0xFFFF0FFFu) | (fpcc << 12)));", "    cr1 = fpscr >> 28;"}},
        {"mtfsf", 63u << 26 | 0xFFu << 17 | 3u << 11 | 711u << 1,
         {"    { const u32 v = u32(bits64(f3)); fpscr = v; fpcc = (v >> 12) & 15u; }"}},
        {"mtfsb1.", 63u << 26 | 3u << 21 | 38u << 1 | 1, {"    // fpscr bit op"}},
        {"frsp", 63u << 26 | 1u << 21 | 3u << 11 | 12u << 1,
         {"    { const float v = float(f3); f1 = v; p1 = v; sf1 = v; sp1 = v; }"}},
        {"fneg", 63u << 26 | 1u << 21 | 3u << 11 | 40u << 1, {"    f1 = -f3;"}},
        // Paired singles: both slots from the old values, then both written.
        {"ps_sum0 d=b", af(4, 3, 2, 3, 4, 10),
         {"    { const float v0 = float(f2 + p3), v1 = float(p4); f3 = v0; p3 = v1; sf3 = v0; sp3 = v1; }"}},
        {"ps_madd", af(4, 1, 2, 3, 4, 29),
         {"    { const float v0 = fmaSingleF(f2, f4, f3), v1 = fmaSingleF(p2, p4, p3); f1 = v0; p1 = v1; sf1 = v0; "
          "sp1 = v1; }"}},
        {"ps_merge10 d=a", 4u << 26 | 2u << 21 | 2u << 16 | 3u << 11 | 592u << 1,
         {"    { const double v0 = p2, v1 = f3; f2 = v0; p2 = v1; }"}},
        {"ps_cmpo1 cr3", 4u << 26 | 12u << 21 | 2u << 16 | 3u << 11 | 96u << 1,
         {"    q3a = p2; q3b = p3; qfa = q3a; qfb = q3b;"}},
        {"psq_stux", 4u << 26 | 1u << 21 | 3u << 16 | 4u << 11 | 1u << 10 | 2u << 7 | 39u << 1,
         {"    { const u32 e = (r3 + r4); psqStoreValues(mem, wlim, c.gqr[2], e, 1, f1, p1); r3 = e; }"}},
        {"psq_lx a=0", 4u << 26 | 1u << 21 | 4u << 11 | 1u << 7 | 6u << 1,
         {"    { const u32 e = (0u + r4); const PsPairF q = psqLoadSingles(mem, c.gqr[1], e, 0); "
          "f1 = loadedSingle(q.ps0); p1 = loadedSingle(q.ps1); sf1 = q.ps0; sp1 = q.ps1; }"}},
        {"dcbz_l a=0", 4u << 26 | 4u << 11 | 1014u << 1, {"    dcbzAt(mem, 0u + r4);"}},
    };
    for (const auto& c : cases) {
        Fn f({c.word, blr()});
        Lines got = f.lines();
        ASSERT_FALSE(got.empty());
        got.pop_back();  // the return
        EXPECT_EQ(got, c.lines) << c.what;
    }
}

// With the processor's NaN rule each arithmetic result goes through fpr, fprS or
// fprF with its operands as frA, frB, frC (the order of the rule, whatever the
// expression's), on the double and the single path alike; selections and moves
// never. Without it the result is the expression alone, as SingleInstructionLines has it.
TEST(Emitter, ExactNansWrapEveryArithmeticResultInOperandOrder) {
    const u32 lfs1 = D(48, 1, 3, 0), lfs2 = D(48, 2, 3, 4), lfs3 = D(48, 3, 3, 8);
    struct Case {
        const char* what;
        std::vector<u32> words;
        std::string line;  // the last instruction's
    } cases[] = {
        {"fadds", {af(59, 1, 2, 3, 0, 21)}, "    { const float v = fprS(float(f2 + f3), f2, f3, 0.0); f1 = v; p1 = v; sf1 = v; sp1 = v; }"},
        {"fmadd", {af(63, 1, 2, 3, 4, 29)}, "    f1 = fpr(fma_(f2, f4, f3), f2, f3, f4);"},
        {"fmul", {af(63, 1, 2, 0, 4, 25)}, "    f1 = fpr(f2 * f4, f2, 0.0, f4);"},
        {"fnmsubs", {af(59, 1, 2, 3, 4, 30)},
         "    { const float v = fprS(-fmaSingleF(f2, f4, -f3), f2, f3, f4); f1 = v; p1 = v; sf1 = v; sp1 = v; }"},
        // Operands known to be singles: the single path, frB before frC as on the double one.
        {"fmadds of singles", {lfs1, lfs2, lfs3, af(59, 4, 1, 3, 2, 29)},
         "    { const float v = fprF(fmaf_(sf1, sf2, sf3), sf1, sf3, sf2); f4 = v; p4 = v; sf4 = v; sp4 = v; }"},
        {"ps_madd", {af(4, 1, 2, 3, 4, 29)},
         "    { const float v0 = fprS(fmaSingleF(f2, f4, f3), f2, f3, f4), v1 = fprS(fmaSingleF(p2, p4, p3), p2, p3, p4); "
         "f1 = v0; p1 = v1; sf1 = v0; sp1 = v1; }"},
        {"ps_madd of singles", {lfs1, lfs2, lfs3, af(4, 4, 1, 3, 2, 29)},
         "    { const float v0 = fprF(fmaf_(sf1, sf2, sf3), sf1, sf3, sf2), v1 = fprF(fmaf_(sp1, sp2, sp3), sp1, sp3, sp2); "
         "f4 = v0; p4 = v1; sf4 = v0; sp4 = v1; }"},
        {"ps_sum0", {af(4, 3, 2, 3, 4, 10)},
         "    { const float v0 = fprS(float(f2 + p3), f2, p3, 0.0), v1 = float(p4); f3 = v0; p3 = v1; sf3 = v0; sp3 = v1; }"},
        {"fsel", {af(63, 1, 2, 3, 4, 23)}, "    f1 = (f2 >= 0.0) ? f4 : f3;"},
        {"fneg", {63u << 26 | 1u << 21 | 3u << 11 | 40u << 1}, "    f1 = -f3;"},
    };
    for (const Case& c : cases) {
        std::vector<u32> words = c.words;
        words.push_back(blr());
        Fn f(words);
        f.rc->exactNans = true;
        const Lines got = f.lines();
        ASSERT_GE(got.size(), 2u) << c.what;
        EXPECT_EQ(got[got.size() - 2], c.line) << c.what;
        // Without the rule no line names the wrappers.
        for (const std::string& l : Fn(words).lines()) EXPECT_EQ(l.find("fpr"), std::string::npos) << c.what << ": " << l;
    }
}

// Locals are loaded at entry; a call gets the registers changed since the last
// sync and gives back those the rest of the function reads; a return hands back
// what changed; the poll writes back and reads nothing back.
TEST(Emitter, RegistersReachTheContextWhereItIsObserved) {
    FuncTable g{{0x80004000, Func{"g", 4}}};
    EXPECT_EQ(Fn({li(3, 1), li(4, 2), bl(A + 8, 0x80004000), addi(3, 3, 1), li(5, 0), blr()}, g).all(),
              (Lines{
                  "    [[maybe_unused]] u32 r3 = c.r[3], r4 = c.r[4], r5 = c.r[5], lr = c.lr;",
                  "    r3 = 0u + 0x00000001u;",
                  "    r4 = 0u + 0x00000002u;",
                  "    lr = 0x8000310Cu;",
                  "    { c.r[3] = r3; c.r[4] = r4; c.lr = lr; f_80004000(c); r3 = c.r[3]; }",
                  "    r3 = r3 + 0x00000001u;",
                  "    r5 = 0u + 0x00000000u;",
                  "    { c.r[3] = r3; c.r[5] = r5; return; }",
              }));
    // Only a register read again is read back after a call; the others stay as the callee left them.
    Lines l = Fn({bl(A, 0x80004000), bl(A + 4, 0x80004000), blr()}, g).lines();
    EXPECT_EQ(l[1], "    { c.lr = lr; f_80004000(c); }");
    EXPECT_EQ(l[3], "    { c.lr = lr; f_80004000(c); }");
    EXPECT_EQ(l[4], "    { return; }");
    // A register that may be written back later is read back: on the other path of
    // a conditional call it is still this function's own.
    l = Fn({li(6, 7), bc(12, 2, A + 4, 0x80004000, true), blr()}, g).lines();
    EXPECT_EQ(l[2], "    if ((cr0 & 2u)) { c.r[6] = r6; c.lr = lr; f_80004000(c); r6 = c.r[6]; cr0 = c.cr[0]; lr = c.lr; }");
    EXPECT_EQ(l[3], "    { c.r[6] = r6; c.lr = lr; return; }");
}

TEST(Emitter, BranchConditions) {
    struct Case {
        u32 bo;
        Lines lines;
    } cases[] = {
        {20, {"    goto L_80003108;"}},
        {21, {"    goto L_80003108;"}},
        {16, {"    ctr = ctr - 1;", "    if (ctr != 0) goto L_80003108;"}},
        {18, {"    ctr = ctr - 1;", "    if (ctr == 0) goto L_80003108;"}},
        {12, {"    if ((cr0 & 2u)) goto L_80003108;"}},
        {4, {"    if (!(cr0 & 2u)) goto L_80003108;"}},
        {8, {"    ctr = ctr - 1;", "    if (ctr != 0 && (cr0 & 2u)) goto L_80003108;"}},
        {0, {"    ctr = ctr - 1;", "    if (ctr != 0 && !(cr0 & 2u)) goto L_80003108;"}},
    };
    for (const auto& c : cases) {
        Fn f({bc(c.bo, 2, A, A + 8), nop(), blr()});
        Lines got = f.lines();
        Lines head(got.begin(), got.begin() + long(c.lines.size()));
        EXPECT_EQ(head, c.lines) << "BO " << c.bo;
        EXPECT_EQ(got[c.lines.size() + 1], "L_80003108:;") << "BO " << c.bo;
    }
}

// A compare on the straight line before a branch becomes a test of its operands,
// also through CR logic and across instructions that change its registers; not
// where another path joins in between.
TEST(Emitter, CompareAndBranchFolding) {
    // cmpwi r3,5; cror eq,gt,eq; beq: nothing reads the field, so neither
    // instruction leaves more than the compare's copy.
    Lines l = Fn({D(11, 0, 3, 5), xl(2, 1, 449) | 2u << 11, bc(12, 2, A + 8, A + 16), li(3, 0), blr()}).lines();
    EXPECT_EQ(l[0], "    k0a = r3;");
    EXPECT_EQ(l[1], "    if ((s32(k0a) > s32(0x00000005u)) || (k0a == 0x00000005u)) goto L_80003110;");
    // cmpw r3,r4; li r3,0; blt: r3 changed, the compare's copy did not.
    l = Fn({x31(0, 3, 4, 0), li(3, 0), bc(12, 0, A + 8, A + 16), nop(), blr()}).lines();
    EXPECT_EQ(l[0], "    k0a = r3; k0b = r4;");
    EXPECT_EQ(l[2], "    if (s32(k0a) < s32(k0b)) goto L_80003110;");
    // crclr: the bit is a constant.
    l = Fn({xl(6, 6, 193) | 6u << 11, bc(12, 6, A + 4, A + 12), nop(), blr()}).lines();
    EXPECT_EQ(l[1], "    if (false) goto L_8000310C;");
    // A label between the compare and the branch: the field is tested, computed
    // from the compare's operand copies.
    l = Fn({D(11, 0, 3, 5), nop(), bc(12, 2, A + 8, A + 16), bc(20, 0, A + 12, A + 4), blr()}).lines();
    EXPECT_EQ(l[3], "    if ((u32((cmps(k0a, 0x00000005u, so))) & 2u)) goto L_80003110;");
    // Another compare into the field in between: the later one is tested.
    l = Fn({D(11, 0, 3, 5), D(11, 0, 4, 6), bc(12, 2, A + 8, A + 16), nop(), blr()}).lines();
    EXPECT_EQ(l[2], "    if (k0a == 0x00000006u) goto L_80003110;");
    // Float compares fold too; so bits are never folded from the compare.
    l = Fn({63u << 26 | 2u << 16 | 3u << 11, bc(12, 1, A + 4, A + 12), bc(12, 3, A + 8, A + 12), blr()}).lines();
    EXPECT_EQ(l[1], "    if (f2 > f3) goto L_8000310C;");
    EXPECT_EQ(l[2], "    if (isnan_(f2) || isnan_(f3)) goto L_8000310C;");
    // A floating-point instruction that changes an operand ends the fold (fadds,
    // fmr); the field still comes from the copies, which it does not change.
    for (u32 change : {af(59, 3, 4, 5, 0, 21), 63u << 26 | 3u << 21 | 4u << 11 | 72u << 1}) {
        l = Fn({63u << 26 | 2u << 16 | 3u << 11, change, bc(12, 1, A + 8, A + 16), nop(), blr()}).lines();
        EXPECT_EQ(l[2], "    if ((u32((fcmpField(q0a, q0b))) & 4u)) goto L_80003110;");
    }
}

// Every kind of condition a branch may fold (compares, float compares with their
// unordered bit, record forms, CR logic of each operation, nested, constant, a
// field copied by mcrf) is a primary expression, and keeps its meaning after the
// CTR test of every decrement-and-test form and after "!", in every branch
// statement (jump, loop back edge, conditional call and return).
TEST(Emitter, FoldedConditionsArePrimaryInEveryBranchForm) {
    const u32 fcmpu_cr0_f2_f3 = 63u << 26 | 2u << 16 | 3u << 11;
    const u32 cmpw_cr1_r3_r4 = x31(1u << 2, 3, 4, 0);
    auto crop = [](u32 xo, u32 d, u32 a, u32 b) { return xl(d, a, xo) | b << 11; };
    struct Kind {
        const char* what;
        std::vector<u32> words;
        u32 bi;
    };
    std::vector<Kind> kinds = {
        {"cmpw lt", {x31(0, 3, 4, 0)}, 0},
        {"cmpw gt", {x31(0, 3, 4, 0)}, 1},
        {"cmpwi eq", {D(11, 0, 3, 5)}, 2},
        {"cmplw so", {x31(0, 3, 4, 32)}, 3},
        {"add. eq", {x31(3, 4, 5, 266, true)}, 2},
        {"fcmpu lt", {fcmpu_cr0_f2_f3}, 0},
        {"fcmpu gt", {fcmpu_cr0_f2_f3}, 1},
        {"fcmpu eq", {fcmpu_cr0_f2_f3}, 2},
        {"fcmpu unordered", {fcmpu_cr0_f2_f3}, 3},
        {"fcmpo unordered", {fcmpu_cr0_f2_f3 | 32u << 1}, 3},
        {"ps_cmpu0 unordered", {4u << 26 | 2u << 16 | 3u << 11}, 3},
        {"ps_cmpo1 unordered", {4u << 26 | 2u << 16 | 3u << 11 | 96u << 1}, 3},
        {"crset", {crop(289, 6, 6, 6)}, 6},
        {"crclr", {crop(193, 6, 6, 6)}, 6},
        {"mcrf of a float compare", {fcmpu_cr0_f2_f3, xl(2u << 2, 0, 0)}, 11},
        {"cror of cror and crandc", {fcmpu_cr0_f2_f3, cmpw_cr1_r3_r4, crop(449, 8, 3, 5), crop(129, 12, 0, 4), crop(449, 16, 8, 12)}, 16},
    };
    // Each CR-logic operation on the unordered bit and a compare's bit.
    for (const auto& [xo, name] : std::vector<std::pair<u32, const char*>>{{257, "crand"}, {449, "cror"}, {193, "crxor"},
                                                                            {225, "crnand"}, {33, "crnor"}, {289, "creqv"},
                                                                            {129, "crandc"}, {417, "crorc"}})
        kinds.push_back({name, {fcmpu_cr0_f2_f3, cmpw_cr1_r3_r4, crop(xo, 6, 3, 5)}, 6});

    // The branch statements, placed after the kind's words at `at`.
    FuncTable other{{0x80004000, Func{"g", 4}}};
    struct Form {
        const char* what;
        u32 (*word)(u32 bo, u32 bi, u32 at);
    };
    const Form forms[] = {
        {"bc forward", [](u32 bo, u32 bi, u32 at) { return bc(bo, bi, at, at + 8); }},
        {"bc back edge", [](u32 bo, u32 bi, u32 at) { return bc(bo, bi, at, A); }},
        {"bcl", [](u32 bo, u32 bi, u32 at) { return bc(bo, bi, at, 0x80004000, true); }},
        {"bclr", [](u32 bo, u32 bi, u32) { return xl(bo, bi, 16); }},
    };
    // The condition of the if statement of the branch.
    auto condition = [](const Lines& lines) -> std::string {
        for (const std::string& l : lines)
            if (l.rfind("    if (", 0) == 0) {
                const size_t end = argumentEnd(l, 8);
                if (end != std::string::npos) return l.substr(8, end - 8);
            }
        return "";
    };
    for (const Kind& k : kinds) {
        for (const Form& form : forms) {
            std::map<u32, std::string> conds;
            for (const u32 bo : {12u, 4u, 8u, 0u, 10u, 2u}) {
                std::vector<u32> words = k.words;
                const u32 at = A + 4 * u32(words.size());
                words.push_back(form.word(bo, k.bi, at));
                words.push_back(nop());
                words.push_back(blr());
                conds[bo] = condition(Fn(words, other).lines());
            }
            SCOPED_TRACE(std::string(k.what) + ", " + form.what);
            // BO 12 tests the bit alone: the if's parentheses are its own, never doubled.
            const std::string& alone = conds[12];
            ASSERT_NE(alone, "");
            EXPECT_FALSE(isParenthesised(alone)) << alone;
            EXPECT_EQ(alone.find("cr"), std::string::npos) << "not folded: " << alone;
            const std::string bit = isPrimaryExpression(alone) ? alone : "(" + alone + ")";
            ASSERT_TRUE(isPrimaryExpression(bit)) << bit;
            EXPECT_EQ(conds[4], "!" + bit);
            EXPECT_EQ(conds[8], "ctr != 0 && " + bit);
            EXPECT_EQ(conds[0], "ctr != 0 && !" + bit);
            EXPECT_EQ(conds[10], "ctr == 0 && " + bit);
            EXPECT_EQ(conds[2], "ctr == 0 && !" + bit);
        }
    }
}

TEST(Emitter, PrimaryExpressions) {
    struct Case {
        const char* text;
        bool parenthesised, primary;
    } cases[] = {
        {"k0a", false, true},
        {"0x00000005u", false, true},
        {"isnan_(f2)", false, true},
        {"(f2 < f3)", true, true},
        {"((a) || (b))", true, true},
        {"isnan_(f2) || isnan_(f3)", false, false},
        {"(a) || (b)", false, false},
        {"!(a)", false, false},
        {"a < b", false, false},
        {"(a", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isParenthesised(c.text), c.parenthesised) << c.text;
        EXPECT_EQ(isPrimaryExpression(c.text), c.primary) << c.text;
    }
}

// Which translated lines end a path: the passes that walk a function's lines take every other
// line to go on with the next.
TEST(Emitter, LinesThatEndAPath) {
    struct Case {
        const char* line;
        bool ends;
    } cases[] = {
        {"    goto L_80001234;", true},
        {"    { goto L_80001234; }", true},
        {"    { if (irqWaiting(g_irqPending, c)) { c.r[3] = r3; pollIrq(c); } goto L_80001234; }", true},
        {"    { c.r[3] = r3; c.lr = lr; return; }", true},
        {"    if (!(k0a == 0x8u)) { goto L_80001234; }", false},
        // A conditional return (beqlr) and a conditional back edge with its poll go on when not taken.
        {"    if (k0a == 0x00000001u) { c.r[5] = r5; c.cr[0] = u8(cmps(k0a, 0x00000001u, so)); return; }", false},
        {"    if (!(k0a == 0u)) { if (irqWaiting(g_irqPending, c)) { c.r[3] = r3; pollIrq(c); } goto L_80001234; }", false},
        {"    { if (k0a) { goto L_80001234; } }", false},
        {"    { if (k0a) goto L_80001234; else goto L_80001240; }", false},
        {"    { c.r[3] = r3; f_80001000(c); r3 = c.r[3]; }", false},
        {"    r3 = r3 + 0x00000001u;", false},
        {"L_80001234:;", false},
    };
    for (const Case& c : cases) EXPECT_EQ(endsPath(c.line), c.ends) << c.line;
    EXPECT_TRUE(isBlockLabel("L_80001234:;"));
    EXPECT_FALSE(isBlockLabel("L_V0001234x:;"));
    EXPECT_FALSE(isBlockLabel("R_1:;"));
}

// Registers known to hold singles are computed, stored and written back in single
// precision; after a call nothing is known.
TEST(Emitter, SinglesUseTheirShadows) {
    FuncTable g{{0x80004000, Func{"g", 4}}};
    Lines l = Fn({af(59, 1, 2, 3, 0, 21), af(59, 4, 1, 1, 0, 21), af(63, 5, 4, 4, 0, 21), D(52, 4, 3, 0),
                  bl(A + 16, 0x80004000), af(59, 4, 4, 4, 0, 21), blr()},
                 g)
                  .lines();
    EXPECT_EQ(l[0], "    { const float v = float(f2 + f3); f1 = v; p1 = v; sf1 = v; sp1 = v; }");
    EXPECT_EQ(l[1], "    { const float v = sf1 + sf1; f4 = v; p4 = v; sf4 = v; sp4 = v; }");
    EXPECT_EQ(l[2], "    f5 = f4 + f4;");
    EXPECT_EQ(l[3], "    st32(mem, wlim, (r3 + 0x00000000u), bits32(sf4));");
    EXPECT_EQ(l[5], "    { c.f[1] = loadedSingle(sf1); c.f[4] = loadedSingle(sf4); c.f[5] = f5; c.ps1[1] = loadedSingle(sp1); "
                    "c.ps1[4] = loadedSingle(sp4); c.lr = lr; "
                    "f_80004000(c); f4 = c.f[4]; }");
    EXPECT_EQ(l[6], "    { const float v = float(f4 + f4); f4 = v; p4 = v; sf4 = v; sp4 = v; }");
    // fctiwz and fctiw of a single convert the single; the result is no single.
    const u32 fctiwz_f1_f4 = 63u << 26 | 1u << 21 | 4u << 11 | 15u << 1, fctiw_f1_f1 = 63u << 26 | 1u << 21 | 1u << 11 | 14u << 1;
    l = Fn({af(59, 4, 2, 3, 0, 21), fctiwz_f1_f4, fctiw_f1_f1, blr()}).lines();
    EXPECT_EQ(l[1], "    f1 = fctiwSingle(sf4, 1);");
    EXPECT_EQ(l[2], "    f1 = fctiw(f1, 0);");
    // A float compare's copies of singles are floats; one double among what a
    // copy takes makes it a double, and the copies taken from it too (q0b, qfb).
    auto declared = [](Fn&& f, const std::string& type) {
        const Lines all = f.all();
        return std::find_if(all.begin(), all.end(), [&](const std::string& d) {
            return d.rfind("    [[maybe_unused]] " + type + " q", 0) == 0 && d.find(" q0b = 0") != std::string::npos;
        }) != all.end();
    };
    const u32 fcmpu_f4_f5 = 63u << 26 | 4u << 16 | 5u << 11;
    EXPECT_TRUE(declared(Fn({af(59, 4, 2, 3, 0, 21), af(59, 5, 2, 3, 0, 21), fcmpu_f4_f5, blr()}), "float"));
    EXPECT_TRUE(declared(Fn({af(59, 4, 2, 3, 0, 21), af(63, 5, 2, 3, 0, 21), fcmpu_f4_f5, blr()}), "double"));
    EXPECT_TRUE(declared(Fn({af(59, 4, 2, 3, 0, 21), af(59, 5, 2, 3, 0, 21), fcmpu_f4_f5, bc(12, 2, A + 12, A + 20),
                             af(63, 5, 2, 3, 0, 21), fcmpu_f4_f5, blr()}),
                         "double"));
    // A merge where one path lacks the single: the double form.
    l = Fn({bc(12, 2, A, A + 8), D(48, 1, 3, 0), af(59, 2, 1, 1, 0, 21), blr()}).lines();
    EXPECT_EQ(l.back(), "    { c.f[1] = f1; c.f[2] = loadedSingle(sf2); c.ps1[1] = p1; c.ps1[2] = loadedSingle(sp2); return; }");
    EXPECT_EQ(l[3], "    { const float v = float(f1 + f1); f2 = v; p2 = v; sf2 = v; sp2 = v; }");
    // A loop's poll writes a loaded single back out of line, so the conversion stays
    // out of the loop body; the return converts in line.
    l = Fn({D(48, 1, 3, 0), bc(16, 0, A + 4, A), blr()}).lines();
    bool polled = false;
    for (const std::string& line : l)
        if (line.find("pollIrq(c)") != std::string::npos) {
            polled = true;
            EXPECT_NE(line.find("c.f[1] = polledSingle(sf1); "), std::string::npos) << line;
            EXPECT_EQ(line.find("loadedSingle(s"), std::string::npos) << line;
        }
    EXPECT_TRUE(polled);
    EXPECT_NE(l.back().find("c.f[1] = loadedSingle(sf1); "), std::string::npos) << l.back();
}

// A load of bytes a store just put in memory takes the stored value, the load
// kept for addresses that are not plain memory; anything that may have changed
// the bytes, the address or the value in between leaves the load alone.
TEST(Emitter, StoreToLoadForwarding) {
    FuncTable g{{0x80004000, Func{"g", 4}}};
    const u32 stw_r4 = D(36, 4, 1, 8), lwz_r5 = D(32, 5, 1, 8);
    const std::string plain = "    r5 = ld32(mem, (r1 + 0x00000008u));";
    auto forwarded = [](const std::string& value) {
        return "    r5 = ((r1 + 0x00000008u) < kDirectLimit ? " + value + " : ld32(mem, (r1 + 0x00000008u)));";
    };
    struct Case {
        const char* what;
        std::vector<u32> words;  // ending in the load
        std::string load;
    } cases[] = {
        {"same register and offset", {stw_r4, lwz_r5}, forwarded("u32(r4)")},
        {"a store to other bytes between", {stw_r4, D(36, 6, 1, 12), lwz_r5}, forwarded("u32(r4)")},
        {"the later of two stores", {stw_r4, D(36, 6, 1, 8), lwz_r5}, forwarded("u32(r6)")},
        {"through a copy of the register", {x31(1, 9, 1, 444), D(36, 4, 9, 8), lwz_r5}, forwarded("u32(r4)")},
        {"through an offset copy", {addi(9, 1, 4), D(36, 4, 9, 4), lwz_r5}, forwarded("u32(r4)")},
        {"the low word of a double", {D(54, 1, 1, 4), lwz_r5}, forwarded("u32(u32(bits64(f1)))")},
        {"fctiwz's word through stfiwx", {addi(9, 1, 8), x31(3, 0, 9, 983), lwz_r5}, forwarded("u32(u32(bits64(f3)))")},
        {"a byte store inside the word", {stw_r4, D(38, 6, 1, 9), lwz_r5}, plain},
        {"a halfword store over its end", {stw_r4, D(44, 6, 1, 10), lwz_r5}, plain},
        {"an unaligned word store over it", {stw_r4, D(36, 6, 1, 10), lwz_r5}, plain},
        {"a store through another register", {stw_r4, D(36, 6, 3, 0), lwz_r5}, plain},
        {"a double store through another register", {stw_r4, D(54, 1, 3, 0), lwz_r5}, plain},
        {"a call between", {stw_r4, bl(A + 4, 0x80004000), lwz_r5}, plain},
        {"the address register changed", {stw_r4, addi(1, 1, 16), lwz_r5}, plain},
        {"a copy's source changed", {x31(1, 9, 1, 444), addi(1, 1, 16), D(36, 4, 9, 8), lwz_r5}, plain},
        {"a special register write between", {stw_r4, x31(4, 920 & 31, 920 >> 5, 467), lwz_r5}, plain},
    };
    for (const Case& c : cases) {
        std::vector<u32> words = c.words;
        words.push_back(blr());
        Lines got = Fn(words, g).lines();
        ASSERT_GE(got.size(), 2u) << c.what;
        EXPECT_EQ(got[got.size() - 2], c.load) << c.what;
    }
    // A register the stored value came from changes before the load: the store
    // copies the value into a temporary of its own, which the load takes. The
    // raster's colour conversion reuses fctiwz's register for the next constant.
    const u32 fmr_f3 = 63u << 26 | 3u << 21 | 2u << 11 | 72u << 1, lfs_f3 = D(48, 3, 1, 64);
    struct Kept {
        const char* what;
        std::vector<u32> words;  // the store first, ending in the load
        std::string store, value, decl;
    } kept[] = {
        {"the stored register", {stw_r4, addi(4, 4, 1), lwz_r5}, "    tw0 = r4; st32(mem, wlim, (r1 + 0x00000008u), tw0);",
         "u32(tw0)", "u32 tw0 = 0;"},
        {"fctiwz's register loaded again", {x31(3, 0, 1, 983), lfs_f3, D(32, 5, 1, 0)},
         "    tw0 = u32(bits64(f3)); st32(mem, wlim, (0u + r1), tw0);", "u32(tw0)", "u32 tw0 = 0;"},
        {"a double's register moved over", {D(54, 3, 1, 4), fmr_f3, lwz_r5},
         "    td0 = bits64(f3); stf64(mem, wlim, (r1 + 0x00000004u), dbl(td0));", "u32(u32(td0))", "u64 td0 = 0;"},
    };
    for (const Kept& k : kept) {
        std::vector<u32> words = k.words;
        words.push_back(blr());
        Fn f(words);
        const Lines got = f.lines(), all = f.all();
        const std::string load = got[got.size() - 2];
        EXPECT_NE(load.find("< kDirectLimit ? " + k.value + " : ld32(mem, "), std::string::npos) << k.what << ": " << load;
        EXPECT_EQ(got[0], k.store) << k.what;
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& l) {
            return l == "    [[maybe_unused]] " + k.decl;
        })) << k.what;
    }
    // No load took the value: the store stays as it was.
    Lines l = Fn({stw_r4, addi(4, 4, 1), blr()}).lines();
    EXPECT_EQ(l[0], "    st32(mem, wlim, (r1 + 0x00000008u), r4);");
    l = Fn({stw_r4, addi(4, 4, 1), lwz_r5, bc(12, 2, A + 12, A + 8), blr()}).lines();
    EXPECT_EQ(l[0], "    st32(mem, wlim, (r1 + 0x00000008u), r4);");
    // The int-to-double pair: both words of lfd come from the two stores.
    l = Fn({lis(0, 0x4330), D(36, 0, 1, 8), D(36, 3, 1, 12), D(50, 1, 1, 8), blr()}).lines();
    EXPECT_EQ(l[3], "    f1 = ((r1 + 0x00000008u) < kDirectLimit - 4u ? dbl((u64(r0) << 32) | u32(r3)) : "
                    "ldf64(mem, (r1 + 0x00000008u)));");
    // Only one of the two words stored: the double is loaded.
    l = Fn({D(36, 3, 1, 12), D(50, 1, 1, 8), blr()}).lines();
    EXPECT_EQ(l[1], "    f1 = ldf64(mem, (r1 + 0x00000008u));");
    // Another path joins at the load: the stored value may not be what is there.
    l = Fn({stw_r4, lwz_r5, bc(12, 2, A + 8, A + 4), blr()}).lines();
    EXPECT_EQ(l[2], plain);
}

// A loop counted by CTR whose addresses step by constants gets a copy with
// direct accesses, chosen at its label by a test of the whole range; the loop
// as it was runs otherwise.
TEST(Emitter, CountedLoopsGetACopyWithDirectAccesses) {
    const u32 mtctr = x31(5, 9, 0, 467), lbzu = D(35, 6, 3, 1), stbu = D(39, 6, 4, 1);
    Lines l = Fn({mtctr, lbzu, stbu, bc(16, 0, A + 12, A + 4), blr()}).lines();
    const Lines slow = {
        "    { const u32 e = (r3 + 0x00000001u); r6 = ld8(mem, e); r3 = e; }",
        "    { const u32 e = (r4 + 0x00000001u); st8(mem, wlim, e, r6); r4 = e; }",
        "    ctr = ctr - 1;",
    };
    EXPECT_EQ(l, (Lines{
                     "    ctr = r5;",
                     // Only the back edge jumped to the loop's label: it goes.
                     "    if (!(ctr != 0u && wlim == kDirectLimit && directSpan(s64(r3) + s64(s32(0x00000001u)), "
                     "s64(s32(0x00000001u)), ctr) && directSpan(s64(r4) + s64(s32(0x00000001u)), s64(s32(0x00000001u)), "
                     "ctr))) goto S_80003104;",
                     // Entered with a count of at most 1024 lines' worth, a copy without the poll.
                     "    if (ctr - 1u < 256u) goto U_80003104;",
                     "F_80003104:;",
                     "    { const u32 e = (r3 + 0x00000001u); r6 = ld8d(mem, e); r3 = e; }",
                     "    { const u32 e = (r4 + 0x00000001u); st8d(mem, e, r6); r4 = e; }",
                     slow[2],
                     "    if (ctr != 0) { if (irqWaiting(g_irqPending, c)) { c.r[3] = r3; c.r[4] = r4; c.r[6] = r6; c.ctr = ctr; "
                     "pollIrq(c); } goto F_80003104; }",
                     "    goto N_80003104;",
                     "U_80003104:;",
                     "    { const u32 e = (r3 + 0x00000001u); r6 = ld8d(mem, e); r3 = e; }",
                     "    { const u32 e = (r4 + 0x00000001u); st8d(mem, e, r6); r4 = e; }",
                     slow[2],
                     "    if (ctr != 0) goto U_80003104;",
                     "    goto N_80003104;",
                     "S_80003104:;",
                     slow[0],
                     slow[1],
                     slow[2],
                     "    if (ctr != 0) { if (irqWaiting(g_irqPending, c)) { c.r[3] = r3; c.r[4] = r4; c.r[6] = r6; c.ctr = ctr; "
                     "pollIrq(c); } goto S_80003104; }",
                     "N_80003104:;",
                     "    { c.r[3] = r3; c.r[4] = r4; c.r[6] = r6; c.ctr = ctr; return; }",
                 }));

    // A loaded word indexed by an unchanged register: loads need no watch test.
    l = Fn({mtctr, x31(6, 3, 7, 23), addi(3, 3, 4), bc(16, 0, A + 12, A + 4), blr()}).lines();
    EXPECT_EQ(l[1], "    if (!(ctr != 0u && directSpan(s64(r3) + s64(r7) + s64(s32(0x00000000u)), s64(s32(0x00000004u)), ctr))) "
                    "goto S_80003104;");
    EXPECT_EQ(l[4], "    r6 = ld32d(mem, (r3 + r7));");
    // A table indexed by a register masked earlier in the iteration (a CRC loop's shape).
    l = Fn({mtctr, lbzu, rlwinm(9, 6, 2, 22, 29), x31(10, 7, 9, 23), bc(16, 0, A + 16, A + 4), blr()}).lines();
    EXPECT_NE(l[1].find("directSpan(s64(r7) + s64(s32(0x00000000u)), 0x000003FCll, 1u)"), std::string::npos) << l[1];
    EXPECT_EQ(l[7], "    r10 = ld32d(mem, (r7 + (x9_80003104 << 2)));");
    // An address register set from the stepped one earlier in the iteration (an unrolled copy's shape):
    // its range is the stepped register's, offset.
    const u32 derive = addi(8, 9, 1), lbz = D(34, 6, 9, 0), stbx = x31(6, 8, 10, 215), step = addi(9, 9, 1);
    l = Fn({mtctr, derive, lbz, stbx, step, bc(16, 0, A + 20, A + 4), blr()}).lines();
    EXPECT_EQ(l[1], "    if (!(ctr != 0u && wlim == kDirectLimit && directSpan(s64(r10) + s64(r9) + s64(s32(0x00000001u)), "
                    "s64(s32(0x00000001u)), ctr) && directSpan(s64(r9) + s64(s32(0x00000000u)), s64(s32(0x00000001u)), "
                    "ctr))) goto S_80003104;");
    EXPECT_EQ(l[6], "    st8d(mem, (r8 + r10), r6);");
    // An unrolled body: of the accesses through r3 only the first and the last displacement are
    // tested, the others lie between; the terms in any order are the same range.
    l = Fn({mtctr, D(34, 6, 3, 1), D(34, 7, 3, 2), D(34, 8, 3, 3), x31(6, 10, 3, 215), x31(7, 3, 10, 215),
            addi(3, 3, 4), bc(16, 0, A + 28, A + 4), blr()}).lines();
    EXPECT_EQ(l[1], "    if (!(ctr != 0u && wlim == kDirectLimit && directSpan(s64(r10) + s64(r3) + s64(s32(0x00000000u)), "
                    "s64(s32(0x00000004u)), ctr) && directSpan(s64(r3) + s64(s32(0x00000001u)), s64(s32(0x00000004u)), ctr) && "
                    "directSpan(s64(r3) + s64(s32(0x00000003u)), s64(s32(0x00000004u)), ctr))) goto S_80003104;");
    // Another jump to the loop's label keeps it: entered there, the loop is tested again.
    l = Fn({mtctr, lbzu, bc(16, 0, A + 8, A + 4), bc(12, 2, A + 12, A + 4), blr()}).lines();
    EXPECT_EQ(l[1], "L_80003104:;");
    EXPECT_EQ(l[2].rfind("    if (!(ctr != 0u && directSpan(s64(r3)", 0), 0u) << l[2];

    // Loops left as they were.
    struct Case {
        const char* what;
        std::vector<u32> words;
    } cases[] = {
        {"the address register loaded in the loop", {mtctr, D(34, 3, 3, 0), bc(16, 0, A + 8, A + 4), blr()}},
        {"the address register stepped twice", {mtctr, lbzu, addi(3, 3, 1), bc(16, 0, A + 12, A + 4), blr()}},
        {"two stepped registers in one address", {mtctr, x31(6, 3, 4, 87), addi(3, 3, 1), addi(4, 4, 1),
                                                  bc(16, 0, A + 16, A + 4), blr()}},
        {"a masked register used before its mask", {mtctr, x31(10, 7, 9, 23), rlwinm(9, 6, 2, 22, 29),
                                                      bc(16, 0, A + 12, A + 4), blr()}},
        {"CTR written in the loop", {mtctr, lbzu, x31(5, 9, 0, 467), bc(16, 0, A + 12, A + 4), blr()}},
        {"a label inside the loop", {mtctr, lbzu, bc(12, 2, A + 8, A + 12), stbu, bc(16, 0, A + 16, A + 4), blr()}},
        {"a call in the loop", {mtctr, lbzu, bl(A + 8, 0x80004000), bc(16, 0, A + 12, A + 4), blr()}},
    };
    for (const Case& c : cases) {
        Lines got = Fn(c.words, FuncTable{{0x80004000, Func{"g", 4}}}).lines();
        for (const std::string& line : got) {
            EXPECT_EQ(line.find("directSpan"), std::string::npos) << c.what << ": " << line;
            EXPECT_EQ(line.find("8d(mem"), std::string::npos) << c.what << ": " << line;
        }
    }
    // Stores through a register set from others whose range is not known stay tested.
    const Case derived[] = {
        {"set after its use", {mtctr, lbz, stbx, derive, step, bc(16, 0, A + 20, A + 4), blr()}},
        {"set from a register set twice", {mtctr, derive, lbz, stbx, step, step, bc(16, 0, A + 24, A + 4), blr()}},
        {"set from itself", {mtctr, lbz, x31(8, 8, 9, 266), stbx, step, bc(16, 0, A + 20, A + 4), blr()}},
        {"set from a loaded register", {mtctr, D(34, 7, 9, 0), x31(8, 7, 9, 266), stbx, step, bc(16, 0, A + 20, A + 4), blr()}},
    };
    for (const Case& c : derived) {
        Lines got = Fn(c.words).lines();
        EXPECT_NE(std::find(got.begin(), got.end(), "    st8(mem, wlim, (r8 + r10), r6);"), got.end()) << c.what;
        for (const std::string& line : got) EXPECT_EQ(line.find("st8d("), std::string::npos) << c.what << ": " << line;
    }
}

// A counted loop with a straight body entered with a small count runs a copy
// whose back edge does not poll, like any straight code of that length; a body
// that may leave early, or a loop not counted by CTR, keeps its polls.
TEST(Emitter, SmallCountedLoopsRunACopyWithoutPolls) {
    const u32 mtctr = x31(5, 9, 0, 467), lbzu = D(35, 6, 3, 1), stbu = D(39, 6, 4, 1);
    auto unpolled = [](const Lines& l) {
        return std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.find("goto U_") != std::string::npos; });
    };
    // The count the copy takes shrinks with the body: 1024 lines' worth.
    Lines l = Fn({mtctr, lbzu, stbu, addi(7, 7, 1), addi(8, 8, 2), addi(9, 9, 3), addi(10, 10, 4), bc(16, 0, A + 28, A + 4),
                  blr()}).lines();
    ASSERT_NE(unpolled(l), l.end());
    EXPECT_EQ(*unpolled(l), "    if (ctr - 1u < 128u) goto U_80003104;");
    const auto copy = std::find(l.begin(), l.end(), "U_80003104:;");
    ASSERT_NE(copy, l.end());
    EXPECT_EQ(copy[8], "    if (ctr != 0) goto U_80003104;");
    EXPECT_EQ(copy[9], "    goto N_80003104;");
    // bdnzt: the copy's back edge keeps the condition.
    l = Fn({mtctr, lbzu, cmplwi(0, 6, 0), bc(8, 2, A + 12, A + 4), blr()}).lines();
    ASSERT_NE(unpolled(l), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "    if (ctr != 0 && (k0a == 0x0u)) goto U_80003104;"), l.end())
        << ::testing::PrintToString(l);

    const struct {
        const char* what;
        std::vector<u32> words;
    } kept[] = {
        {"an exit in the body", {mtctr, lbzu, bc(12, 2, A + 8, A + 20), stbu, bc(16, 0, A + 16, A + 4), blr()}},
        {"not counted by CTR", {lbzu, x31(0, 3, 5, 32), bc(12, 0, A + 8, A), blr()}},
    };
    for (const auto& c : kept) {
        l = Fn(c.words).lines();
        EXPECT_NE(std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.find("8d(mem") != std::string::npos; }),
                  l.end())
            << c.what;
        EXPECT_EQ(unpolled(l), l.end()) << c.what;
    }
}

// A loop that goes on while a register stepped up by a constant is below an
// unchanged bound gets the same copy: the register's values lie between its
// entry value and the larger of that and the bound plus two steps.
TEST(Emitter, LoopsBoundedByTheirExitTestGetACopyWithDirectAccesses) {
    const u32 lbzu = D(35, 6, 3, 1), cmplw35 = x31(0, 3, 5, 32), blt = bc(12, 0, A + 8, A);
    auto entryTest = [](const Lines& l) {
        const auto it = std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind("    if (!(", 0) == 0; });
        return it == l.end() ? std::string() : *it;
    };
    Lines l = Fn({lbzu, cmplw35, blt, blr()}).lines();
    EXPECT_EQ(entryTest(l), "    if (!(s64(r3 > r5 ? r3 : r5) + 3ll < 0x100000000ll && directSpan(s64(r3) + s64(s32(0x00000001u)), "
                            "s64(r3 > r5 ? r3 : r5) - s64(r3) + 3ll, 1u))) goto S_80003100;");
    EXPECT_NE(std::find(l.begin(), l.end(), "    { const u32 e = (r3 + 0x00000001u); r6 = ld8d(mem, e); r3 = e; }"), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "    { const u32 e = (r3 + 0x00000001u); r6 = ld8(mem, e); r3 = e; }"), l.end());
    // The bound first, at most an immediate, compared before the step; a store through an unchanged register.
    const u32 stb = D(38, 6, 4, 0), step4 = addi(3, 3, 4);
    l = Fn({x31(0, 5, 3, 32), D(34, 6, 3, 0), stb, step4, bc(12, 1, A + 16, A), blr()}).lines();
    EXPECT_EQ(entryTest(l), "    if (!(s64(r3 > r5 ? r3 : r5) + 12ll < 0x100000000ll && wlim == kDirectLimit && "
                            "directSpan(s64(r3) + s64(s32(0x00000000u)), s64(r3 > r5 ? r3 : r5) - s64(r3) + 12ll, 1u) && "
                            "directSpan(s64(r4) + s64(s32(0x00000000u)), 0ll, 1u))) goto S_80003100;");
    l = Fn({cmplwi(0, 3, 100), lbzu, bc(4, 1, A + 8, A), blr()}).lines();
    EXPECT_EQ(entryTest(l).rfind("    if (!(s64(r3 > 0x00000064u ? r3 : 0x00000064u) + 3ll < 0x100000000ll && ", 0), 0u)
        << entryTest(l);
    // The bound tested by an exit while the back edge tests the data, on the copy the previous
    // iteration made (the compiler's rotated loop): the exit leaves once r3 reaches r5.
    const u32 rotated[] = {cmplw35, bc(4, 0, A + 4, A + 28), lbzu, cmplw35, cmplwi(1, 6, 0), bc(4, 6, A + 20, A + 4), blr(), blr()};
    l = Fn(std::vector<u32>(std::begin(rotated), std::end(rotated))).lines();
    EXPECT_EQ(entryTest(l).rfind("    if (!(s64(r3 > r5 ? r3 : r5) + 3ll < 0x100000000ll && directSpan(s64(r3)", 0), 0u)
        << entryTest(l);

    // Loops whose exit test bounds no address: left as they were.
    struct Case {
        const char* what;
        std::vector<u32> words;
    } cases[] = {
        {"a signed compare", {lbzu, x31(0, 3, 5, 0), blt, blr()}},
        {"the bound written in the loop", {lbzu, addi(5, 5, 1), cmplw35, bc(12, 0, A + 12, A), blr()}},
        {"another register tested", {lbzu, addi(4, 4, 1), x31(0, 4, 5, 32), bc(12, 0, A + 12, A), blr()}},
        {"going on while above the bound", {lbzu, cmplw35, bc(12, 1, A + 8, A), blr()}},
        {"going on while not equal", {lbzu, cmplw35, bc(4, 2, A + 8, A), blr()}},
        {"stepped down", {D(35, 6, 3, 0xFFFF), cmplw35, blt, blr()}},
        {"stepped twice", {lbzu, addi(3, 3, 1), cmplw35, bc(12, 0, A + 12, A), blr()}},
        {"compared before the loop", {cmplw35, lbzu, bc(12, 0, A + 8, A + 4), blr()}},
        {"an exit taken while below the bound", {cmplw35, bc(12, 0, A + 4, A + 28), lbzu, cmplw35, cmplwi(1, 6, 0),
                                                 bc(4, 6, A + 20, A + 4), blr(), blr()}},
    };
    for (const Case& c : cases) {
        Lines got = Fn(c.words).lines();
        for (const std::string& line : got) {
            EXPECT_EQ(line.find("directSpan"), std::string::npos) << c.what << ": " << line;
            EXPECT_EQ(line.find("8d(mem"), std::string::npos) << c.what << ": " << line;
        }
    }
}

// A loop counted by r30 from 0 to 8 with two paths (an LZ decoder's flag loop,
// whose store index grows by a length it loads): its accesses' addresses follow
// from the registers at entry, so entering it tests their ranges once and runs a
// copy with direct accesses, which address the cached window without a mask;
// the loop as it was runs otherwise, with its tests.
std::vector<u32> rangedLoop(std::vector<u32> step, std::vector<u32> head = {li(30, 0)}) {
    const u32 e = A + u32(4 * head.size()) + 4;  // the loop's entry, after "b e"
    std::vector<u32> w = head;
    w.push_back(b(e - 4, e));
    const u32 body[] = {
        D(34, 9, 3, 0),           // e+0: lbz r9, 0(r3)
        addi(3, 3, 1),            // e+4
        D(38, 9, 4, 0),           // e+8: stb r9, 0(r4)
        cmplwi(0, 9, 0),          // e+12
        bc(12, 2, e + 16, e + 24 + 4 * u32(step.size())),  // e+16: beq: a step of 1
    };
    w.insert(w.end(), std::begin(body), std::end(body));
    w.insert(w.end(), step.begin(), step.end());             // the other path's step of r4
    w.push_back(b(e + 20 + 4 * u32(step.size()), e + 28 + 4 * u32(step.size())));
    const u32 tail[] = {addi(4, 4, 1), addi(30, 30, 1), cmplwi(0, 30, 8)};
    w.insert(w.end(), std::begin(tail), std::end(tail));
    w.push_back(bc(4, 2, A + u32(4 * w.size()), e));  // bne: back
    w.push_back(blr());
    return w;
}

TEST(Emitter, BoundedLoopsGetACopyWithDirectAccessesWhereTheirRangesFollowFromTheEntry) {
    const u32 masked = rlwinm(10, 9, 0, 28, 31), stepBy = x31(4, 4, 10, 266);  // r4 += r9 & 15
    Lines l = Fn(rangedLoop({masked, stepBy})).lines();
    auto at = [&](const std::string& s) { return std::find(l.begin(), l.end(), s); };
    // The entry jumps to the test, which runs the copy when r3 + 0..8 and r4 + 0..120 lie below the
    // limit and the watch is off: each run adds 1 to r3 and at most 15 to r4, and the ranges allow
    // for as many runs as additions to the counter (the last of which leaves).
    ASSERT_NE(at("    goto T_80003108;"), l.end()) << ::testing::PrintToString(l);
    const auto test = at("T_80003108:;");
    ASSERT_NE(test, l.end());
    EXPECT_EQ(test[1], "    if (wlim == kDirectLimit && windowSpan(s64(r3), 8ll, 1u) && windowSpan(s64(r4), 120ll, 1u)) "
                       "goto L_V0003108;");
    EXPECT_EQ(test[2], "    goto L_80003108;");
    // The loop as it was keeps its tests, so an address at or past the limit still reaches the slow
    // path with its own value.
    EXPECT_EQ(test[3], "L_80003108:;");
    EXPECT_EQ(test[5], "    r9 = ld8(mem, (r3 + 0x00000000u));");
    EXPECT_EQ(test[7], "    st8(mem, wlim, (r4 + 0x00000000u), r9);");
    // The copy: direct accesses, its own labels, the same exits.
    const auto copy = at("L_V0003108:;");
    ASSERT_NE(copy, l.end());
    EXPECT_EQ(copy[2], "    r9 = ld8w(mem, (r3 + 0x00000000u));");
    EXPECT_EQ(copy[4], "    st8w(mem, (r4 + 0x00000000u), r9);");
    EXPECT_TRUE(std::any_of(copy, l.end(), [](const std::string& s) { return s.find("goto L_V0003128;") != std::string::npos; }))
        << ::testing::PrintToString(l);
    EXPECT_TRUE(std::any_of(copy, l.end(), [](const std::string& s) { return s.find("goto L_V0003108;") != std::string::npos; }))
        << ::testing::PrintToString(l);
    EXPECT_EQ(std::count_if(copy, l.end(), [](const std::string& s) { return s.find("w(mem") != std::string::npos; }), 2)
        << ::testing::PrintToString(l);

    // Entered from a loop before it that keeps its poll (waiting on r11; its back edge is an
    // unconditional branch, the line before the entry): that poll ends a path as a jump does, so
    // nothing falls into the loop and it gets its copy.
    {
        std::vector<u32> w = rangedLoop({masked, stepBy}, {li(29, 0), li(30, 0), cmplwi(0, 11, 0),
                                                           bc(12, 2, A + 12, A + 24), addi(11, 11, -1)});
        w[5] = b(A + 20, A + 4);
        l = Fn(w).lines();
        ASSERT_NE(at("T_80003118:;"), l.end()) << ::testing::PrintToString(l);
        EXPECT_NE(at("L_V0003118:;"), l.end()) << ::testing::PrintToString(l);
    }

    // Stepped down by the masked byte: the range reaches below the entry value.
    l = Fn(rangedLoop({masked, x31(4, 10, 4, 40)})).lines();
    ASSERT_NE(at("T_80003108:;"), l.end()) << ::testing::PrintToString(l);
    EXPECT_EQ(at("T_80003108:;")[1], "    if (wlim == kDirectLimit && windowSpan(s64(r3), 8ll, 1u) && windowSpan(s64(r4) - 120ll, 128ll, 1u)) "
                                     "goto L_V0003108;");

    // Only the accesses whose ranges follow are direct: r4 stepped by a loaded word is not bounded,
    // while r3 still is, as is the word's address, an unchanged register.
    l = Fn(rangedLoop({D(32, 10, 5, 0), stepBy})).lines();
    const auto partly = at("T_80003108:;");
    ASSERT_NE(partly, l.end()) << ::testing::PrintToString(l);
    EXPECT_EQ(partly[1], "    if (windowSpan(s64(r3), 8ll, 1u) && windowSpan(s64(r5), 0ll, 1u)) goto L_V0003108;");
    const auto partCopy = at("L_V0003108:;");
    ASSERT_NE(partCopy, l.end());
    EXPECT_EQ(partCopy[2], "    r9 = ld8w(mem, (r3 + 0x00000000u));");
    EXPECT_EQ(partCopy[4], "    st8(mem, wlim, (r4 + 0x00000000u), r9);");
    EXPECT_NE(std::find(partCopy, l.end(), "    r10 = ld32w(mem, (r5 + 0x00000000u));"), l.end());
    // Steps their bits bound, by what their operands allow (the counter below its limit at the
    // loop's labels, the byte loaded into r9): r4's range is 8 runs of the greatest step.
    const struct {
        const char* what;
        std::vector<u32> step;  // sets r10
        int64_t range;
    } bounded[] = {
        {"a byte shifted left", {rlwinm(10, 9, 4, 0, 27)}, 8 * 0xFF0},
        {"a byte shifted right", {rlwinm(10, 9, 28, 4, 31)}, 8 * 0xF},
        {"a byte xor 1", {D(26, 9, 10, 1)}, 8 * 0xFF},
        {"a byte and a register the loop does not change", {x31(9, 10, 5, 28)}, 8 * 0xFF},
        {"a byte or a shifted byte", {rlwinm(10, 9, 1, 0, 30), x31(10, 10, 9, 444)}, 8 * 0x1FF},
        {"the counter xor 1, shifted", {D(26, 30, 10, 1), rlwinm(10, 10, 3, 0, 28)}, 8 * 56},
    };
    for (const auto& c : bounded) {
        std::vector<u32> step = c.step;
        step.push_back(stepBy);
        l = Fn(rangedLoop(step)).lines();
        ASSERT_NE(at("T_80003108:;"), l.end()) << c.what << "\n" << ::testing::PrintToString(l);
        EXPECT_EQ(at("T_80003108:;")[1], fmt("    if (wlim == kDirectLimit && windowSpan(s64(r3), 8ll, 1u) && windowSpan(s64(r4), %lldll, "
                                             "1u)) goto L_V0003108;",
                                             static_cast<long long>(c.range)))
            << c.what;
    }
    // The same for other steps nothing bounds, or only by more than the window: the store keeps its test.
    const struct {
        const char* what;
        std::vector<u32> words;
    } unbounded[] = {
        {"a step by a register the loop does not change", rangedLoop({x31(4, 4, 5, 266)})},
        {"a step masked, then multiplied", rangedLoop({masked, x31(10, 10, 9, 235), stepBy})},
        {"a step by a shifted register the loop does not change", rangedLoop({rlwinm(10, 5, 4, 0, 27), stepBy})},
        {"a step by a byte xor a register the loop does not change", rangedLoop({x31(9, 10, 5, 316), stepBy})},
    };
    for (const auto& c : unbounded) {
        Lines got = Fn(c.words).lines();
        EXPECT_NE(std::find(got.begin(), got.end(), "    r9 = ld8w(mem, (r3 + 0x00000000u));"), got.end()) << c.what;
        for (const std::string& line : got) EXPECT_EQ(line.find("st8w("), std::string::npos) << c.what << ": " << line;
    }

    // Loops left as they were.
    struct Case {
        const char* what;
        std::vector<u32> words;
    } cases[] = {
        {"a call in the loop", rangedLoop({bl(A + 32, 0x80004000)})},
        {"the counter not set before the loop", rangedLoop({masked, stepBy}, {li(29, 0)})},
        {"the counter set to its limit", rangedLoop({masked, stepBy}, {li(30, 8)})},
        {"entered by falling into it", [&] {
             std::vector<u32> w = rangedLoop({masked, stepBy});
             w[1] = nop();
             return w;
         }()},
    };
    for (const Case& c : cases) {
        Lines got = Fn(c.words, FuncTable{{0x80004000, Func{"g", 4}}}).lines();
        for (const std::string& line : got) {
            EXPECT_EQ(line.find("T_"), std::string::npos) << c.what << ": " << line;
            EXPECT_EQ(line.find("8w(mem"), std::string::npos) << c.what << ": " << line;
        }
    }
}

// Byte-reversed accesses take the direct forms in the copies of counted and
// bounded loops as the plain ones do, and keep their tests in the loops as they were.
TEST(Emitter, ByteReversedAccessesGetTheDirectFormsOfLoopCopies) {
    const u32 mtctr = x31(5, 9, 0, 467), step3 = addi(3, 3, 4), step4 = addi(4, 4, 4);
    struct Case {
        const char* what;
        u32 load, store;
        std::string slowLoad, slowStore, directLoad, directStore;
    } cases[] = {
        {"words", x31(6, 0, 3, 534), x31(6, 0, 4, 662), "    r6 = ld32r(mem, (0u + r3));", "    st32r(mem, wlim, (0u + r4), r6);",
         "    r6 = ld32rd(mem, (0u + r3));", "    st32rd(mem, (0u + r4), r6);"},
        {"halfwords", x31(6, 0, 3, 790), x31(6, 0, 4, 918), "    r6 = ld16r(mem, (0u + r3));", "    st16r(mem, wlim, (0u + r4), r6);",
         "    r6 = ld16rd(mem, (0u + r3));", "    st16rd(mem, (0u + r4), r6);"},
    };
    for (const Case& c : cases) {
        const Lines l = Fn({mtctr, c.load, c.store, step3, step4, bc(16, 0, A + 20, A + 4), blr()}).lines();
        auto count = [&](const std::string& s) { return std::count(l.begin(), l.end(), s); };
        EXPECT_EQ(l[1], "    if (!(ctr != 0u && wlim == kDirectLimit && directSpan(s64(r3) + s64(s32(0x00000000u)), "
                        "s64(s32(0x00000004u)), ctr) && directSpan(s64(r4) + s64(s32(0x00000000u)), s64(s32(0x00000004u)), ctr))) "
                        "goto S_80003104;")
            << c.what << "\n" << ::testing::PrintToString(l);
        // The polled and the unpolled copy direct, the loop as it was with its tests.
        EXPECT_EQ(count(c.directLoad), 2) << c.what << "\n" << ::testing::PrintToString(l);
        EXPECT_EQ(count(c.directStore), 2) << c.what;
        EXPECT_EQ(count(c.slowLoad), 1) << c.what;
        EXPECT_EQ(count(c.slowStore), 1) << c.what;
    }
    const u32 masked = rlwinm(10, 9, 0, 28, 31), stepBy = x31(4, 4, 10, 266);
    const Lines l = Fn(rangedLoop({x31(11, 0, 3, 534), x31(11, 0, 4, 918), masked, stepBy})).lines();
    const auto copy = std::find(l.begin(), l.end(), "L_V0003108:;");
    ASSERT_NE(copy, l.end()) << ::testing::PrintToString(l);
    EXPECT_NE(std::find(copy, l.end(), "    r11 = ld32rw(mem, (0u + r3));"), l.end()) << ::testing::PrintToString(l);
    EXPECT_NE(std::find(copy, l.end(), "    st16rw(mem, (0u + r4), r11);"), l.end()) << ::testing::PrintToString(l);
    EXPECT_NE(std::find(l.begin(), copy, "    r11 = ld32r(mem, (0u + r3));"), copy);
    EXPECT_NE(std::find(l.begin(), copy, "    st16r(mem, wlim, (0u + r4), r11);"), copy);
}

// A loop with two back edges counted by r30 from 0 to 8 (the flag loop of an LZ
// decoder): one path copies a run in an inner loop counted by CTR. The outer
// loop runs at most 8 times per entry, so its back edges need no poll of their
// own; the inner loop, bounded by nothing known, keeps its poll.
std::vector<u32> flagLoop(std::vector<u32> head, u32 step2, u32 limit) {
    const u32 mtctr = x31(5, 9, 0, 467), lbzu = D(35, 6, 3, 1), stbu = D(39, 6, 4, 1);
    const u32 o = A + u32(4 * head.size());  // the loop's first instruction
    const u32 body[] = {
        D(34, 9, 3, 0),             // 0: lbz r9, 0(r3)
        addi(3, 3, 1),              // 4
        cmplwi(0, 9, 0),            // 8
        bc(12, 2, o + 12, o + 32),  // 12: beq: the other path
        addi(30, 30, 1),            // 16
        cmplwi(0, 30, limit),       // 20
        bc(4, 2, o + 24, o),        // 24: bne: back
        b(o + 28, o + 60),          // 28: out
        mtctr,                      // 32
        lbzu,                       // 36
        stbu,                       // 40
        bc(16, 0, o + 44, o + 36),  // 44: bdnz
        step2,                      // 48
        cmplwi(0, 30, limit),       // 52
        bc(4, 2, o + 56, o),        // 56: bne: back
        blr(),                      // 60
    };
    head.insert(head.end(), std::begin(body), std::end(body));
    return head;
}

TEST(Emitter, LoopsCountedToAConstantKeepNoPollOfTheirOwn) {
    auto polls = [](const Lines& l) {
        std::vector<std::string> out;
        for (const std::string& s : l)
            if (s.find("irqWaiting") != std::string::npos) out.push_back(s.substr(0, s.find(" { if (irqWaiting")));
        return out;
    };
    const u32 inc = addi(30, 30, 1);
    Lines l = Fn(flagLoop({li(30, 0)}, inc, 8)).lines();
    // The inner loop's two copies (direct accesses and tested ones) poll.
    EXPECT_EQ(polls(l), (std::vector<std::string>{"    if (ctr != 0)", "    if (ctr != 0)"})) << ::testing::PrintToString(l);
    EXPECT_NE(std::find(l.begin(), l.end(), "    if (!(k0a == 0x8u)) { goto L_80003104; }"), l.end()) << ::testing::PrintToString(l);
    // At its labels the counter is below the limit, and the host compiler is told so (the inner
    // loop's label in each of its three copies: direct accesses, the same without polls, tested ones).
    EXPECT_EQ(std::count(l.begin(), l.end(), "    __builtin_assume(r30 < 0x8u);"), 5) << ::testing::PrintToString(l);
    // Started from 7, it runs once at most.
    EXPECT_EQ(polls(Fn(flagLoop({li(30, 7)}, inc, 8)).lines()).size(), 2u);

    // Loops whose runs between two polls nothing bounds keep their polls.
    struct Case {
        const char* what;
        std::vector<u32> words;
    } cases[] = {
        {"the counter not set before the loop", flagLoop({li(29, 0)}, inc, 8)},
        {"the counter set on one way in only", flagLoop({bc(12, 6, A, A + 8), li(30, 0), nop()}, inc, 8)},
        {"the loop entered in its middle past the set-up", flagLoop({bc(12, 6, A, A + 8 + 16), li(30, 0)}, inc, 8)},
        {"the counter set at the limit", flagLoop({li(30, 8)}, inc, 8)},
        {"a path that does not count", flagLoop({li(30, 0)}, addi(29, 29, 1), 8)},
        {"a path stepping by 2, past the limit", flagLoop({li(30, 0)}, addi(30, 30, 2), 8)},
        {"a path that changes the counter otherwise", flagLoop({li(30, 0)}, x31(30, 30, 5, 266), 8)},
        {"a limit of more runs than a loop may go without a poll", flagLoop({li(30, 0)}, inc, 0x1000)},
    };
    for (const Case& c : cases) {
        Lines got = Fn(c.words).lines();
        EXPECT_EQ(polls(got).size(), 4u) << c.what << ": " << ::testing::PrintToString(got);
    }
}

// The lines of a function that loops over body counted by CTR (mtctr r5 first,
// body from A + 4, bdnz back to it) and returns.
Lines ctrLoop(const std::vector<u32>& body) {
    std::vector<u32> words = {x31(5, 9, 0, 467)};
    words.insert(words.end(), body.begin(), body.end());
    words.push_back(bc(16, 0, A + u32(4 * words.size()), A + 4));
    words.push_back(blr());
    return Fn(words).lines();
}

// An index the loop computes from small values by masks, shifts, xor, or and and
// (XXH3's neighbour lane, (lane ^ 1) << 3) spans what its operands allow, which
// the entry test computes from the registers at the label: a stepped register's
// values over at most ctr iterations, an unchanged one's value, a byte's 0xFF.
// An index nothing bounds, or only by a span no test passes, leaves its access
// as it was while the loop's other accesses keep their copy.
TEST(Emitter, IndexesBoundedByTheirBitsSpanWhatTheirOperandsAllow) {
    const u32 lwzx = x31(6, 7, 10, 23), lbzu = D(35, 12, 13, 1), step = addi(3, 3, 1), lbz = D(34, 9, 4, 0);
    const u32 slwi3 = rlwinm(10, 10, 3, 0, 28), xori1 = D(26, 3, 10, 1);
    const std::string lane = "stepTop(s64(r3), s64(s32(0x00000001u)), ctr - 1u)";
    struct Case {
        const char* what;
        std::vector<u32> body;  // computes r10 for lwzx r6, r7, r10
        std::string span;       // the access's span past r7, empty: left as it was
    } cases[] = {
        {"the lane xor 1, shifted", {xori1, slwi3, lwzx, step}, "minTop(0xFFFFFFF8ll, (bitTop(" + lane + ", 0x00000001ll) << 3))"},
        {"the lane read after its step", {step, xori1, slwi3, lwzx},
         "minTop(0xFFFFFFF8ll, (bitTop(stepTop(s64(r3) + s64(s32(0x00000001u)), s64(s32(0x00000001u)), ctr - 1u), 0x00000001ll) << 3))"},
        {"an or with an unchanged register", {x31(3, 10, 11, 444), rlwinm(10, 10, 2, 0, 29), lwzx, step},
         "minTop(0xFFFFFFFCll, (bitTop(" + lane + ", s64(r11)) << 2))"},
        {"a byte shifted left", {lbz, rlwinm(10, 9, 2, 0, 29), lwzx}, "0x000003FCll"},
        {"a byte shifted right", {lbz, rlwinm(10, 9, 28, 4, 31), lwzx}, "0x0000000Fll"},
        {"a byte and an unchanged register", {lbz, x31(9, 10, 11, 28), lwzx}, "minTop(0x000000FFll, s64(r11))"},
        {"the xor of two bytes, masked", {lbz, D(34, 8, 4, 1), x31(9, 10, 8, 316), D(28, 10, 10, 0x3C), lwzx}, "0x0000003Cll"},
        {"a halfword loaded byte-reversed", {x31(10, 0, 4, 790), lwzx}, "0x0000FFFFll"},
        {"a shift of an unchanged register that may lose bits", {rlwinm(10, 11, 4, 0, 27), lwzx},
         "minTop(0xFFFFFFF0ll, (s64(r11) << 4))"},
        {"a rotation that is no shift", {lbz, rlwinm(10, 9, 4, 0, 31), lwzx}, ""},
        {"a mask of a loaded word, wider than any test passes", {D(32, 9, 4, 0), rlwinm(10, 9, 0, 0, 28), lwzx}, ""},
        {"an xor of a register written later in the iteration", {D(26, 12, 10, 1), lwzx}, ""},
        {"an xor of an unknown word", {D(32, 9, 4, 0), D(26, 9, 10, 1), lwzx}, ""},
        {"the lane xor 0x80000000", {D(27, 3, 10, 0x8000), lwzx, step}, ""},
    };
    for (const Case& c : cases) {
        std::vector<u32> body = c.body;
        body.push_back(lbzu);  // an access that is always direct in the copy
        const Lines l = ctrLoop(body);
        const auto copy = std::find(l.begin(), l.end(), "F_80003104:;");
        ASSERT_NE(copy, l.end()) << c.what << "\n" << ::testing::PrintToString(l);
        const std::string test = l[1];
        EXPECT_NE(std::find(copy, l.end(), "    { const u32 e = (r13 + 0x00000001u); r12 = ld8d(mem, e); r13 = e; }"), l.end()) << c.what;
        // (A shifted index may stay unscaled in the copy, the access scaling it.)
        const bool direct =
            std::any_of(copy, l.end(), [](const std::string& s) { return s.rfind("    r6 = ld32d(mem, (r7 + ", 0) == 0; });
        if (c.span.empty()) {
            EXPECT_FALSE(direct) << c.what;
            EXPECT_EQ(test.find("directSpan(s64(r7)"), std::string::npos) << c.what << ": " << test;
            continue;
        }
        EXPECT_TRUE(direct) << c.what << "\n" << ::testing::PrintToString(l);
        EXPECT_NE(test.find("directSpan(s64(r7) + s64(s32(0x00000000u)), " + c.span + ", 1u)"), std::string::npos)
            << c.what << ": " << test;
    }
}

// A table-driven CRC: the loaded word carried from one iteration to the next is
// kept byte-swapped in the direct copy, so that its swaps leave the loop's chain;
// the register is itself again at the interrupt write-back and at the exit.
TEST(Emitter, CarriedTableWordsStaySwappedInTheDirectCopy) {
    const u32 lbzu = D(35, 9, 8, 1), shr8 = rlwinm(7, 10, 24, 8, 31),
              mix = x31(9, 9, 10, 316), index = rlwinm(9, 9, 2, 22, 29), lwzx = x31(10, 6, 9, 23),
              fold = x31(10, 10, 7, 316);
    Lines l = ctrLoop({lbzu, shr8, mix, index, lwzx, fold});
    const auto copy = std::find(l.begin(), l.end(), "F_80003104:;");
    ASSERT_NE(copy, l.end());
    EXPECT_EQ(*(copy - 3), "    u32 w10_80003104, w7_80003104; w10_80003104 = bswap32(r10);");
    EXPECT_EQ(Lines(copy + 1, copy + 11),
              (Lines{
                  "    { const u32 e = (r8 + 0x00000001u); r9 = ld8d(mem, e); r8 = e; }",
                  // r7 = r10 >> 8, computed swapped and kept both ways.
                  "    w7_80003104 = rotl(w10_80003104, 8) & 0xFFFFFF00u; r7 = bswap32(w7_80003104);",
                  // Only the low byte of r9 ^ r10 counts: the next line masks it.
                  "    r9 = r9 ^ (w10_80003104 >> 24);",
                  "    x9_80003104 = r9 & 0xFFu;",
                  "    w10_80003104 = bswap32(ld32d(mem, (r6 + (x9_80003104 << 2))));",
                  "    w10_80003104 = w10_80003104 ^ w7_80003104;",
                  "    ctr = ctr - 1;",
                  "    if (ctr != 0) { if (irqWaiting(g_irqPending, c)) { c.r[7] = r7; c.r[8] = r8; c.r[9] = scaledIndex(x9_80003104, 2); "
                  "c.r[10] = bswap32(w10_80003104); c.ctr = ctr; pollIrq(c); } goto F_80003104; }",
                  "    r10 = bswap32(w10_80003104);",
                  "    r9 = scaledIndex(x9_80003104, 2);",
              }));
    // The loop as it was runs when the range test fails.
    EXPECT_NE(std::find(copy, l.end(), "    r10 = r10 ^ r7;"), l.end());

    // Registers the copy keeps as they are.
    struct Case {
        const char* what;
        std::vector<u32> body;
    } cases[] = {
        {"rotated by a part of a byte", {lbzu, rlwinm(7, 10, 23, 9, 31), mix, index, lwzx, fold}},
        {"combined arithmetically", {lbzu, shr8, mix, index, lwzx, x31(10, 10, 7, 266)}},
        {"compared", {lbzu, shr8, mix, index, lwzx, fold, cmplwi(0, 10, 5)}},
        {"loaded before it is read", {lbzu, index, lwzx, shr8, mix, fold}},
    };
    for (const Case& c : cases) {
        const Lines got = ctrLoop(c.body);
        ASSERT_NE(std::find(got.begin(), got.end(), "F_80003104:;"), got.end()) << c.what;
        for (const std::string& line : got) EXPECT_EQ(line.find("bswap32(w"), std::string::npos) << c.what << ": " << line;
    }
}

// A table index scaled by a rotate and mask is kept unscaled in the direct copy
// and scaled by the access; the register gets its value back at the interrupt
// write-back and at the exit.
TEST(Emitter, ScaledTableIndexesAreScaledByTheAccess) {
    const u32 lbzu = D(35, 9, 8, 1), index = rlwinm(9, 9, 2, 22, 29), lwzx = x31(10, 6, 9, 23);
    Lines l = ctrLoop({lbzu, index, lwzx});
    const auto copy = std::find(l.begin(), l.end(), "F_80003104:;");
    ASSERT_NE(copy, l.end());
    EXPECT_EQ(*(copy - 2), "    u32 x9_80003104;");
    EXPECT_EQ(Lines(copy + 2, copy + 4), (Lines{"    x9_80003104 = r9 & 0xFFu;", "    r10 = ld32d(mem, (r6 + (x9_80003104 << 2)));"}));
    EXPECT_NE(copy[5].find(" c.r[9] = scaledIndex(x9_80003104, 2); "), std::string::npos) << copy[5];
    EXPECT_EQ(copy[6], "    r9 = scaledIndex(x9_80003104, 2);");
    // The index as the first term, scaled by 8.
    l = ctrLoop({lbzu, rlwinm(9, 9, 3, 21, 28), x31(10, 9, 6, 23)});
    EXPECT_NE(std::find(l.begin(), l.end(), "    r10 = ld32d(mem, ((x9_80003104 << 3) + r6));"), l.end());

    // Loops whose index stays in its register.
    struct Case {
        const char* what;
        std::vector<u32> body;
    } cases[] = {
        {"the mask keeps bits the rotate brings round", {lbzu, rlwinm(9, 9, 2, 22, 31), lwzx}},
        {"read after the mask other than as an address", {lbzu, index, lwzx, x31(11, 9, 10, 266)}},
        {"carried from the last iteration", {x31(9, 9, 12, 316), index, lwzx}},
        {"written again after the mask", {lbzu, index, lwzx, addi(9, 0, 0)}},
        {"an exit between the mask and the back edge", {lbzu, index, lwzx, bc(12, 2, A + 16, A + 24)}},
    };
    for (const Case& c : cases) {
        const Lines got = ctrLoop(c.body);
        ASSERT_NE(std::find(got.begin(), got.end(), "F_80003104:;"), got.end()) << c.what;
        for (const std::string& line : got) EXPECT_EQ(line.find("x9_"), std::string::npos) << c.what << ": " << line;
    }
}

// A function whose stack accesses (r1 as the prologue left it, and registers
// copied from it) follow from r1 at entry: one test at entry of every offset
// they reach, then direct accesses; the function as it was is a cold copy that
// runs when the test fails. The prologue and epilogue save and restore 18
// registers, enough accesses to pay for the copy.
struct StackFn {
    Lines direct;
    StackSplit split;
    explicit StackFn(std::vector<u32> middle, FuncTable extra = {}) {
        std::vector<u32> w = {D(37, 1, 1, u32(-96)), D(47, 14, 1, 8)};  // stwu r1,-96(r1); stmw r14,8(r1)
        w.insert(w.end(), middle.begin(), middle.end());
        w.insert(w.end(), {D(46, 14, 1, 8), addi(1, 1, 96), blr()});  // lmw r14,8(r1)
        Fn f(w, extra);
        direct = f.all();
        split = directStackAccesses(direct, "f_checked");
    }
    bool has(const std::string& line) const { return std::find(direct.begin(), direct.end(), line) != direct.end(); }
};

TEST(Emitter, StackAccessesAreDirectBehindOneTestAtEntry) {
    const u32 stw = D(36, 3, 1, 80), lwz = D(32, 4, 1, 84), lfd = D(50, 1, 1, 88);
    StackFn f({stw, lwz, lfd, x31(4, 3, 4, 266)});
    // Offsets -96 (the back chain) to -1 (the double at 88 ends there): the entry tests
    // them, the stores that the watch is off, before it takes anything from the context.
    ASSERT_FALSE(f.split.checked.empty()) << ::testing::PrintToString(f.direct);
    EXPECT_EQ(f.direct[0], "    if (!(windowSpan(s64(c.r[1]) - 96ll, 95ll, 1u) && storeLimit() == kDirectLimit)) { f_checked(c); return; }");
    EXPECT_TRUE(f.has("    { const u32 e = (r1 + 0xFFFFFFA0u); st32w(mem, e, r1); r1 = e; }")) << ::testing::PrintToString(f.direct);
    EXPECT_TRUE(f.has("    st32w(mem, (r1 + 0x00000050u), r3);"));
    EXPECT_TRUE(f.has("    r4 = ld32w(mem, (r1 + 0x00000054u));"));
    EXPECT_TRUE(f.has("    f1 = ldf64w(mem, (r1 + 0x00000058u));"));
    EXPECT_TRUE(std::any_of(f.direct.begin(), f.direct.end(), [](const std::string& l) {
        return l.rfind("    { const u32 e = (r1 + 0x00000008u); st32w(mem, e, r14); st32w(mem, e + 4u, r15);", 0) == 0;
    })) << ::testing::PrintToString(f.direct);
    // No checked access is left, so the store limit goes.
    for (const std::string& l : f.direct) EXPECT_EQ(l.find("wlim"), std::string::npos) << l;
    // The cold copy is the function as it was.
    EXPECT_FALSE(f.split.resumes);
    EXPECT_NE(std::find(f.split.checked.begin(), f.split.checked.end(), "    st32(mem, wlim, (r1 + 0x00000050u), r3);"),
              f.split.checked.end());

    // A load of what a store on the straight line put there takes the value without a test.
    StackFn fw({D(36, 3, 1, 80), D(32, 5, 1, 80)});
    EXPECT_TRUE(fw.has("    r5 = u32(r3);")) << ::testing::PrintToString(fw.direct);
    const StackFn dbl({lis(0, 0x4330), D(36, 0, 1, 80), D(36, 3, 1, 84), D(50, 1, 1, 80)});
    EXPECT_TRUE(dbl.has("    f1 = dbl((u64(r0) << 32) | u32(r3));")) << ::testing::PrintToString(dbl.direct);

    // Loads alone need no watch test.
    std::vector<u32> loads;
    for (u32 i = 0; i < 16; i++) loads.push_back(D(32, 3, 1, 4 * i));
    Fn onlyLoads([&] {
        std::vector<u32> w = loads;
        w.push_back(blr());
        return w;
    }());
    Lines l = onlyLoads.all();
    ASSERT_FALSE(directStackAccesses(l, "g").checked.empty());
    EXPECT_EQ(l[0], "    if (!(windowSpan(s64(c.r[1]), 63ll, 1u))) { g(c); return; }");
}

// Where r1 at an access does not follow from r1 at entry, the access keeps its test.
TEST(Emitter, StackAccessesAfterR1MovesKeepTheirTests) {
    const u32 lwz = D(32, 4, 1, 84), mr31 = x31(1, 31, 1, 444), lwz31 = D(32, 5, 31, 84);
    const std::string checked = "    r4 = ld32(mem, (r1 + 0x00000054u));", direct = "    r4 = ld32w(mem, (r1 + 0x00000054u));";
    struct Case {
        const char* what;
        std::vector<u32> middle;
        std::string expect;
    } cases[] = {
        {"r1 unchanged", {lwz}, direct},
        {"moved by a constant and back", {addi(1, 1, -16), addi(1, 1, 16), lwz}, direct},
        {"loaded from the back chain", {D(37, 1, 1, u32(-16)), D(32, 1, 1, 0), lwz}, checked},
        {"a constant", {lis(1, 0x8170), lwz}, checked},
        {"by a register", {x31(1, 1, 3, 266), lwz}, checked},
        {"a frame of its own size (stwux)", {x31(1, 1, 3, 183), lwz}, checked},
        {"moved on one path only", {bc(12, 2, A + 8, A + 16), addi(1, 1, -16), lwz}, checked},
        {"through a copy taken before it moved", {mr31, lis(1, 0x8170), lwz31}, "    r5 = ld32w(mem, (r31 + 0x00000054u));"},
        {"through a copy of a moved r1", {lis(1, 0x8170), mr31, lwz31}, "    r5 = ld32(mem, (r31 + 0x00000054u));"},
    };
    for (const Case& c : cases) {
        StackFn f(c.middle);
        EXPECT_TRUE(f.has(c.expect)) << c.what << "\n" << ::testing::PrintToString(f.direct);
    }

    // Functions left as they were: too few accesses for the copy, a patch switch, no stack access.
    struct Left {
        const char* what;
        std::vector<u32> words;
    } left[] = {
        {"a prologue and an epilogue", {D(37, 1, 1, u32(-16)), D(36, 31, 1, 12), D(32, 31, 1, 12), addi(1, 1, 16), blr()}},
        {"no stack access", {D(47, 14, 3, 8), D(46, 14, 3, 8), blr()}},
    };
    for (const Left& c : left) {
        Lines l = Fn(c.words).all();
        const Lines before = l;
        EXPECT_TRUE(directStackAccesses(l, "g").checked.empty()) << c.what;
        EXPECT_EQ(l, before) << c.what;
    }
    Fn patched({D(37, 1, 1, u32(-96)), D(47, 14, 1, 8), li(3, 1), D(46, 14, 1, 8), addi(1, 1, 96), blr()});
    patched.rc->patches[A + 8] = {{5, li(3, 2)}};
    Lines l = patched.all();
    EXPECT_TRUE(directStackAccesses(l, "g").checked.empty());
}

// A call reads r1 back: the direct copy goes on where it is what it was, and
// otherwise the cold copy takes over after the call, which the context then
// describes whole.
TEST(Emitter, StackAccessesAfterACallCheckR1) {
    FuncTable g{{0x80004000, Func{"g", 4}}};
    StackFn f({bl(A + 8, 0x80004000), D(32, 4, 1, 84)}, g);
    ASSERT_TRUE(f.split.resumes) << ::testing::PrintToString(f.direct);
    EXPECT_EQ(f.direct[0], "    const u32 entryR1 = c.r[1];");
    EXPECT_EQ(f.direct[1], "    if (!(windowSpan(s64(entryR1) - 96ll, 87ll, 1u) && storeLimit() == kDirectLimit)) { f_checked(c, 0u); return; }");
    const auto call = std::find_if(f.direct.begin(), f.direct.end(), [](const std::string& l) { return l.find("f_80004000(c);") != std::string::npos; });
    ASSERT_NE(call, f.direct.end());
    EXPECT_NE(call->find(" r1 = c.r[1];"), std::string::npos) << *call;
    EXPECT_EQ(call[1], "    if (r1 != entryR1 + 0xFFFFFFA0u) { f_checked(c, 1u); return; }");
    EXPECT_EQ(call[2], "    r4 = ld32w(mem, (r1 + 0x00000054u));");
    // The cold copy dispatches on where it is entered, after its locals.
    const Lines& cold = f.split.checked;
    const auto dispatch = std::find(cold.begin(), cold.end(), "    switch (at) { case 1u: goto R_1; default: break; }");
    ASSERT_NE(dispatch, cold.end()) << ::testing::PrintToString(cold);
    EXPECT_TRUE(std::all_of(cold.begin(), dispatch, [](const std::string& l) { return Fn::isDeclaration(l); }));
    const auto resume = std::find(cold.begin(), cold.end(), "R_1:;");
    ASSERT_NE(resume, cold.end());
    EXPECT_NE(resume[-1].find("f_80004000(c);"), std::string::npos);
    EXPECT_EQ(resume[1], "    r4 = ld32(mem, (r1 + 0x00000054u));");

    // A read-back followed by more than read-backs (mfspr's value): r1 is not checked there,
    // and what follows keeps its tests.
    StackFn spr({x31(3, 1008 & 31, 1008 >> 5, 339), D(32, 4, 1, 84)});
    EXPECT_FALSE(spr.split.resumes);
    EXPECT_TRUE(spr.has("    r4 = ld32(mem, (r1 + 0x00000054u));")) << ::testing::PrintToString(spr.direct);
}

TEST(Emitter, BranchTargets) {
    FuncTable other{{0x80004000, Func{"g", 4}}};
    // A branch to the function's own start is a loop: a polled goto, not a recursive call.
    EXPECT_EQ(Fn({nop(), b(A + 4, A)}).lines(),
              (Lines{"L_80003100:;", "    r0 = r0 | 0x0u;",
                     "    { if (irqWaiting(g_irqPending, c)) { c.r[0] = r0; pollIrq(c); } goto L_80003100; }"}));
    EXPECT_EQ(Fn({bc(12, 2, A, A)}).lines(),
              (Lines{"L_80003100:;", "    if ((cr0 & 2u)) { if (irqWaiting(g_irqPending, c)) { pollIrq(c); } goto L_80003100; }",
                     "    { c.call(0x80003104u); return; }"}));
    // A branch to itself also polls.
    EXPECT_EQ(Fn({nop(), b(A + 4, A + 4)}).lines()[2],
              "    { if (irqWaiting(g_irqPending, c)) { c.r[0] = r0; pollIrq(c); } goto L_80003104; }");
    // bl to a label of the function where no function starts (the get-address idiom
    // bcl 20,31,1f; 1: mflr) sets LR and goes on at the label.
    EXPECT_EQ(Fn({bl(A, A + 4), blr()}, other).lines(),
              (Lines{"    lr = 0x80003104u;", "    goto L_80003104;", "L_80003104:;", "    { c.lr = lr; return; }"}));
    EXPECT_EQ(Fn({bc(20, 31, A, A + 4, true), x31(31, 8, 0, 339), blr()}).lines()[1], "    goto L_80003104;");
    // Where a function does start, bl is a call.
    EXPECT_EQ(Fn({bl(A, A + 4), blr()}, FuncTable{{A + 4, Func{"inner", 4}}}).lines()[1],
              "    { c.lr = lr; f_80003104(c); }");
    // Out of the function: direct tail call when a function starts there, else through the context.
    EXPECT_EQ(Fn({b(A, 0x80004000)}, other).lines(), (Lines{"    { f_80004000(c); return; }"}));
    EXPECT_EQ(Fn({b(A, 0x80004010)}, other).lines(), (Lines{"    { c.call(0x80004010u); return; }"}));
    EXPECT_EQ(Fn({bc(12, 0, A, 0x80004000), blr()}, other).lines()[0], "    if ((cr0 & 8u)) { f_80004000(c); return; }");
    // A conditional call stores LR even when the condition is false.
    EXPECT_EQ(Fn({bc(4, 1, A, 0x80004000, true), blr()}, other).lines(),
              (Lines{"    lr = 0x80003104u;",
                     "    if (!(cr0 & 4u)) { c.lr = lr; f_80004000(c); cr0 = c.cr[0]; lr = c.lr; }",
                     "    { c.lr = lr; return; }"}));
    // Several branches to one address give one label.
    Lines l = Fn({bc(12, 0, A, A + 12), bc(4, 0, A + 4, A + 12), nop(), blr()}).lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), "L_8000310C:;"), 1);
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind("L_", 0) == 0; }), 1);
}

TEST(Emitter, IndirectBranches) {
    struct Case {
        u32 word;
        Lines lines;
    } cases[] = {
        {xl(16, 0, 16), {"    ctr = ctr - 1;", "    if (ctr != 0) { c.ctr = ctr; return; }"}},  // bdnzlr
        {xl(12, 2, 16), {"    if ((cr0 & 2u)) { return; }"}},                                    // beqlr
        {xl(20, 0, 16, true), {"    { const u32 t = lr; lr = 0x80003104u; c.lr = lr; c.call(t); }"}},  // blrl
        {bctrl(), {"    lr = 0x80003104u;", "    { c.lr = lr; c.call(ctr); }"}},
        {xl(16, 0, 528), {"    { c.call(ctr); return; }"}},  // a decrementing BO is ignored
        {xl(12, 1, 528), {"    if ((cr0 & 4u)) { c.call(ctr); return; }"}},
    };
    for (const auto& c : cases) {
        Lines got = Fn({c.word, blr()}).lines();
        got.pop_back();
        EXPECT_EQ(got, c.lines);
    }
    EXPECT_EQ(Fn({bctr()}).lines(), (Lines{"    { c.call(ctr); return; }"}));
}

// Only b and a bclr or bcctr that neither tests CR nor touches CTR end a function
// by themselves; bdnzlr and bdzlr (BO 16, 18) go on into the next function when
// CTR says not to return.
TEST(Emitter, FallThroughToTheNextFunction) {
    FuncTable next{{A + 8, Func{"g", 4}}};
    struct Case {
        const char* what;
        u32 last;
        bool falls;
    } cases[] = {
        {"blr", blr(), false},
        {"bctr", bctr(), false},
        {"b", b(A + 4, 0x80009000), false},
        {"ba", 18u << 26 | 2 | 0x100, false},
        {"blr hinted (BO 21)", xl(21, 0, 16), false},
        {"bcctr BO 20", xl(20, 3, 528), false},
        {"beqlr", xl(12, 2, 16), true},
        {"bdnzlr", xl(16, 0, 16), true},
        {"bdzlr", xl(18, 0, 16), true},
        {"bdnzlr hinted (BO 17)", xl(17, 0, 16), true},
        {"bdnz", bc(16, 0, A + 4, A), true},
        {"bl", bl(A + 4, 0x80009000), true},
        {"bc BO 20", bc(20, 0, A + 4, 0x80009000), true},
        {"rfi", xl(0, 0, 50), true},
        {"nop", nop(), true},
    };
    for (const auto& c : cases) {
        Lines got = Fn({nop(), c.last, blr()}, next).lines(8);
        const bool falls = got.back().find("f_80003108(c); return; }") != std::string::npos;
        EXPECT_EQ(falls, c.falls) << c.what;
    }
    // bdnzlr at the end: returns while CTR is not zero, else runs on into g.
    EXPECT_EQ(Fn({x31(3, 9, 0, 467), xl(16, 0, 16), blr()}, next).lines(8),
              (Lines{"    ctr = r3;", "    ctr = ctr - 1;", "    if (ctr != 0) { c.ctr = ctr; return; }",
                     "    { c.ctr = ctr; f_80003108(c); return; }"}));
    EXPECT_EQ(Fn({x31(3, 9, 0, 467), xl(18, 0, 16), blr()}, next).lines(8)[2], "    if (ctr == 0) { c.ctr = ctr; return; }");
    EXPECT_EQ(Fn({nop(), nop()}).lines().back(), "    { c.r[0] = r0; c.call(0x80003108u); return; }");
}

TEST(Emitter, PatchSwitch) {
    Fn f({nop(), li(3, 1), b(A + 8, A + 4)});
    f.rc->patches[A + 4] = {{5, li(3, 2)}, {9, 1u << 26}, {64, li(3, 4)}};
    EXPECT_EQ(f.lines(), (Lines{
                             "    r0 = r0 | 0x0u;",
                             "L_80003104:;",
                             "    if (g_patches[5]) {",
                             "    r3 = 0u + 0x00000002u;",
                             "    } else if (g_patches[9]) {",
                             "    { c.r[0] = r0; c.r[3] = r3; c.unimplemented(0x80003104u, 0x04000000u); } // op1",
                             // Switch 64 is past the runtime's array and can never be on: left out.
                             "    } else {",
                             "    r3 = 0u + 0x00000001u;",
                             "    }",
                             "    { if (irqWaiting(g_irqPending, c)) { c.r[0] = r0; c.r[3] = r3; pollIrq(c); } goto L_80003104; }",
                         }));
    EXPECT_EQ(f.rc->unsupported.at("op1"), 1u);
}

TEST(Emitter, JumpTableSwitch) {
    Fn f({nop(), bctr(), nop(), blr()});
    f.rc->jumpTables[A + 4] = {A + 12, A + 8, A + 12, A, 0x80009000};
    Lines got = f.lines();
    EXPECT_EQ(got[0], "L_80003100:;");
    EXPECT_EQ(got[2], "    switch (ctr) { case 0x80003100u: goto L_80003100; case 0x80003108u: goto L_80003108; case "
                      "0x8000310Cu: goto L_8000310C; default: c.r[0] = r0; c.call(ctr); return; }");
    Fn none({bctr(), blr()});
    none.rc->jumpTables[A] = {0x80009000};
    EXPECT_EQ(none.lines()[0], "    switch (ctr) {  default: c.call(ctr); return; }");
}

TEST(Emitter, UntranslatableWordsAreCountedNotFatal) {
    Fn f({1u << 26 | 5, 31u << 26 | 20u << 1, 63u << 26 | 24u << 1, 4u << 26 | 992u << 1, 1u << 26, blr()});
    Lines got = f.lines();
    EXPECT_EQ(got[0], "    { c.unimplemented(0x80003100u, 0x04000005u); } // op1");
    EXPECT_EQ(got[1], "    { c.unimplemented(0x80003104u, 0x7C000028u); } // op31 xo20");
    EXPECT_EQ(f.rc->unsupported.at("op1"), 2u);
    EXPECT_EQ(f.rc->unsupported.at("op31 xo20"), 1u);
    EXPECT_EQ(f.rc->unsupported.size(), 4u);
}

}  // namespace
}  // namespace tkrc::detail
