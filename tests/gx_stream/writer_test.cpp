// The command writer and the extension writers: bytes on the FIFO or in a recorder.
#include "easel/gx/api/gx_api.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/writer.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace easel::gx;
using gxtest::Bytes;

namespace {

class Writer : public ::testing::Test {
protected:
  void SetUp() override {
    // Set ahead of fifo::init so that the variable is already in place when the FIFO starts, and
    // removed in TearDown so that it does not leak into other tests of the process.
    setenv("EASEL_FIFO_INLINE", "1", 1);
    fifo::init();
  }
  void TearDown() override { unsetenv("EASEL_FIFO_INLINE"); }
  // Returns a copy, so later writes or another init do not alter what a test has already read.
  std::vector<uint8_t> written() const { return {fifo::buffer(), fifo::buffer() + fifo::buffer_size()}; }
};

TEST_F(Writer, ByteExamples) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*write)();
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"draw-done BP load", [] { write_bp_load(0x45000002); }, {0x61, 0x45, 0x00, 0x00, 0x02}},
      {"XF load of one word", [] { write_xf_load(0x1009, 0xA1B2C3D4); }, {0x10, 0x00, 0x00, 0x10, 0x09, 0xA1, 0xB2, 0xC3, 0xD4}},
      {"CP load", [] { write_cp_load(0x50, 0x200); }, {0x08, 0x50, 0x00, 0x00, 0x02, 0x00}},
      {"pop debug group", [] { GXPopDebugGroup(); }, {0x50, 0x00, 0x21}},
      {"save state slot 2", [] { easel_gx_save_state(2); }, {0x50, 0x00, 0x60, 0x02}},
      {"empty marker", [] { GXInsertDebugMarker(""); }, {0x50, 0x00, 0x22, 0x00, 0x00}},
      {"debug group", [] { GXPushDebugGroup("ab"); }, {0x50, 0x00, 0x20, 0x00, 0x02, 'a', 'b'}},
      {"float", [] { write_f32(1.0f); }, {0x3F, 0x80, 0x00, 0x00}},
      {"u64", [] { write_u64(0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"no cull", [] { easel_gx_set_option51(1); }, {0x50, 0x00, 0x51, 0x01}},
      {"wireframe", [] { easel_gx_set_option50(1, 0xFF0000FF); }, {0x50, 0x00, 0x50, 0x01, 0xFF, 0x00, 0x00, 0xFF}},
      {"draw tag", [] { easel_gx_set_option68(0x12345678); }, {0x50, 0x00, 0x68, 0x12, 0x34, 0x56, 0x78}},
      {"scene end", [] { easel_gx_enhanced_scene_end(); }, {0x50, 0x00, 0x54}},
      {"copy slot", [] { easel_gx_set_efb_copy_mode(0xC1); }, {0x50, 0x00, 0x62, 0xC1}},
      {"raw scissor", [] { easel_gx_set_raw_scissor(1, 2, 3, 4); },
       {0x50, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}},
  };
  for (const Case& c : cases) {
    // Starting the FIFO afresh empties it, so each comparison sees the bytes of one case only.
    fifo::init();
    c.write();
    EXPECT_EQ(written(), c.bytes) << c.name;
  }
}

TEST_F(Writer, LongLabelsAreCut) {
  gxtest::LogCapture log;
  const std::string label(70000, 'x');
  GXPushDebugGroup(label.c_str());
  const std::vector<uint8_t> bytes = written();
  // Three header bytes, a two-byte length and the text cut to 65535 characters, the most the
  // length can express. The length bytes must match the cut text, not the original 70000, or a
  // reader would run past the label.
  ASSERT_EQ(bytes.size(), 3u + 2u + 65535u);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(bytes[4], 0xFF);
  EXPECT_EQ(log.count("Debug marker size over u16 max, truncating"), 1u);
}

TEST_F(Writer, RawProjectionInArrayOrder) {
  uint32_t m[16];
  // Sixteen neighbouring bit patterns starting at 1.0f, all different, so a transposed or
  // reordered matrix would not match.
  for (uint32_t i = 0; i < 16; i++) m[i] = 0x3F800000 + i;
  easel_gx_set_raw_projection(m);
  Bytes expected;
  expected.ext(0x0003);
  for (uint32_t v : m) expected.u32(v);
  EXPECT_EQ(written(), expected.v);
}

TEST_F(Writer, LightListsAreCutToSixtyFour) {
  std::vector<uint32_t> records(70 * 22);
  // The multiplier is odd, so the products stay distinct modulo 2^32 and a shifted or misplaced
  // word is noticed.
  for (size_t i = 0; i < records.size(); i++) records[i] = static_cast<uint32_t>(i * 2654435761u);
  easel_gx_set_enhanced_lights(records.data(), 70);
  const std::vector<uint8_t> bytes = written();
  // A record is 22 words, so 64 of them take 64 * 22 * 4 = 5632 bytes, plus one count byte after
  // the three-byte header. The count must read 64, not the 70 passed in.
  ASSERT_EQ(bytes.size(), 3u + 5633u);
  EXPECT_EQ(bytes[3], 64);
  EXPECT_EQ(load_be32(&bytes[4]), records[0]);
  EXPECT_EQ(load_be32(&bytes[bytes.size() - 4]), records[64 * 22 - 1]);
}

TEST_F(Writer, OffscreenWritersPublishOutsideRecordings) {
  fifo::begin_frame();
  easel_gx_begin_offscreen(64, 32);
  // Three header bytes and an eight-byte payload make 11; the end command is a bare header, which
  // brings the position to 14.
  EXPECT_EQ(fifo::published_position(), 11u);
  easel_gx_end_offscreen();
  EXPECT_EQ(fifo::published_position(), 14u);
  uint8_t list[64];
  // From here until end_record the writers fill the caller's buffer. It has to hold 11 + 4 + 3 =
  // 18 bytes, well within the 64 given.
  fifo::begin_record(list, sizeof list);
  easel_gx_begin_offscreen(64, 32);
  easel_gx_set_option52(3);
  easel_gx_end_offscreen();
  EXPECT_EQ(fifo::record_size(), 11u + 4u + 3u) << "every writer writes into the recording";
  EXPECT_EQ(fifo::published_position(), 14u) << "and nothing is published meanwhile";
  fifo::end_record();
  fifo::end_frame();
}

TEST_F(Writer, OptionWords) {
  EXPECT_EQ(easel_gx_get_accuracy(), 3u);
  easel_gx_set_accuracy(0x95);
  // 0x95 comes back whole, so the getter returns the full word and not just the low bits that the
  // default of 3 uses.
  EXPECT_EQ(easel_gx_get_accuracy(), 0x95u);
  EXPECT_EQ(easel_gx_get_texgen_beyond(), 1u);
}

} // namespace
