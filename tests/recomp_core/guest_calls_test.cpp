// Guest calls, symbols, host replacements, the HLE heap and patch switches,
// against tables linked into this program (setGameModule).
#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/module_loader.h"

namespace {

using namespace recomp;

void fnFirst(Ctx& c) { c.r[3] = 0x1111; }
// Overwrites lr so that a caller that fails to restore it is noticed. The sum shows that all four
// arguments arrive in r3 to r6.
void fnClobbersLr(Ctx& c) {
    c.lr = 0xDEADBEEF;
    c.r[3] = c.r[3] + c.r[4] + c.r[5] + c.r[6];
}
void fnHookedBody(Ctx& c) { c.r[3] = c.r[3] * 2; }
void fnLast(Ctx& c) { c.r[3] = 0x2222; }

// In ascending address order, with gaps between the entries that the missing-address checks aim
// at, such as 0x80003150.
const FuncEntry kFuncs[] = {
    {0x80003000, &fnFirst}, {0x80003100, &fnClobbersLr}, {0x80003200, &fnHookedBody}, {0x80005000, &fnLast}};
const SymEntry kSyms[] = {
    {"first", 0x80003000},  {"clobbers_lr", 0x80003100}, {"hooked", 0x80003200},
    {"last", 0x80005000},   {"first", 0x80020000}, // a duplicate name: the first entry wins
    {"alias", 0x80003000},
};
// Only the hooked function has an entry here, which is what makes callOriginal of "last" fail.
const FuncEntry kOrig[] = {{0x80003200, &fnHookedBody}};
// The counts are written by hand and must follow the arrays above: 4 functions, 6 symbols, 1
// original body.
const GameModule kTables = {kModuleAbiVersion, "GTKE52", kFuncs, 4, kSyms, 6, kOrig, 1};

// Every test process starts with these tables and a guest window.
struct TablesEnvironment : ::testing::Environment {
    void SetUp() override {
        g_mem = allocGuestMemory();
        ASSERT_NE(g_mem, nullptr);
        setGameModule(&kTables);
    }
};
// Registered during static initialisation, before any test runs. GoogleTest takes ownership of the
// object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TablesEnvironment);

// Swaps to the guest's big-endian order before copying, so 0xCAFEBABE lies in memory as CA FE BA
// BE.
void wr32host(u32 guest, u32 v) {
    v = bswap32(v);
    std::memcpy(hostp(guest), &v, 4);
}

TEST(GuestCalls, FindsExactStartsOnly) {
    EXPECT_EQ(findGuestFunction(0x80003000), &fnFirst);
    EXPECT_EQ(findGuestFunction(0x80005000), &fnLast);
    EXPECT_EQ(findGuestFunction(0x80003004), nullptr);
    EXPECT_EQ(findGuestFunction(0x80002FFF), nullptr);
    EXPECT_EQ(findGuestFunction(0x80005001), nullptr);
}

TEST(GuestCalls, SearchAgreesWithLowerBoundForEveryTableSize) {
    std::vector<FuncEntry> table;
    for (u32 n = 0; n <= 33; n++) {
        // Built again for each size, because push_back may move the vector's storage and the count
        // changes.
        GameModule m = {kModuleAbiVersion, "GTKE52", table.data(), n, kSyms, 0, kOrig, 0};
        setGameModule(&m);
        // Tries each byte address from 8 below the first entry to past the last one. With two
        // entries, at 0x80001000 and 0x80001008, that is 0x80000FF8 to 0x80001018, so hits, gaps
        // and both ends are covered.
        for (u32 a = 0x80000FF8; a <= 0x80001000 + 8 * n + 8; a++) {
            auto it = std::lower_bound(table.begin(), table.end(), a,
                                       [](const FuncEntry& e, u32 x) { return e.addr < x; });
            GuestFn want = (it != table.end() && it->addr == a) ? it->fn : nullptr;
            ASSERT_EQ(findGuestFunction(a), want) << "size " << n << " address " << std::hex << a;
        }
        // Entries 8 bytes apart, each its own function pointer value.
        table.push_back({0x80001000 + 8 * n, n % 2 ? &fnFirst : &fnLast});
    }
    // The table and the last module are locals of this test, and later tests look things up in the
    // real tables.
    setGameModule(&kTables);
}

TEST(GuestCalls, CallGuestKeepsLrAndReturnsR3) {
    Ctx c;
    c.lr = 0x80001234;
    EXPECT_EQ(callGuest(c, 0x80003100, 1, 2, 3, 4), 10u);
    EXPECT_EQ(c.lr, 0x80001234u);
    EXPECT_EQ(c.r[3], 10u);
}

TEST(GuestCallsDeath, MissingCallsNameTheAddress) {
    Ctx c;
    c.lr = 0x80001000;
    EXPECT_DEATH(c.call(0x80003150), "call to 80003150: no function starts there \\(lr=80001000\\)");
}

TEST(GuestCallsDeath, NullCallReportsTheVtableWord) {
    wr32host(0x80401234, 0xCAFEBABE);
    Ctx c;
    c.lr = 0x80002000;
    c.r[3] = 0x80401234;
    c.r[12] = 0x12;
    EXPECT_DEATH(c.call(0), "call to null \\(lr=80002000\\) r3=80401234 vtable=CAFEBABE r12=00000012");
    // This r3 is not an address in guest RAM, so the report is expected to show a zero word in
    // place of the vtable.
    c.r[3] = 0x00001234;
    EXPECT_DEATH(c.call(0), "r3=00001234 vtable=00000000");
}

TEST(GuestCalls, SymbolsFirstEntryWins) {
    EXPECT_EQ(guestSymbol("first"), 0x80003000u);
    EXPECT_EQ(guestSymbol("last"), 0x80005000u);
    std::string copy = "hooked"; // looked up by text, not by pointer
    EXPECT_EQ(guestSymbol(copy.c_str()), 0x80003200u);
    EXPECT_DEATH(guestSymbol("nowhere"), "guest symbol nowhere not found");
}

TEST(GuestCalls, DescribesAddressesNearSymbols) {
    struct Case {
        u32 addr;
        const char* text;
    };
    // A symbol names addresses up to 0x10000 past it, inclusive: 0x80015000 is still last+0x10000,
    // and one byte further prints bare. An address below the first symbol also prints bare. The
    // second "first" entry still serves here, although lookup by name never returns it.
    const Case cases[] = {
        {0x80003204, "hooked+0x4 (80003204)"},
        {0x80015000, "last+0x10000 (80015000)"},
        {0x80015001, "80015001"},
        {0x80002FFF, "80002FFF"},
        {0x80020010, "first+0x10 (80020010)"},
    };
    for (const auto& tc : cases) EXPECT_EQ(describeGuestAddress(tc.addr), tc.text) << std::hex << tc.addr;
    // Two names at one address: either may be chosen (storage order decides).
    std::string tie = describeGuestAddress(0x80003000);
    EXPECT_TRUE(tie == "alias+0x0 (80003000)" || tie == "first+0x0 (80003000)") << tie;
}

TEST(GuestCalls, CallOriginalRunsTheHookedBody) {
    Ctx c;
    c.r[3] = 21;
    callOriginal(c, "hooked");
    EXPECT_EQ(c.r[3], 42u);
    // Another string object with the same text fills its own cache entry.
    std::string other = "hooked";
    c.r[3] = 5;
    callOriginal(c, other.c_str());
    EXPECT_EQ(c.r[3], 10u);
    c.r[3] = 7;
    // Back to the literal after another string object was used: 7 doubles to 14.
    callOriginal(c, "hooked");
    EXPECT_EQ(c.r[3], 14u);
}

TEST(GuestCallsDeath, CallOriginalOfAnUnhookedFunction) {
    Ctx c;
    // "last" is a known symbol, so the name resolves; what it lacks is an entry in kOrig.
    EXPECT_DEATH(callOriginal(c, "last"), "callOriginal: last is not listed in tools/recomp/hooks.txt");
}

void replacementA(Ctx& c) { c.r[3] = 'A'; }
void replacementB(Ctx& c) { c.r[3] = 'B'; }

// The macro registers the function during static initialisation, so the test below finds it by
// name without registering it.
HLE(TestSdkCall) { c.r[3] = 0x5DC; }

TEST(HleRegistry, StaticRegistrationAndReplacement) {
    HleFn fn = hleLookup("TestSdkCall");
    ASSERT_NE(fn, nullptr);
    Ctx c;
    fn(c);
    EXPECT_EQ(c.r[3], 0x5DCu);

    // Only the address of token matters: registerHle hands the same pointer back.
    static int token;
    EXPECT_EQ(registerHle(&token, "Twice", &replacementA), &token);
    registerHle(&token, std::string("Twice").c_str(), &replacementB); // the registry owns its key text
    // The second registration under the name replaced the first, so B answers.
    hleLookup("Twice")(c);
    EXPECT_EQ(c.r[3], static_cast<u32>('B'));
    EXPECT_EQ(hleLookup("NeverRegistered"), nullptr);
}

TEST(HleRegistryDeath, MissingReplacementIsFatal) {
    Ctx c;
    c.lr = 0x80004444;
    EXPECT_DEATH(hleMissing("OSFoo", 0x80003300, c),
                 "SDK function OSFoo \\(80003300\\) has no HLE implementation \\(lr=80004444\\)");
}

TEST(HleHeap, CarvesAlignedZeroedBlocksUntilExactlyFull) {
    // Fills the start of the heap with a nonzero pattern, so that the clearing of blocks can be
    // seen.
    std::memset(hostp(0x81820000), 0xAB, 0x2000);
    // Expects the very start of the heap, so no earlier allocation may have been made in this
    // process.
    EXPECT_EQ(hleAlloc(0x100, 32), 0x81820000u);
    EXPECT_EQ(hleAlloc(0x100, 32), 0x81820100u);
    // The two blocks end at 0x81820200; rounding up to a multiple of 0x1000 gives 0x81821000.
    u32 a = hleAlloc(4, 0x1000);
    EXPECT_EQ(a, 0x81821000u);
    EXPECT_EQ(rd32(a), 0u);
    EXPECT_EQ(rd32(0x81820100), 0u);
    EXPECT_EQ(rd8(0x81821004), 0xABu); // only the block itself is cleared
    // Ends exactly at the top: allowed. Then one more byte: fatal.
    u32 rest = 0x819A0000 - 0x81821004;
    // The size is 0x17EFFC bytes, and alignment 1 adds no gap after the 4-byte block.
    EXPECT_EQ(hleAlloc(rest, 1), 0x81821004u);
    EXPECT_DEATH(hleAlloc(1, 1), "HLE guest heap exhausted");
}

TEST(HleHeapDeath, HugeRequestsDoNotWrapPastTheEnd) {
    // 32-bit arithmetic would wrap start + size back below the end.
    EXPECT_DEATH(hleAlloc(0xFFFFFFF0u, 16), "HLE guest heap exhausted");
    // Here the rounding itself would wrap: the next multiple of 0x80000000 above the heap start is
    // 0x100000000, which is 0 in 32 bits.
    EXPECT_DEATH(hleAlloc(16, 0x80000000u), "HLE guest heap exhausted");
}

TEST(Patches, SwitchesAreSharedBytesAndIdsPast63AreIgnored) {
    setPatch(5, true);
    EXPECT_EQ(g_patches[5], 1);
    setPatch(63, true);
    EXPECT_EQ(g_patches[63], 1);
    u8 before[kMaxPatches];
    std::memcpy(before, g_patches, kMaxPatches);
    setPatch(64, true);
    setPatch(0xFFFFFFFF, true);
    // Comparing the whole array also catches an id that wraps, such as 64 landing on entry 0.
    EXPECT_EQ(std::memcmp(before, g_patches, kMaxPatches), 0);
    setPatch(5, false);
    EXPECT_EQ(g_patches[5], 0);
}

} // namespace
