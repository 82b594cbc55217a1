// Guest draws through GXBegin and the write-gather pipe: streamed and held draws, the per-thread rule
// of the call prologue, and two guest threads drawing at once.
#include "gx_game_util.h"

#include "recomp/core/gx_seam.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/core/sched.h"
#include "recomp/core/stall_watchdog.h"

#include "easel/gx/easel_gx.h"

#include <algorithm>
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

// A thread that begins a quad, stores two of its four vertices and waits until finish(), then stores
// the other two: a drawer switched out (or asleep) in the middle of its draw.
class HalfDrawer {
public:
  HalfDrawer() { drew_.get_future().wait(); }
  ~HalfDrawer() {
    if (thread_.joinable()) finish();
  }
  void finish() {
    wake_.set_value();
    thread_.join();
  }

private:
  std::promise<void> drew_, wake_;
  std::thread thread_{[this] {
    call("GXBegin", {GX_QUADS, 0, 4});
    guestVertex(0);
    guestVertex(1);
    drew_.set_value();
    wake_.get_future().wait();
    guestVertex(2);
    guestVertex(3);
  }};
};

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

// A retrace callback may store a quad's first two vertices and the next callback the rest, the game
// thread's own writes coming in between (on the console the pipe carries the quad whole, the thread
// waiting for the retraces). The handler's draw is held aside at its return, so the thread's writes are
// no part of it, until a later handler finishes it; a draw the handlers never finish is dropped as
// short when something else ends it: the interrupt context's next GX call, or the frame's end.
TEST(GxPipe, AHandlersDrawWaitsForALaterHandlerToFinishIt) {
  struct Case {
    const char* name;
    std::function<void()> then;
    bool whole;
  };
  const Case cases[] = {
      {"finished by the next handler",
       [] {
         sched::postInterrupt([](Ctx&) {
           guestVertex(2);
           guestVertex(3);
         });
       },
       true},
      {"ended by the handlers' next GX call", [] { sched::postInterrupt([](Ctx&) { call("GXSetTevOp", {2, 0}); }); },
       false},
      {"ended by the frame's end", [] { gxFrameEndHook(); }, false},
  };
  const std::vector<uint8_t> setter = direct([] { GXSetTevOp(1, 0); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshReplacements();
    gxtest::FakeFrame frame;
    gxtest::ScopedBackend backend(&frame);
    mixedFormatReplacement();
    fifo::begin_frame();
    const std::string out = printed([&] {
      sched::postInterrupt([](Ctx&) {
        call("GXBegin", {GX_QUADS, 0, 4});
        guestVertex(0);
        guestVertex(1);
      });
      EXPECT_EQ(fifo::command_offset(), fifo::kNoCommand) << "nothing of the handler's draw holds the stream";
      call("GXSetTevOp", {1, 0}); // the interrupted thread's writes
      c.then();
    });
    EXPECT_TRUE(contains(stream(), std::vector<uint8_t>(setter.end() - 5, setter.end())));
    fifo::drain();
    fifo::end_frame();
    EXPECT_EQ(stream_error_count(), 0u) << out;
    if (c.whole) {
      ASSERT_EQ(frame.draws.size(), 1u) << out;
      EXPECT_EQ(frame.draws[0].decoded.vertex_count, 4u);
      const std::vector<uint8_t> whole = drawBytes(GX_QUADS, 0, 4);
      EXPECT_EQ(frame.verts, std::vector<uint8_t>(whole.begin() + 3, whole.end()));
      EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
    } else {
      EXPECT_TRUE(frame.draws.empty());
      EXPECT_NE(out.find("stored 18 of its 36 bytes of vertices; the short draw is dropped"), std::string::npos) << out;
    }
  }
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
  HalfDrawer other;
  const uint32_t before = stream_error_count();
  const std::string out = printed([] { gxFrameEndHook(); });
  unsetenv("TK_FIFO_CORRUPT");
  recomp::testing::rereadGxSwitches();
  fifo::drain();
  EXPECT_EQ(stream_error_count(), before + 1) << "the damage reached the processor in its frame\n" << out;
  other.finish();
  fifo::drain();
  fifo::end_frame();
  EXPECT_EQ(stream_error_count(), before + 1);
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.draws[0].decoded.vertex_count, 4u);
}

