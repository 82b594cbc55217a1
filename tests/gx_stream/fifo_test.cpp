// The command FIFO driven with a recording consumer: growth, publishing rules, patches, draining, modes.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/writer.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace easel::gx;
using gxtest::Bytes;

namespace {

// The recording consumer: keeps every block it is handed, ends a block after a BP load of register
// 0x45 like the processor does. It understands NOPs, BP loads and fixed-size extension commands.
struct Block {
  uint64_t position;
  std::vector<uint8_t> bytes;
};
std::mutex g_blocks_lock;
std::vector<Block> g_blocks;

uint64_t recording_consumer(const uint8_t* data, uint32_t size, uint64_t position) {
  uint32_t pos = 0;
  bool draw_done = false;
  while (pos < size && !draw_done) {
    const uint8_t op = data[pos];
    if (op == 0x61 && size - pos >= 5) {
      draw_done = data[pos + 1] == 0x45;
      pos += 5;
    } else if (op == 0x50 && size - pos >= 3) {
      const int64_t n = command_size(load_be16(data + pos + 1), data + pos + 3, size - pos - 3);
      pos += 3 + static_cast<uint32_t>(n < 0 ? 0 : n);
    } else {
      pos += 1;
    }
  }
  std::lock_guard lock(g_blocks_lock);
  g_blocks.push_back({position, std::vector<uint8_t>(data, data + pos)});
  return pos | (draw_done ? uint64_t{1} << 32 : 0);
}

std::vector<uint8_t> consumed() {
  std::lock_guard lock(g_blocks_lock);
  std::vector<uint8_t> all;
  for (const Block& b : g_blocks) all.insert(all.end(), b.bytes.begin(), b.bytes.end());
  return all;
}

int g_draw_done_calls = 0;
void count_draw_done() { g_draw_done_calls++; }

class Fifo : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gxtest::reset_gx();
    g_blocks.clear();
    g_draw_done_calls = 0;
    setenv("EASEL_FIFO_INLINE", GetParam(), 1);
    fifo::set_consumer(recording_consumer);
    fifo::init();
  }
  void TearDown() override {
    fifo::shutdown();
    fifo::set_consumer(nullptr);
    fifo::set_draw_done_callback(nullptr);
    unsetenv("EASEL_FIFO_INLINE");
  }
  bool inline_mode() const { return GetParam()[0] == '1'; }
};

// Writes the same sequence of commands: BP loads, an extension command with a payload, NOPs.
void write_sample(uint32_t i) {
  write_bp_load(0x41000000 | i);
  write_extension(0x0068);
  write_u32(i * 3);
  write_u8(0);
}

TEST_P(Fifo, GrowsByDoublingPastTheCapacity) {
  std::vector<uint8_t> fill(65530, 0);
  fifo::write_data(fill.data(), static_cast<uint32_t>(fill.size()));
  EXPECT_EQ(fifo::buffer_capacity(), 65536u);
  // A 10-byte command through the inline writers: the fast path does not fit, the slow path doubles.
  write_bp_load(0x41000001);
  write_bp_load(0x41000002);
  EXPECT_EQ(fifo::buffer_capacity(), 131072u);
  EXPECT_EQ(fifo::buffer_size(), 65540u);
  EXPECT_EQ(fifo::buffer()[65530], 0x61);
  EXPECT_EQ(fifo::buffer()[65539], 0x02);
}

TEST_P(Fifo, PublishesOnlyInsideAFrameAndNotWhileRecording) {
  write_sample(1);
  fifo::publish();
  EXPECT_EQ(fifo::published_position(), 0u) << "no frame open";

  fifo::begin_frame();
  uint8_t list[64];
  fifo::begin_record(list, sizeof list);
  fifo::publish(); // the FIFO holds unpublished bytes, but this thread records
  EXPECT_EQ(fifo::published_position(), 0u);
  write_sample(2); // into the list
  fifo::end_record();

  fifo::publish();
  EXPECT_EQ(fifo::published_position(), fifo::stream_position());
  fifo::drain();
  Bytes expected;
  expected.bp(0x41000001).ext(0x0068).u32(3).u8(0);
  EXPECT_EQ(consumed(), expected.v);
  fifo::end_frame();
}

