// The command-stream processor: dispatch and aliases, block ends, malformed commands, resync, error rate.
#include "easel/gx/gx_enums.h"
#include "easel/gx/registers.h"
#include "easel/gx/stream.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace easel::gx;
using gxtest::Bytes;

namespace {

// Feeds hand-built byte blocks to the command-stream processor and judges it by three things: the
// live GX state, the error count and the reports passed to the malformed-command callback. The
// fixture resets that global state before each test, then installs a fake clock and a callback
// that copies reports into g_reports. Tests move g_fake_now by hand, in nanoseconds, because both
// the limit on detailed reports and the fatal error limit depend on elapsed time. Many streams end
// in a BP load to register 0x41 or 0x40, whose stored value shows whether processing carried on
// after the command under test.
uint64_t g_fake_now = 0;
uint64_t fake_clock() { return g_fake_now; }

// A report as the callback saw it (its pointers are only valid during the call).
struct Report {
  std::string what;
  // Byte counts: offset runs from the start of the block, and skipped is how far the processor
  // moved on from there before resuming or giving up.
  uint32_t offset, skipped, beforeLength, afterLength;
  uint8_t resynchronized;
};
std::vector<Report> g_reports;
void record_report(const MalformedCommandInfo* info) {
  g_reports.push_back({info->what, info->offset, info->skipped, info->beforeLength, info->afterLength,
                       info->resynchronized});
}

class Processor : public ::testing::Test {
protected:
  void SetUp() override {
    // The threadsafe style starts the test program again for the child and reruns the test up to
    // the death statement, so setup done earlier in the test body also takes place in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Must come before the clock and callback are installed, since reset_gx sets both to null.
    gxtest::reset_gx();
    g_fake_now = 1'000'000'000'000ull;
    set_stream_clock(fake_clock);
    g_reports.clear();
    set_malformed_command_callback(record_report);
  }
  GXState& s = g_gxState;
  // Format 0: 12-byte vertices (position XYZ F32).
  void position_format() { gxtest::run(Bytes().cp(0x50, 1u << 9).cp(0x70, 1 | GX_F32 << 1)); }
};

TEST_F(Processor, OpcodeAliases) {
  // Aliases of the CP load (0x08), BP load (0x61) and Easel command (0x50), then 0x07 as a NOP. In
  // the third group 0x0051 is the command id and 0x01 its payload.
  gxtest::run(Bytes().raw({0x09, 0x50, 0, 0, 2, 0}).raw({0x67, 0x41, 0, 0, 7}).raw({0x51, 0x00, 0x51, 0x01}).u8(0x07));
  EXPECT_EQ(s.cpRegs[0x50], 0x200u);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000007u);
  EXPECT_EQ(s.noCull, 1);
  // Plants a cached upload of 12 bytes by hand, so that the following 0x49 has something to drop.
  s.arrays[GX_VA_POS].storage = {0, 12};
  gxtest::run(Bytes().u8(0x49));
  EXPECT_EQ(s.arrays[GX_VA_POS].storage.size, 0u);
  EXPECT_EQ(s.dirty & kDirtyArrays, kDirtyArrays);
  EXPECT_EQ(stream_error_count(), 0u);
  gxtest::run(Bytes().u8(0x88).u16(0));
  EXPECT_EQ(stream_error_count(), 1u) << "0x88 is an unknown opcode, not a quad draw";
  EXPECT_EQ(g_reports.back().what, "unknown opcode 0x88");
}

TEST_F(Processor, DrawDoneEndsTheBlock) {
  const Bytes b = std::move(Bytes().bp(0x41000001).bp(0x45000002).bp(0x41000003));
  const uint64_t result = gxtest::run(b);
  // Bit 32 flags the draw-done and the low 32 bits hold the bytes consumed: two BP loads of 5
  // bytes make 10. The third load stays unread, so register 0x41 keeps the value ending in 1.
  EXPECT_EQ(result, uint64_t{1} << 32 | 10);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000001u);
  EXPECT_EQ(process_stream(b.data(), 0, 0), 0u) << "an empty block";
}

