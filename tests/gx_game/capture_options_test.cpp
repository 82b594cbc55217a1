// What the replacements tell frame interpolation while a frame is captured (call index, joins,
// value offsets in the stream, draws, display lists, copies) and what they ask of the cosmetic
// options, the ghost lights and the developer tools.
#include "gx_game_util.h"

#include "recomp/gx/gx_capture.h"
#include "recomp/release.h"

#include "easel/gx/easel_gx.h"
#include "port/install_state.h"

#include <gmock/gmock.h>

#include <cstdarg>
#include <thread>

namespace {

using namespace gxgame;
using namespace easel::gx;
using ::testing::ElementsAre;

// Interpolation's side as a call log; its tape offset is the stream length, so a recorded offset
// shows whether it was taken before the host call.
struct Recorder : interp::GxCapture {
  // The two flags are set by each test and only read back here. They are separate answers: a test
  // can say that a capture is running without saying that a frame is open.
  bool capturing = false;
  bool inProgress = false;
  // Compared with the thread's own joined value in joinCapture. It starts at 1 because that value
  // starts at 0, so a new thread's first call counts as a join.
  u32 generation = 1;
  // Handed back as it stands by describeFifoFault. Empty means interpolation cannot place the
  // fault, and the caller falls back on the call-site ring.
  std::string fault;
  std::vector<std::string> calls;

  // The format attribute counts the hidden object pointer as argument 1, so the format string is 2
  // and the values start at 3. vsnprintf cuts an entry at 199 characters, so a longer one would be
  // logged short rather than overrun the buffer.
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    calls.emplace_back(text);
  }
  // Matches from the start of an entry and keeps the log's order. A short prefix gathers several
  // kinds at once: "s" takes scan, snapshot and scissor entries, which lets a test check how they
  // interleave. The result is a copy, so it stays valid after calls is cleared.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

  bool isCapturing() override { return capturing; }
  bool frameOpen() override { return inProgress; }
  // Joins once per thread and capture generation, as the frame capture does.
  void joinCapture() override {
    // Belongs to the thread and not to the Recorder, so replacing gRec does not reset it. Only a
    // generation different from the last one this thread joined is logged.
    thread_local u32 joined = 0;
    if (joined == generation) return;
    joined = generation;
    add("join");
  }
  void pauseCapture() override { add("pause"); }
  void resumeCapture() override { add("resume"); }
  u32 tapeOffset() override { return static_cast<u32>(fifo::buffer_size()); }
  void recordMatrixLoad(u32 offset, u32 kind, u32 source, u32 id, u32 count, u32 skip) override {
    add("matrix %u kind %u src %08X id %u count %u skip %u", offset, kind, source, id, count, skip);
  }
  void recordColorRegisters(u32 offset, u32 owner) override { add("colours %u owner %08X", offset, owner); }
  void setCategoryFlag(bool ortho) override { add("category %d", ortho); }
  void setCaptureIndex(u32 id) override { add("index %u", id); }
  void recordGroupViewport(u32 offset, float scale, float x) override {
    add("viewport %u %.3f %.1f", offset, scale, x);
  }
  void recordGroupScissor(u32 offset, float scale, float x) override { add("scissor %u %.3f %.1f", offset, scale, x); }
  void recordGxCall(u32 lr) override { add("call %08X", lr); }
  // The unnamed 64-bit argument is left out of the entry, so tests check only the offset and the
  // frame.
  void markDisplayCopy(u32 offset, u64, u32 frame) override { add("display copy %u frame %u", offset, frame); }
  void noteTextureCopy(u32 addr, u32 size) override { add("texture copy %08X %X", addr, size); }
  void noteTextureLoad(u32 offset) override { add("texture load %u", offset); }
  void noteTlutLoad(u32 offset) override { add("tlut load %u", offset); }
  void tagGxCall(Ctx& c) override { add("tag %08X", c.lr); }
  std::string describeFifoFault(u64) override { return fault; }
  void scanBegin(u32 p, u32 f, u32 n, bool persp) override { add("scan begin %u %u %u %d", p, f, n, persp); }
  void scanFifoWrite(u32 v, u32 size) override { add("scan %X/%u", v, size); }
  // The host pointer is not logged: it changes from run to run, while the guest address and size
  // can be written into an expectation.
  void scanDisplayList(u32 addr, const void*, u32 size) override { add("scan list %08X %X", addr, size); }
  void snapshotDisplayList(const void*, u32 size) override { add("snapshot list %X", size); }
  void prepareDrawArrays(u32 f, u32 n) override { add("snapshot arrays %u %u", f, n); }
  void appendSnapshotBytes(u32 v, u32 size) override { add("bytes %X/%u", v, size); }
  void snapshotDrawArrays() override { add("snapshot end"); }
  void noteArrayUse() override { add("array use"); }
  void noteHeldOffset(u32) override { add("held offset"); }
  void closeHeldSpan() override { add("close span"); }
  void noteArray(u32 offset, u32 attr, u32 base, u32 stride) override {
    add("array %u attr %u %08X stride %u", offset, attr, base, stride);
  }
  void noteInvalidateVtxCache() override { add("vtx desc"); }
  void vtxSnapFrameEnd() override { add("vtx frame end"); }
};