TEST_P(Fifo, InlineAndThreadModesHandTheSameStream) {
  fifo::begin_frame();
  Bytes expected;
  for (uint32_t i = 0; i < 2000; i++) {
    write_sample(i);
    expected.bp(0x41000000 | i).ext(0x0068).u32(i * 3).u8(0);
    if (i % 7 == 0) fifo::publish_after_draw();
    if (i % 500 == 0) fifo::drain();
  }
  fifo::drain();
  EXPECT_EQ(consumed(), expected.v);
  EXPECT_EQ(fifo::processed_position(), expected.size());
  EXPECT_EQ(fifo::stream_position(), expected.size());
  if (inline_mode()) {
    EXPECT_EQ(fifo::mode(), fifo::kModeInline);
  } else {
    EXPECT_EQ(fifo::mode(), fifo::kModeThread);
  }
}

TEST_P(Fifo, DrawDoneMidBlockCallsBackOnceAndContinues) {
  fifo::set_draw_done_callback(count_draw_done);
  fifo::begin_frame();
  write_bp_load(0x41000001);
  write_bp_load(0x45000002);
  write_bp_load(0x41000002);
  fifo::drain();
  EXPECT_EQ(g_draw_done_calls, 1);
  ASSERT_EQ(g_blocks.size(), 2u);
  EXPECT_EQ(g_blocks[0].position, 0u);
  EXPECT_EQ(g_blocks[0].bytes.size(), 10u);
  EXPECT_EQ(g_blocks[1].position, 10u) << "the rest is a new block at its own stream position";
  EXPECT_EQ(g_blocks[1].bytes.size(), 5u);
}

TEST_P(Fifo, DrainWithNothingWrittenLeavesPublishedAlone) {
  fifo::begin_frame();
  write_sample(1);
  fifo::drain();
  const uint64_t published = fifo::published_position();
  fifo::drain();
  EXPECT_EQ(fifo::published_position(), published);
  EXPECT_EQ(fifo::buffer_size(), 0u) << "drained bytes are rebased away";
  EXPECT_EQ(fifo::stream_position(), published) << "positions keep counting across rebases";
}

TEST_P(Fifo, DrainOutsideAFrameStillProcesses) {
  write_sample(1);
  fifo::drain();
  EXPECT_EQ(consumed().size(), 13u);
}

TEST_P(Fifo, PatchAtTheWatermark) {
  fifo::begin_frame();
  write_sample(1);
  fifo::publish();
  const uint32_t at = fifo::buffer_size();
  write_u32(0);
  EXPECT_TRUE(fifo::patch_u32(at, 0x11223344)); // exactly at the published watermark: allowed
  EXPECT_EQ(fifo::buffer()[at], 0x11);
  EXPECT_EQ(fifo::buffer()[at + 3], 0x44);
  // Published bytes may have been read: the patch is refused and nothing changes.
  const uint8_t before = fifo::buffer()[at - 1];
  EXPECT_FALSE(fifo::patch_u32(at - 1, 0));
  EXPECT_EQ(fifo::buffer()[at - 1], before);
  EXPECT_EQ(fifo::buffer()[at], 0x11);
  EXPECT_DEATH(fifo::patch_u32(at + 1, 0), "invalid patch offset");
  fifo::drain();
}

TEST_P(Fifo, ReplayAppendsAndPublishes) {
  fifo::begin_frame();
  Bytes tape;
  tape.bp(0x41000007).bp(0x41000008);
  fifo::replay(tape.data(), static_cast<uint32_t>(tape.size()));
  fifo::drain();
  EXPECT_EQ(consumed(), tape.v);
  uint8_t buffer[32];
  fifo::begin_record(buffer, sizeof buffer);
  EXPECT_DEATH(fifo::replay(tape.data(), static_cast<uint32_t>(tape.size())), "called while recording");
  fifo::end_record();
}

TEST_P(Fifo, ClearBufferRebasesWhenNothingIsPending) {
  fifo::begin_frame();
  write_sample(1);
  fifo::drain();
  write_sample(2); // written, never published
  fifo::clear_buffer();
  EXPECT_EQ(fifo::buffer_size(), 0u);
  EXPECT_EQ(fifo::stream_position(), fifo::processed_position());
}