TEST_F(Processor, TruncatedCommandsAreMalformed) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* what;
  };
  // Gives the "draw data" case its 12-byte vertices: 3 of them need 36 bytes and 30 follow. The XF
  // cases rely on the count field holding the number of words minus one, so 0xFFFF announces
  // 65536.
  position_format();
  const Case cases[] = {
      {"cp", std::move(Bytes().raw({0x08, 0x50, 0, 0})), "truncated CP register load"},
      {"xf header", std::move(Bytes().raw({0x10, 0, 0})), "XF load of 0 words past the end of the block"},
      {"xf words", std::move(Bytes().raw({0x10, 0, 1, 0x10, 0x00}).u32(0)), "XF load of 2 words past the end of the block"},
      {"xf of 65536 words", std::move(Bytes().raw({0x10, 0xFF, 0xFF, 0x00, 0x00}).zeros(1000)),
       "XF load of 65536 words past the end of the block"},
      {"indexed", std::move(Bytes().raw({0x20, 0, 0})), "truncated indexed XF load"},
      {"call", std::move(Bytes().raw({0x40, 0, 0, 0, 0})), "truncated display list call"},
      {"easel", std::move(Bytes().raw({0x50, 0})), "truncated Easel command"},
      {"easel payload", std::move(Bytes().ext(0x0001).f32(0)), "malformed Easel command 0001"},
      {"bp", std::move(Bytes().raw({0x61, 0x41, 0})), "truncated BP register load"},
      {"draw", std::move(Bytes().raw({0x90, 0})), "truncated draw"},
      {"draw data", std::move(Bytes().raw({0x90, 0, 3}).zeros(30)), "draw vertex data overrun (0x90: 3 vertices of 12 bytes, 30 left)"},
      {"unknown", std::move(Bytes().raw({0xC8})), "unknown opcode 0xC8"},
  };
  // There are twelve cases and ten detailed reports per second, so without the clock step the last
  // two would leave g_reports empty.
  for (const Case& c : cases) {
    g_reports.clear();
    g_fake_now += 1'000'000'000ull; // past the detailed-report limit
    gxtest::run(c.bytes);
    ASSERT_EQ(g_reports.size(), 1u) << c.name;
    EXPECT_EQ(g_reports[0].what, c.what) << c.name;
    EXPECT_EQ(g_reports[0].offset, 0u) << c.name;
  }
}

TEST_F(Processor, UnknownVertexFormatsMakeTheDrawMalformed) {
  gxtest::run(Bytes().cp(0x50, 1u << 9).cp(0x70, 1 | 6u << 1)); // position type 6
  g_reports.clear();
  gxtest::run(Bytes().u8(0x90).u16(3).zeros(36).bp(0x41000009));
  // At least one report rather than exactly one: the bytes of the refused draw are scanned for a
  // resume point, and the test leaves open whether that raises further reports.
  ASSERT_GE(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].what, "draw 0x90 in a vertex format the tables do not know");
  EXPECT_EQ(s.bpRegs[0x41], 0x41000009u) << "processing resynchronised on the BP load";
}

TEST_F(Processor, DrawsWithNothingToDrawAreSkippedWhole) {
  position_format();
  gxtest::FakeFrame frame;
  // Declared after the frame, so it is destroyed first and the backend pointer is cleared while
  // the frame still exists.
  gxtest::ScopedBackend scoped(&frame);
  const uint64_t result = gxtest::run(Bytes().u8(0x98).u16(2).zeros(24).bp(0x41000002));
  // A strip of two vertices makes no triangle, yet its data must be stepped over: 3 header bytes,
  // 24 vertex bytes and the 5-byte BP load give 32.
  EXPECT_EQ(result, 32u);
  EXPECT_EQ(stream_error_count(), 0u);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000002u);
  // Format 1 has an empty vertex descriptor entry: its vertices are 0 bytes and draw nothing.
  gxtest::run(Bytes().cp(0x50, 0).u8(0x81).u16(0xFFFF).u8(0x81).u16(0xFFFF).u8(0x90).u16(3));
  EXPECT_TRUE(frame.draws.empty());
  EXPECT_TRUE(frame.indices.empty()) << "no 65535-vertex conversion for three bytes";
}

TEST_F(Processor, OverrunReportsAndResyncsAfterTheDrawOpcode) {
  position_format();
  // A draw that promises more vertices than the block holds, with well-formed commands in its tail.
  Bytes b;
  // 100 vertices of 12 bytes would need 1200 bytes, while the ten loads below supply 50.
  b.u8(0x90).u16(100);
  for (int i = 0; i < 10; i++) b.bp(0x41000000 | i);
  gxtest::run(b);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].skipped, 3u) << "resumes at the first BP load after the count";
  EXPECT_EQ(g_reports[0].resynchronized, 1);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000009u);
}

