// The GX state record: defaults, heap copies, the save slots.
#include "easel/gx/gx_enums.h"
#include "easel/gx/state.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace easel::gx;
using gxtest::Bytes;

namespace {

// The bytes of a state outside its three containers (whose storage holds addresses).
std::vector<uint8_t> plain_bytes(const GXState& s) {
  // Collects every byte before copyTextures and every byte from cachedVtxSize on. The three
  // containers must therefore stay side by side between those two fields. A plain field added in
  // that gap would silently drop out of all the comparisons below, and a container moved out of it
  // would make them compare addresses.
  const auto* base = reinterpret_cast<const uint8_t*>(&s);
  const auto* containers = reinterpret_cast<const uint8_t*>(&s.copyTextures);
  const auto* after = reinterpret_cast<const uint8_t*>(&s.cachedVtxSize);
  std::vector<uint8_t> out(base, containers);
  out.insert(out.end(), after, base + sizeof(GXState));
  return out;
}

// The live state's bytes before any test touched it.
std::vector<uint8_t> g_initial_global;
// GoogleTest runs a global environment's SetUp after static initialization and before the first
// test, so the copy is taken while g_gxState still holds its defaults.
struct SnapshotGlobal : ::testing::Environment {
  void SetUp() override { g_initial_global = plain_bytes(g_gxState); }
};
// The variable exists only so that the registration runs during static initialization. GoogleTest
// owns the environment object and deletes it.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new SnapshotGlobal);

TEST(GxState, HeapStateIsByteIdenticalToTheGlobalDefault) {
  auto state = make_state();
  EXPECT_EQ(plain_bytes(*state), g_initial_global);
  EXPECT_TRUE(state->copyTextures.empty());
  EXPECT_EQ(state->boundTextures[3].map.image0, 0xFFFFFFFFu);
}

TEST(GxState, Defaults) {
  auto s = make_state();
  EXPECT_EQ(s->numTevStages, 0);
  EXPECT_EQ(s->texGens[5].source, 21u);
  EXPECT_EQ(s->texGens[5].type, GX_TG_MTX2x4);
  EXPECT_EQ(s->tevSwapTable[1].red, 0u);
  EXPECT_EQ(s->tevSwapTable[2].green, 1u);
  EXPECT_EQ(s->tevSwapTable[3].alpha, 3u);
  EXPECT_EQ(s->cullMode, GX_CULL_BACK);
  EXPECT_EQ(s->bpRegs[0xFE], 0xFFFFFFu);
  EXPECT_EQ(s->cachedVtxFmt, kNoVertexFormat);
  EXPECT_EQ(s->copyVFilter[3], 22);
  EXPECT_FLOAT_EQ(s->fogB, 0.5f);
  EXPECT_EQ(s->tevStages[15].colorIn[2], GX_CC_ZERO);
  EXPECT_EQ(s->arrays[GX_VA_TEX7].hostOrder, 1);
  EXPECT_EQ(s->alphaCompare.comp1, GX_ALWAYS);
}

class SaveSlots : public ::testing::Test {
protected:
  // Fixture members are built before SetUp runs, so the reset happens with the recording backend
  // already in place. The backend member must stay declared ahead of scoped, which holds its
  // address and is destroyed first.
  void SetUp() override { gxtest::reset_gx(); }
  gxtest::RecordingBackend backend;
  gxtest::ScopedBackend scoped{&backend};
  GXState& s = g_gxState;
  void save(uint8_t slot) { gxtest::run(Bytes().ext(0x0060).u8(slot)); }
  void restore(uint8_t slot) { gxtest::run(Bytes().ext(0x0061).u8(slot)); }
  // Changes registers, matrices, options and arrays.
  void change(uint32_t k) {
    // The shift binds tighter than the OR, so k = 1 sends 0x2200 and k = 2 sends 0x4200. The
    // option takes only the lowest bit of k, giving 1 and then 0, so change(1) and change(2)
    // differ in each item.
    gxtest::run(Bytes().bp(0x41000000 | k).cp(0x50, 0x200 | k << 13).xf(0x0004, {k, k + 1}).ext(0x0051).u8(k & 1));
    s.arrays[GX_VA_POS].storage = {k, 64};
  }
};

TEST_F(SaveSlots, RestoreBringsBackEverythingButTheContainersAndCopySlot) {
  change(1);
  s.copyTextures[0x100] = nullptr;
  s.efbCopySlot = 2;
  save(5);
  const std::vector<uint8_t> at_save = plain_bytes(s);
  const uint32_t saved_fmt = s.cachedVtxFmt;
  const uint8_t saved_dirty = s.dirty;

  change(2);
  s.copyTextures[0x200] = nullptr;
  s.efbCopySlot = 3;
  restore(5);

  // Key 0x100 was added before the save and 0x200 after it. Finding both means the restore neither
  // replaced nor emptied the map.
  EXPECT_EQ(s.copyTextures.size(), 2u) << "slot 5 keeps no copy map: the current one stays";
  EXPECT_EQ(s.efbCopySlot, 3);
  EXPECT_EQ(s.cachedVtxFmt, kNoVertexFormat);
  EXPECT_EQ(s.dirty, 0xF);
  EXPECT_EQ(s.arrays[GX_VA_POS].storage.size, 0u);
  // Everything else equals the saved moment.
  s.efbCopySlot = 2;
  // The fields that a restore deliberately leaves or resets are set back by hand, so one byte
  // comparison can cover the rest. Another field treated that way needs a line here too.
  s.cachedVtxFmt = saved_fmt;
  s.dirty = saved_dirty;
  s.arrays[GX_VA_POS].storage = {1, 64};
  EXPECT_EQ(plain_bytes(s), at_save);
}

TEST_F(SaveSlots, LowSlotsAlsoBringBackTheCopyMap) {
  s.copyTextures[0x100] = nullptr;
  save(1);
  // The map at restore time holds only 0x200, so ending with just 0x100 shows that the saved map
  // replaces the current one and is not merged into it.
  s.copyTextures.clear();
  s.copyTextures[0x200] = nullptr;
  restore(1);
  EXPECT_EQ(s.copyTextures.size(), 1u);
  EXPECT_TRUE(s.copyTextures.contains(0x100));
  const std::vector<std::string> expected = {"efb_save 1", "efb_slot 0 0 0", "efb_restore 1", "mark_textures_dirty"};
  EXPECT_EQ(backend.calls, expected);
}

TEST_F(SaveSlots, NeverSavedSlotChangesNothing) {
  change(3);
  // 0x5 differs from the 0xF that a successful restore leaves, so even a restore that touched
  // nothing but the dirty bits would be noticed. No test here saves slot 6.
  s.dirty = 0x5;
  const std::vector<uint8_t> before = plain_bytes(s);
  restore(6);
  EXPECT_EQ(plain_bytes(s), before);
}

TEST_F(SaveSlots, SlotNumbersUseTheLowThreeBits) {
  change(1);
  // 8 & 7 is 0, so this save lands in slot 0, where the restore below finds it.
  save(8);
  change(2);
  restore(0);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000001u);
}

TEST_F(SaveSlots, BoundTexturesStayWithTheLiveState) {
  s.boundTextures[2].epoch = 7;
  save(4);
  s.boundTextures[2].epoch = 9;
  restore(4);
  EXPECT_EQ(s.boundTextures[2].epoch, 9u);
}

} // namespace