// A draw whose vertices are still to come (its thread interrupted between GXBegin and its end while
// the frame ends) is never cut by a publish or a drain, nor ended by another thread's batch: the
// processor gets it whole, in the block after the commands before it. A GX_AUTO draw's size is patched
// where GXBegin left it, across the drain.
TEST_P(Fifo, ADrawStillBeingWrittenReachesTheProcessorWhole) {
  for (const bool sized : {false, true}) {
    SCOPED_TRACE(sized ? "GX_AUTO" : "counted");
    g_blocks.clear();
    g_apiState = {};
    g_vertexBatch = {};
    const uint64_t start = fifo::stream_position();
    fifo::begin_frame();
    write_sample(1);
    GXBegin(GX_QUADS, 0, sized ? 0xFFFF : 2);
    GXPosition3f32(1, 2, 3);
    fifo::publish();
    if (!sized) {
      std::thread([] {
        // Another thread's batch, recorded aside, ends while this one is open.
        uint8_t list[64];
        fifo::begin_record(list, sizeof list);
        GXBegin(GX_POINTS, 0, 1);
        GXPosition3f32(0, 0, 0);
        GXEnd();
        fifo::end_record();
      }).join();
    }
    fifo::drain(); // the frame's end
    fifo::end_frame();
    EXPECT_EQ(consumed().size(), 13u) << "only the commands before the draw";
    EXPECT_GT(fifo::buffer_size(), 13u) << "not rebased while the draw is unfinished";

    fifo::begin_frame();
    GXPosition3f32(4, 5, 6);
    GXEnd();
    fifo::drain();
    Bytes expected;
    expected.bp(0x41000001).ext(0x0068).u32(3).u8(0);
    if (sized) expected.ext(0x0040).u8(GX_QUADS).u32(24);
    else expected.u8(GX_QUADS).u16(2);
    expected.f32(1).f32(2).f32(3).f32(4).f32(5).f32(6);
    EXPECT_EQ(consumed(), expected.v);
    ASSERT_FALSE(g_blocks.empty());
    EXPECT_EQ(g_blocks.back().position, start + 13) << "the draw comes in one block";
    EXPECT_EQ(g_blocks.back().bytes.size(), expected.size() - 13);
    EXPECT_EQ(fifo::buffer_size(), 0u) << "rebased once whole";
    fifo::end_frame();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Fifo, ::testing::Values("1", "0"),
                         [](const auto& info) { return info.param[0] == '1' ? "Inline" : "Thread"; });

// Inline mode: recorders (overflow, padding, joining another thread's recording) and processing on
// the publishing thread.
class Recorders : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("EASEL_FIFO_INLINE", "1", 1);
    fifo::init();
  }
  void TearDown() override { unsetenv("EASEL_FIFO_INLINE"); }
};

// A draw still being written is taken whole out of the stream it is in (the FIFO, or a recording
// about to be cut): its vertex bytes are handed over, and the stream is as it was before its header.
TEST_F(Recorders, AnUnfinishedDrawIsTakenWholeOutOfItsStream) {
  fifo::set_consumer(recording_consumer);
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "FIFO");
    g_blocks.clear();
    g_apiState = {};
    g_vertexBatch = {};
    uint8_t tape[256];
    if (recording) fifo::begin_record(tape, sizeof tape);
    fifo::begin_frame();
    write_sample(1);
    const uint32_t before = recording ? fifo::record_size() : fifo::buffer_size();
    EXPECT_EQ(easel_gx_open_draw_size(), UINT32_MAX) << "no draw open";
    GXBegin(GX_QUADS, 0, 2);
    GXPosition3f32(1, 2, 3);
    ASSERT_EQ(easel_gx_open_draw_size(), 15u);
    uint8_t taken[15];
    easel_gx_take_open_draw(taken);
    Bytes draw;
    draw.u8(GX_QUADS).u16(2).f32(1).f32(2).f32(3);
    EXPECT_EQ(std::vector<uint8_t>(taken, taken + 15), draw.v);
    EXPECT_EQ(recording ? fifo::record_size() : fifo::buffer_size(), before);
    EXPECT_EQ(fifo::command_offset(), fifo::kNoCommand);
    EXPECT_EQ(easel_gx_open_draw_size(), UINT32_MAX);
    GXEnd(); // the batch ended without it: nothing is written
    EXPECT_EQ(recording ? fifo::record_size() : fifo::buffer_size(), before);
    if (recording) fifo::end_record();
    fifo::drain();
    fifo::end_frame();
    if (!recording) EXPECT_EQ(consumed().size(), 13u) << "only the commands before the draw";
  }
  fifo::set_consumer(nullptr);
}

