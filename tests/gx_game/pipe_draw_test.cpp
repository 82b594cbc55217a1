// Guest draws through GXBegin and the write-gather pipe: streamed and held draws, the per-thread rule
// of the call prologue, and two guest threads drawing at once.
#include "gx_game_util.h"

#include "recomp/core/gx_seam.h"
#include "recomp/core/sched.h"
#include "recomp/core/stall_watchdog.h"

#include "easel/gx/easel_gx.h"

#include <future>
#include <thread>

namespace {

using namespace gxgame;
using namespace easel::gx;

// Position XY as S16, colour RGBA8, one U8 texture coordinate: stores of 2, 2, 4 and 1 bytes.
void mixedFormatReplacement() {
  call("GXClearVtxDesc");
  call("GXSetVtxDesc", {GX_VA_POS, GX_DIRECT});
  call("GXSetVtxDesc", {GX_VA_CLR0, GX_DIRECT});
  call("GXSetVtxDesc", {GX_VA_TEX0, GX_DIRECT});
  call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XY, GX_S16, 0});
  call("GXSetVtxAttrFmt", {0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0});
  call("GXSetVtxAttrFmt", {0, GX_VA_TEX0, GX_TEX_S, GX_U8, 0});
}
void mixedFormatDirect() {
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XY, GX_S16, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_S, GX_U8, 0);
}
void guestVertex(int i) {
  pipe(static_cast<u16>(10 * i), 2);
  pipe(static_cast<u16>(-20 * i), 2);
  pipe(0x11223300u + i, 4);
  pipe(static_cast<u8>(i), 1);
}
void directVertex(int i) {
  GXPosition2s16(static_cast<int16_t>(10 * i), static_cast<int16_t>(-20 * i));
  GXColor1u32(0x11223300u + i);
  GXTexCoord1u8(static_cast<uint8_t>(i));
}
std::vector<uint8_t> drawBytes(uint8_t prim, int first, int count) {
  std::vector<uint8_t> b = {prim, 0, static_cast<uint8_t>(count)};
  for (int i = first; i < first + count; i++) {
    const uint16_t x = static_cast<uint16_t>(10 * i), y = static_cast<uint16_t>(-20 * i);
    const uint32_t c = 0x11223300u + i;
    for (uint8_t v : {uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y), uint8_t(c >> 24), uint8_t(c >> 16),
                      uint8_t(c >> 8), uint8_t(c), uint8_t(i)})
      b.push_back(v);
  }
  return b;
}
bool endsWith(const std::vector<uint8_t>& all, const std::vector<uint8_t>& tail) {
  return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - static_cast<long>(tail.size()));
}
bool contains(const std::vector<uint8_t>& all, const std::vector<uint8_t>& part) {
  return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

float gFactor = 0.75f;
float factor() { return gFactor; }
void wideDisplay() {
  GxWidescreenHooks h;
  h.widescreenFactor = &factor;
  setGxWidescreenHooks(h);
  // An orthographic 640 x 480 plane and a full-width viewport: the HUD case that is held.
  putFloats(0x80200000, {1.0f / 320, 0, 0, -1, 0, -1.0f / 240, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1});
  call("GXSetProjection", {0x80200000, 1});
  call("GXSetViewport", {}, {0, 0, 640, 480, 0, 1});
}

TEST(GxPipe, GuestBeginAndPipeStoresWriteWhatDirectCallsWrite) {
  freshReplacements();
  const std::vector<uint8_t> guest = added([] {
    mixedFormatReplacement();
    call("GXBegin", {GX_QUADS, 0, 4});
    for (int i = 0; i < 4; i++) guestVertex(i);
    call("GXSetTevOp", {0, 4}); // the drawing thread's next GX call ends the draw
    call("GXFlush");
  });
  const std::vector<uint8_t> host = direct([] {
    mixedFormatDirect();
    GXBegin(GX_QUADS, 0, 4);
    for (int i = 0; i < 4; i++) directVertex(i);
    GXEnd();
    GXSetTevOp(0, 4);
    GXFlush();
  });
  EXPECT_EQ(guest, host);
  EXPECT_TRUE(contains(guest, drawBytes(GX_QUADS, 0, 4)));
}

TEST(GxPipe, HudDrawInWidescreenIsHeldWholeAndReplayedInOrder) {
  freshReplacements();
  wideDisplay();
  mixedFormatReplacement();
  call("GXBegin", {GX_QUADS, 0, 4});
  const size_t atBegin = easel::gx::fifo::buffer_size();
  for (int i = 0; i < 3; i++) guestVertex(i);
  EXPECT_EQ(easel::gx::fifo::buffer_size(), atBegin) << "a held draw reaches the stream only at its close";
  guestVertex(3); // the last declared vertex closes it
  EXPECT_TRUE(contains(stream(), drawBytes(GX_QUADS, 0, 4)));
  EXPECT_FALSE(gxDrawOpenHere());
}

TEST(GxPipe, SameDrawAtFourThreeIsStreamedAtOnce) {
  freshReplacements();
  gFactor = 1.0f;
  wideDisplay();
  mixedFormatReplacement();
  call("GXBegin", {GX_QUADS, 0, 4});
  guestVertex(0);
  gFactor = 0.75f;
  EXPECT_TRUE(endsWith(stream(), {GX_QUADS, 0, 4, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x00, 0x00}));
}

TEST(GxPipe, SkippedOutputDropsBeginAndStores) {
  freshReplacements();
  GxWidescreenHooks h;
  h.skipOutput = [] { return true; };
  setGxWidescreenHooks(h);
  mixedFormatReplacement();
  const std::vector<uint8_t> out = added([] {
    call("GXBegin", {GX_QUADS, 0, 4});
    guestVertex(0);
  });
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(gxDrawOpenHere());
}

TEST(GxPipe, AnotherThreadsCallsLeaveTheDrawOpenAndAreReported) {
  freshReplacements();
  mixedFormatReplacement();
  call("GXBegin", {GX_QUADS, 0, 4});
  guestVertex(0);
  guestVertex(1);
  std::string out;
  std::thread other([&] {
    out = printed([] {
      call("GXInitTexObj", {0x80210000, 0x80220000, 8, 8, 1, 0, 0, 0}); // gate only: no report
      for (int i = 0; i < 10; i++) call("GXSetTevOp", {0, 4});
    });
  });
  other.join();
  EXPECT_TRUE(gxDrawOpenHere());
  size_t lines = 0;
  for (size_t p = out.find("has a draw open; left open"); p != std::string::npos;
       p = out.find("has a draw open; left open", p + 1))
    lines++;
  EXPECT_EQ(lines, 8u) << out;
  guestVertex(2);
  guestVertex(3);
  call("GXSetDrawDone"); // a no-op that still passes the prologue
  EXPECT_FALSE(gxDrawOpenHere());
  EXPECT_TRUE(contains(stream(), drawBytes(GX_QUADS, 0, 4)));
}

// Thread A streams a draw; thread B begins its own and sets TEV state in the middle of A's vertices.
// B's GX writes are kept aside and reach the stream at B's next GX call after A's draw is complete:
// neither thread loses a byte nor writes into the other's draw.
TEST(GxPipe, TwoGuestThreadsDrawingAtOnceLoseNothing) {
  freshReplacements();
  mixedFormatReplacement();
  call("GXBegin", {GX_QUADS, 0, 4});
  guestVertex(0);
  guestVertex(1);
  std::promise<void> bDrew, aDone;
  std::thread b([&] {
    call("GXBegin", {GX_TRIANGLES, 0, 3});
    for (int i = 10; i < 13; i++) guestVertex(i);
    call("GXSetTevOp", {1, 0});
    EXPECT_FALSE(gxDrawOpenHere());
    bDrew.set_value();
    aDone.get_future().wait();
    call("GXSetMisc");
  });
  bDrew.get_future().wait();
  guestVertex(2);
  guestVertex(3);
  call("GXSetTevOp", {0, 4});
  aDone.set_value();
  b.join();
  const std::vector<uint8_t> all = stream();
  const std::vector<uint8_t> first = drawBytes(GX_QUADS, 0, 4), second = drawBytes(GX_TRIANGLES, 10, 3);
  const auto a = std::search(all.begin(), all.end(), first.begin(), first.end());
  const auto bpos = std::search(all.begin(), all.end(), second.begin(), second.end());
  ASSERT_NE(a, all.end());
  ASSERT_NE(bpos, all.end());
  EXPECT_LT(a, bpos);
  // B's TEV stage 1 setting arrived too, after its draw.
  const std::vector<uint8_t> bSetter = direct([] { GXSetTevOp(1, 0); });
  EXPECT_TRUE(contains(std::vector<uint8_t>(bpos, all.end()), std::vector<uint8_t>(bSetter.end() - 5, bSetter.end())));
}

// A handler of an interrupt met at a poll inside the vertex loop runs on the drawing thread's host
// thread. The frame's end there (a retrace callback swapping buffers) and its GX calls leave the
// thread's draw open; the frame end's drain hands over nothing of it, and the draw reaches the
// processor whole at its own end, in the next frame.
TEST(GxPipe, AnInterruptInsideAVertexLoopLeavesTheDrawWhole) {
  freshReplacements();
  gxtest::FakeFrame frame;
  gxtest::ScopedBackend backend(&frame);
  mixedFormatReplacement();
  fifo::begin_frame();
  call("GXBegin", {GX_QUADS, 0, 4});
  guestVertex(0);
  bool handled = false;
  sched::postInterrupt([&](Ctx&) {
    gxFrameEnd();
    call("GXSetMisc");
    handled = gxDrawOpenHere() == false;
  });
  ASSERT_TRUE(handled) << "the handler ran, in a context of its own";
  EXPECT_TRUE(gxDrawOpenHere()) << "the interrupted draw stays open";
  fifo::drain(); // the frame's end
  fifo::end_frame();
  EXPECT_TRUE(frame.draws.empty());
  fifo::begin_frame();
  for (int i = 1; i < 4; i++) guestVertex(i);
  call("GXSetTevOp", {0, 4});
  fifo::drain();
  fifo::end_frame();
  EXPECT_EQ(stream_error_count(), 0u);
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.draws[0].decoded.vertex_count, 4u);
  const std::vector<uint8_t> whole = drawBytes(GX_QUADS, 0, 4);
  EXPECT_EQ(frame.verts, std::vector<uint8_t>(whole.begin() + 3, whole.end()));
}

