// The function emitter: instruction lines, labels, branch forms, loops, patch
// switches, jump-table switches, fall-through and untranslatable words.
#include <gtest/gtest.h>

#include <algorithm>

#include "ppc_builder.h"
#include "recompiler/func_emitter.h"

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
    Lines lines(u32 size = 0) {
        FuncEmitter em(*rc, A, size ? size : rc->funcs.at(A).size);
        return em.translate();
    }
};

TEST(Emitter, CountedLoopExample) {
    Fn f({li(3, 0), addi(3, 3, 1), cmplwi(0, 3, 10), bc(12, 0, A + 12, A + 4), blr()});
    EXPECT_EQ(f.lines(), (Lines{
                             "    c.r[3] = 0u + 0x00000000u;",
                             "L_80003104:;",
                             "    c.r[3] = c.r[3] + 0x00000001u;",
                             "    c.cmpu(0, c.r[3], 0xAu);",
                             "    if (c.crbit(0)) { c.poll(); goto L_80003104; }",
                             "    return;",
                         }));
}

TEST(Emitter, SingleInstructionLines) {
    struct Case {
        const char* what;
        u32 word;
        Lines lines;
    } cases[] = {
        {"lis", lis(3, 0x8000), {"    c.r[3] = 0u + 0x80000000u;"}},
        {"addi -1", addi(3, 3, -1), {"    c.r[3] = c.r[3] + 0xFFFFFFFFu;"}},
        {"cmpwi", D(11, 0, 3, 0xFFFF), {"    c.cmps(0, s32(c.r[3]), -1);"}},
        {"cmplwi cr7", D(10, 28, 3, 0xFFFF), {"    c.cmpu(7, c.r[3], 0xFFFFu);"}},
        {"nop", nop(), {"    c.r[0] = c.r[0] | 0x0u;"}},
        {"oris", D(25, 4, 5, 0x1234), {"    c.r[5] = c.r[4] | 0x12340000u;"}},
        {"andi.", D(28, 4, 5, 0x8001), {"    c.r[5] = c.r[4] & 0x8001u;", "    c.setCr0(s32(c.r[5]));"}},
        {"addic.", D(13, 3, 4, 0xFFFF),
         {"    { const u32 s = c.r[4]; c.r[3] = s + 0xFFFFFFFFu; c.ca = c.r[3] < s; }", "    c.setCr0(s32(c.r[3]));"}},
        {"subfic", D(8, 3, 0, 100), {"    { const u32 s = c.r[0]; c.r[3] = 0x00000064u - s; c.ca = s <= 0x00000064u; }"}},
        // Multiplies and negation wrap in unsigned arithmetic: no signed overflow in the output.
        {"mulli", D(7, 3, 4, 0xFFFD), {"    c.r[3] = c.r[4] * 0xFFFFFFFDu;"}},
        {"mullw", x31(3, 4, 5, 235), {"    c.r[3] = c.r[4] * c.r[5];"}},
        {"mullwo.", x31(3, 4, 5, 235 | 512, true), {"    c.r[3] = c.r[4] * c.r[5];", "    c.setCr0(s32(c.r[3]));"}},
        {"neg", x31(3, 4, 0, 104), {"    c.r[3] = 0u - c.r[4];"}},
        {"rlwinm 16..31", rlwinm(3, 4, 0, 16, 31), {"    c.r[3] = c.rotl(c.r[4], 0) & 0x0000FFFFu;"}},
        {"rlwinm. wrap", rlwinm(3, 4, 31, 31, 0, true),
         {"    c.r[3] = c.rotl(c.r[4], 31) & 0x80000001u;", "    c.setCr0(s32(c.r[3]));"}},
        {"rlwimi whole", rlwimi(3, 4, 8, 0, 31), {"    c.r[3] = (c.rotl(c.r[4], 8) & 0xFFFFFFFFu) | (c.r[3] & 0x00000000u);"}},
        {"lwzu r3,4(r3)", D(33, 3, 3, 4), {"    { const u32 e = (c.r[3] + 0x00000004u); c.r[3] = rd32(e); c.r[3] = e; }"}},
        {"stwu r1,-16(r1)", D(37, 1, 1, 0xFFF0), {"    { const u32 e = (c.r[1] + 0xFFFFFFF0u); wr32(e, c.r[1]); c.r[1] = e; }"}},
        {"lha r0 base", D(42, 5, 0, 8), {"    c.r[5] = u32(s16(rd16((0u + 0x00000008u))));"}},
        {"lmw", D(46, 29, 1, 8), {"    { u32 e = (c.r[1] + 0x00000008u); for (int i = 29; i < 32; i++, e += 4) c.r[i] = rd32(e); }"}},
        {"lfs", D(48, 1, 3, 4), {"    c.setSingle(1, rdf32((c.r[3] + 0x00000004u)));"}},
        {"psq_lu", 57u << 26 | 2u << 21 | 3u << 16 | 1u << 15 | 5u << 12 | 0xFF8,
         {"    { const u32 e = (c.r[3] + 0xFFFFFFF8u); c.psqLoad(2, e, 1, 5); c.r[3] = e; }"}},
        {"crxor clear", xl(6, 6, 193) | 6u << 11, {"    c.setCrbit(6, (c.crbit(6) ^ c.crbit(6)));"}},
        {"mcrf", xl(7 << 2, 1 << 2, 0), {"    c.cr[7] = c.cr[1];"}},
        {"isync", xl(0, 0, 150), {"    // isync/rfi"}},
        {"twi", 3u << 26, {"    // twi"}},
        {"mflr", x31(0, 8, 0, 339), {"    c.r[0] = c.lr;"}},
        {"mtctr", x31(5, 9, 0, 467), {"    c.ctr = c.r[5];"}},
        {"mfspr hid2", x31(3, 920 & 31, 920 >> 5, 339), {"    c.r[3] = c.mfspr(920);"}},
        {"mtspr gqr3", x31(4, 915 & 31, 915 >> 5, 467), {"    c.gqr[3] = c.r[4];"}},
        {"mtcrf", 31u << 26 | 4u << 21 | 0x80u << 12 | 144u << 1, {"    c.mtcrf(0x80, c.r[4]);"}},
        {"lwzx a=0", x31(3, 0, 5, 23), {"    c.r[3] = rd32((0u + c.r[5]));"}},
        {"stwux", x31(3, 3, 5, 183), {"    { const u32 e = (c.r[3] + c.r[5]); wr32(e, c.r[3]); c.r[3] = e; }"}},
        {"srawi.", x31(4, 3, 4, 824, true), {"    c.sraw(3, c.r[4], 4);", "    c.setCr0(s32(c.r[3]));"}},
        {"mcrxr cr2", x31(8, 0, 0, 512),
         {"    c.cr[2] = u8((c.so << 3) | (c.ov << 2) | (c.ca << 1)); c.so = 0; c.ov = 0; c.ca = 0;"}},
        {"mftb", x31(3, 268 & 31, 268 >> 5, 371), {"    c.r[3] = c.mftb(268);"}},
        {"lfsux", x31(1, 3, 4, 567), {"    { const u32 e = (c.r[3] + c.r[4]); c.setSingle(1, rdf32(e)); c.r[3] = e; }"}},
        {"stfiwx a=0", x31(3, 0, 4, 983), {"    wr32((0u + c.r[4]), u32(bits64(c.f[3])));"}},
        {"dcbz", x31(0, 3, 4, 1014), {"    c.dcbz((c.r[3] + c.r[4]));"}},
        {"sync", x31(0, 0, 0, 598), {"    // cache/sync"}},
        {"mfsr", x31(3, 5, 0, 595), {"    // sr access"}},
        {"tw", x31(4, 3, 3, 4), {"    // tw"}},
        // Floating point: singles rounded once into both slots, doubles into slot 0.
        {"fadds.", af(59, 1, 2, 3, 0, 21, true), {"    c.setSingle(1, float(c.f[2] + c.f[3]));", "    c.setCr1();"}},
        {"fmadd", af(63, 1, 2, 3, 4, 29), {"    c.f[1] = fma_(c.f[2], c.f[4], c.f[3]);"}},
        {"fnmsubs", af(59, 1, 2, 3, 4, 30), {"    c.setSingle(1, float(-fma_(c.f[2], c.f[4], -c.f[3])));"}},
        {"fsel", af(63, 1, 2, 3, 4, 23), {"    c.f[1] = (c.f[2] >= 0.0) ? c.f[4] : c.f[3];"}},
        {"fcmpo cr3", 63u << 26 | 12u << 21 | 2u << 16 | 3u << 11 | 32u << 1, {"    c.fcmp(3, c.f[2], c.f[3], true);"}},
        {"fctiwz", 63u << 26 | 1u << 21 | 3u << 11 | 15u << 1, {"    c.f[1] = c.fctiw(c.f[3], 1);"}},
        {"mffs.", 63u << 26 | 1u << 21 | 583u << 1 | 1, {"    c.f[1] = dbl(u64(c.fpscr));", "    c.setCr1();"}},
        {"mtfsb1.", 63u << 26 | 3u << 21 | 38u << 1 | 1, {"    // fpscr bit op"}},
        // Paired singles: both slots from the old values, then both written.
        {"ps_sum0 d=b", af(4, 3, 2, 3, 4, 10),
         {"    { const double v0 = double(float(c.f[2] + c.ps1[3])), v1 = double(float(c.ps1[4])); c.f[3] = v0; "
          "c.ps1[3] = v1; }"}},
        {"ps_merge10 d=a", 4u << 26 | 2u << 21 | 2u << 16 | 3u << 11 | 592u << 1,
         {"    { const double v0 = c.ps1[2], v1 = c.f[3]; c.f[2] = v0; c.ps1[2] = v1; }"}},
        {"ps_cmpo1 cr3", 4u << 26 | 12u << 21 | 2u << 16 | 3u << 11 | 96u << 1, {"    c.fcmp(3, c.ps1[2], c.ps1[3], true);"}},
        {"psq_stux", 4u << 26 | 1u << 21 | 3u << 16 | 4u << 11 | 1u << 10 | 2u << 7 | 39u << 1,
         {"    { const u32 e = (c.r[3] + c.r[4]); c.psqStore(1, e, 1, 2); c.r[3] = e; }"}},
        {"psq_lx a=0", 4u << 26 | 1u << 21 | 4u << 11 | 1u << 7 | 6u << 1,
         {"    { const u32 e = (0u + c.r[4]); c.psqLoad(1, e, 0, 1); }"}},
        {"dcbz_l a=0", 4u << 26 | 4u << 11 | 1014u << 1, {"    c.dcbz(0u + c.r[4]);"}},
    };
    for (const auto& c : cases) {
        Fn f({c.word, blr()});
        Lines got = f.lines();
        ASSERT_FALSE(got.empty());
        got.pop_back();  // return;
        EXPECT_EQ(got, c.lines) << c.what;
    }
}