// The frame capture as the program runs it, reduced to what the pipe sees: a recording begun on the
// thread that starts it, after the open draws are held, which every other thread joins at its first GX
// work (a stream position the recorder shares).
struct SharedCapture : recomp::interp::GxCapture {
  std::vector<uint8_t> tape = std::vector<uint8_t>(1 << 16);
  bool open = false;
  u32 generation = 0;
  bool frameOpen() override { return open; }
  void joinCapture() override {
    static thread_local u32 joined = 0;
    if (joined == generation) return;
    easel_gx_share_recording(1);
    joined = generation;
  }
  void start() {
    gxHoldOpenDraws();
    easel_gx_share_recording(0);
    easel_gx_begin_record(tape.data(), static_cast<u32>(tape.size()));
    generation++;
    open = true;
  }
  std::vector<uint8_t> finish() {
    gxHoldOpenDraws();
    open = false;
    return {tape.begin(), tape.begin() + easel_gx_end_record()};
  }
};

// Where `part` begins in `all`, or -1.
long offsetOf(const std::vector<uint8_t>& all, const std::vector<uint8_t>& part) {
  const auto at = std::search(all.begin(), all.end(), part.begin(), part.end());
  return at == all.end() ? -1 : at - all.begin();
}

// A drawer thread stores two of a quad's four vertices and sleeps; the game thread's GX writes are set
// aside meanwhile (another thread is half way through a draw), a frame capture then starts on the game
// thread (the switch to interpolated presenting), and a third thread that set writes aside too joins it.
// Every set-aside write reaches the capture's recording in its thread's order, nothing reaches the FIFO
// behind the recording's back, and the drawer's draw follows whole once it ends.
TEST(GxPipe, WritesSetAsideWhenACaptureStartsReachItsRecordingInOrder) {
  const std::vector<uint8_t> one = direct([] { GXSetTevOp(1, 0); }), two = direct([] { GXSetTevOp(2, 0); }),
                             three = direct([] { GXSetTevOp(3, 0); }), four = direct([] { GXSetTevOp(4, 0); });
  auto tail = [](const std::vector<uint8_t>& v) { return std::vector<uint8_t>(v.end() - 5, v.end()); };
  freshReplacements();
  SharedCapture capture;
  recomp::interp::setGxCapture(&capture);
  mixedFormatReplacement();
  HalfDrawer drawer;
  std::promise<void> asideThree, joinThree, threeDone;
  std::thread third([&] {
    call("GXSetTevOp", {3, 0});
    asideThree.set_value();
    joinThree.get_future().wait();
    call("GXSetTevOp", {4, 0});
    threeDone.set_value();
  });
  asideThree.get_future().wait();
  call("GXSetTevOp", {1, 0});
  const std::vector<uint8_t> fifoBefore = stream();
  EXPECT_FALSE(contains(stream(), tail(one))) << "set aside behind the drawer's open draw";
  capture.start();
  call("GXSetTevOp", {2, 0});
  joinThree.set_value();
  threeDone.get_future().wait();
  drawer.finish();
  third.join();
  const std::vector<uint8_t> tape = capture.finish();
  recomp::interp::setGxCapture(nullptr);
  const long at1 = offsetOf(tape, tail(one)), at2 = offsetOf(tape, tail(two)), at3 = offsetOf(tape, tail(three)),
             at4 = offsetOf(tape, tail(four));
  EXPECT_GE(at1, 0);
  EXPECT_LT(at1, at2) << "the game thread's writes in order";
  EXPECT_GE(at3, 0);
  EXPECT_LT(at3, at4) << "the third thread's writes in order";
  EXPECT_TRUE(contains(tape, drawBytes(GX_QUADS, 0, 4))) << "the drawer's draw whole in the recording";
  EXPECT_FALSE(contains(stream(), {GX_QUADS, 0, 4})) << "nothing of the draw left in the FIFO";
  const std::vector<uint8_t> fifoAfter = stream();
  EXPECT_TRUE(fifoAfter.size() <= fifoBefore.size() && std::equal(fifoAfter.begin(), fifoAfter.end(), fifoBefore.begin()))
      << "nothing written to the FIFO once the capture started";
}

