// The stream format: the size rule of every extension subcommand, draw opcodes and vertex sizes.
#include "easel/gx/gx_enums.h"
#include "easel/gx/registers.h"
#include "easel/gx/stream.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <vector>

using namespace easel::gx;
using gxtest::Bytes;

namespace {

// Checks command_size, is_valid_primitive and vertex_size against hand-written expectations. The
// tests write vertex descriptor and format registers through write_cp, and the sizes are then
// worked out from the shared GX state, so the size of a draw command depends on the writes made
// before it. The fixture resets that state ahead of each test. command_size is expected to give
// the payload's byte count, -1 for a payload it rejects and -2 for a subcommand it does not know.
class Format : public ::testing::Test {
protected:
  // The GX state is global and outlives a test, so registers or a cached vertex size left by the
  // previous test would change the results.
  void SetUp() override { gxtest::reset_gx(); }
  // Vertex format 0: position XYZ F32 direct, nothing else (12 bytes).
  void set_position_only() {
    command_processor::write_cp(0x50, 1u << 9);
    // Three components of 4 bytes make the 12-byte vertex. Register 0x70 belongs to format 0
    // alone, so format 1 keeps its reset value.
    command_processor::write_cp(0x70, GX_POS_XYZ | GX_F32 << 1);
  }
};

// One call of command_size and its answer, which leaves out the subcommand itself and is signed to
// hold the negative results.
struct SizeCase {
  const char* name;
  uint16_t sub;
  std::vector<uint8_t> payload; ///< the bytes available after the subcommand
  int64_t expected;
};

// Builds n bytes that start with head and are zero after it. The copy has no bound of its own, so
// head must not be longer than n.
std::vector<uint8_t> filled(size_t n, std::initializer_list<uint8_t> head = {}) {
  std::vector<uint8_t> v(n, 0);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

TEST_F(Format, SizeRuleOfEverySubcommand) {
  set_position_only(); // format 0: 12-byte vertices; format 1: XY U8 positions (2 bytes)
  // A sized draw is an opcode, a four-byte length with the high byte first, and the vertices: two
  // of 12 bytes make 5 + 24 = 29, while a length of 25 leaves a partial vertex. An indexed draw
  // has 1 + 2 + 4 header bytes, three 2-byte indices and two vertices, which is 37. The
  // 65536-vertex row carries all its bytes (0x0C0000 = 65536 times 12), so only the vertex count
  // can make it fail.
  const std::vector<SizeCase> cases = {
      {"viewport whole", GX_EASEL_SET_VIEWPORT, filled(24), 24},
      {"viewport short", GX_EASEL_SET_VIEWPORT, filled(23), -1},
      {"scissor", GX_EASEL_SET_SCISSOR, filled(16), 16},
      {"projection", GX_EASEL_SET_PROJECTION, filled(64), 64},
      {"projection short", GX_EASEL_SET_PROJECTION, filled(63), -1},
      {"array base 0", GX_EASEL_LOAD_ARRAYBASE, filled(13), 13},
      {"array base 15", GX_EASEL_LOAD_ARRAYBASE + 15, filled(13), 13},
      {"array base short", GX_EASEL_LOAD_ARRAYBASE + 3, filled(12), -1},
      {"debug group", GX_EASEL_PUSH_DEBUG_GROUP, {0, 3, 'a', 'b', 'c'}, 5},
      {"debug group cut", GX_EASEL_PUSH_DEBUG_GROUP, {0, 3, 'a', 'b'}, -1},
      {"debug group no length", GX_EASEL_PUSH_DEBUG_GROUP, {0}, -1},
      {"pop debug group, no bytes", GX_EASEL_POP_DEBUG_GROUP, {}, 0},
      {"marker empty", GX_EASEL_DEBUG_MARKER, {0, 0}, 2},
      {"texture map 7", GX_EASEL_LOAD_TEXTURE, filled(42, {7}), 42},
      {"texture map 8", GX_EASEL_LOAD_TEXTURE, filled(42, {8}), -1},
      {"texture short", GX_EASEL_LOAD_TEXTURE, filled(41), -1},
      {"texture nothing", GX_EASEL_LOAD_TEXTURE, {}, -1},
      {"tlut slot 19", GX_EASEL_LOAD_TLUT, filled(23, {19}), 23},
      {"tlut slot 20", GX_EASEL_LOAD_TLUT, filled(23, {20}), -1},
      {"invalidate texture", GX_EASEL_INVALIDATE_TEXTURE, filled(4), 4},
      {"invalidate tlut", GX_EASEL_INVALIDATE_TLUT, filled(4), 4},
      {"invalidate copy", GX_EASEL_INVALIDATE_COPY, filled(8), 8},
      {"copy source", GX_EASEL_COPY_SOURCE, filled(16), 16},
      {"copy dest", GX_EASEL_COPY_DEST, filled(13), 13},
      {"copy address", GX_EASEL_COPY_ADDRESS, filled(8), 8},
      {"depth peek", GX_EASEL_DEPTH_PEEK, {}, 0},
      {"begin offscreen", GX_EASEL_BEGIN_OFFSCREEN, filled(8), 8},
      {"end offscreen", GX_EASEL_END_OFFSCREEN, {}, 0},
      {"sized draw S=0, empty format", GX_EASEL_DRAW_SIZED, {0x91, 0, 0, 0, 0}, 5},
      {"sized draw 2 vertices", GX_EASEL_DRAW_SIZED, filled(29, {0x90, 0, 0, 0, 24}), 29},
      {"sized draw past the block", GX_EASEL_DRAW_SIZED, filled(28, {0x90, 0, 0, 0, 24}), -1},
      {"sized draw partial vertex", GX_EASEL_DRAW_SIZED, filled(30, {0x90, 0, 0, 0, 25}), -1},
      {"sized draw, 2-byte vertices of format 1", GX_EASEL_DRAW_SIZED, filled(17, {0x91, 0, 0, 0, 12}), 17},
      {"sized draw of 65536 vertices", GX_EASEL_DRAW_SIZED, filled(5 + 65536 * 12, {0x90, 0x00, 0x0C, 0x00, 0x00}), -1},
      {"sized draw of 65535 vertices", GX_EASEL_DRAW_SIZED, filled(5 + 65535 * 12, {0x90, 0x00, 0x0B, 0xFF, 0xF4}), 5 + 65535 * 12},
      {"sized draw 0x88", GX_EASEL_DRAW_SIZED, {0x88, 0, 0, 0, 0}, -1},
      {"sized draw short", GX_EASEL_DRAW_SIZED, {0x90, 0, 0, 0}, -1},
      {"indexed draw", GX_EASEL_DRAW_INDEXED, filled(37, {0x90, 0, 2, 0, 0, 0, 3}), 37},
      {"indexed draw past the block", GX_EASEL_DRAW_INDEXED, filled(36, {0x90, 0, 2, 0, 0, 0, 3}), -1},
      {"indexed quads", GX_EASEL_DRAW_INDEXED, filled(37, {0x80, 0, 2, 0, 0, 0, 3}), -1},
      {"wireframe", GX_EASEL_WIREFRAME, filled(5), 5},
      {"no cull", GX_EASEL_NO_CULL, filled(1), 1},
      {"no cull nothing", GX_EASEL_NO_CULL, {}, -1},
      {"draw class", GX_EASEL_DRAW_CLASS, filled(1), 1},
      {"light list empty", GX_EASEL_LIGHT_LIST, {0}, 1},
      {"light list ends at the block end", GX_EASEL_LIGHT_LIST, filled(89, {1}), 89},
      {"light list one byte short", GX_EASEL_LIGHT_LIST, filled(88, {1}), -1},
      {"light list of 64", GX_EASEL_LIGHT_LIST, filled(1 + 88 * 64, {64}), 1 + 88 * 64},
      {"light list of 65", GX_EASEL_LIGHT_LIST, filled(1 + 88 * 65, {65}), -1},
      {"light list nothing", GX_EASEL_LIGHT_LIST, {}, -1},
      {"scene end", GX_EASEL_SCENE_END, {}, 0},
      {"material", GX_EASEL_MATERIAL_MODE, filled(1), 1},
      {"save", GX_EASEL_SAVE_STATE, filled(1), 1},
      {"restore", GX_EASEL_RESTORE_STATE, filled(1), 1},
      {"copy slot", GX_EASEL_COPY_SLOT, filled(1), 1},
      {"draw flags", GX_EASEL_DRAW_FLAGS, filled(1), 1},
      {"suppress", GX_EASEL_SUPPRESS, filled(1), 1},
      {"draw tag", GX_EASEL_DRAW_TAG, filled(4), 4},
      {"depth bias", GX_EASEL_DEPTH_BIAS, filled(20), 20},
      {"depth bias short", GX_EASEL_DEPTH_BIAS, filled(19), -1},
  };
  for (const SizeCase& c : cases) {
    // An empty payload may have a null data pointer, so the size has to be tested before the first
    // byte is read.
    EXPECT_EQ(command_size(c.sub, c.payload.data(), c.payload.size()), c.expected) << c.name;
  }
  for (uint16_t sub : {0x0000, 0x0004, 0x000F, 0x0023, 0x002F, 0x003B, 0x003F, 0x0042, 0x004F, 0x0056, 0x005F, 0x0065,
                       0x0067, 0x0069, 0x0099, 0x0FFF, 0x1001, 0xFFFF}) {
    // A hundred bytes are on offer, so a shortage cannot be the cause and -2 must come from the
    // subcommand alone.
    const std::vector<uint8_t> bytes(100, 0);
    EXPECT_EQ(command_size(sub, bytes.data(), bytes.size()), -2) << std::hex << sub;
  }
  // With an empty vertex descriptor every vertex has size 0: only empty sized draws are whole.
  gxtest::reset_gx();
  const std::vector<uint8_t> empty = filled(17, {0x90, 0, 0, 0, 0});
  const std::vector<uint8_t> twelve = filled(17, {0x90, 0, 0, 0, 12});
  EXPECT_EQ(command_size(GX_EASEL_DRAW_SIZED, empty.data(), empty.size()), 5);
  // Twelve bytes are present but cannot be split into vertices of size 0. A remainder taken with
  // that size would divide by zero, so zero needs its own case.
  EXPECT_EQ(command_size(GX_EASEL_DRAW_SIZED, twelve.data(), twelve.size()), -1);
}

TEST_F(Format, DrawOpcodes) {
  for (int op = 0; op < 256; op++) {
    // The low three bits of an opcode pick the vertex format, as 0x91 does for format 1 in the
    // table above, so each primitive covers eight values. 0x88 to 0x8F is a gap.
    const bool expected = (op >= 0x80 && op <= 0x87) || (op >= 0x90 && op <= 0xBF);
    EXPECT_EQ(is_valid_primitive(static_cast<uint8_t>(op)), expected) << op;
  }
}

struct VertexCase {
  const char* name;
  uint32_t vcd_lo, vcd_hi, vat_a, vat_b, vat_c;
  uint32_t expected;
};

TEST_F(Format, VertexSizeFromDescriptorAndFormat) {
  const uint32_t pos_direct = 1u << 9, nrm_direct = 1u << 11, nrm_idx8 = 2u << 11, nrm_idx16 = 3u << 11;
  const uint32_t clr0_direct = 1u << 13, clr1_idx8 = 2u << 15;
  // Direct data costs components times component size: position plus normal in F32 is 12 + 12 =
  // 24. An index costs its own width whatever the format says. Bit 31 of the first format word
  // gives the normal three separate indices, so index8 takes 3 bytes and index16 takes 6.
  const std::vector<VertexCase> cases = {
      {"nothing", 0, 0, 0, 0, 0, 0},
      {"position XY u8", pos_direct, 0, GX_U8 << 1, 0, 0, 2},
      {"position XYZ f32", pos_direct, 0, 1 | GX_F32 << 1, 0, 0, 12},
      {"position XYZ s16", pos_direct, 0, 1 | GX_S16 << 1, 0, 0, 6},
      {"matrix index + position", 1 | pos_direct, 0, 1 | GX_F32 << 1, 0, 0, 13},
      {"normal f32", pos_direct | nrm_direct, 0, 1 | GX_F32 << 1 | GX_F32 << 10, 0, 0, 24},
      {"normal NBT s8", nrm_direct, 0, 1u << 9 | GX_S8 << 10, 0, 0, 9},
      {"normal NBT3 f32 direct", nrm_direct, 0, 1u << 31 | GX_F32 << 10, 0, 0, 36},
      {"normal index8", nrm_idx8, 0, 0, 0, 0, 1},
      {"normal index8 NBT3", nrm_idx8, 0, 1u << 31, 0, 0, 3},
      {"normal index16 NBT3", nrm_idx16, 0, 1u << 31, 0, 0, 6},
      {"colour RGBA8 + colour index", clr0_direct | clr1_idx8, 0, GX_RGBA8 << 14, 0, 0, 5},
      {"colour RGB565", clr0_direct, 0, GX_RGB565 << 14, 0, 0, 2},
      {"colour RGBA6", clr0_direct, 0, GX_RGBA6 << 14, 0, 0, 3},
      {"tex0 ST f32 + tex1 S u16", 0, 1 | 1 << 2, 1u << 21 | GX_F32 << 22, GX_U16 << 1, 0, 10},
      {"tex7 ST s8 index16", 0, 3u << 14, 0, 0, 0, 2},
      {"tex7 ST s8 direct", 0, 1u << 14, 0, 0, 1u << 23 | GX_S8 << 24, 2},
      {"position type 5", pos_direct, 0, 1 | 5 << 1, 0, 0, kInvalidVertexSize},
      {"colour type 6", clr0_direct, 0, 6u << 14, 0, 0, kInvalidVertexSize},
  };
  for (const VertexCase& c : cases) {
    // SetUp ran once for the whole table, so without this the previous row's registers would leak
    // into this one.
    gxtest::reset_gx();
    command_processor::write_cp(0x50, c.vcd_lo);
    command_processor::write_cp(0x60, c.vcd_hi);
    // Format registers are numbered base plus format, 0x70 + 2 here, while the descriptor at 0x50
    // and 0x60 is shared by the formats.
    command_processor::write_cp(0x72, c.vat_a);
    command_processor::write_cp(0x82, c.vat_b);
    command_processor::write_cp(0x92, c.vat_c);
    EXPECT_EQ(vertex_size(2), c.expected) << c.name;
    if (c.expected != kInvalidVertexSize) {
      EXPECT_EQ(g_gxState.cachedVtxFmt, 2u) << c.name;
      EXPECT_EQ(g_gxState.cachedVtxSize, c.expected) << c.name;
    }
  }
}

TEST_F(Format, VertexSizeCacheDroppedByDescriptorWrites) {
  set_position_only();
  // This call fills the cache; without it the drop checked below would prove nothing.
  EXPECT_EQ(vertex_size(0), 12u);
  command_processor::write_cp(0x50, 1u << 9 | 1u << 13); // colour 0 direct, RGB565 by default
  // This has to be read before the next vertex_size call, which fills the cache again. A stale
  // entry would give 12 instead of 12 + 2 = 14.
  EXPECT_EQ(g_gxState.cachedVtxFmt, kNoVertexFormat);
  EXPECT_EQ(vertex_size(0), 14u);
}

} // namespace