TEST(Emitter, BranchConditions) {
    struct Case {
        u32 bo;
        Lines lines;
    } cases[] = {
        {20, {"    goto L_80003108;"}},
        {21, {"    goto L_80003108;"}},
        {16, {"    c.ctr--;", "    if (c.ctr != 0) goto L_80003108;"}},
        {18, {"    c.ctr--;", "    if (c.ctr == 0) goto L_80003108;"}},
        {12, {"    if (c.crbit(2)) goto L_80003108;"}},
        {4, {"    if (!c.crbit(2)) goto L_80003108;"}},
        {8, {"    c.ctr--;", "    if (c.ctr != 0 && c.crbit(2)) goto L_80003108;"}},
        {0, {"    c.ctr--;", "    if (c.ctr != 0 && !c.crbit(2)) goto L_80003108;"}},
    };
    for (const auto& c : cases) {
        Fn f({bc(c.bo, 2, A, A + 8), nop(), blr()});
        Lines got = f.lines();
        Lines head(got.begin(), got.begin() + long(c.lines.size()));
        EXPECT_EQ(head, c.lines) << "BO " << c.bo;
        EXPECT_EQ(got[c.lines.size() + 1], "L_80003108:;") << "BO " << c.bo;
    }
}

TEST(Emitter, BranchTargets) {
    FuncTable other{{0x80004000, Func{"g", 4}}};
    // A branch to the function's own start is a loop: a polled goto, not a recursive call.
    EXPECT_EQ(Fn({nop(), b(A + 4, A)}).lines(),
              (Lines{"L_80003100:;", "    c.r[0] = c.r[0] | 0x0u;", "    { c.poll(); goto L_80003100; }"}));
    EXPECT_EQ(Fn({bc(12, 2, A, A)}).lines(), (Lines{"L_80003100:;", "    if (c.crbit(2)) { c.poll(); goto L_80003100; }",
                                                    "    c.call(0x80003104u); return;"}));
    // A branch to itself also polls.
    EXPECT_EQ(Fn({nop(), b(A + 4, A + 4)}).lines()[2], "    { c.poll(); goto L_80003104; }");
    // bl inside the function is a call (through the context: no function starts there), not a goto.
    EXPECT_EQ(Fn({bl(A, A + 4), blr()}, other).lines(), (Lines{"    c.lr = 0x80003104u;", "    c.call(0x80003104u);", "    return;"}));
    // Out of the function: direct tail call when a function starts there, else through the context.
    EXPECT_EQ(Fn({b(A, 0x80004000)}, other).lines(), (Lines{"    f_80004000(c); return;"}));
    EXPECT_EQ(Fn({b(A, 0x80004010)}, other).lines(), (Lines{"    c.call(0x80004010u); return;"}));
    EXPECT_EQ(Fn({bc(12, 0, A, 0x80004000), blr()}, other).lines()[0], "    if (c.crbit(0)) { f_80004000(c); return; }");
    // A conditional call stores LR even when the condition is false.
    EXPECT_EQ(Fn({bc(4, 1, A, 0x80004000, true), blr()}, other).lines(),
              (Lines{"    c.lr = 0x80003104u;", "    if (!c.crbit(1)) { f_80004000(c); }", "    return;"}));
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
        {xl(16, 0, 16), {"    c.ctr--;", "    if (c.ctr != 0) return;"}},                         // bdnzlr
        {xl(12, 2, 16), {"    if (c.crbit(2)) return;"}},                                         // beqlr
        {xl(20, 0, 16, true), {"    { const u32 t = c.lr; c.lr = 0x80003104u; if (true) c.call(t); }"}},  // blrl
        {bctrl(), {"    c.lr = 0x80003104u; if (true) c.call(c.ctr);"}},
        {xl(16, 0, 528), {"    if (true) { c.call(c.ctr); return; }"}},  // a decrementing BO is ignored
        {xl(12, 1, 528), {"    if (c.crbit(1)) { c.call(c.ctr); return; }"}},
    };
    for (const auto& c : cases) {
        Lines got = Fn({c.word, blr()}).lines();
        got.pop_back();
        EXPECT_EQ(got, c.lines);
    }
    EXPECT_EQ(Fn({bctr()}).lines(), (Lines{"    if (true) { c.call(c.ctr); return; }"}));
}