// Writes set aside behind another thread's draw that are still waiting when the thread begins a display
// list stay out of the list, even once the draw has ended: they reach the stream after the list, before
// the thread's later writes.
TEST(GxPipe, WritesSetAsideStayOutOfADisplayList) {
  const std::vector<uint8_t> one = direct([] { GXSetTevOp(1, 0); }), two = direct([] { GXSetTevOp(2, 0); }),
                             three = direct([] { GXSetTevOp(3, 0); });
  auto tail = [](const std::vector<uint8_t>& v) { return std::vector<uint8_t>(v.end() - 5, v.end()); };
  freshReplacements();
  mixedFormatReplacement();
  {
    HalfDrawer other;
    call("GXSetTevOp", {1, 0});
    call("GXBeginDisplayList", {0x80250000, 256});
    other.finish();
  }
  call("GXSetTevOp", {2, 0});
  Ctx end = context();
  call("GXEndDisplayList", end);
  call("GXSetTevOp", {3, 0});
  std::vector<uint8_t> list(end.r[3]);
  for (u32 i = 0; i < end.r[3]; i++) list[i] = static_cast<uint8_t>(rd8(0x80250000 + i));
  EXPECT_TRUE(contains(list, tail(two)));
  EXPECT_FALSE(contains(list, tail(one))) << "the set-aside write is no part of the list";
  const std::vector<uint8_t> all = stream();
  const long at1 = offsetOf(all, tail(one)), at3 = offsetOf(all, tail(three));
  EXPECT_GE(at1, 0);
  EXPECT_LT(at1, at3);
}

// The same drawer at 30 game frames a second, where each frame's end cuts the FIFO: the game thread's
// writes set aside in a frame (its display copy among them) reach the processor in that frame, and the
// drawer's draw, held aside to follow whole, in the frame it ends.
TEST(GxPipe, WritesSetAsideInAFrameReachTheProcessorAtItsEnd) {
  freshReplacements();
  gxtest::FakeFrame frame;
  gxtest::ScopedBackend backend(&frame);
  mixedFormatReplacement();
  fifo::begin_frame();
  HalfDrawer drawer;
  call("GXBegin", {GX_TRIANGLES, 0, 3});
  for (int i = 10; i < 13; i++) guestVertex(i);
  call("GXSetTevOp", {1, 0});
  gxFrameEndHook();
  fifo::drain();
  fifo::end_frame();
  EXPECT_EQ(frame.draws.size(), 1u) << "the game thread's triangle in its frame";
  if (frame.draws.size() == 1) EXPECT_EQ(frame.draws[0].decoded.vertex_count, 3u);
  frame.draws.clear();
  fifo::begin_frame();
  drawer.finish();
  fifo::drain();
  fifo::end_frame();
  EXPECT_EQ(stream_error_count(), 0u);
  ASSERT_EQ(frame.draws.size(), 1u) << "the drawer's quad, whole, in the next";
  EXPECT_EQ(frame.draws[0].decoded.vertex_count, 4u);
}

// Bytes of a display list in guest memory at 0x80230000 that loads the vertex descriptor position,
// colour 0 and texture coordinate 0 direct (and the transform unit's counts), as a game can build one.
u32 foreignLayoutList() {
  const u8 list[32] = {0x08, 0x50, 0x00, 0x00, 0x22, 0x00, 0x08, 0x60, 0x00, 0x00, 0x00, 0x01,
                       0x10, 0x00, 0x00, 0x10, 0x08, 0x00, 0x00, 0x00, 0x11};
  for (u32 i = 0; i < 32; i++) wr8(0x80230000 + i, list[i]);
  return 0x80230000;
}

