// Guest texture and TLUT objects bound to host objects through stamped object tables, and the
// collection that reclaims slots no stamp refers to.
#include "gx_game_util.h"
#include "recomp/gx/gx_hle_texture.h"

namespace {

using namespace gxgame;

constexpr u32 kObj = 0x80400000;
constexpr u32 kImage = 0x80500000;

void initTex(u32 obj, u32 image = kImage) { call("GXInitTexObj", {obj, image, 8, 8, 1, 0, 0, 0}); }

TEST(GxObjects, InitialisingTwiceKeepsTheSlotAndACopyGetsItsOwn) {
  freshReplacements();
  initTex(kObj);
  EXPECT_EQ(rd32(kObj), 0x41555458u); // "AUTX"
  EXPECT_EQ(rd32(kObj + 4), 0u);
  initTex(kObj);
  EXPECT_EQ(rd32(kObj + 4), 0u);
  EXPECT_EQ(textureObjectTable().slots.size(), 1u);
  // A struct copy finds the first object's slot until it is initialised itself.
  std::memcpy(hostp(kObj + 0x40), hostp(kObj), 32);
  u32 slot = 99;
  EXPECT_NE(textureObjectTable().lookUp(kObj + 0x40, &slot), nullptr);
  EXPECT_EQ(slot, 0u);
  initTex(kObj + 0x40);
  EXPECT_EQ(rd32(kObj + 0x44), 1u);
}

TEST(GxObjects, CollectionAt16385AllocationsReusesTheLowestFreedIndex) {
  freshReplacements();
  setDirtyScanSource([](void (*fn)(u32, u32, void*), void* user) { fn(0x400000, 0x100000, user); });
  for (u32 i = 0; i < 0x4000; i++) initTex(kObj + 32 * i);
  EXPECT_EQ(textureObjectTable().collections, 0u);
  std::memset(hostp(kObj + 32 * 9), 0, 8); // two guest objects gone
  std::memset(hostp(kObj + 32 * 5), 0, 8);
  initTex(0x80480000);
  EXPECT_EQ(textureObjectTable().collections, 1u);
  EXPECT_EQ(rd32(0x80480004), 5u);
  initTex(0x80480020);
  EXPECT_EQ(rd32(0x80480024), 9u);
  u32 tex, texFree, tlut, tlutFree;
  gxObjectPoolStats(&tex, &texFree, &tlut, &tlutFree);
  EXPECT_EQ(tex, 0x4000u);
  EXPECT_EQ(texFree, 0u);
}

// A write tracker that answers with the pages written since its last answer: a stamp on a page that
// was reported once must keep its slot at every later collection.
TEST(GxObjects, CollectionKeepsStampsOnPagesReportedEarlier) {
  freshReplacements();
  static int query = 0;
  query = 0;
  setDirtyScanSource([](void (*fn)(u32, u32, void*), void* user) {
    if (query++ == 0) {
      fn(0x400000, 0x2000, user); // the pages of both objects
    } else {
      fn(0x401000, 0x1000, user); // only the page written between the scans
    }
  });
  initTex(kObj);          // slot 0, page 0x400000
  initTex(kObj + 0x1000); // slot 1, page 0x401000
  auto& table = textureObjectTable();
  table.collect();
  EXPECT_TRUE(table.freeList.empty());
  wr32(kObj + 0x1010, 0); // a write to the second page between the scans
  table.collect();
  EXPECT_TRUE(table.freeList.empty()) << "slot 0's stamp lies on a page the second answer left out";
}

TEST(GxObjects, ScanFindsStampsInEveryPositionOfABlock) {
  std::vector<u32> words(300, 0);
  std::vector<u8> marks(8, 0);
  // Stamps at a block's start, across a block boundary, in the tail after the last whole block.
  for (u32 at : {0u, 62u, 127u, 200u, 297u}) {
    words[at] = bswap32(0x41555458);
    words[at + 1] = bswap32(at % 8);
  }
  words[150] = bswap32(0x41555458); // an index past the slots counts as no stamp
  words[151] = bswap32(8);
  words[299] = bswap32(0x41555458); // the last word has no index after it
  scanStampedWords(reinterpret_cast<const u8*>(words.data()), 300 * 4, 0x41555458, 8, marks);
  EXPECT_EQ(marks, (std::vector<u8>{1, 1, 0, 0, 0, 0, 1, 1}));
}

TEST(GxObjects, LoadingAZeroObjectGivesTheFallbackAndGarbageIsReported) {
  freshReplacements();
  initTex(kObj);
  call("GXLoadTexObj", {kObj, 0});
  EXPECT_EQ(boundImage(0), kImage & 0x3FFFFFF);
  std::memset(hostp(kObj + 0x100), 0, 32);
  const std::vector<uint8_t> loaded = added([] { call("GXLoadTexObj", {kObj + 0x100, 0}); });
  EXPECT_EQ(boundImage(0), 0u);
  wr32(kObj + 0x200, 0x12345678);
  std::string out;
  const std::vector<uint8_t> nothing =
      added([&] { out = printed([] { call("GXLoadTexObj", {kObj + 0x200, 1}); }); });
  EXPECT_NE(out.find("[gx] GXLoadTexObj: unknown texture object 80400200"), std::string::npos) << out;
  EXPECT_TRUE(nothing.empty());
  // Map 8 and above loads but leaves the bound images alone.
  call("GXLoadTexObj", {kObj, 8});
  EXPECT_EQ(boundImage(0), 0u);
}

TEST(GxObjects, ColourIndexedTextureTakesItsTlutNameFromTheStack) {
  freshReplacements();
  Ctx c = context({kObj, kImage, 8, 8, 9, 0, 0, 0});
  wr32(c.r[1] + 8, 3);
  call("GXInitTexObjCI", c);
  EXPECT_EQ(textureObjectTable().slots[0].tlutName, 3u);
  call("GXInitTlutObj", {kObj + 0x100, kImage, 1, 16});
  EXPECT_EQ(rd32(kObj + 0x100), 0x4155544Cu); // "AUTL"
}

} // namespace
