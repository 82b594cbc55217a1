// The interrupt poll at a loop's back edge, run: hand-assembled loops are
// recompiled and built into a module whose runtime table routes the poll's
// slow path here. Whenever the poll fires, the context must hold every guest
// register as the processor has it at that edge, also the ones the loop keeps
// in locals that nothing reads again; and the loop must go on to the result it
// has without interrupts (handlers run on the interrupt context, so the poll
// reads nothing back).
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <bit>
#include <iterator>
#include <string>
#include <vector>

#include "ppc_builder.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "recompiler/recompiler.h"
#include "support/child_run.h"
#include "support/module_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace rctest;
using recomp::Ctx;

constexpr u32 A = 0x80003100;
constexpr u32 kData = 0x80200000;  // the loop's two singles: step, start

constexpr u32 x31(u32 d, u32 a, u32 b, u32 xo) { return 31u << 26 | d << 21 | a << 16 | b << 11 | xo << 1; }
constexpr u32 add(u32 d, u32 a, u32 b) { return x31(d, a, b, 266); }
constexpr u32 addc(u32 d, u32 a, u32 b) { return x31(d, a, b, 10); }
constexpr u32 xor_(u32 a, u32 s, u32 b) { return x31(s, a, b, 316); }
constexpr u32 mr(u32 a, u32 s) { return x31(s, a, s, 444); }
constexpr u32 cmplw(u32 f, u32 a, u32 b) { return x31(f << 2, a, b, 32); }
constexpr u32 mtctr(u32 s) { return x31(s, 9, 0, 467); }
constexpr u32 lfs(u32 d, u32 a, u32 off) { return D(48, d, a, off); }
constexpr u32 fadds(u32 d, u32 a, u32 b) { return 59u << 26 | d << 21 | a << 16 | b << 11 | 21u << 1; }

// f(n = r3, data = r4): a loop of n rounds, closed by bdnz or by a compare of
// the round with n. r10 (and r9 in the compare form) is set before the loop and
// never read, r6 and r7 are computed in it and never read; CA, CR0 and f1
// change every round.
std::vector<u32> loopWords(u32 at, bool counted) {
    std::vector<u32> w = {
        lfs(2, 4, 0),                    // f2 = step
        lfs(1, 4, 4),                    // f1 = start
        lis(5, 0xFFFF),                  // r5 = 0xFFFF0000
        li(10, 0x1234),                  // r10: nothing reads it again
        li(4, 0),                        // r4 = sum
        li(8, 0),                        // r8 = i
        counted ? mtctr(3) : li(9, 7),   // r9: nothing reads it again
        addi(8, 8, 1),                   // at + 0x1C: i++
        add(4, 4, 8),                    // sum += i
        addc(6, 4, 5),                   // r6 = sum + r5, CA set from sum 0x10000 on
        xor_(7, 6, 8),                   // r7 = r6 ^ i
        fadds(1, 1, 2),                  // f1 += step
        cmplw(0, 7, 4),                  // CR0 from r7 against sum
    };
    if (counted) {
        w.push_back(bc(16, 0, at + 0x34, at + 0x1C));  // bdnz
    } else {
        w.push_back(cmplw(1, 8, 3));
        w.push_back(bc(12, 4, at + 0x38, at + 0x1C));  // blt cr1
    }
    w.push_back(mr(3, 4));
    w.push_back(blr());
    return w;
}

// g(n = r3): r22-r29 set before a counted loop of n rounds and never changed; r4
// counts the rounds. Eight adjacent words the compiler may keep as one wide vector
// register across the loop, so a poll that does not keep the wide registers whole
// loses half of them.
constexpr u32 kWide = A + 0x200;
std::vector<u32> wideWords() {
    std::vector<u32> w;
    for (u32 r = 22; r <= 29; r++) w.push_back(li(r, int(0x0E00 * (r - 21) + r)));
    w.push_back(mtctr(3));                            // kWide + 0x20
    w.push_back(li(4, 0));                            // kWide + 0x24
    w.push_back(addi(4, 4, 1));                       // kWide + 0x28: r4++
    w.push_back(bc(16, 0, kWide + 0x2C, kWide + 0x28)); // bdnz
    w.push_back(blr());
    return w;
}