// In widescreen both threads hold: the second thread's GXBegin neither drops the first thread's held
// draw nor appends to its buffer.
TEST(GxPipe, SecondThreadsBeginKeepsTheFirstThreadsHeldDraw) {
  freshReplacements();
  wideDisplay();
  mixedFormatReplacement();
  call("GXBegin", {GX_QUADS, 0, 4});
  guestVertex(0);
  guestVertex(1);
  std::thread b([] {
    call("GXBegin", {GX_TRIANGLES, 0, 3});
    for (int i = 10; i < 13; i++) guestVertex(i);
    call("GXSetTevOp", {0, 4});
  });
  b.join();
  EXPECT_TRUE(contains(stream(), drawBytes(GX_TRIANGLES, 10, 3)));
  EXPECT_FALSE(contains(stream(), {GX_QUADS, 0, 4}));
  guestVertex(2);
  guestVertex(3);
  call("GXSetTevOp", {0, 4});
  EXPECT_TRUE(contains(stream(), drawBytes(GX_QUADS, 0, 4)));
}

// A draw whose declared vertices are all stored is whole, as the console's pipe sends it: it waits
// for no later GX call of its thread. A thread that draws and then parks for good (here: ends) holds
// back nobody's drawing, and its draw reaches the processor.
TEST(GxPipe, ADrawIsWholeWithItsLastDeclaredVertex) {
  freshReplacements();
  gxtest::FakeFrame frame;
  gxtest::ScopedBackend backend(&frame);
  mixedFormatReplacement();
  fifo::begin_frame();
  std::thread parked([] {
    call("GXBegin", {GX_QUADS, 0, 4});
    for (int i = 0; i < 3; i++) guestVertex(i);
    EXPECT_TRUE(gxDrawOpenHere());
    guestVertex(3);
    EXPECT_FALSE(gxDrawOpenHere());
  });
  parked.join();
  EXPECT_EQ(fifo::command_offset(), fifo::kNoCommand) << "nothing is held back";
  const std::vector<uint8_t> setter = added([] { call("GXSetTevOp", {1, 0}); });
  EXPECT_FALSE(setter.empty()) << "this thread's writes are not kept aside";
  fifo::drain();
  fifo::end_frame();
  EXPECT_EQ(stream_error_count(), 0u);
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.draws[0].decoded.vertex_count, 4u);
}