TEST(Emitter, FallThroughToTheNextFunction) {
    FuncTable next{{A + 8, Func{"g", 4}}};
    struct Case {
        u32 last;
        bool falls;
    } cases[] = {
        {blr(), false}, {bctr(), false}, {b(A + 4, 0x80009000), false}, {18u << 26 | 2 | 0x100, false},
        {xl(21, 0, 16), false}, {xl(12, 2, 16), true}, {bc(16, 0, A + 4, A), true}, {bl(A + 4, 0x80009000), true},
        {bc(20, 0, A + 4, 0x80009000), true}, {xl(0, 0, 50), true}, {nop(), true},
    };
    for (const auto& c : cases) {
        Lines got = Fn({nop(), c.last, blr()}, next).lines(8);
        bool falls = got.back() == "    f_80003108(c); return;";
        EXPECT_EQ(falls, c.falls) << std::hex << c.last;
    }
    EXPECT_EQ(Fn({nop(), nop()}).lines().back(), "    c.call(0x80003108u); return;");
}

TEST(Emitter, PatchSwitch) {
    Fn f({nop(), li(3, 1), b(A + 8, A + 4)});
    f.rc->patches[A + 4] = {{5, li(3, 2)}, {9, 1u << 26}, {64, li(3, 4)}};
    EXPECT_EQ(f.lines(), (Lines{
                             "    c.r[0] = c.r[0] | 0x0u;",
                             "L_80003104:;",
                             "    if (g_patches[5]) {",
                             "    c.r[3] = 0u + 0x00000002u;",
                             "    } else if (g_patches[9]) {",
                             "    c.unimplemented(0x80003104u, 0x04000000u); // op1",
                             // Switch 64 is past the runtime's array and can never be on: left out.
                             "    } else {",
                             "    c.r[3] = 0u + 0x00000001u;",
                             "    }",
                             "    { c.poll(); goto L_80003104; }",
                         }));
    EXPECT_EQ(f.rc->unsupported.at("op1"), 1u);
}