// h(n = r3, data = r4): the registers hold a floating-point value of every form
// while a counted loop of n rounds polls: f3 a double that is no single, f4 a
// double whose second slot is another value, f5 paired singles whose halves
// differ (changed every round by ps_add), f6 a single in both slots. r8 counts
// the rounds.
constexpr u32 kFloats = A + 0x300;
constexpr u32 lfd(u32 d, u32 a, u32 off) { return D(50, d, a, off); }
constexpr u32 psq_l(u32 d, u32 a, u32 off) { return D(56, d, a, off & 0xFFF); }  // W 0, GQR0
constexpr u32 ps_add(u32 d, u32 a, u32 b) { return 4u << 26 | d << 21 | a << 16 | b << 11 | 21u << 1; }
std::vector<u32> floatWords() {
    return {
        lfd(3, 4, 8),                             // f3 = 1/3
        lfd(4, 4, 16),                            // f4 = 2.0; its second slot is left as it was
        psq_l(5, 4, 24),                          // f5 = (1.5, -2.25)
        lfs(6, 4, 32),                            // f6 = 0.5 in both slots
        mtctr(3),
        li(8, 0),
        addi(8, 8, 1),                            // kFloats + 0x18: r8++
        ps_add(5, 5, 6),                          // f5 += (0.5, 0.5)
        bc(16, 0, kFloats + 0x20, kFloats + 0x18),  // bdnz
        blr(),
    };
}