// A thread that parks inside a draw of its own making (two of its four vertices stored) holds back the
// other threads' drawing only within a bound: past 100 ms its draw is taken out of the stream and held
// until it ends, with one warning that names the bound, and the others' writes flow again.
s64 gClock = 0;
s64 testClock() { return gClock; }
TEST(GxPipe, AnOpenDrawHoldsBackOtherThreadsOnlyWithinABound) {
  const std::vector<uint8_t> one = direct([] { GXSetTevOp(1, 0); }), two = direct([] { GXSetTevOp(2, 0); });
  freshReplacements();
  sched::testing::setMonotonicClock(&testClock);
  mixedFormatReplacement();
  std::promise<void> drew, end;
  std::thread parked([&] {
    call("GXBegin", {GX_QUADS, 0, 4});
    guestVertex(0);
    guestVertex(1);
    drew.set_value();
    end.get_future().wait();
  });
  drew.get_future().wait();
  const std::vector<uint8_t> header = {GX_QUADS, 0, 4};
  std::string out = printed([] { call("GXSetTevOp", {1, 0}); });
  EXPECT_FALSE(contains(stream(), std::vector<uint8_t>(one.end() - 5, one.end()))) << "kept aside while the draw is young";
  EXPECT_EQ(out.find("held aside"), std::string::npos) << out;
  gClock += 150'000'000;
  out = printed([] {
    call("GXSetTevOp", {2, 0});
    call("GXSetTevOp", {3, 0});
  });
  sched::testing::setMonotonicClock(nullptr);
  const std::vector<uint8_t> all = stream();
  EXPECT_TRUE(contains(all, std::vector<uint8_t>(one.end() - 5, one.end())));
  EXPECT_TRUE(contains(all, std::vector<uint8_t>(two.end() - 5, two.end())));
  EXPECT_FALSE(contains(all, header)) << "the parked draw is no longer in the stream";
  EXPECT_EQ(fifo::command_offset(), fifo::kNoCommand);
  EXPECT_NE(out.find("kept a draw open 150 ms while other threads drew"), std::string::npos) << out;
  EXPECT_NE(out.find("bounds 100 ms, 8 MiB"), std::string::npos) << out;
  EXPECT_EQ(out.find("held aside", out.find("held aside") + 1), std::string::npos) << "one warning\n" << out;
  end.set_value();
  parked.join();
}

