// ARAM and the request queue: the allocator, transfers at the buffer's edges, the completion
// interrupt, and ranges outside ARAM or guest memory.
#include "recomp/hle/aram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "io_env.h"

namespace {

using namespace iotest;
using recomp::hostp;
using recomp::rd32;

u32 postRequest(u32 request, u32 type, u32 source, u32 destination, u32 length, u32 callback) {
  recomp::Ctx c;
  c.r[3] = request;
  c.r[4] = 0x1111;  // owner
  c.r[5] = type;
  c.r[6] = 1;       // priority
  c.r[7] = source;
  c.r[8] = destination;
  c.r[9] = length;
  c.r[10] = callback;
  return callHle("ARQPostRequest", c);
}

class GuestAram : public ::testing::Test {
protected:
  void SetUp() override {
    setUpGuest();
    clearEvents();
  }
};

TEST_F(GuestAram, AllocatorAndSizes) {
  EXPECT_EQ(callHle("ARInit", {0, 0}), 0x4000u);
  EXPECT_EQ(callHle("ARGetBaseAddress", {}), 0x4000u);
  EXPECT_EQ(callHle("ARGetSize", {}), 0x1000000u);
  EXPECT_EQ(callHle("ARAlloc", {0x100}), 0x4000u);
  EXPECT_EQ(callHle("ARAlloc", {0x100}), 0x4100u);
  EXPECT_EQ(callHle("ARInit", {0, 0}), 0x4000u);
  EXPECT_EQ(callHle("ARAlloc", {3}), 0x4200u);  // init does not reset the allocator
  EXPECT_EQ(recomp::aramPointer(0x1000000, 0), nullptr);
  ASSERT_NE(recomp::aramPointer(0xFFFFFF, 1), nullptr);
  EXPECT_EQ(recomp::aramPointer(0xFFFFFF, 1) + 1, recomp::aramPointer(0, 1) + 0x1000000);
  EXPECT_EQ(recomp::aramPointer(0xFFFFFF, 2), nullptr);
}

TEST_F(GuestAram, TransfersUpToTheLastByte) {
  const u32 request = recordAddr(0);
  const u32 src = bufferAddr(0);
  for (u32 i = 0; i < 0x100; ++i) hostp(src)[i] = static_cast<uint8_t>(i ^ 0x5A);
  postRequest(request, 0, src, 0xFFFF00, 0x100, 0);
  EXPECT_EQ(std::memcmp(recomp::aramPointer(0xFFFF00, 0x100), hostp(src), 0x100), 0);
  // Every field of the request is written; no callback, nothing posted.
  const u32 expected[] = {0, 0x1111, 0, 1, src, 0xFFFF00, 0x100, 0};
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(rd32(request + 4 * i), expected[i]) << i;

  std::memset(hostp(bufferAddr(1)), 0, 0x100);
  postRequest(request, 1, 0xFFFF00, bufferAddr(1), 0x100, ioguest::kCallbackFn);
  EXPECT_EQ(std::memcmp(hostp(bufferAddr(1)), hostp(src), 0x100), 0);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events()[0].first, request);
}

// A range outside ARAM or guest memory ends the run; each case is a test of its own, as each death
// starts the test program again with the guest set up.
struct AramDeathCase {
  const char* name;
  u32 type, source, destination, length;
  const char* message;
};

// Names the case in the test's name, in place of its bytes.
void PrintTo(const AramDeathCase& c, std::ostream* os) { *os << c.name; }

class GuestAramDeath : public GuestAram, public ::testing::WithParamInterface<AramDeathCase> {};

TEST_P(GuestAramDeath, RangesOutsideAramOrGuestMemoryAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const AramDeathCase& c = GetParam();
  EXPECT_DEATH(postRequest(recordAddr(0), c.type, c.source, c.destination, c.length, 0), c.message);
}

// ARAM's side past its end and from its end; the guest side past the window's end and outside it.
const AramDeathCase kAramDeaths[] = {
    {"AramPastItsEnd", 1, 0xFFFF00, bufferAddr(0), 0x101, "ARAM access out of range: 00FFFF00\\+101"},
    {"AramFromItsEnd", 0, bufferAddr(0), 0x1000000, 1, "ARAM access out of range: 01000000\\+1"},
    {"GuestPastTheWindowsEnd", 1, 0, 0x83FFFF00, 0x101, "ARQ guest range out of guest memory"},
    {"GuestOutsideTheWindow", 0, 0xCC000000, 0, 0x20, "ARQ guest range out of guest memory"},
};
INSTANTIATE_TEST_SUITE_P(Cases, GuestAramDeath, ::testing::ValuesIn(kAramDeaths),
                         [](const ::testing::TestParamInfo<AramDeathCase>& info) { return info.param.name; });

// A transfer that ends on the window's last byte is no death.
TEST_F(GuestAram, TheWindowsLastBytesAreInGuestMemory) {
  postRequest(recordAddr(0), 1, 0, 0x83FFFF00, 0x100, 0);
}

} // namespace