// Loops inside loops: the inner loop, counted by r29 from 0 to 4, runs a bounded number of rounds
// per entry and loses its poll, so the loop around it must keep its own, whatever way the inner
// loop lies and whatever else counts its rounds; otherwise nests of such loops run the product of
// their counts between two polls. The first four return their outer counter r30. In the last two
// the outer loop's second round enters the inner loop past its counter's set-up, with r29 at -996,
// where it runs 1,000 rounds: it must keep its poll, or it runs them all without one (and the
// host compiler, told that r29 is below 4 there, may compute the rest wrong). They return r28,
// the rounds of the inner loop.
constexpr u32 kNests = A + 0x400;
constexpr u32 bne(u32 from, u32 to) { return bc(4, 2, from, to); }
constexpr u32 beq(u32 from, u32 to) { return bc(12, 2, from, to); }
// The nest whose outer loop's second round jumps from O (at + 0x0C) to at + entry, past the
// inner loop's "li r29,0" at + 0x14, with r29 at -996 from the round before.
std::vector<u32> secondEntry(u32 at, u32 entry) {
    return {
        li(30, 0), li(29, 0), li(28, 0),
        cmplwi(1, 30, 1),                             // at + 0x0C: O
        bc(12, 6, at + 0x10, at + entry),             // beq cr1: the second entry
        li(29, 0),                                    // the set-up
        addi(28, 28, 1),                              // at + 0x18: H
        addi(29, 29, 1),                              // at + 0x1C: M
        cmplwi(0, 29, 4), bne(at + 0x24, at + 0x18),
        addi(30, 30, 1), li(29, -996),
        cmplwi(0, 30, 3), bne(at + 0x34, at + 0x0C),
        mr(3, 28), blr(),
    };
}
struct Nest {
    const char* name;
    std::vector<u32> words;
    u32 result;
    size_t polls;  // with an interrupt pending all along
};
std::vector<Nest> nests() {
    const u32 n = kNests, o = kNests + 0x100, s = kNests + 0x200, t = kNests + 0x300;
    return {
        // li r30,0; li r29,0; inner: r29++ until 4; r30++; back to li r29,0 until r30 is 4: the outer
        // back edge polls after rounds 1 to 3.
        {"nested_loops",
         {li(30, 0), li(29, 0), addi(29, 29, 1), cmplwi(0, 29, 4), bne(n + 0x10, n + 0x08), addi(30, 30, 1),
          cmplwi(0, 30, 4), bne(n + 0x1C, n + 0x04), mr(3, 30), blr()},
         4, 3},
        // The same with the inner loop after the outer one's return, reached by a jump forward and left
        // by a jump back, which polls too: 4 polls there, 3 at the outer back edge.
        {"inner_loop_out_of_line",
         {li(30, 0), li(29, 0), b(o + 0x08, o + 0x20), addi(30, 30, 1), cmplwi(0, 30, 4), bne(o + 0x14, o + 0x04),
          mr(3, 30), blr(), addi(29, 29, 1), cmplwi(0, 29, 4), bne(o + 0x28, o + 0x20), b(o + 0x2C, o + 0x0C)},
         4, 7},
        // The outer loop counted in the inner one, r30 to 16 there: it leaves from the inner loop in its
        // fourth round, its back edge (an unconditional jump) polling after rounds 1 to 3.
        {"outer_counted_inside",
         {li(30, 0), li(29, 0), addi(30, 30, 1), cmplwi(0, 30, 16), beq(s + 0x10, s + 0x24), addi(29, 29, 1),
          cmplwi(0, 29, 4), bne(s + 0x1C, s + 0x08), b(s + 0x20, s + 0x04), mr(3, 30), blr()},
         16, 3},
        // An enclosing loop's back edge (to A, from D) inside the counted loop, which holds both its ends
        // (A through X's jump back, D through D's own jump back to the addition): r29 counts to 6 at T.
        // li r30,0; li r29,0; A: r30++; B: X: back to A the first time; T: r29++ until 6; C: back to B while
        // r29 < 3; D: back to A when r29 is 4; back to T. X's round misses the addition and keeps its poll,
        // which fires once; every round through D passes it, so D polls no more than C does.
        {"outer_edge_inside_the_counted_loop",
         {li(30, 0), li(29, 0), addi(30, 30, 1), cmplwi(1, 30, 1), bc(12, 6, t + 0x10, t + 0x08), addi(29, 29, 1),
          cmplwi(0, 29, 6), beq(t + 0x1C, t + 0x34), cmplwi(1, 29, 3), bc(12, 4, t + 0x24, t + 0x0C), cmplwi(1, 29, 4),
          bc(12, 6, t + 0x2C, t + 0x08), b(t + 0x30, t + 0x14), mr(3, 30), blr()},
         3, 1},
        // li r30,0; li r29,0; li r28,0; O: beq cr1 to M in round 2 (r30 is 1); li r29,0; H: r28++; M:
        // r29++ until 4, back to H; r30++; li r29,-996; back to O until r30 is 3. Rounds 1 and 3 run
        // 4 rounds and poll 3 times each; round 2, entered at M, skips one r28++ and polls 999 times.
        // The outer loop is counted by r30 and loses its poll.
        {"entered_past_its_counter_in_its_middle", secondEntry(kNests + 0x400, 0x1C), 4 + 999 + 4, 3 + 999 + 3},
        // The same entered at H, the inner loop's first line: 1,000 rounds of r28++ there.
        {"entered_past_its_counter_at_its_head", secondEntry(kNests + 0x500, 0x18), 4 + 1000 + 4, 3 + 999 + 3},
    };
}

struct Loop {
    const char* name;
    u32 addr;
    bool counted;
};
const Loop kLoops[] = {{"counted_loop", A, true}, {"compared_loop", A + 0x100, false}};

// Initial register values, distinct, so that a register the poll hands back from
// the wrong place shows.
Ctx initialContext(u32 n) {
    Ctx c;
    for (int i = 0; i < 32; i++) {
        c.r[i] = 0xA5000000u + u32(i) * 0x01010101u;
        c.f[i] = c.ps1[i] = -1000.25 - i;
    }
    for (int i = 0; i < 8; i++) c.cr[i] = uint8_t((i + 3) & 15);
    c.lr = 0x80001234;
    c.ctr = 0x7777;
    c.ca = 1;
    c.ov = 1;
    c.r[1] = 0x81700000;
    c.r[3] = n;
    c.r[4] = kData;
    return c;
}