// One object for the whole program, because interpolation is given its address. It has no lock;
// the test that calls from a second thread joins that thread before it reads the log.
Recorder gRec;

// The recorder is replaced by assignment, so its address stays the same, and this happens after
// the reset, so nothing logged during the reset is left in it. Hooks are not set here; a test
// installs those it needs afterwards.
void freshCapture(bool capturing) {
  freshReplacements();
  gRec = Recorder{};
  gRec.capturing = capturing;
  interp::setGxCapture(&gRec);
}

// Builds the start of an expected entry in the form that add writes, for example "matrix 96" for
// offset 96.
std::string at(size_t offset, const char* what) { return std::string(what) + " " + std::to_string(offset); }

// Goes through the three states a call site can meet: a capture already joined, a capture not yet
// joined, and no capture at all.
TEST(GxCapture, CallSitesGoToTheTapeAndEachThreadJoinsEveryCaptureOnce) {
  freshCapture(true);
  gRec.inProgress = true;
  Ctx c = context({0, 4}, {}, 0x80012340);
  call("GXSetTevOp", c);
  call("GXSetTevOp", c);
  // gxCallSites fills a caller's buffer of kGxCallSiteRing entries, so the vector must have that
  // size. A position of 0 marks an entry that no call has written.
  std::vector<GxCallSite> ring(kGxCallSiteRing);
  gxCallSites(ring.data());
  EXPECT_TRUE(std::all_of(ring.begin(), ring.end(), [](const GxCallSite& s) { return s.position == 0; }))
      << "no ring record while a frame is captured";
  EXPECT_THAT(gRec.calls, ElementsAre("join", "call 80012340", "tag 80012340", "call 80012340", "tag 80012340"));

  // Another guest thread joins the same capture once; a new capture is joined again.
  std::thread([] {
    Ctx t = context({0, 4}, {}, 0x80012350);
    call("GXSetTevOp", t);
    call("GXSetTevOp", t);
  }).join();
  gRec.generation = 2;
  call("GXSetTevOp", c);
  // Six setter calls give three joins: this thread for generation 1, the second thread for
  // generation 1, and this thread again for generation 2.
  EXPECT_EQ(gRec.starting("join").size(), 3u);

  // Gate-only initialisers neither join, record nor tag; outside a capture the ring is written.
  gRec.calls.clear();
  // A new generation makes the next joining call visible in the log, so an empty log proves that
  // the initialiser did not join. It stays unjoined below too, where the call outside a capture
  // logs its tag alone.
  gRec.generation = 3;
  call("GXInitLightColor", {0x80400000, 0x80400100});
  EXPECT_TRUE(gRec.calls.empty());
  gRec.capturing = false;
  gRec.inProgress = false;
  call("GXSetTevOp", c);
  EXPECT_THAT(gRec.calls, ElementsAre("tag 80012340"));
  gxCallSites(ring.data());
  EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [](const GxCallSite& s) { return s.lr == 0x80012340; }));
}