// A draw that declares more vertices than it stores (the game's fault) would have the processor read
// the commands after it as vertices: it is dropped whole at its close, with one warning that names it
// however often it happens, and is no stream corruption.
TEST(GxPipe, AShortDrawIsDroppedWithOneWarning) {
  freshReplacements();
  gxtest::FakeFrame frame;
  gxtest::ScopedBackend backend(&frame);
  mixedFormatReplacement();
  std::string out;
  for (int f = 0; f < 3; f++) {
    SCOPED_TRACE(f);
    frame.draws.clear();
    fifo::begin_frame();
    out += printed([] {
      call("GXBegin", {GX_QUADS, 0, 8});
      for (int i = 0; i < 4; i++) guestVertex(i);
      call("GXSetTevOp", {0, 4});
      call("GXBegin", {GX_TRIANGLES, 0, 3});
      for (int i = 10; i < 13; i++) guestVertex(i);
    });
    fifo::drain();
    fifo::end_frame();
    ASSERT_EQ(frame.draws.size(), 1u) << "the frame's good draw";
    EXPECT_EQ(frame.draws[0].decoded.vertex_count, 3u);
  }
  EXPECT_EQ(stream_error_count(), 0u);
  const std::string said = "GXBegin(80, 0, 8) at lr 80005000";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_NE(out.find("stored 36 of its 72 bytes of vertices; the short draw is dropped"), std::string::npos) << out;
  EXPECT_EQ(out.find(said, out.find(said) + 1), std::string::npos) << "one warning\n" << out;
}