TEST_F(Recorders, InlinePublishProcessesBeforeReturning) {
  fifo::set_consumer(recording_consumer);
  g_blocks.clear();
  fifo::begin_frame();
  write_sample(5);
  fifo::publish();
  EXPECT_EQ(fifo::processed_position(), fifo::stream_position());
  EXPECT_EQ(consumed().size(), 13u);
  fifo::end_frame();
  fifo::set_consumer(nullptr);
}

TEST_F(Recorders, PadsToThirtyTwoAndNeverReportsPastTheBuffer) {
  std::vector<uint8_t> buffer(96, 0xEE);
  fifo::begin_record(buffer.data(), 64);
  for (int i = 0; i < 8; i++) write_bp_load(0x41000000); // 40 bytes
  EXPECT_EQ(fifo::record_size(), 40u);
  EXPECT_EQ(fifo::end_record(), 64u);
  EXPECT_FALSE(fifo::last_record_overflowed());
  for (int i = 40; i < 64; i++) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[64], 0xEE) << "nothing past the buffer";

  // 40 bytes in a 48-byte buffer: padding to 64 would pass the buffer's end.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  fifo::begin_record(buffer.data(), 48);
  for (int i = 0; i < 8; i++) write_bp_load(0x41000000);
  EXPECT_EQ(fifo::end_record(), 48u);
  EXPECT_TRUE(fifo::last_record_overflowed());
  EXPECT_EQ(buffer[47], 0);
  EXPECT_EQ(buffer[48], 0xEE);

  // Commands that fill the buffer exactly are not padded.
  fifo::begin_record(buffer.data(), 64);
  for (int i = 0; i < 16; i++) write_u32(0x61000000);
  EXPECT_EQ(fifo::end_record(), 64u);
  EXPECT_FALSE(fifo::last_record_overflowed());
}

TEST_F(Recorders, AFullRecorderStaysFull) {
  uint8_t buffer[6] = {};
  fifo::begin_record(buffer, sizeof buffer);
  write_u32(0x01020304);
  write_u32(0x05060708); // 2 bytes free: nothing written, size at the capacity
  EXPECT_EQ(fifo::record_size(), 6u);
  EXPECT_EQ(buffer[4], 0);
  write_u8(9); // overflows too
  EXPECT_EQ(buffer[4], 0);
  fifo::end_record();
  EXPECT_TRUE(fifo::last_record_overflowed());
}

TEST_F(Recorders, AFullFifoGoesThroughTheSlowPath) {
  std::vector<uint8_t> fill(fifo::buffer_capacity(), 0);
  fifo::write_data(fill.data(), static_cast<uint32_t>(fill.size()));
  write_u8(0x48);
  EXPECT_EQ(fifo::buffer_capacity(), 2 * fifo::kInitialCapacity);
  EXPECT_EQ(fifo::buffer()[fifo::kInitialCapacity], 0x48);
}

TEST_F(Recorders, JoinedThreadsWriteIntoTheRecordingThreadsBuffer) {
  uint8_t buffer[64] = {};
  fifo::begin_record(buffer, sizeof buffer);
  write_bp_load(0x41000001);
  std::thread other([] {
    EXPECT_EQ(fifo::is_recording(), 0);
    EXPECT_NE(fifo::share_recording(1), nullptr);
    EXPECT_EQ(fifo::is_recording(), 1);
    write_bp_load(0x41000002);
    EXPECT_EQ(fifo::share_recording(0), nullptr);
  });
  other.join();
  EXPECT_EQ(fifo::share_recording(1), nullptr) << "the recording thread keeps its own recorder";
  EXPECT_EQ(fifo::end_record(), 32u);
  EXPECT_EQ(buffer[5], 0x61);
  EXPECT_EQ(buffer[9], 0x02);
  EXPECT_EQ(fifo::buffer_size(), 0u) << "nothing reached the FIFO";
}

} // namespace
