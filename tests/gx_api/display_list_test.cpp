// Host display lists: padding, overflow, the saved shadow state, calls, and lists the host did not record.
#include "api_test_util.h"
#include "easel/gx/gx_enums.h"

#include <gtest/gtest.h>

using namespace easel::gx;
using gxapi::written_by;

namespace {

class DisplayList : public ::testing::Test {
protected:
  void SetUp() override {
    gxapi::fresh_initialised_api();
    GXFlush();
  }
};

TEST_F(DisplayList, PaddedToThirtyTwoBytes) {
  std::vector<uint8_t> list(96, 0xEE);
  GXBeginDisplayList(list.data(), 64);
  for (int i = 0; i < 8; i++) GXSetAlphaCompare(7, 0, 0, 7, 0); // 40 bytes
  EXPECT_EQ(GXEndDisplayList(), 64u);
  for (int i = 40; i < 64; i++) EXPECT_EQ(list[i], 0) << i;
  EXPECT_EQ(list[64], 0xEE);
  // Filling the buffer exactly: no padding.
  GXBeginDisplayList(list.data(), 32);
  for (int i = 0; i < 8; i++) GXColor1u32(0);
  EXPECT_EQ(GXEndDisplayList(), 32u);
}

TEST_F(DisplayList, OverflowReturnsZeroAndRestoresTheShadow) {
  gxtest::LogCapture log;
  const GXApiState before = g_apiState;
  std::vector<uint8_t> list(32);
  GXBeginDisplayList(list.data(), 32);
  for (int i = 0; i < 16; i++) GXSetTevColorIn(i, 1, 2, 3, 4); // 80 bytes
  GXSetCullMode(GX_CULL_ALL);
  EXPECT_EQ(GXEndDisplayList(), 0u);
  EXPECT_EQ(log.count("GXEndDisplayList: display list commands overflowed the buffer; returning 0"), 1u);
  EXPECT_EQ(std::memcmp(&g_apiState, &before, sizeof before), 0);
  // A capacity that is not a multiple of 32 cannot hold a padded list: refused the same way.
  std::vector<uint8_t> odd(48);
  GXBeginDisplayList(odd.data(), 40);
  for (int i = 0; i < 8; i++) GXSetAlphaCompare(7, 0, 0, 7, 0); // 40 bytes: padding would pass the end
  EXPECT_EQ(GXEndDisplayList(), 0u);
}

TEST_F(DisplayList, StateInsideAListStaysInTheList) {
  const uint32_t blend_before = g_apiState.blendControl;
  std::vector<uint8_t> list(64);
  GXBeginDisplayList(list.data(), 64);
  GXSetBlendMode(GX_BM_BLEND, 4, 5, 0);
  GXSetNumTevStages(3); // pending: flushed into the list at its end
  const uint32_t size = GXEndDisplayList();
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(g_apiState.blendControl, blend_before);
  EXPECT_EQ(g_apiState.dirtyGroups, 0u);
  const auto words = gxapi::bp_words(std::vector<uint8_t>(list.begin(), list.begin() + 10));
  EXPECT_EQ(words[0] >> 24, 0x41u);
  EXPECT_EQ(words[1] >> 24, 0x00u) << "GEN_MODE with the stage count went into the list";
  EXPECT_EQ(words[1] >> 10 & 0xF, 2u);
}

TEST_F(DisplayList, CallsCopyTheListIntoTheStream) {
  std::vector<uint8_t> list(64);
  GXBeginDisplayList(list.data(), 64);
  GXSetAlphaCompare(4, 10, 1, 5, 20);
  const uint32_t size = GXEndDisplayList();
  const uint32_t start = fifo::buffer_size();
  GXCallDisplayList(list.data(), size);
  ASSERT_EQ(fifo::buffer_size() - start, size) << "a list the host recorded is copied as it is";
  EXPECT_EQ(std::memcmp(fifo::buffer() + start, list.data(), size), 0);
  // Inlined into another list while recording.
  std::vector<uint8_t> outer(128);
  GXBeginDisplayList(outer.data(), 128);
  GXCallDisplayList(list.data(), size);
  EXPECT_EQ(GXEndDisplayList(), 32u);
  EXPECT_EQ(std::memcmp(outer.data(), list.data(), size), 0);
}

TEST_F(DisplayList, ForeignListsCarryNoExtensionCommands) {
  std::vector<uint8_t> memory(256);
  register_host_range(memory.data(), memory.size());
  // A list the host never recorded: console commands and a forged array base.
  gxtest::Bytes forged;
  forged.bp(0xF3000000 | 0x3F0000).ext(0x0010).u64(reinterpret_cast<uint64_t>(memory.data())).u32(0).u8(0);
  forged.zeros(32 - forged.size() % 32);
  gxapi::processed([&] { GXCallDisplayList(forged.data(), static_cast<uint32_t>(forged.size())); });
  EXPECT_EQ(g_gxState.alphaCompare.comp0, 7u) << "its console commands run";
  EXPECT_EQ(g_gxState.arrays[GX_VA_POS].data, 0u) << "its extension command does not";
  EXPECT_EQ(refused_command_count(), 1u);
  // Skipped whole: its pointer bytes never run as commands, whatever they spell.
  gxtest::Bytes spelled;
  spelled.ext(0x0010).u64(0x3838383838383838).u32(0).u8(0);
  spelled.zeros(32 - spelled.size() % 32);
  gxapi::processed([&] { GXCallDisplayList(spelled.data(), static_cast<uint32_t>(spelled.size())); });
  EXPECT_EQ(refused_command_count(), 2u);

  // A host-recorded list runs whole; changed afterwards it is foreign again.
  std::vector<uint8_t> list(64);
  gxapi::processed([&] {
    GXBeginDisplayList(list.data(), 64);
    GXSetArray(GX_VA_POS, memory.data(), 0, 12, 0);
    const uint32_t size = GXEndDisplayList();
    GXCallDisplayList(list.data(), size);
  });
  EXPECT_EQ(g_gxState.arrays[GX_VA_POS].data, reinterpret_cast<uint64_t>(memory.data()));
  list[10] ^= 1; // the pointer's low byte
  gxapi::processed([&] { GXCallDisplayList(list.data(), 32); });
  EXPECT_EQ(refused_command_count(), 3u);
  EXPECT_EQ(g_gxState.arrays[GX_VA_POS].data, reinterpret_cast<uint64_t>(memory.data()));
  // Foreign lists are not stream corruption: dropping their host-only commands counts no error.
  EXPECT_EQ(stream_error_count(), 0u);
  clear_host_ranges();
}

} // namespace