// A cut of the recording inside an open draw (a frame capture's end at a retrace callback's buffer
// swap) moves the whole draw to the far side of the cut: the first tape ends before its header, the
// next holds it whole.
TEST(GxPipe, ACutOfTheRecordingInsideADrawMovesTheDrawWhole) {
  freshReplacements();
  mixedFormatReplacement();
  std::vector<uint8_t> first(4096), second(4096);
  easel_gx_begin_record(first.data(), static_cast<u32>(first.size()));
  call("GXSetTevOp", {1, 0});
  call("GXBegin", {GX_QUADS, 0, 4});
  guestVertex(0);
  guestVertex(1);
  gxHoldOpenDraws();
  first.resize(easel_gx_end_record());
  easel_gx_begin_record(second.data(), static_cast<u32>(second.size()));
  guestVertex(2);
  guestVertex(3);
  EXPECT_FALSE(gxDrawOpenHere());
  second.resize(easel_gx_end_record());
  EXPECT_FALSE(contains(first, {GX_QUADS, 0, 4})) << "nothing of the draw before the cut";
  const std::vector<uint8_t> setter = direct([] { GXSetTevOp(1, 0); });
  EXPECT_TRUE(contains(first, std::vector<uint8_t>(setter.end() - 5, setter.end())));
  EXPECT_TRUE(contains(second, drawBytes(GX_QUADS, 0, 4)));
}

// A retrace callback's draw left short ends with its handler, so that the interrupted thread's GX
// writes that follow are no part of it.
TEST(GxPipe, AHandlersDrawEndsWithTheHandler) {
  freshReplacements();
  mixedFormatReplacement();
  std::string out = printed([] {
    sched::postInterrupt([](Ctx&) {
      call("GXBegin", {GX_QUADS, 0, 4});
      guestVertex(0);
    });
  });
  EXPECT_EQ(fifo::command_offset(), fifo::kNoCommand);
  EXPECT_FALSE(contains(stream(), {GX_QUADS, 0, 4}));
  EXPECT_NE(out.find("the short draw is dropped"), std::string::npos) << out;
  EXPECT_FALSE(added([] { call("GXSetTevOp", {1, 0}); }).empty());
}

// The damage the frame-end injector writes (TK_FIFO_CORRUPT) reaches the processor in its frame even
// while another context's draw is open: the draw is held aside and follows whole.
TEST(GxPipe, InjectedDamageIsNotHeldBehindAnOpenDraw) {
  freshReplacements();
  gxtest::FakeFrame frame;
  gxtest::ScopedBackend backend(&frame);
  call("GXCopyDisp", {0x80600000, 0});
  call("GXCopyDisp", {0x80600000, 0});
  mixedFormatReplacement();
  setenv("TK_FIFO_CORRUPT", "2:byte", 1);
  recomp::testing::rereadGxSwitches();
  fifo::begin_frame();
  std::promise<void> drew, more;
  std::thread other([&] {
    call("GXBegin", {GX_QUADS, 0, 4});
    guestVertex(0);
    guestVertex(1);
    drew.set_value();
    more.get_future().wait();
    guestVertex(2);
    guestVertex(3);
  });
  drew.get_future().wait();
  const uint32_t before = stream_error_count();
  const std::string out = printed([] { gxFrameEndHook(); });
  unsetenv("TK_FIFO_CORRUPT");
  recomp::testing::rereadGxSwitches();
  fifo::drain();
  EXPECT_EQ(stream_error_count(), before + 1) << "the damage reached the processor in its frame\n" << out;
  more.set_value();
  other.join();
  fifo::drain();
  fifo::end_frame();
  EXPECT_EQ(stream_error_count(), before + 1);
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.draws[0].decoded.vertex_count, 4u);
}