// A draw's declared size comes from the vertex layout the stream holds for it. The host's
// GXClearVtxDesc leaves the position direct, as the console does; a normal-binormal-tangent set stays
// on when the plain normal is switched off (they share one field). Where a display list or raw command
// bytes may have loaded another layout, the size is unknown until the layout is set again: the draw
// neither closes at a guessed last vertex nor is dropped as short, and ends at its thread's next GX call.
TEST(GxPipe, ADrawsSizeComesFromTheLayoutTheStreamHolds) {
  struct Case {
    const char* name;
    std::function<void()> layout;
    u32 vertexBytes; // what the game stores per vertex
    bool known;      // the size is known, and the last vertex closes the draw
  };
  auto positionColour = [] {
    call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0});
    call("GXSetVtxAttrFmt", {0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0});
    call("GXSetVtxAttrFmt", {0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0});
    call("GXClearVtxDesc");
    call("GXSetVtxDesc", {GX_VA_POS, GX_DIRECT});
    call("GXSetVtxDesc", {GX_VA_CLR0, GX_DIRECT});
  };
  const Case cases[] = {
      {"the position left direct by GXClearVtxDesc",
       [&] {
         positionColour();
         call("GXClearVtxDesc");
         call("GXSetVtxDesc", {GX_VA_CLR0, GX_DIRECT});
       },
       16, true},
      {"normal, binormal and tangent left on by the normal's GX_NONE",
       [&] {
         call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0});
         call("GXSetVtxAttrFmt", {0, GX_VA_NBT, GX_NRM_NBT, GX_F32, 0});
         call("GXClearVtxDesc");
         call("GXSetVtxDesc", {GX_VA_NBT, GX_DIRECT});
         call("GXSetVtxDesc", {GX_VA_NRM, GX_NONE});
       },
       48, true},
      {"a display list the game built",
       [&] {
         positionColour();
         call("GXCallDisplayList", {foreignLayoutList(), 32});
       },
       24, false},
      {"a display list recorded through the API",
       [&] {
         positionColour();
         call("GXBeginDisplayList", {0x80240000, 64});
         call("GXSetVtxDesc", {GX_VA_TEX0, GX_DIRECT});
         Ctx end = context();
         call("GXEndDisplayList", end);
         call("GXCallDisplayList", {0x80240000, end.r[3]});
       },
       24, false},
      {"raw command bytes through the pipe",
       [&] {
         positionColour();
         call("GXFlush"); // the layout reaches the stream
         pipe(0x00, 1);   // a no-op command: it could have been a layout load
       },
       16, false},
      {"the layout set again after them",
       [&] {
         positionColour();
         call("GXFlush");
         pipe(0x00, 1);
         positionColour();
       },
       16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshReplacements();
    gxtest::FakeFrame frame;
    gxtest::ScopedBackend backend(&frame);
    fifo::begin_frame();
    c.layout();
    u32 closedAt = 4; // the vertex after which the draw was closed; 4: still open after the last
    const std::string out = printed([&] {
      call("GXBegin", {GX_QUADS, 0, 4});
      for (u32 v = 0; v < 4; v++) {
        for (u32 w = 0; w < c.vertexBytes / 4; w++) pipeF32(static_cast<float>(v * 10 + w));
        if (!gxDrawOpenHere() && closedAt == 4) closedAt = v;
      }
      call("GXSetTevOp", {0, 4});
    });
    fifo::drain();
    fifo::end_frame();
    EXPECT_EQ(closedAt, c.known ? 3u : 4u) << "closed by its last vertex only where the size is known";
    EXPECT_EQ(out.find("short draw"), std::string::npos) << out;
    EXPECT_EQ(stream_error_count(), 0u) << out;
    EXPECT_EQ(frame.draws.size(), 1u);
    if (frame.draws.size() == 1) EXPECT_EQ(frame.draws[0].decoded.vertex_count, 4u);
    EXPECT_EQ(frame.verts.size(), 4u * c.vertexBytes);
    // The vertex scan of the frame capture reads the same layout.
    EXPECT_EQ(gxAttrSize(0, GX_VA_POS) >= 0, c.known);
  }
}

// A guest thread that ends (exits, is cancelled) inside its draw, two of four vertices stored, has its
// draw dropped as short with one warning naming the thread; the other threads' draws are streamed again
// instead of being held and copied behind a draw that will never end.
TEST(GxPipe, AThreadThatEndsInsideItsDrawHoldsNoOneBack) {
  freshReplacements();
  gxtest::FakeFrame frame;
  gxtest::ScopedBackend backend(&frame);
  mixedFormatReplacement();
  fifo::begin_frame();
  std::string out;
  std::thread ending([&] {
    out = printed([] {
      call("GXBegin", {GX_QUADS, 0, 4});
      guestVertex(0);
      guestVertex(1);
      gxThreadEndDraws();
    });
  });
  ending.join();
  EXPECT_NE(out.find("guest thread 00000000 ended inside its draw GXBegin(80, 0, 4) at lr 80005000 after 18 bytes of "
                     "vertices; the short draw (36 bytes declared) is dropped"),
            std::string::npos)
      << out;
  const std::vector<uint8_t> first = added([] {
    call("GXBegin", {GX_TRIANGLES, 0, 3});
    guestVertex(10);
  });
  const std::vector<uint8_t> whole = drawBytes(GX_TRIANGLES, 10, 3);
  EXPECT_TRUE(endsWith(first, std::vector<uint8_t>(whole.begin(), whole.begin() + 3 + 9))) << "streamed as stored";
  guestVertex(11);
  guestVertex(12);
  fifo::drain();
  fifo::end_frame();
  EXPECT_EQ(stream_error_count(), 0u);
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.draws[0].decoded.vertex_count, 3u);
}

TEST(GxPipe, AttributeSizesFromTheLayoutTheStreamHolds) {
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
  EXPECT_EQ(gxAttrSize(8, GX_VA_POS), -1);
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