// The context at the back edge after round i (1-based) of a call with n.
Ctx expectedAt(const Loop& loop, u32 n, u32 i, float step, float start) {
    Ctx c = initialContext(n);
    float f1 = start;
    u32 sum = 0;
    for (u32 k = 1; k <= i; k++) {
        sum += k;
        f1 += step;
    }
    c.r[4] = sum;
    c.r[5] = 0xFFFF0000u;
    c.r[6] = sum + 0xFFFF0000u;
    c.ca = sum >= 0x10000u;
    c.r[7] = c.r[6] ^ i;
    c.r[8] = i;
    c.r[10] = 0x1234;
    c.f[1] = c.ps1[1] = f1;
    c.f[2] = c.ps1[2] = step;
    c.cr[0] = c.r[7] < sum ? 8 : c.r[7] > sum ? 4 : 2;
    if (loop.counted) {
        c.ctr = n - i;
    } else {
        c.r[9] = 7;
        c.cr[1] = i < n ? 8 : i > n ? 4 : 2;
    }
    return c;
}

// What differs between two contexts, one register per line.
std::string differences(const Ctx& got, const Ctx& want) {
    std::string out;
    auto note = [&](const std::string& what, uint64_t g, uint64_t w) {
        if (g != w) out += what + ": " + std::to_string(g) + ", expected " + std::to_string(w) + "\n";
    };
    for (int i = 0; i < 32; i++) {
        note("r" + std::to_string(i), got.r[i], want.r[i]);
        note("f" + std::to_string(i), std::bit_cast<uint64_t>(got.f[i]), std::bit_cast<uint64_t>(want.f[i]));
        note("ps1 " + std::to_string(i), std::bit_cast<uint64_t>(got.ps1[i]), std::bit_cast<uint64_t>(want.ps1[i]));
    }
    for (int i = 0; i < 8; i++) note("cr" + std::to_string(i), got.cr[i], want.cr[i]);
    note("lr", got.lr, want.lr);
    note("ctr", got.ctr, want.ctr);
    note("ca", got.ca, want.ca);
    note("so", got.so, want.so);
    note("ov", got.ov, want.ov);
    return out;
}

bool gPending = false;
std::vector<Ctx> gSeen;

void recordPoll(Ctx& c) { gSeen.push_back(c); }