TEST_F(Processor, ResyncNeedsWeightEightOrTheBlockEnd) {
  // Corrupted bytes between BP loads: the stray 0x41 starts no command, the next load does.
  Bytes b;
  for (int i = 0; i < 4; i++) b.bp(0x41000000 | i);
  b.u8(0xEE).u8(0x41);
  for (int i = 0; i < 12; i++) b.bp(0x40000000 | i);
  gxtest::run(b);
  ASSERT_EQ(g_reports.size(), 1u);
  // The four good loads take 20 bytes, so the 0xEE sits at offset 20. Skipping it and the stray
  // 0x41 lands on the first of the twelve loads, and the last of those stores 11, or 0x0B.
  EXPECT_EQ(g_reports[0].offset, 20u);
  EXPECT_EQ(g_reports[0].skipped, 2u);
  EXPECT_EQ(s.bpRegs[0x40], 0x4000000Bu);

  // A chain that only weighs NOPs to the block end is refused: the rest is dropped.
  g_reports.clear();
  gxtest::run(Bytes().u8(0xEE).zeros(64));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].resynchronized, 0);
  // With no resume point the skip covers the rest of the block: the bad byte and 64 zeros.
  EXPECT_EQ(g_reports[0].skipped, 65u);
  // NOPs before a well-formed chain: the first NOP of the run is the resume point.
  EXPECT_EQ(find_resync_point(Bytes().u8(0xEE).zeros(5).bp(0x41000000).data(), 11, 1), 1u);
}

TEST_F(Processor, ResyncOverALargeZeroedAreaIsLinear) {
  // 16 MiB of NOPs. No time is asserted, but a search that walked the run again from each NOP
  // would need about 2^47 steps and the test would hardly end. The first search finds a complete
  // BP load in the last 5 bytes; the second finds NOPs alone and returns the size, meaning no
  // resume point.
  std::vector<uint8_t> zeros(16u << 20, 0);
  zeros[0] = 0xEE;
  zeros[zeros.size() - 5] = 0x61;
  zeros[zeros.size() - 4] = 0x41;
  EXPECT_EQ(find_resync_point(zeros.data(), zeros.size(), 1), 1u);
  zeros[zeros.size() - 5] = 0;
  zeros[zeros.size() - 4] = 0;
  EXPECT_EQ(find_resync_point(zeros.data(), zeros.size(), 1), zeros.size());
}

TEST_F(Processor, ErrorReportsAreRateLimited) {
  gxtest::LogCapture log;
  // The fake clock stands still here, so these errors all fall within the same second.
  for (int i = 0; i < 10; i++) gxtest::run(Bytes().u8(0xC8));
  EXPECT_EQ(log.count("FIFO: unknown opcode"), 10u);
  gxtest::run(Bytes().u8(0xC8)); // the eleventh within a second: counted only
  gxtest::run(Bytes().u8(0xC8));
  EXPECT_EQ(log.count("FIFO: unknown opcode"), 10u);
  EXPECT_EQ(g_reports.size(), 10u);
  g_fake_now += 1'000'000'000ull;
  // Position 1000 plus 70 NOPs puts the bad byte at stream position 1070. It is error 13: ten
  // shown, two counted silently, and this one.
  gxtest::run(Bytes().zeros(70).u8(0xC8), 1000);
  ASSERT_EQ(log.count("FIFO: unknown opcode"), 11u);
  const auto lines = log.snapshot();
  std::string report, dump;
  // Keeps the last matching line, and takes the line after it as the byte dump that belongs to it.
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].text.find("FIFO: unknown") == 0) {
      report = lines[i].text;
      dump = lines[i + 1].text;
    }
  }
  EXPECT_EQ(report, "FIFO: unknown opcode 0xC8 at stream position 1070 (offset 70 of a 71-byte block); 1 bytes "
                    "skipped, rest of the block dropped (error 13, 2 not shown)");
  EXPECT_EQ(dump.substr(0, 28), "FIFO:   bytes 1006..1070: 00");
  EXPECT_EQ(dump.substr(dump.size() - 7), " 00[c8]");
  // The dump reaches back at most 64 bytes although 70 precede the bad one, hence its start at
  // 1070 - 64 = 1006.
  EXPECT_EQ(g_reports.back().beforeLength, 64u);
  EXPECT_EQ(g_reports.back().afterLength, 1u);
}