TEST(GxCapture, MatrixAndLightLoadsAreRecordedAtTheirOffsets) {
  freshCapture(true);
  // A 4x4 identity matrix, ones at words 0, 5, 10 and 15. The same memory serves all the matrix
  // loads below, each reading as much of it as its type needs.
  for (u32 i = 0; i < 16; i++) wr32(0x80200000 + 4 * i, bits32(i == 0 || i == 5 || i == 10 || i == 15 ? 1.0f : 0.0f));
  struct Case {
    const char* name;
    std::vector<u32> args;
    const char* record; // after "matrix <offset> "
  };
  // The count follows the matrix type: 12 values for 3x4, 9 for a normal matrix, 8 for a 2x4
  // texture matrix (last argument 1). Light mask 4 is the third light, so its XF address is 0x600
  // + 2 x 0x10 = 0x620, or 1568.
  const Case cases[] = {
      {"GXLoadPosMtxImm", {0x80200000, 3}, "kind 0 src 80200000 id 3 count 12 skip 0"},
      {"GXLoadNrmMtxImm", {0x80200000, 33}, "kind 1 src 80200000 id 33 count 9 skip 0"},
      {"GXLoadNrmMtxImm3x3", {0x80200000, 36}, "kind 1 src 80200000 id 36 count 9 skip 0"},
      {"GXLoadTexMtxImm", {0x80200000, 30, 1}, "kind 2 src 80200000 id 30 count 8 skip 0"},
      {"GXLoadTexMtxImm", {0x80200000, 60, 0}, "kind 2 src 80200000 id 60 count 12 skip 0"},
      {"GXSetProjection", {0x80200000, 1}, "kind 3 src 00000000 id 0 count 6 skip 0"},
      // A light's slot is its XF address.
      {"GXLoadLightObjImm", {0x80400000, 4}, "kind 4 src 80400000 id 1568 count 6 skip 10"},
      {"GXLoadLightObjImm", {0x80400000, 0}, "kind 4 src 80400000 id 0 count 6 skip 10"},
  };
  for (const Case& k : cases) {
    // The order matters: GXFlush may write to the stream and is logged itself, so the log is
    // emptied and the length taken only after it. Otherwise the offset would not be that of the
    // load under test.
    call("GXFlush");
    gRec.calls.clear();
    const size_t before = fifo::buffer_size();
    Ctx c = context({});
    // Integer arguments start at r3 in the PowerPC calling convention, so args[0] goes to r3 and
    // args[1] to r4.
    for (size_t i = 0; i < k.args.size(); i++) c.r[3 + i] = k.args[i];
    call(k.name, c);
    const std::vector<std::string> got = gRec.starting("matrix");
    ASSERT_EQ(got.size(), 1u) << k.name;
    EXPECT_EQ(got[0], at(before, "matrix") + " " + k.record) << k.name;
    // An empty light mask selects no light, so the load is still recorded, with id 0, but need not
    // add a byte to the stream.
    const bool noLight = std::string(k.name) == "GXLoadLightObjImm" && k.args[1] == 0; // loads nothing
    if (!noLight) EXPECT_GT(fifo::buffer_size(), before) << k.name;
  }
  // Matrix loads first tell interpolation whether the projection is orthographic.
  gRec.calls.clear();
  // Four entries: call, tag, category, matrix. No join appears because the loop above has already
  // joined this generation. The category is 1 because the table's GXSetProjection was orthographic
  // and nothing has changed it since.
  call("GXLoadPosMtxImm", {0x80200000, 0});
  ASSERT_EQ(gRec.calls.size(), 4u);
  EXPECT_EQ(gRec.calls[2], "category 1");
  // A light load ties the light colour to the light object.
  gRec.calls.clear();
  // The owner is the light object's guest address, while the plain colour setters in the next test
  // record owner 0.
  call("GXLoadLightObjImm", {0x80400000, 1});
  ASSERT_EQ(gRec.starting("colours").size(), 1u);
  EXPECT_NE(gRec.starting("colours")[0].find("owner 80400000"), std::string::npos);
}