class InterruptPoll : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tkrc::Input in;
        std::vector<Section> sections;
        for (const Loop& loop : kLoops) {
            sections.push_back({loop.addr, loopWords(loop.addr, loop.counted)});
            in.symbols += sym(loop.name, loop.addr, u32(sections.back().words.size() * 4));
        }
        sections.push_back({kWide, wideWords()});
        in.symbols += sym("wide_loop", kWide, u32(sections.back().words.size() * 4));
        sections.push_back({kFloats, floatWords()});
        in.symbols += sym("float_loop", kFloats, u32(sections.back().words.size() * 4));
        for (size_t k = 0; k < nests().size(); k++) {
            sections.push_back({kNests + u32(0x100 * k), nests()[k].words});
            in.symbols += sym(nests()[k].name, kNests + u32(0x100 * k), u32(sections.back().words.size() * 4));
        }
        in.dol = makeDol(sections);
        in.version = "GTKE52";
        tkrc::Output out;
        std::string error;
        if (!tkrc::recompile(in, out, error)) {
            setupError_ = "recompile: " + error;
            return;
        }
        tmp_ = new tktest::TempDir("tk-poll-test");
        tktest::ModuleBuildOptions options;
        options.jobs = 4;
        const tktest::ModuleBuild build = tktest::buildGameModule(tmp_->path(), tktest::moduleSources(out.files), options);
        if (!build.ok) {
            setupError_ = "module build: " + build.output;
            return;
        }
        recomp::g_mem = recomp::allocGuestMemory();
        if (!recomp::g_mem) {
            setupError_ = "no guest memory";
            return;
        }
        // The runtime's table with the poll's flag and slow path replaced.
        static recomp::RuntimeApi api;
        recomp::fillRuntimeApi(api);
        api.irqPending = &gPending;
        api.serviceIrq = &recordPoll;
        void* lib = dlopen(build.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto init = lib ? reinterpret_cast<recomp::ModuleInitFn>(dlsym(lib, TK_MODULE_INIT_SYMBOL)) : nullptr;
        const recomp::GameModule* m = init ? init(&api) : nullptr;
        if (!m || m->funcCount != std::size(kLoops) + 2 + nests().size()) {
            setupError_ = "module did not load";
            return;
        }
        for (u32 i = 0; i < std::size(kLoops); i++) fns_[i] = m->funcs[i].fn;
        wide_ = m->funcs[std::size(kLoops)].fn;
        floats_ = m->funcs[std::size(kLoops) + 1].fn;
        for (size_t k = 0; k < nests().size(); k++) nests_[k] = m->funcs[std::size(kLoops) + 2 + k].fn;
    }
    static void TearDownTestSuite() { delete tmp_; }
    void SetUp() override {
        ASSERT_EQ(setupError_, "");
        gSeen.clear();
        recomp::wr32(kData, std::bit_cast<u32>(kStep));
        recomp::wr32(kData + 4, std::bit_cast<u32>(kStart));
        for (const auto& [off, v] : {std::pair{8u, 1.0 / 3.0}, std::pair{16u, 2.0}}) {
            recomp::wr32(kData + off, u32(std::bit_cast<uint64_t>(v) >> 32));
            recomp::wr32(kData + off + 4, u32(std::bit_cast<uint64_t>(v)));
        }
        recomp::wr32(kData + 24, std::bit_cast<u32>(1.5f));
        recomp::wr32(kData + 28, std::bit_cast<u32>(-2.25f));
        recomp::wr32(kData + 32, std::bit_cast<u32>(0.5f));
    }

    static constexpr float kStep = 0.1f, kStart = 3.0f;
    static inline std::string setupError_;
    static inline tktest::TempDir* tmp_ = nullptr;
    static inline recomp::GuestFn fns_[std::size(kLoops)] = {};  // in kLoops' order
    static inline recomp::GuestFn wide_ = nullptr;
    static inline recomp::GuestFn floats_ = nullptr;
    static inline recomp::GuestFn nests_[6] = {};  // in nests()' order
};

TEST_F(InterruptPoll, HandlerSeesEveryRegisterAndTheLoopGoesOn) {
    struct Case {
        const char* what;
        u32 n;
        bool pending, enabled;
        bool polls;
    };
    // Long enough for the polled form of the counted loop (short counts take a copy without polls).
    const Case cases[] = {
        {"pending, interrupts enabled", 600, true, true, true},
        {"pending, interrupts disabled", 600, true, false, false},
        {"nothing pending", 600, false, true, false},
    };
    for (size_t l = 0; l < std::size(kLoops); l++)
        for (const Case& k : cases) {
            const Loop& loop = kLoops[l];
            SCOPED_TRACE(std::string(loop.name) + ", " + k.what);
            gSeen.clear();
            gPending = k.pending;
            Ctx c = initialContext(k.n);
            c.msr = k.enabled ? 0x8000 : 0;
            fns_[l](c);
            gPending = false;
            Ctx last = expectedAt(loop, k.n, k.n, kStep, kStart);
            last.r[3] = last.r[4];
            EXPECT_EQ(differences(c, last), "") << "at the return";
            ASSERT_EQ(!gSeen.empty(), k.polls);
            for (const Ctx& seen : gSeen) {
                // The round the poll followed, from the counter the loop keeps.
                const u32 round = seen.r[8];
                ASSERT_GE(round, 1u);
                ASSERT_LT(round, k.n);
                ASSERT_EQ(differences(seen, expectedAt(loop, k.n, round, kStep, kStart)), "")
                    << "at the back edge after round " << round;
            }
        }
}