TEST_F(Processor, SustainedCorruptionIsFatal) {
  // 299 malformed commands within ten seconds are tolerated...
  for (int i = 0; i < 299; i++) {
    gxtest::run(Bytes().u8(0xC8));
    // 30 ms per error: after 299 rounds the clock has moved 8.97 seconds, so error 300 still falls
    // within ten seconds of the first.
    g_fake_now += 30'000'000ull;
  }
  EXPECT_EQ(stream_error_count(), 299u);
  // ...the 300th ends the program.
  EXPECT_DEATH(gxtest::run(Bytes().u8(0xC8)), "stays corrupted \\(300 malformed commands within 10 seconds");
  // Spread over more than ten seconds they are not.
  g_fake_now += 2'000'000'000ull;
  // The death statement ran in a child process, so this process still counts 299. The clock now
  // stands 10.97 seconds after the first error, and the 300th is tolerated.
  gxtest::run(Bytes().u8(0xC8));
  EXPECT_EQ(stream_error_count(), 300u);
}

TEST_F(Processor, ErrorLimitFromTheEnvironment) {
  setenv("EASEL_FIFO_ERROR_LIMIT", "1", 1);
  // Repeated after the variable is set, because the reset in SetUp ran before that. The same pair
  // at the end keeps the limit of 1 from reaching later tests.
  reset_stream_errors();
  EXPECT_DEATH(gxtest::run(Bytes().u8(0xC8)), "stays corrupted \\(1 malformed");
  unsetenv("EASEL_FIFO_ERROR_LIMIT");
  reset_stream_errors();
}

TEST_F(Processor, IndexedXfLoads) {
  std::vector<uint8_t> array(256, 0);
  register_host_range(array.data(), array.size());
  for (int i = 0; i < 12; i++) array[48 + 4 * i + 0] = 0x3F, array[48 + 4 * i + 1] = 0x80; // 1.0f, big-endian
  // Command 0x0010 + 12 sets array 21, the one whose stride is CP register 0xBC. It declares a
  // size of 0, so loads are checked against the registered host range instead. The stride of 48
  // places element 1 at byte 48, where the floats were stored.
  gxtest::run(Bytes().ext(0x0010 + 12).u64(reinterpret_cast<uint64_t>(array.data())).u32(0).u8(0).cp(0xBC, 48));
  // Index 1 of the position-matrix array, 12 words to XF address 0 (matrix 0).
  gxtest::run(Bytes().u8(0x20).u16(1).u16(11u << 12 | 0));
  EXPECT_FLOAT_EQ(s.posNrmMatrices[0].pos[2][3], 1.0f);
  EXPECT_EQ(stream_error_count(), 0u);
  // Index 5 needs bytes 240..287 of a 256-byte registered range: refused, the 5 bytes skipped.
  const uint64_t result = gxtest::run(Bytes().u8(0x20).u16(5).u16(11u << 12 | 12).bp(0x41000004));
  // Both the refused 5-byte load and the BP load after it count as consumed.
  EXPECT_EQ(result, 10u);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].what,
               "indexed XF load outside array 21 (offset 240, size 48, array 0 bytes, outside the registered memory)");
  EXPECT_EQ(g_reports[0].skipped, 5u);
  EXPECT_EQ(g_reports[0].resynchronized, 1);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000004u);
  // A declared size is checked first; an array without data is unmapped.
  gxtest::run(Bytes().ext(0x0010 + 13).u64(reinterpret_cast<uint64_t>(array.data())).u32(8).u8(0).cp(0xBD, 4)
                  .u8(0x28).u16(1).u16(2u << 12));
  // Element 1 with stride 4 starts at byte 4 and needs 12 bytes, so it ends at 16: beyond the
  // declared 8, though well inside the 256 registered ones.
  EXPECT_EQ(g_reports.back().what, "indexed XF load outside array 22 (offset 4, size 12, array 8 bytes)");
  gxtest::run(Bytes().u8(0x30).u16(0).u16(0));
  EXPECT_EQ(g_reports.back().what, "indexed XF load outside array 23 (offset 0, size 4, array 0 bytes, unmapped)");
  // The registered range points into the local vector, which is freed when the test returns.
  clear_host_ranges();
}

TEST_F(Processor, NestedDisplayListCallsAreIgnored) {
  gxtest::LogCapture log;
  const uint64_t result = gxtest::run(Bytes().u8(0x40).u32(0x80001000).u32(64).bp(0x41000001));
  // The ignored call is still stepped over by its full length: opcode, address and size take 9
  // bytes, and the BP load 5 more.
  EXPECT_EQ(result, 14u);
  EXPECT_EQ(log.count("Ignoring nested GX_CMD_CALL_DL"), 1u);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000001u);
}

} // namespace
