// Release predicates, the US-to-release tables and the address map grammar.
#include "recomp/release.h"
#include "recomp/version.h"

#include "port/install_state.h"
#include "support/captured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace schedtest {
namespace {

using namespace recomp;
using ::testing::HasSubstr;

// Fixture rows: the first and last rows and one address inside a function.
constexpr const char* kMap =
    "# US        European    Japanese\n"
    "0x8000BB98  0x8000CA14  0x8000BA64\n"
    "8000F374 8000FE90 8000F064   # no symbol starts here\n"
    "\r\n"
    "0x804D9B30\t0x804C72A8\t0x804A2630\r\n";

// The lookups are given a pointer to this fixture's tables, so TearDown must withdraw it before
// the member is destroyed. The running release is process-wide state as well and goes back to 0,
// the US release.
class Release : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(parseAddressMap(kMap, tables, error)) << error;
        recomp::testing::setAddressTables(&tables);
    }
    void TearDown() override {
        recomp::testing::setAddressTables(nullptr);
        port::installState().runningRelease = 0;
    }
    AddressTables tables;
};

// A row with expected 0 must miss and print a line naming missName; the other rows must print
// nothing.
struct LookupCase {
    int release;
    u32 us;
    u32 expected; // 0: no row
    const char* missName;
};

// On the US release an address comes back unchanged even without a row, as 12345678 shows. On the
// others only an exact row start matches: 8000BB9C, 4 bytes past the first row, misses, as do
// addresses before the first row and after the last.
TEST_F(Release, LooksUpTheRunningRelease) {
    const LookupCase cases[] = {
        {0, 0x8000BB98, 0x8000BB98, nullptr}, {0, 0x12345678, 0x12345678, nullptr},
        {1, 0x8000BB98, 0x8000CA14, nullptr}, {2, 0x8000BB98, 0x8000BA64, nullptr},
        {1, 0x8000F374, 0x8000FE90, nullptr}, {2, 0x804D9B30, 0x804A2630, nullptr},
        {1, 0x804D9B30, 0x804C72A8, nullptr}, {1, 0x8000BB9C, 0, "European"},
        {2, 0x804D9B34, 0, "Japanese"},       {1, 0x80000000, 0, "European"},
    };
    for (const LookupCase& k : cases) {
        port::installState().runningRelease = k.release;
        EXPECT_EQ(isUsa(), k.release == 0);
        EXPECT_EQ(isEuropean(), k.release == 1);
        EXPECT_EQ(isJapanese(), k.release == 2);
        // Capturing starts anew for each case, so the output compared below belongs to this lookup
        // alone.
        tktest::captureStdout();
        std::optional<u32> v = tryReleaseAddress(k.us);
        std::string out = tktest::capturedStdout();
        if (k.expected) {
            EXPECT_EQ(v, std::optional<u32>(k.expected)) << std::hex << k.us;
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(v, std::nullopt) << std::hex << k.us;
            char line[128];
            std::snprintf(line, sizeof line, "[ver] no %s address for USA %08X: re-run tools/recomp/gen_version_map\n",
                          k.missName, k.us);
            EXPECT_EQ(out, line);
        }
    }
}

TEST_F(Release, AMissingRowStopsTheProgramInsteadOfYieldingZero) {
    port::installState().runningRelease = 1;
    EXPECT_EQ(toReleaseAddress(0x8000BB98), 0x8000CA14u);
    EXPECT_EQ(VA(0x8000F374), 0x8000FE90u);
    // The death test runs the call in a child process, so this process survives to check the raw
    // lookup afterwards.
    EXPECT_DEATH(toReleaseAddress(0x8000BB9C), "no address on this release for USA 8000BB9C");
    // The raw lookup keeps its contract: 0 and the miss line.
    EXPECT_EQ(findVersionAddress(tables.european, 0x8000BB9C, "European"), 0u);
}

TEST_F(Release, VaLooksUpOncePerUseSite) {
    port::installState().runningRelease = 2;
    // One lambda holds one VA expression, so both calls below go through the same use site. The
    // first call keeps the Japanese address 8000BA64; a fresh lookup after the switch would give
    // 8000CA14.
    auto site = [] { return VA(0x8000BB98); };
    EXPECT_EQ(site(), 0x8000BA64u);
    port::installState().runningRelease = 1; // never changes in a run; shows the value was kept
    EXPECT_EQ(site(), 0x8000BA64u);
}

struct BadMap {
    const char* text;
    const char* error;
};

TEST(AddressMap, RejectsMalformedMaps) {
    const BadMap cases[] = {
        {"80000000 80000001\n", "line 1: expected three hexadecimal addresses"},
        {"# c\n80000000 80000001 80000002 80000003\n", "line 2: expected three hexadecimal addresses"},
        {"80000000 8000000G 80000002\n", "line 1: expected three hexadecimal addresses"},
        {"80000000 180000001 80000002\n", "line 1: expected three hexadecimal addresses"},
        {"80000000 0 80000002\n", "line 1: a release address is 0"},
        {"80000010 1 2\n80000010 3 4\n", "line 2: US addresses must be unique and ascending"},
        {"80000010 1 2\n80000000 3 4\n", "line 2: US addresses must be unique and ascending"},
    };
    for (const BadMap& k : cases) {
        AddressTables t;
        std::string error;
        EXPECT_FALSE(parseAddressMap(k.text, t, error)) << k.text;
        EXPECT_EQ(error, k.error) << k.text;
    }
}

// Each row supplies one European and one Japanese address, so the two tables must have the same
// length.
TEST(AddressMap, TheCarriedMapParses) {
    const AddressTables& t = builtinAddressTables();
    EXPECT_EQ(t.european.size(), t.japanese.size());
}

} // namespace
} // namespace schedtest