TEST(Emitter, JumpTableSwitch) {
    Fn f({nop(), bctr(), nop(), blr()});
    f.rc->jumpTables[A + 4] = {A + 12, A + 8, A + 12, A, 0x80009000};
    Lines got = f.lines();
    EXPECT_EQ(got[0], "L_80003100:;");
    EXPECT_EQ(got[2], "    if (true) { switch (c.ctr) { case 0x80003100u: goto L_80003100; case 0x80003108u: goto "
                      "L_80003108; case 0x8000310Cu: goto L_8000310C; default: c.call(c.ctr); return; } }");
    Fn none({bctr(), blr()});
    none.rc->jumpTables[A] = {0x80009000};
    EXPECT_EQ(none.lines()[0], "    if (true) { switch (c.ctr) {  default: c.call(c.ctr); return; } }");
}

TEST(Emitter, UntranslatableWordsAreCountedNotFatal) {
    Fn f({1u << 26 | 5, 31u << 26 | 20u << 1, 63u << 26 | 24u << 1, 4u << 26 | 992u << 1, 1u << 26, blr()});
    Lines got = f.lines();
    EXPECT_EQ(got[0], "    c.unimplemented(0x80003100u, 0x04000005u); // op1");
    EXPECT_EQ(got[1], "    c.unimplemented(0x80003104u, 0x7C000028u); // op31 xo20");
    EXPECT_EQ(f.rc->unsupported.at("op1"), 2u);
    EXPECT_EQ(f.rc->unsupported.at("op31 xo20"), 1u);
    EXPECT_EQ(f.rc->unsupported.size(), 4u);
}

}  // namespace
}  // namespace tkrc::detail