// Registers the loop keeps unchanged come back whole after polls that fire on
// every round, also those the compiler holds in the upper half of a wide register.
TEST_F(InterruptPoll, RegistersKeptAcrossFiringPollsComeBackWhole) {
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "polls fire" : "no poll fires");
        gSeen.clear();
        gPending = pending;
        Ctx c = initialContext(600);
        wide_(c);
        gPending = false;
        EXPECT_EQ(gSeen.empty(), !pending);
        EXPECT_EQ(c.r[4], 600u);
        for (u32 r = 22; r <= 29; r++) EXPECT_EQ(c.r[r], 0x0E00 * (r - 21) + r) << "r" << r;
        for (const Ctx& seen : gSeen)
            for (u32 r = 22; r <= 29; r++) ASSERT_EQ(seen.r[r], 0x0E00 * (r - 21) + r) << "r" << r << " at a poll";
    }
}

// Floating-point values of every form the loop keeps in locals reach the
// context whole at each firing poll, both slots: a second slot is never
// written from the first, nor a double narrowed, and the loop ends as it
// does without polls.
TEST_F(InterruptPoll, FloatsOfEveryFormReachTheContextWholeAtFiringPolls) {
    constexpr u32 n = 600;
    auto initial = [] {
        Ctx c = initialContext(n);
        for (int i = 0; i < 32; i++) c.ps1[i] = 7.125 + i;  // unlike every first slot
        c.msr = 0x8000;
        return c;
    };
    auto expected = [&](u32 round) {
        Ctx c = initial();
        c.r[8] = round;
        c.ctr = n - round;
        c.f[3] = 1.0 / 3.0;
        c.f[4] = 2.0;
        c.f[5] = 1.5f + 0.5f * float(round);
        c.ps1[5] = -2.25f + 0.5f * float(round);
        c.f[6] = c.ps1[6] = 0.5f;
        return c;
    };
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "polls fire" : "no poll fires");
        gSeen.clear();
        gPending = pending;
        Ctx c = initial();
        floats_(c);
        gPending = false;
        EXPECT_EQ(differences(c, expected(n)), "") << "at the return";
        ASSERT_EQ(gSeen.empty(), !pending);
        for (const Ctx& seen : gSeen) {
            const u32 round = seen.r[8];
            ASSERT_GE(round, 1u);
            ASSERT_LT(round, n);
            ASSERT_EQ(differences(seen, expected(round)), "") << "at the back edge after round " << round;
        }
    }
}

// Every loop nest polls where its outer loop goes round, the loop around a loop that lost its poll
// keeping its own, and a loop entered past its counter's set-up keeps its poll: counted with an
// interrupt pending all along, and none without one. The nests run in a child: one whose loop lost
// its poll wrongly may fault or run on there (the host compiler, told a false range of the counter,
// trapped), which fails the test rather than ending the suite.
TEST_F(InterruptPoll, ALoopAroundALoopWithoutItsPollKeepsItsOwn) {
    const std::vector<Nest> all = nests();
    const tktest::ChildRun run = tktest::runInChild(
        [&](const tktest::ChildWrite& write) {
            for (size_t k = 0; k < all.size(); k++)
                for (const bool pending : {true, false}) {
                    gSeen.clear();
                    gPending = pending;
                    Ctx c = initialContext(0);
                    c.msr = 0x8000;
                    nests_[k](c);
                    gPending = false;
                    write(std::string(all[k].name) + (pending ? " pending " : " quiet ") + std::to_string(c.r[3]) + " " +
                          std::to_string(gSeen.size()) + "\n");
                }
        },
        60);
    EXPECT_EQ(run.stopped, "") << "the nests' run ended after:\n" << run.output;
    const std::string lines = "\n" + run.output;
    for (const Nest& nest : all) {
        SCOPED_TRACE(nest.name);
        for (const bool pending : {true, false}) {
            const std::string head = "\n" + std::string(nest.name) + (pending ? " pending " : " quiet ");
            const size_t at = lines.find(head);
            if (at == std::string::npos) {
                ADD_FAILURE() << (pending ? "no run with an interrupt pending" : "no run without one");
                continue;
            }
            unsigned long long result = 0, polls = 0;
            ASSERT_EQ(std::sscanf(lines.c_str() + at + head.size(), "%llu %llu", &result, &polls), 2);
            EXPECT_EQ(result, nest.result);
            EXPECT_EQ(polls, pending ? nest.polls : 0u) << (pending ? "polls with an interrupt pending" : "polls with none");
        }
    }
}

}  // namespace