TEST(GxPipe, AttributeSizesFromTheShadows) {
  freshReplacements();
  call("GXSetVtxDesc", {GX_VA_NBT, GX_INDEX16});
  call("GXSetVtxAttrFmt", {1, GX_VA_NBT, 2, GX_S16, 0}); // NBT3
  call("GXSetVtxDesc", {GX_VA_CLR1, GX_DIRECT});
  call("GXSetVtxAttrFmt", {1, GX_VA_CLR1, GX_CLR_RGBA, 4, 0}); // RGBA6
  call("GXSetVtxDesc", {GX_VA_POS, GX_DIRECT});
  call("GXSetVtxAttrFmt", {1, GX_VA_POS, GX_POS_XYZ, GX_S16, 0});
  call("GXSetVtxDesc", {30, GX_DIRECT}); // above 25: host only
  EXPECT_EQ(gxVtxDescOf(GX_VA_NRM), GX_INDEX16);
  EXPECT_EQ(gxAttrSize(1, GX_VA_NRM), 6);
  EXPECT_EQ(gxAttrSize(1, GX_VA_CLR1), 3);
  EXPECT_EQ(gxAttrSize(1, GX_VA_POS), 6);
  EXPECT_EQ(gxAttrSizeChecked(8, GX_VA_POS), -1);
  call("GXSetVtxAttrFmt", {1, GX_VA_CLR1, GX_CLR_RGBA, 6, 0});
  EXPECT_EQ(gxAttrSize(1, GX_VA_CLR1), -1);
}

TEST(GxPipe, InitReturnsOneFifoObjectAndRegistersGuestMemory) {
  freshReplacements();
  easel_gx_unregister_memory(g_mem); // the fixture registered it: the game's GXInit must do so itself
  Ctx a = context({0x80100000, 0x10000});
  call("GXInit", a);
  Ctx b = context({0x80100000, 0x10000});
  call("GXInit", b);
  EXPECT_EQ(a.r[3], b.r[3]);
  EXPECT_EQ(a.r[3] % 32, 0u);
  EXPECT_TRUE(easel::gx::host_range_contains(reinterpret_cast<uint64_t>(g_mem + 0x100000), 64));
}

TEST(GxPipe, GetVtxDescStoresTheTypeBigEndianInGuestMemory) {
  freshReplacements();
  call("GXSetVtxDesc", {GX_VA_TEX0, GX_INDEX8});
  call("GXGetVtxDesc", {GX_VA_TEX0, 0x80210000});
  EXPECT_EQ(rd32(0x80210000), GX_INDEX8);
}

TEST(GxPipe, CallSiteRingKeepsTheLast1024Calls) {
  freshReplacements();
  for (u32 i = 0; i < 1025; i++) {
    Ctx c = context({}, {}, 0x80100000 + 4 * i);
    call("GXSetMisc", c);
  }
  std::vector<GxCallSite> sites(kGxCallSiteRing);
  gxCallSites(sites.data());
  auto has = [&](u32 lr) { return std::any_of(sites.begin(), sites.end(), [&](auto& s) { return s.lr == lr; }); };
  EXPECT_FALSE(has(0x80100000));
  EXPECT_TRUE(has(0x80100004));
  EXPECT_TRUE(has(0x80100000 + 4 * 1024));
}

} // namespace
