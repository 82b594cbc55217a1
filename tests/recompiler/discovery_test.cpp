// Function discovery: address-taken entries from code and data, interior branch
// targets over repeated passes, jump tables, HLE marking and version-map names.
#include <gtest/gtest.h>

#include "ppc_builder.h"
#include "recompiler/recompiler_core.h"

namespace tkrc::detail {
namespace {

using namespace rctest;

constexpr u32 T = 0x80003100;  // text base
constexpr u32 DATA = 0x80100000;

struct World {
    std::vector<uint8_t> bytes;
    std::unique_ptr<Dol> dol;
    FuncTable funcs;
    ObjectTable objects;

    World(const std::vector<rctest::Section>& sections, std::string map) : bytes(makeDol(sections)) {
        dol = std::make_unique<Dol>(bytes);
        loadSymbols(map, funcs, objects);
    }
    Recompiler make(const std::vector<TuRange>& ranges = {}, const VersionMap* vm = nullptr) {
        return Recompiler(*dol, funcs, objects, ranges, vm);
    }
};

std::vector<u32> filler(size_t n) { return std::vector<u32>(n, nop()); }

TEST(Discovery, CodeConstantsBecomeEntries) {
    // f materialises addresses inside g in several ways; g is 0x40 bytes at T + 0x40.
    std::vector<u32> text = {
        lis(3, 0x8000), addi(4, 3, 0x3150),          // lis/addi -> T+0x50
        lis(5, 0x8000), ori(6, 5, 0x3158),           // lis/ori  -> T+0x58
        nop(), nop(),
        addi(9, 10, 0x3160),                         // r10 was never loaded by lis
        lis(0, 0x8000), li(11, 0x3168),              // li uses no register
        addis(12, 3, 0x1),                           // addis with rA != 0 records nothing
        addi(13, 12, 0x316C),
        lis(14, 0x8000), addi(15, 14, 0x3152),       // not 4-aligned
        lis(16, 0x8000), addi(17, 14, 0x3140),       // g's own start
        blr(), nop(),
    };
    text.resize(16, nop());
    for (int i = 0; i < 16; i++) text.push_back(nop());
    text.push_back(blr());
    World w({{T, text}}, sym("f", T, 0x40) + sym("g", T + 0x40, 0x44));
    Recompiler rc = w.make();
    EXPECT_EQ(rc.addressEntries, 2u);
    EXPECT_EQ(rc.funcs.at(T + 0x50).name, "g_entry_80003150");
    EXPECT_EQ(rc.funcs.at(T + 0x50).size, 0x34u);
    EXPECT_TRUE(rc.funcs.count(T + 0x58));
    EXPECT_FALSE(rc.funcs.count(T + 0x60));
    EXPECT_FALSE(rc.funcs.count(T + 0x68));
    EXPECT_FALSE(rc.funcs.count(T + 0x6C));
}

TEST(Discovery, NegativeAddiIsSignExtended) {
    // lis 0x8001 + addi -0x7FF8 lands below the high half, at 0x80008008 inside f.
    constexpr u32 B = 0x80007FF0;
    std::vector<u32> text = {lis(3, 0x8001), addi(4, 3, -0x7FF8), nop(), nop(), nop(), nop(), nop(), blr()};
    World w({{B, text}}, sym("f", B, 0x20));
    Recompiler rc = w.make();
    ASSERT_EQ(rc.addressEntries, 1u);
    EXPECT_EQ(rc.funcs.at(0x80008008).name, "f_entry_80008008");
}

TEST(Discovery, DataWordsAreCandidatesExceptJumpTables) {
    std::vector<u32> text = filler(16);
    text.push_back(blr());
    std::vector<u32> data = {T + 0x10, T + 0x20, T + 0x22, T + 0x100, 0x12345678, T + 0x30};
    World w({{T, text}, {DATA, data, false}},
            sym("f", T, 0x44) + sym("jumptable_x", DATA + 4, 4, "object", "data") +
                sym("other", DATA + 20, 4, "object", "data"));
    Recompiler rc = w.make();
    EXPECT_TRUE(rc.funcs.count(T + 0x10));
    EXPECT_FALSE(rc.funcs.count(T + 0x20));  // only inside a jumptable_ object
    EXPECT_FALSE(rc.funcs.count(T + 0x22));  // misaligned
    EXPECT_TRUE(rc.funcs.count(T + 0x30));   // objects other than jump tables are plain data
    EXPECT_EQ(rc.addressEntries, 2u);
}

TEST(Discovery, TextWordsAreNeverDataCandidates) {
    // A word in a text section that happens to hold an address inside f.
    std::vector<u32> text = {blr(), T + 0x8, nop(), blr()};
    World w({{T, text}}, sym("f", T + 4, 0xC) + sym("g", T, 4));
    Recompiler rc = w.make();
    EXPECT_EQ(rc.addressEntries, 0u);
}

TEST(Discovery, HleFunctionsGetNoEntriesButTheirCodeIsScannedForConstants) {
    // h (HLE) loads an address inside f; f branches into h.
    std::vector<u32> text = {lis(3, 0x8000), addi(3, 3, 0x3118), blr(), nop(),   // h: T..T+0x10
                             nop(), nop(), nop(), blr()};                         // f: T+0x10..T+0x20
    text[5] = b(T + 0x14, T + 0x4);
    World w({{T, text}}, sym("h", T, 0x10) + sym("f", T + 0x10, 0x10));
    Recompiler rc = w.make({{T, T + 0x10}});
    EXPECT_TRUE(rc.hle.count(T));
    EXPECT_TRUE(rc.funcs.count(T + 0x18));   // from h's constant, inside f (not HLE)
    EXPECT_FALSE(rc.funcs.count(T + 0x4));   // a branch into an HLE function adds nothing
    EXPECT_EQ(rc.funcs.size(), 3u);
}

TEST(Discovery, InteriorBranchTargetsOverRepeatedPasses) {
    // a calls into the middle of b; that entry branches into the middle of c, but only
    // the new entry's scan sees it... and c's interior is then named after c.
    // b: T+0x20..T+0x40. Its part after 0x28 holds a branch to T+0x48 inside c.
    std::vector<u32> text = filler(0x60 / 4);
    text[0] = bl(T, T + 0x28);                 // a -> into b
    text[1] = bc(12, 2, T + 4, T + 0x8);       // own range: ignored
    text[3] = blr();
    text[0x2C / 4] = bl(T + 0x2C, T + 0x48);   // inside b, past the entry: into c
    text[0x3C / 4] = blr();
    text[0x5C / 4] = blr();
    World w({{T, text}}, sym("a", T, 0x10) + sym("b", T + 0x20, 0x20) + sym("c", T + 0x40, 0x20));
    Recompiler rc = w.make();
    EXPECT_EQ(rc.funcs.at(T + 0x28).name, "b_entry_80003128");
    EXPECT_EQ(rc.funcs.at(T + 0x28).size, 0x18u);
    EXPECT_EQ(rc.funcs.at(T + 0x48).name, "c_entry_80003148");
    EXPECT_FALSE(rc.funcs.count(T + 0x8));
}

TEST(Discovery, LaterPassEntryIsNamedAfterTheEarlierEntry) {
    // Pass 1: a calls b at T+0x28 and T+0x30. Pass 2: the entry at T+0x30 branches back
    // to T+0x2C, which b's and the first entry's own scans skipped (inside their ranges).
    std::vector<u32> text = filler(0x40 / 4);
    text[0] = bl(T, T + 0x28);
    text[1] = bl(T + 4, T + 0x30);
    text[3] = blr();
    text[0x34 / 4] = b(T + 0x34, T + 0x2C);
    text[0x3C / 4] = blr();
    World w({{T, text}}, sym("a", T, 0x10) + sym("b", T + 0x20, 0x20));
    Recompiler rc = w.make();
    ASSERT_TRUE(rc.funcs.count(T + 0x2C));
    EXPECT_EQ(rc.funcs.at(T + 0x2C).name, "b_entry_80003128_entry_8000312C");
    EXPECT_EQ(rc.funcs.at(T + 0x2C).size, 0x14u);
    EXPECT_EQ(rc.funcs.size(), 5u);
}

TEST(Discovery, JumpTablesGiveEveryBctrOfTheFunctionAllTargets) {
    std::vector<u32> text = {
        lis(9, 0x8010), addi(9, 9, 0x0000),    // table 1
        lis(10, 0x8010), addi(10, 10, 0x0010), // table 2
        bctr(), bctrl(), bctr(), blr(),
        lis(9, 0x8010), addi(9, 9, 0x0020),    // a table of 2 bytes: no targets
        bctr(), blr(),
    };
    std::vector<u32> data = {T + 0x10, T + 0x14, T + 0x10, 0, T + 0x18, T + 0x1C, 0, 0, 0, 0};
    World w({{T, text}, {DATA, data, false}},
            sym("f", T, 0x20) + sym("g", T + 0x20, 0x10) + sym("jumptable_1", DATA, 0xC, "object", "rodata") +
                sym("jumptable_2", DATA + 0x10, 0xA, "object", "rodata") +
                sym("jumptable_3", DATA + 0x20, 2, "object", "rodata"));
    Recompiler rc = w.make();
    ASSERT_EQ(rc.jumpTables.size(), 2u);
    std::vector<u32> want = {T + 0x10, T + 0x14, T + 0x10, T + 0x18, T + 0x1C};
    EXPECT_EQ(rc.jumpTables.at(T + 0x10), want);
    EXPECT_EQ(rc.jumpTables.at(T + 0x18), want);
    EXPECT_FALSE(rc.jumpTables.count(T + 0x14));  // bctrl is a call
    EXPECT_FALSE(rc.jumpTables.count(T + 0x28));
}

TEST(Discovery, JumpTableOfOddSizeReadsWholeWords) {
    std::vector<u32> text = {lis(9, 0x8010), addi(9, 9, 0), bctr(), blr()};
    std::vector<u32> data(8, T + 0xC);
    World w({{T, text}, {DATA, data, false}},
            sym("f", T, 0x10) + sym("jumptable_7", DATA, 0x1E, "object", "rodata"));
    Recompiler rc = w.make();
    EXPECT_EQ(rc.jumpTables.at(T + 8).size(), 7u);
}

TEST(Discovery, VersionMapNamesAndHle) {
    std::vector<u32> text = filler(12);
    text[3] = blr(), text[7] = blr(), text[11] = blr();
    World w({{T, text}}, sym("palA", T, 0x10) + sym("OSInit", T + 0x10, 0x10) + sym("other", T + 0x20, 0x10));
    VersionMap vm;
    vm[T] = {"OSInit", "os/OSInit.c"};  // the US name of a function elsewhere here
    vm[T + 0x20] = {"gameFn", "-"};
    vm[0x80009000] = {"nowhere", "-"};
    Recompiler rc = w.make({{T + 0x20, T + 0x30}}, &vm);  // ranges are ignored with a map
    EXPECT_EQ(rc.funcs.at(T).name, "OSInit");
    EXPECT_EQ(rc.funcs.at(T + 0x10).name, "ver_OSInit");
    EXPECT_EQ(rc.funcs.at(T + 0x20).name, "gameFn");
    EXPECT_TRUE(rc.hle.count(T));
    EXPECT_EQ(rc.hle.size(), 1u);
}

TEST(Discovery, CodeOutsideMainDolEndsTheRecompile) {
    World w({{T, {blr()}}}, sym("f", T, 0x10));
    EXPECT_THROW(w.make(), std::runtime_error);
    try {
        w.make();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "address 80003104 is outside main.dol");
    }
}

}  // namespace
}  // namespace tkrc::detail
