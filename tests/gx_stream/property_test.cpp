// Random arguments through each writer, then the processor and its register handlers: the GX state
// holds what was written. One table of writers; each row draws its own arguments.
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/writer.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

using namespace easel::gx;

namespace {

// 32-bit random words.
struct Rng {
  // Public because any_float hands the engine itself to a standard distribution.
  std::mt19937 engine;
  explicit Rng(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }
};
// A full-width request is handled apart because shifting a 32-bit one by 32 is undefined.
uint32_t bits(Rng& r, uint32_t n) { return n >= 32 ? r() : r() & ((1u << n) - 1); }
// One draw in eight each gives zero, negative zero and a raw bit pattern; the other five in eight
// give a number between -1000 and 1000.
float any_float(Rng& r) {
  // Ordinary values, zero, negative zero, infinities and NaNs alike: state must carry their bits.
  switch (r() % 8) {
  case 0: return 0.0f;
  case 1: return -0.0f;
  case 2: return std::bit_cast<float>(r());
  default: return std::uniform_real_distribution<float>(-1000, 1000)(r.engine);
  }
}
// Compares bits, since == would call a NaN different from itself and take 0.0 and -0.0 for equal.
bool same(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// One writer under test, split in two steps so that the caller can drain the FIFO between writing
// and checking. The check runs after the writer's lambda has returned, so it must capture its
// arguments by value.
struct Row {
  const char* name;
  // Writes random arguments; returns the check of the state after processing.
  std::function<std::function<void()>(Rng&)> run;
};

GXState& st() { return g_gxState; }

// Builds the table once and, on that first call, installs the recording backend that some checks
// read. To add a writer, append a row that draws its arguments from the Rng, calls the writer and
// returns a check; the test loop needs no change.
const std::vector<Row>& rows() {
  // Static, so the captureless lambdas below can name it, and left allocated because the stored
  // checks use it. Its call list keeps growing across rows, which is why the checks look at the
  // end of the list.
  static gxtest::RecordingBackend* backend = new gxtest::RecordingBackend;
  static const std::vector<Row> table = {
      {"raw viewport",
       [](Rng& r) {
         // A braced list evaluates its elements from left to right, so the draws keep a fixed
         // order, which function arguments would not guarantee.
         Viewport v{any_float(r), any_float(r), any_float(r), any_float(r), any_float(r), any_float(r)};
         easel_gx_set_raw_viewport(v.left, v.top, v.width, v.height, v.znear, v.zfar);
         return [v] {
           const Viewport& e = st().effectiveViewport;
           EXPECT_TRUE(same(e.left, v.left) && same(e.top, v.top) && same(e.width, v.width) && same(e.height, v.height) &&
                       same(e.znear, v.znear) && same(e.zfar, v.zfar));
         };
       }},
      {"raw scissor",
       [](Rng& r) {
         const uint32_t v[4] = {r(), r(), r(), r()};
         easel_gx_set_raw_scissor(v[0], v[1], v[2], v[3]);
         return [=] {
           const Scissor& e = st().effectiveScissor;
           // Compared as unsigned because a random word may have its top bit set.
           EXPECT_EQ(static_cast<uint32_t>(e.left), v[0]);
           EXPECT_EQ(static_cast<uint32_t>(e.height), v[3]);
         };
       }},
      {"raw projection",
       [](Rng& r) {
         std::array<uint32_t, 16> m;
         for (uint32_t& w : m) w = r();
         easel_gx_set_raw_projection(m.data());
         // Random words can form NaNs, so the 16 floats are compared as 64 raw bytes.
         return [m] { EXPECT_EQ(std::memcmp(st().projMtx, m.data(), 64), 0); };
       }},
      {"wireframe",
       [](Rng& r) {
         const uint8_t on = static_cast<uint8_t>(r());
         const uint32_t color = r();
         easel_gx_set_option50(on, color);
         return [=] {
           // Any nonzero byte switches the flag on, not just 1.
           EXPECT_EQ(st().wireframe, on != 0);
           EXPECT_EQ(st().wireframeColor, color);
         };
       }},
      {"no cull",
       [](Rng& r) {
         const uint8_t v = static_cast<uint8_t>(r());
         easel_gx_set_option51(v);
         return [=] { EXPECT_EQ(st().noCull, v != 0); };
       }},
      {"depth bias",
       [](Rng& r) {
         const float v[5] = {any_float(r), any_float(r), any_float(r), any_float(r), any_float(r)};
         easel_gx_set_option1000(v[0], v[1], v[2], v[3], v[4]);
         return [=] {
           EXPECT_TRUE(same(st().depthBias[0].constant, v[0]) && same(st().depthBias[0].slopeScale, v[1]) &&
                       same(st().depthBias[1].constant, v[2]) && same(st().depthBias[1].slopeScale, v[3]) &&
                       same(st().depthBiasClamp, v[4]));
         };
       }},
      {"copy slot",
       [](Rng& r) {
         const uint8_t v = static_cast<uint8_t>(r());
         easel_gx_set_efb_copy_mode(v);
         return [=] {
           // One byte carries a slot in bits 0-1 and two flags in bits 7 and 6: 0xC6 gives slot 2
           // with both set, recorded as "efb_slot 2 1 1".
           EXPECT_EQ(st().efbCopySlot, v & 3);
           EXPECT_EQ(backend->calls.back(), "efb_slot " + std::to_string(v & 3) + " " + std::to_string(v >> 7) + " " +
                                                std::to_string((v >> 6) & 1));
         };
       }},
      {"draw tag, flags, class, material",
       [](Rng& r) {
         const uint32_t tag = r();
         const uint8_t flags = static_cast<uint8_t>(r()), cls = static_cast<uint8_t>(r()), mat = static_cast<uint8_t>(r());
         easel_gx_set_option68(tag);
         easel_gx_set_option63(flags);
         easel_gx_set_option52(cls);
         easel_gx_set_option55(mat);
         return [=] {
           EXPECT_EQ(draw_tag(), tag);
           EXPECT_EQ(st().drawFlags, flags);
           EXPECT_EQ(st().drawClass, cls);
           EXPECT_EQ(st().materialMode, mat);
         };
       }},
      {"light list",
       [](Rng& r) {
         // Counts run from 0 to 71, so the empty list and lists over the limit of 64 both occur.
         // With 71 lights, 64 x 22 = 1408 words must arrive, equal to the start of what was
         // written.
         const uint32_t count = r() % 72;
         std::vector<uint32_t> records(count * 22);
         for (uint32_t& w : records) w = r();
         easel_gx_set_enhanced_lights(records.data(), count);
         return [records, count] {
           const uint32_t n = std::min<uint32_t>(count, 64);
           EXPECT_EQ(backend->light_count, n);
           EXPECT_TRUE(std::equal(backend->lights.begin(), backend->lights.end(), records.begin()));
         };
       }},
      {"offscreen",
       [](Rng& r) {
         const uint32_t w = r(), h = r();
         easel_gx_begin_offscreen(w, h);
         easel_gx_end_offscreen();
         return [=] {
           const auto& c = backend->calls;
           EXPECT_EQ(c[c.size() - 2], "begin_offscreen " + std::to_string(w) + "x" + std::to_string(h));
           EXPECT_EQ(c.back(), "end_offscreen");
         };
       }},
      {"BP line and point size",
       [](Rng& r) {
         // The top byte of a BP word is the register number, which leaves 24 data bits. Example:
         // 0x6B0706 gives line width 6, point size 7, offsets 3 and 5, and half aspect 1.
         const uint32_t v = bits(r, 24);
         write_bp_load(0x22000000 | v);
         return [=] {
           EXPECT_EQ(st().lineWidth, v & 0xFF);
           EXPECT_EQ(st().pointSize, (v >> 8) & 0xFF);
           EXPECT_EQ(st().lineTexOffset, (v >> 16) & 7);
           EXPECT_EQ(st().pointTexOffset, (v >> 19) & 7);
           EXPECT_EQ(st().lineHalfAspect, (v >> 22) & 1);
         };
       }},
      {"BP alpha compare",
       [](Rng& r) {
         const uint32_t v = bits(r, 24);
         write_bp_load(0xF3000000 | v);
         return [=] {
           const AlphaCompare& a = st().alphaCompare;
           EXPECT_EQ(a.ref0, v & 0xFF);
           EXPECT_EQ(a.ref1, (v >> 8) & 0xFF);
           EXPECT_EQ(a.comp0, (v >> 16) & 7);
           EXPECT_EQ(a.comp1, (v >> 19) & 7);
           // Needs no mask, since v has 24 bits and two remain after the shift.
           EXPECT_EQ(a.op, v >> 22);
         };
       }},
      {"BP z mode",
       [](Rng& r) {
         const uint32_t v = bits(r, 24);
         write_bp_load(0x40000000 | v);
         return [=] {
           EXPECT_EQ(st().depthCompare, v & 1);
           EXPECT_EQ(st().depthFunc, (v >> 1) & 7);
           EXPECT_EQ(st().depthUpdate, (v >> 4) & 1);
         };
       }},
      {"CP stride",
       [](Rng& r) {
         // The sixteen registers 0xB0-0xBF map to arrays 9-24, hence the 0xA7 in the check. The
         // whole random word is sent, but the low byte alone becomes the stride.
         const uint8_t reg = static_cast<uint8_t>(0xB0 + r() % 16);
         const uint32_t v = r();
         write_cp_load(reg, v);
         return [=] { EXPECT_EQ(st().arrays[reg - 0xA7].stride, v & 0xFF); };
       }},
      {"XF position matrix",
       [](Rng& r) {
         const uint32_t slot = r() % 10;
         std::array<float, 12> m;
         // The header promises 12 words, so exactly 12 must follow or the next command would be
         // read as matrix data. Slot 9 starts at address 108.
         write_xf_header(static_cast<uint16_t>(slot * 12), 12);
         // The assignment inside the call keeps a copy of each value sent for the comparison.
         for (float& f : m) write_f32(f = any_float(r));
         return [=] { EXPECT_EQ(std::memcmp(st().posNrmMatrices[slot].pos, m.data(), 48), 0); };
       }},
      {"XF ambient colour",
       [](Rng& r) {
         const uint32_t channel = r() % 2, color = r();
         write_xf_load(static_cast<uint16_t>(0x100A + channel), color);
         return [=] {
           // One ambient register feeds two entries: the colour channel and the alpha channel two
           // places after it.
           for (uint32_t entry : {channel, channel + 2}) {
             EXPECT_FLOAT_EQ(st().chanColors[entry].ambColor[0], (color >> 24) / 255.0f);
             EXPECT_FLOAT_EQ(st().chanColors[entry].ambColor[3], (color & 0xFF) / 255.0f);
           }
         };
       }},
      {"save, change, restore",
       [](Rng& r) {
         const uint8_t slot = static_cast<uint8_t>(r() % 8);
         const uint32_t before = bits(r, 24), after = bits(r, 24);
         write_bp_load(0x41000000 | before);
         easel_gx_save_state(slot);
         write_bp_load(0x41000000 | after);
         easel_gx_restore_state(slot);
         return [=] {
           EXPECT_EQ(st().bpRegs[0x41], 0x41000000 | before);
           // A restore raises all four dirty bits, not just those tied to the register that
           // changed.
           EXPECT_EQ(st().dirty, 0xF);
         };
       }},
  };
  // The static initialiser runs on the first call alone, and so before any row writes.
  static bool installed = (easel::gx::set_backend(backend), true);
  (void)installed;
  return table;
}

TEST(WriterProperty, RandomArgumentsReachTheState) {
  setenv("EASEL_FIFO_INLINE", "1", 1);
  gxtest::reset_gx();
  fifo::init();
  fifo::begin_frame();
  // A fixed seed makes failures repeatable. The rows share one sequence, so a new row or an extra
  // draw changes the arguments of the rows after it.
  Rng rng(20240611);
  for (const Row& row : rows()) {
    for (int i = 0; i < 300; i++) {
      SCOPED_TRACE(::testing::Message() << row.name << " #" << i);
      const std::function<void()> check = row.run(rng);
      // The writers only queue bytes; draining runs them through the processor, so the state is
      // not worth checking before this.
      fifo::drain();
      check();
      // Stops at the first failing round, because later rounds would run on a state already known
      // to be wrong.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Checked once at the end: no writer may have produced a malformed command in any round.
  EXPECT_EQ(stream_error_count(), 0u);
  fifo::end_frame();
  easel::gx::set_backend(nullptr);
  unsetenv("EASEL_FIFO_INLINE");
}

} // namespace