TEST(GxCapture, ColourRegisterWritesAreBracketedByTheirOffset) {
  freshCapture(true);
  // Two words because GXSetTevColorS10 reads four 16-bit components, here 0x1020, 0x3040, 0x0050
  // and 0x0060. The setters of 8-bit colours read the first word only.
  putWords(0x80200000, {0x10203040, 0x00500060});
  struct Case {
    const char* name;
    std::vector<u32> args;
  };
  const Case cases[] = {
      {"GXSetTevColor", {1, 0x80200000}},      {"GXSetTevColorS10", {2, 0x80200000}},
      {"GXSetTevKColor", {0, 0x80200000}},     {"GXSetChanMatColor", {4, 0x80200000}},
      {"GXSetChanAmbColor", {4, 0x80200000}},  {"GXSetFog", {2, 0x80200000}},
  };
  for (const Case& k : cases) {
    call("GXFlush");
    gRec.calls.clear();
    const size_t before = fifo::buffer_size();
    // The floats are for GXSetFog alone: start 10, end 100, near 1, far 1000. They travel in the
    // floating-point registers, so its colour pointer is the second integer argument and the table
    // can treat it like the other setters.
    Ctx c = context({}, {10, 100, 1, 1000});
    for (size_t i = 0; i < k.args.size(); i++) c.r[3 + i] = k.args[i];
    call(k.name, c);
    // Exactly one entry for each setter, with the offset taken before its first byte reached the
    // stream.
    EXPECT_THAT(gRec.starting("colours"), ElementsAre(at(before, "colours") + " owner 00000000")) << k.name;
    EXPECT_GT(fifo::buffer_size(), before) << k.name;
  }
}

TEST(GxCapture, DrawsFeedTheVertexScanAndSnapshots) {
  freshCapture(true);
  call("GXClearVtxDesc");
  call("GXSetVtxDesc", {GX_VA_POS, GX_DIRECT});
  // XY in 16-bit components makes a vertex of 4 bytes. The writes of 2, 1 and 1 bytes below
  // complete the one declared vertex, and each must reach the scan and the snapshot with its own
  // size.
  call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XY, GX_S16, 0});
  gRec.calls.clear();
  call("GXBegin", {GX_POINTS, 0, 1});
  pipe(0x1234, 2);
  pipe(0x56, 1);
  pipe(0x78, 1);
  call("GXFlush");
  EXPECT_THAT(gRec.starting("s"), ElementsAre("scan begin 184 0 1 1", "snapshot arrays 0 1", "scan 1234/2", "scan 56/1",
                                               "scan 78/1", "snapshot end"));
  EXPECT_THAT(gRec.starting("bytes"), ElementsAre("bytes 1234/2", "bytes 56/1", "bytes 78/1"));
  // Counted from the end because the draw is closed by the GXFlush after it, which leaves two more
  // entries behind "close span".
  EXPECT_EQ(gRec.calls.end()[-5], "snapshot end");
  EXPECT_EQ(gRec.calls.end()[-4], "array use");
  EXPECT_EQ(gRec.calls.end()[-3], "close span");

  // A held widescreen draw is scanned as it is stored and snapshotted when it reaches the stream, with
  // its last declared vertex.
  GxWidescreenHooks h;
  // 0.75 is the ratio of 4:3 to 16:9. With this hook and the 2D projection below, the draw is held
  // back instead of going straight to the stream.
  h.widescreenFactor = [] { return 0.75f; };
  setGxWidescreenHooks(h);
  // An orthographic projection of a 640x480 screen: x 0 maps to -1 and x 640 to 640/320 - 1 = 1,
  // while y 0 maps to 1 and y 480 to -1. It also turns the last value of "scan begin" from 1 to 0.
  putFloats(0x80200000, {1.0f / 320, 0, 0, -1, 0, -1.0f / 240, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1});
  call("GXSetProjection", {0x80200000, 1});
  call("GXSetViewport", {}, {0, 0, 640, 480, 0, 1});
  gRec.calls.clear();
  call("GXBegin", {GX_POINTS, 0, 1});
  // Half of the 4-byte vertex: the scan has already seen it, but no snapshot bytes exist while the
  // draw is held.
  pipe(0x1234, 2);
  EXPECT_THAT(gRec.starting("s"), ElementsAre("scan begin 184 0 1 0", "scan 1234/2"));
  EXPECT_TRUE(gRec.starting("bytes").empty());
  // Completes the only declared vertex, which releases the draw without a GXFlush. The log then
  // shows the held bytes, 1234 first, between the start and the end of the snapshot.
  pipe(0x5678, 2);
  const std::vector<std::string>& held = gRec.calls;
  const auto pos = [&](const char* s) { return std::find(held.begin(), held.end(), s) - held.begin(); };
  EXPECT_LT(pos("snapshot arrays 0 1"), pos("held offset"));
  EXPECT_LT(pos("held offset"), pos("bytes 1234/2"));
  EXPECT_LT(pos("bytes 5678/2"), pos("snapshot end"));
  EXPECT_LT(pos("snapshot end"), pos("close span"));

  // Arrays are noted at the offset of their command; an invalidated vertex cache clears the scan's state.
  gRec.calls.clear();
  const size_t before = fifo::buffer_size();
  call("GXSetArray", {GX_VA_POS, 0x80300000, 6});
  call("GXInvalidateVtxCache");
  EXPECT_THAT(gRec.starting("array"), ElementsAre(at(before, "array") + " attr 9 80300000 stride 6"));
  EXPECT_THAT(gRec.starting("vtx"), ElementsAre("vtx desc"));
}

