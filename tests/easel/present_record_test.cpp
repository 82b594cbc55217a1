// The present record's fingerprint of a picture and its line, read back by the tests' reader: black is
// exactly black (a dark clear colour is not), the quarters, the clear colour's share, the thumbnail and a
// hash that sees every pixel but no alpha.
#include "easel/frame/present_record.h"

#include "present_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

namespace pr = easel::present_record;

// A picture of w x h pixels of one colour (0xRRGGBB), in B, G, R, A bytes with padded rows.
struct Pixels {
  uint32_t w, h, pitch;
  std::vector<uint8_t> bytes;
  Pixels(uint32_t width, uint32_t height, uint32_t rgb) : w(width), h(height), pitch(width * 4 + 12), bytes(size_t{pitch} * height, 0xEE) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) set(x, y, rgb);
  }
  void set(uint32_t x, uint32_t y, uint32_t rgb, uint8_t alpha = 0xFF) {
    uint8_t* p = bytes.data() + size_t{y} * pitch + size_t{x} * 4;
    p[0] = rgb & 0xFF;
    p[1] = (rgb >> 8) & 0xFF;
    p[2] = (rgb >> 16) & 0xFF;
    p[3] = alpha;
  }
  pr::Picture picture() const { return {bytes.data(), w, h, pitch, true}; }
};

TEST(PresentRecord, TheFingerprintCountsExactBlackTheClearColourAndTheQuarters) {
  // The game's dark grey clear with the bottom half black.
  Pixels px(64, 48, 0x424142);
  for (uint32_t y = 24; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) px.set(x, y, 0);
  const pr::Fingerprint fp = pr::fingerprint(px.picture(), 0x424142);
  EXPECT_EQ(fp.black, 500);
  EXPECT_EQ(fp.clear, 500);
  EXPECT_EQ(fp.bands, (std::array<uint16_t, 4>{0, 0, 1000, 1000}));
  // The thumbnail: grey cells above, black below.
  EXPECT_EQ(fp.thumb[0], 0x42);
  EXPECT_EQ(fp.thumb[1], 0x41);
  EXPECT_EQ(fp.thumb[(11 * pr::kThumbWidth) * 3], 0);

  // Dark is not black: the grey clear alone has no black at all.
  const pr::Fingerprint grey = pr::fingerprint(Pixels(64, 48, 0x424142).picture(), 0x000000);
  EXPECT_EQ(grey.black, 0);
  EXPECT_EQ(grey.clear, 0);
}

TEST(PresentRecord, TheHashSeesEveryPixelButNotAlphaNorRowPadding) {
  Pixels a(33, 17, 0x123456), b(33, 17, 0x123456);
  b.set(32, 16, 0x123456, 0x00);          // alpha only
  b.bytes[size_t{b.pitch} * 3 - 1] = 0x11; // padding only
  EXPECT_EQ(pr::fingerprint(a.picture(), 0).hash, pr::fingerprint(b.picture(), 0).hash);
  b.set(32, 16, 0x123457);
  EXPECT_NE(pr::fingerprint(a.picture(), 0).hash, pr::fingerprint(b.picture(), 0).hash);
  // Another size of the same pixels is another picture.
  EXPECT_NE(pr::fingerprint(Pixels(16, 12, 0).picture(), 0).hash, pr::fingerprint(Pixels(12, 16, 0).picture(), 0).hash);
}