// Commands recorded into a guest buffer do not belong to the frame's tape, so the tape is paused
// from begin to end. A called list, in contrast, is both snapshotted and scanned.
TEST(GxCapture, DisplayListsPauseTheTapeAndCalledListsAreScanned) {
  freshCapture(true);
  call("GXBeginDisplayList", {0x80300000, 0x100});
  call("GXSetTevOp", {0, 4});
  call("GXEndDisplayList");
  EXPECT_THAT(gRec.starting("pause"), ElementsAre("pause"));
  EXPECT_THAT(gRec.starting("resume"), ElementsAre("resume"));
  EXPECT_LT(std::find(gRec.calls.begin(), gRec.calls.end(), "pause"),
            std::find(gRec.calls.begin(), gRec.calls.end(), "resume"));
  // A refused buffer pauses nothing, so nothing is resumed either.
  gRec.calls.clear();
  // The buffer starts 0x100 bytes before the end of guest memory at 0x84000000 and is 0x200 long,
  // so it runs 0x100 past it and is refused.
  call("GXBeginDisplayList", {0x83FFFF00, 0x200});
  call("GXEndDisplayList");
  EXPECT_TRUE(gRec.starting("pause").empty());
  EXPECT_TRUE(gRec.starting("resume").empty());

  gRec.calls.clear();
  call("GXCallDisplayList", {0x80300000, 0x20});
  EXPECT_THAT(gRec.starting("s"), ElementsAre("snapshot list 20", "scan list 80300000 20"));
  EXPECT_EQ(gRec.calls.end()[-2], "array use");
}

TEST(GxCapture, ViewportsAndScissorsAreRecordedWithTheirPlacement) {
  freshCapture(true);
  GxWidescreenHooks h;
  h.widescreenFactor = [] { return 0.75f; };
  // Anchor 1 is the right edge, and the scope hook says that the draw belongs to an edge-anchored
  // element. Both are needed for the shift checked below.
  h.currentEdgeAnchor = [] { return 1; };
  h.inEdgeAnchoredScope = [] { return true; };
  setGxWidescreenHooks(h);
  const size_t before = fifo::buffer_size();
  // Traced with scale 0.75 and shift 160, the left edge 560 goes to 580 and the right edge 640
  // stays at 640, so the element narrows but keeps touching the right side.
  call("GXSetViewport", {}, {560, 0, 80, 100, 0, 1});
  // x 0 moves to 0.25 x 320 (right anchor) + 0.25 x 320.
  EXPECT_THAT(gRec.starting("viewport"), ElementsAre(at(before, "viewport") + " 0.750 160.0"));
  gRec.calls.clear();
  // A full-screen viewport and scissor keep scale 1 and shift 0 although the hooks still report a
  // right anchor.
  call("GXSetViewport", {}, {0, 0, 640, 480, 0, 1});
  call("GXSetScissor", {0, 0, 640, 480});
  EXPECT_THAT(gRec.starting("viewport"), ElementsAre(::testing::EndsWith(" 1.000 0.0")));
  EXPECT_THAT(gRec.starting("scissor"), ElementsAre(::testing::EndsWith(" 1.000 0.0")));
  gRec.calls.clear();
  call("GXSetCurrentMtx", {6});
  EXPECT_THAT(gRec.calls, ElementsAre("call 80005000", "tag 80005000", "index 6"));
}