// The line the program writes is the line the tests read.
TEST(PresentRecord, ItsLineReadsBackAsWritten) {
  Pixels px(40, 30, 0x808080);
  px.set(0, 0, 0x000000);
  const pr::Fingerprint fp = pr::fingerprint(px.picture(), 0x808080);
  pr::Label label;
  label.scene = {'g', 'a', 'm', 'e'};
  label.frame = 17;
  label.blend = 250;
  label.kept = true;
  label.overlays = {'m', 'e', 'n', 'u', ',', 'h', 'i', 'n', 't'};
  pr::add_drawn(label, 2.5f, 3.0f, 20.0f, 9.25f);
  pr::add_drawn(label, 30.0f, 20.0f, 38.0f, 28.0f);
  const std::string text = pr::line(42, label, fp, "present-000042.png");
  tktest::Present p;
  std::string why;
  ASSERT_TRUE(tktest::parsePresent(text, p, &why)) << why << "\n" << text;
  EXPECT_EQ(p.number, 42u);
  EXPECT_EQ(p.scene, "game");
  EXPECT_EQ(p.frame, 17);
  EXPECT_EQ(p.blend, 250);
  EXPECT_TRUE(p.kept);
  EXPECT_EQ(p.overlays, "menu,hint");
  ASSERT_EQ(p.drawn.size(), 2u) << text;
  EXPECT_EQ(std::vector<int>({p.drawn[0].x, p.drawn[0].y, p.drawn[0].w, p.drawn[0].h}), std::vector<int>({2, 3, 18, 7}));
  EXPECT_EQ(std::vector<int>({p.drawn[1].x, p.drawn[1].y, p.drawn[1].w, p.drawn[1].h}), std::vector<int>({30, 20, 8, 8}));
  EXPECT_TRUE(p.inBetween());
  EXPECT_EQ(p.width, 40u);
  EXPECT_EQ(p.height, 30u);
  EXPECT_EQ(p.hash, fp.hash);
  EXPECT_EQ(p.black, fp.black);
  EXPECT_EQ(p.clearColour, 0x808080u);
  EXPECT_EQ(p.clear, 999);
  EXPECT_EQ(p.picture, "present-000042.png");
  ASSERT_EQ(p.thumb.width, pr::kThumbWidth);
  EXPECT_EQ(p.thumb.at(5, 5), 0x808080u);
  EXPECT_EQ(p.thumb.at(0, 0), 0x727272u); // one black pixel in the cell's 3 x 3, averaged in
  // The fine thumbnail, a cell's quarters: the black pixel is one of its first cell's 2 x 2.
  ASSERT_EQ(p.fine.width, pr::kFineWidth);
  ASSERT_EQ(p.fine.height, pr::kFineHeight);
  EXPECT_EQ(p.fine.at(0, 0), 0x606060u);
  EXPECT_EQ(p.fine.at(1, 0), 0x808080u);
  EXPECT_EQ(p.fine.at(20, 15), 0x808080u);
}

// Where the program drew over a frame: the boxes it is given, rounded out, those that meet joined, and
// past the most a line gives each further box taken into the one it grows least, so that whatever it is
// given, the rectangles cover every pixel of every box and nothing is lost.
TEST(PresentRecord, WhereTheProgramDrewCoversEveryBoxGiven) {
  struct Box {
    float x0, y0, x1, y1;
  };
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    std::vector<std::vector<uint32_t>> want; // x, y, width, height; empty: only that every box is covered
  };
  std::vector<Box> many;
  for (int i = 0; i < 40; ++i) many.push_back({float(i * 50), float(i % 3 * 100), float(i * 50 + 20), float(i % 3 * 100 + 20)});
  const std::vector<Case> cases = {
      {"nothing drawn", {}, {}},
      {"an empty box and one of no area", {{10, 10, 10, 30}, {5, 5, 4, 9}}, {}},
      {"one box rounded out", {{0.5f, 1.25f, 10.5f, 3.0f}}, {{0, 1, 11, 2}}},
      {"a box left of and above the picture cut off", {{-20, -5, 8, 4}}, {{0, 0, 8, 4}}},
      {"a box wholly left of the picture", {{-20, 5, -1, 9}}, {}},
      {"two apart", {{0, 0, 10, 10}, {20, 0, 30, 10}}, {{0, 0, 10, 10}, {20, 0, 10, 10}}},
      {"two that overlap", {{0, 0, 10, 10}, {5, 5, 20, 20}}, {{0, 0, 20, 20}}},
      {"two that touch", {{0, 0, 10, 10}, {10, 0, 20, 10}}, {{0, 0, 20, 10}}},
      {"a third that joins two", {{0, 0, 10, 10}, {30, 0, 40, 10}, {5, 2, 35, 4}}, {{0, 0, 40, 10}}},
      {"more boxes than a line gives", many, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pr::Label label;
    for (const Box& b : c.boxes) pr::add_drawn(label, b.x0, b.y0, b.x1, b.y1);
    ASSERT_LE(label.drawn_count, pr::kMaxDrawn);
    if (!c.want.empty() || c.boxes.size() < 3) {
      std::vector<std::vector<uint32_t>> got;
      for (size_t i = 0; i < label.drawn_count; ++i)
        got.push_back({label.drawn[i].x, label.drawn[i].y, label.drawn[i].width, label.drawn[i].height});
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.want);
    }
    // Every pixel of every box given, within the picture, is in a rectangle.
    for (const Box& b : c.boxes) {
      for (float y = std::max(0.0f, std::floor(b.y0)); y < b.y1; y += 1)
        for (float x = std::max(0.0f, std::floor(b.x0)); x < b.x1 && b.y1 > b.y0; x += 1) {
          bool in = false;
          for (size_t i = 0; i < label.drawn_count; ++i) {
            const pr::Rect& r = label.drawn[i];
            in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
          }
          ASSERT_TRUE(in) << x << "," << y;
        }
    }
  }
}

} // namespace