TEST(GxCapture, CopiesFrameEndsAndFaultReports) {
  freshCapture(true);
  // Static because the hooks are lambdas without captures and can stay installed after the test
  // returns. It is cleared for the case that the test runs more than once in one process.
  static std::vector<std::string> efb;
  efb.clear();
  static std::vector<u8> buffer(640 * 480 * 4);
  GxOptionHooks o;
  o.efbCopyToRam = [](u32 addr, u32 w, u32 h, u32 f) {
    efb.push_back(std::to_string(addr) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(f));
  };
  o.efbFrameEnd = [](u32 frame) { efb.push_back("frame end " + std::to_string(frame)); };
  // Only frame 2 gets a buffer, so the first GXCopyDisp must leave no mark and the second must
  // leave one.
  o.captureBufferFor = [](u32 frame) -> void* { return frame == 2 ? buffer.data() : nullptr; };
  setGxOptionHooks(o);

  call("GXSetTexCopySrc", {0, 0, 64, 32});
  call("GXSetTexCopyDst", {64, 32, 6, 0});
  call("GXCopyTex", {0x80300000, 0});
  // 64 x 32 texels of RGBA8 at 4 bytes each are 8192 bytes, or 0x2000.
  EXPECT_THAT(gRec.starting("texture copy"), ElementsAre("texture copy 80300000 2000"));
  call("GXSetTexCopyDst", {0, 32, 6, 0});
  call("GXCopyTex", {0x80310000, 0});
  EXPECT_THAT(efb, ElementsAre(std::to_string(0x80300000u) + " 64x32 6")) << "a zero-width copy is not handed on";

  // The frame-capture copy of frame 2 is marked where its commands begin.
  call("GXCopyDisp", {0x80600000, 0});
  EXPECT_TRUE(gRec.starting("display copy").empty());
  call("GXFlush");
  const size_t before = fifo::buffer_size();
  call("GXCopyDisp", {0x80600000, 0});
  const std::vector<std::string> marks = gRec.starting("display copy");
  ASSERT_EQ(marks.size(), 1u);
  // "display copy " is 13 characters long, so the number starts there, and stoul stops at the
  // space after it.
  EXPECT_GT(std::stoul(marks[0].substr(13)), before) << "after the filter and source changes, at the copy itself";
  EXPECT_TRUE(::testing::Matches(::testing::EndsWith(" frame 2"))(marks[0]));

  efb.clear();
  gRec.calls.clear();
  gxFrameEndHook();
  EXPECT_THAT(gRec.starting("vtx"), ElementsAre("vtx frame end"));
  EXPECT_THAT(efb, ElementsAre("frame end 2"));

  // A fault inside a replayed tape is located by interpolation, else by the call-site ring.
  gRec.fault = "in the replay of game frame 1 (tape 3) at offset 40 of 900";
  EXPECT_EQ(malformedLocator(1000), gRec.fault);
  gRec.fault.clear();
  EXPECT_EQ(malformedLocator(1000), "no GX call recorded before it");

  setenv("TK_FIFO_CORRUPT", "2:byte", 1);
  // The switch must be read again after each change of the environment. It is unset and read once
  // more at the end so that later tests do not get damaged data.
  recomp::testing::rereadGxSwitches();
  EXPECT_NE(printed([] { gxFrameEndHook(); }).find("injecting malformed FIFO data (byte) into the frame's tape"),
            std::string::npos);
  unsetenv("TK_FIFO_CORRUPT");
  recomp::testing::rereadGxSwitches();
}

TEST(GxCapture, TextureAndPaletteLoadsAreNotedAtTheirOffsets) {
  freshCapture(true);
  call("GXInitTexObj", {0x80400000, 0x80500000, 8, 8, 1, 0, 0, 0});
  call("GXInitTlutObj", {0x80400040, 0x80510000, 2, 16});
  call("GXFlush");
  gRec.calls.clear();
  size_t before = fifo::buffer_size();
  call("GXLoadTexObj", {0x80400000, 1});
  EXPECT_THAT(gRec.starting("texture load"), ElementsAre(at(before, "texture load")));
  // A second flush keeps anything the texture load left pending from being written between the
  // measured offset and the palette load.
  call("GXFlush");
  before = fifo::buffer_size();
  call("GXLoadTlut", {0x80400040, 0});
  EXPECT_THAT(gRec.starting("tlut load"), ElementsAre(at(before, "tlut load")));
}

// ---- Cosmetic options and ghost lights ---------------------------------------------------------

TEST(GxOptions, GhostTintChangesTheMaterialColourOnly) {
  // Each call's stream bytes are compared with those of the host API called directly, so the whole
  // command is checked and not only the colour.
  freshReplacements();
  GxOptionHooks o;
  // Writes red, green and blue only. The fourth byte stays as the game set it, which is why the
  // expected material colour ends in 0xD0.
  o.ghostTintLight = [](u8* c) {
    c[0] = 0x11;
    c[1] = 0x22;
    c[2] = 0x33;
  };
  setGxOptionHooks(o);
  putWords(0x80200000, {0xA0B0C0D0});
  EXPECT_EQ(added([] { call("GXSetChanMatColor", {4, 0x80200000}); }),
            gxapi::written_by([] { GXSetChanMatColor(4, GXColor{0x11, 0x22, 0x33, 0xD0}); }));
  EXPECT_EQ(added([] { call("GXSetChanAmbColor", {4, 0x80200000}); }),
            gxapi::written_by([] { GXSetChanAmbColor(4, GXColor{0xA0, 0xB0, 0xC0, 0xD0}); }));
}

TEST(GxOptions, RecolouredOutfitTexelsReplaceTheGuestImage) {
  freshReplacements();
  // 8 x 8 texels of 2 bytes each, the size of format 5. Static, so the registered memory stays
  // valid for as long as the stream may refer to it.
  static std::vector<u8> texels(8 * 8 * 2);
  // Registered as the outfit arena is: the stream may point into it.
  easel_gx_register_memory(texels.data(), texels.size());
  GxOptionHooks o;
  o.recolourTexture = [](u32 image, u32 w, u32 h, u32 f) -> const void* {
    return image == 0x80500000 && w == 8 && h == 8 && f == 5 ? texels.data() : nullptr;
  };
  setGxOptionHooks(o);
  // The first image matches the hook and must load the replacement texels. The second gets null
  // from the hook and must load the guest image as before.
  for (u32 image : {0x80500000u, 0x80510000u}) {
    call("GXInitTexObj", {0x80400000, image, 8, 8, 5, 0, 0, 0});
    const std::vector<u8> got = added([] { call("GXLoadTexObj", {0x80400000, 0}); });
    const void* expected = image == 0x80500000 ? static_cast<const void*>(texels.data()) : hostp(image);
    // The texture-load command carries the image pointer as a big-endian 64-bit value.
    std::vector<u8> ptr(8);
    const u64 p = reinterpret_cast<u64>(expected);
    // The most significant byte comes first: i = 0 shifts by 56 and i = 7 by 0.
    for (int i = 0; i < 8; i++) ptr[i] = static_cast<u8>(p >> (56 - 8 * i));
    EXPECT_NE(std::search(got.begin(), got.end(), ptr.begin(), ptr.end()), got.end()) << std::hex << image;
  }
  easel_gx_unregister_memory(texels.data());
}

TEST(GxOptions, GhostDrawsAreNotedAtTheTwoGhostCallSites) {
  freshReplacements();
  port::installState().runningRelease = 0;
  static std::vector<std::pair<u32, u32>> ghosts;
  ghosts.clear();
  GxOptionHooks o;
  o.noteGhostDraw = [](u32 obj, u32 alpha) { ghosts.emplace_back(obj, alpha); };
  setGxOptionHooks(o);
  // The third address lies between the two ghost call sites, so it shows that the return address
  // is matched exactly and not as a range.
  for (u32 lr : {0x800611C4u, 0x800611D4u, 0x800611C8u}) {
    Ctx c = context({1, 0x40}, {}, lr);
    // The object is taken from r21 and the alpha from the second argument. Adding the return
    // address gives each site its own object value; the 32-bit sum wraps, to 0x007611C4 for the
    // first, and the expectation wraps the same way.
    c.r[21] = 0x80700000 + lr;
    call("GXSetDstAlpha", c);
  }
  EXPECT_THAT(ghosts, ElementsAre(std::make_pair(0x80700000u + 0x800611C4u, 0x40u),
                                  std::make_pair(0x80700000u + 0x800611D4u, 0x40u)));
}

} // namespace
