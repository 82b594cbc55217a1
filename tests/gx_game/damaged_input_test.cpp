// Damaged GX input from the game, driven through the replacements, the write-gather pipe and guest
// display lists: vertices no shader can read, palettes of unknown formats, display lists that are not
// (or no longer) the host's recording, and a list that ends inside a command.
#include "gx_game_util.h"
#include "gx_stream/shader_path.h"

#include "easel/gx/easel_gx.h"

#include <cstdlib>

namespace {

using namespace gxgame;
using namespace easel::gx;

// Every draw taken on through configuration building and shader generation, as the frame does.
struct GeneratingFrame : gxtest::FakeFrame {
  uint32_t generated = 0;
  void submit_draw(const DecodedDraw& d) override {
    FakeFrame::submit_draw(d);
    if (gxtest::generate_draw_shaders(d.primitive, d.format)) generated++;
  }
};

uint64_t g_now = 1'000'000'000'000ull;
uint64_t testClock() { return g_now; }

// The replacements and the processor from start-up, the processor's clock under the test's control.
void freshGame() {
  freshReplacements();
  set_stream_clock(testClock);
}

// The game's GX work inside a frame, processed as the FIFO publishes it.
void inFrame(const std::function<void()>& f) {
  fifo::begin_frame();
  f();
  call("GXFlush");
  fifo::drain();
  fifo::end_frame();
}

// Guest bytes at addr, padded with NOPs to a multiple of 32 as the game's list buffers are.
u32 putList(u32 addr, std::vector<uint8_t> bytes) {
  bytes.resize((bytes.size() + 31) / 32 * 32, 0);
  for (size_t i = 0; i < bytes.size(); i++) wr8(addr + static_cast<u32>(i), bytes[i]);
  return static_cast<u32>(bytes.size());
}

constexpr u32 kGreater = 4; // GX_GREATER
constexpr u32 kArray = 0x80100000;
constexpr u32 kList = 0x80310000;

void positionArray() {
  for (u32 i = 0; i < 9; i++) wr32(kArray + 4 * i, bits32(static_cast<float>(i % 3)));
  call("GXSetArray", {GX_VA_POS, kArray, 12});
}

void directTriangle() {
  call("GXClearVtxDesc");
  call("GXSetVtxDesc", {GX_VA_POS, GX_DIRECT});
  call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0});
  call("GXBegin", {GX_TRIANGLES, 0, 3});
  for (int i = 0; i < 9; i++) pipeF32(static_cast<float>(i % 3));
}

TEST(GxDamagedInput, VerticesNoShaderReadsAreRefusedBeforeTheirPipeline) {
  struct Case {
    const char* name;
    std::function<void()> draw;
    const char* said;
  };
  const Case cases[] = {
      {"indexed position of type 7 from GXSetVtxAttrFmt",
       [] {
         call("GXClearVtxDesc");
         call("GXSetVtxDesc", {GX_VA_POS, GX_INDEX16});
         call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XYZ, 7, 0});
         call("GXBegin", {GX_TRIANGLES, 0, 3});
         for (u32 i = 0; i < 3; i++) pipe(i, 2);
       },
       "has component type 7"},
      {"indexed colour of type 6 from GXSetVtxAttrFmt",
       [] {
         call("GXClearVtxDesc");
         call("GXSetVtxDesc", {GX_VA_POS, GX_DIRECT});
         call("GXSetVtxDesc", {GX_VA_CLR0, GX_INDEX8});
         call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0});
         call("GXSetVtxAttrFmt", {0, GX_VA_CLR0, GX_CLR_RGBA, 6, 0});
         call("GXSetArray", {GX_VA_CLR0, kArray, 4});
         call("GXBegin", {GX_TRIANGLES, 0, 3});
         for (u32 i = 0; i < 3; i++) {
           for (int k = 0; k < 3; k++) pipeF32(static_cast<float>(k));
           pipe(i, 1);
         }
       },
       "has component type 6"},
      {"indexed position of type 7 from a guest display list",
       [] {
         // VCD: position as a 16-bit index; VAT 0: XYZ of type 7; three vertices.
         const u32 size = putList(kList, {0x08, 0x50, 0, 0, 0x06, 0x00, 0x08, 0x70, 0, 0, 0, 0x0F,
                                          0x90, 0, 3, 0, 0, 0, 1, 0, 2});
         call("GXCallDisplayList", {kList, size});
       },
       "has component type 7"},
      {"no position, from a guest display list",
       [] {
         // VCD: colour 0 alone, direct; VAT 0: RGBA8; three vertices of four bytes.
         std::vector<uint8_t> list = {0x08, 0x50, 0, 0, 0x20, 0x00, 0x08, 0x70, 0, 0x01, 0x60, 0x00, 0x90, 0, 3};
         for (int i = 0; i < 3; i++) list.insert(list.end(), {0xFF, 0, 0, 0xFF});
         call("GXCallDisplayList", {kList, putList(kList, list)});
       },
       "have no position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshGame();
    GeneratingFrame frame;
    gxtest::ScopedBackend scoped(&frame);
    gxtest::LogCapture log;
    inFrame([&] {
      positionArray();
      c.draw();
      call("GXSetTevOp", {0, 4}); // the drawing thread's next GX call ends the draw
    });
    EXPECT_TRUE(frame.draws.empty()) << "refused before a configuration is built";
    EXPECT_EQ(log.count("refused"), 1u);
    EXPECT_EQ(log.count(c.said), 1u);
    EXPECT_EQ(stream_error_count(), 0u) << "a well-formed draw is not stream corruption";
    // The game draws on.
    inFrame([] {
      directTriangle();
      call("GXSetTevOp", {0, 4});
    });
    EXPECT_EQ(frame.generated, 1u);
  }
}

TEST(GxDamagedInput, PaletteOfUnknownFormatLoadsNoPalette) {
  freshGame();
  gxtest::LogCapture log;
  constexpr u32 kBad = 0x80210000, kGood = 0x80210100, kPalette = 0x80220000;
  inFrame([] {
    call("GXInitTlutObj", {kBad, kPalette, 5, 256});
    call("GXLoadTlut", {kBad, 3});
    call("GXInitTlutObj", {kGood, kPalette, 1, 256});
    call("GXLoadTlut", {kGood, 4});
  });
  EXPECT_EQ(g_gxState.tluts[3].data, 0u) << "no palette: textures that use it are skipped";
  EXPECT_EQ(g_gxState.tluts[4].data, reinterpret_cast<uint64_t>(hostp(kPalette)));
  EXPECT_EQ(log.count("palette format 5 is unknown"), 1u);
  EXPECT_EQ(stream_error_count(), 0u);
}

// Guest arguments the command stream cannot carry, forty a frame for ten seconds of play: each is
// refused or masked where it enters, with a few warnings, and never reaches the processor as a
// malformed command; the frame's good loads and draws after them still take effect.
TEST(GxDamagedInput, GuestValuesTheStreamCannotCarryAreRefusedWhereTheyEnter) {
  constexpr u32 kTex = 0x80210000, kTlut = 0x80210100, kGoodTlut = 0x80210200, kImage = 0x80230000;
  constexpr u32 kPalette = 0x80220000, kPastMemory = 0x83FFFF00; // the last 256 bytes of the guest window
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void(int)> bad;
    const char* said;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a palette slot past the twenty", [] { call("GXInitTlutObj", {kTlut, kPalette, 1, 256}); },
       [](int i) { call("GXLoadTlut", {kTlut, 20u + static_cast<u32>(i % 12)}); }, "there is no palette slot",
       [] { EXPECT_EQ(g_gxState.tluts[7].data, 0u); }},
      {"texture map 8", [] { call("GXInitTexObj", {kTex, kImage, 8, 8, 4 /* RGB565 */, 0, 0, 0}); },
       [](int) { call("GXLoadTexObj", {kTex, 8}); }, "there is no texture map 8",
       [] { EXPECT_EQ(g_gxState.texMaps[0].data, reinterpret_cast<uint64_t>(hostp(kImage))) << "masked as its registers"; }},
      {"texels past guest memory", [] { call("GXInitTexObj", {kTex, kPastMemory, 64, 64, 6 /* RGBA8 */, 0, 0, 0}); },
       [](int) { call("GXLoadTexObj", {kTex, 2}); }, "lie outside the memory the GX stream may read",
       [] {
         EXPECT_EQ(g_gxState.texMaps[2].data, 0u) << "loaded without data";
         EXPECT_EQ(g_gxState.texMaps[2].width, 64u);
       }},
      {"a palette past guest memory", [] { call("GXInitTlutObj", {kTlut, kPastMemory, 1, 256}); },
       [](int) { call("GXLoadTlut", {kTlut, 5}); }, "lie outside the memory the GX stream may read",
       [] {
         EXPECT_EQ(g_gxState.tluts[5].data, 0u) << "loaded without data";
         EXPECT_EQ(g_gxState.tluts[5].entryCount, 256u);
       }},
      {"a texture copy ending past guest memory, with its clear",
       [] { call("GXSetTexCopyDst", {64, 64, 6 /* RGBA8 */, 0}); },
       [](int) { call("GXCopyTex", {kPastMemory, 1}); }, "does not fit in guest memory",
       [] { EXPECT_FALSE(isCopyDestination(kPastMemory & 0x3FFFFFF)); }},
      {"a texture copy of a size past guest memory", [] { call("GXSetTexCopyDst", {0xFFFF, 0xFFFF, 6, 0}); },
       [](int) { call("GXCopyTex", {0x80700000, 0}); }, "does not fit in guest memory", [] {}},
      {"a texture copy running past the end of the 16 KiB locked cache",
       [] { call("GXSetTexCopyDst", {64, 64, 6 /* RGBA8: 16 KiB */, 0}); },
       [](int) { call("GXCopyTex", {0xE0002000, 0}); }, "does not fit in guest memory",
       [] { EXPECT_FALSE(isCopyDestination(0xE0002000 & 0x3FFFFFF)); }},
      {"a draw of an unknown primitive", [] {},
       [](int) {
         call("GXBegin", {0x88, 0, 3}); // the console's second quad primitive: not drawn here
         for (int k = 0; k < 9; k++) pipeF32(1.0f);
       },
       "is not a draw the host can record", [] {}},
      {"a draw in vertex format 9", [] {},
       [](int) {
         call("GXBegin", {GX_TRIANGLES, 9, 3});
         for (int k = 0; k < 9; k++) pipeF32(1.0f);
       },
       "is not a draw the host can record", [] {}},
      {"a GX_AUTO count in a display list", [] {},
       [](int) {
         call("GXBeginDisplayList", {kList, 0x100});
         call("GXBegin", {GX_TRIANGLES, 0, 0xFFFF});
         for (int k = 0; k < 9; k++) pipeF32(1.0f);
         call("GXEndDisplayList");
       },
       "is not a draw the host can record", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshGame();
    gxtest::FakeFrame frame;
    gxtest::ScopedBackend scoped(&frame);
    std::string printedLines;
    gxtest::LogCapture log;
    inFrame([&] {
      call("GXInitTlutObj", {kGoodTlut, kPalette, 1, 256});
      positionArray();
      c.setup();
    });
    printedLines = printed([&] {
      for (int f = 0; f < 600; f++) {
        frame.draws.clear();
        inFrame([&] {
          for (int i = 0; i < 40; i++) c.bad(i);
          call("GXLoadTlut", {kGoodTlut, 4});
          directTriangle();
          call("GXSetTevOp", {0, 4});
        });
        g_now += 16'666'667ull;
      }
    });
    EXPECT_EQ(stream_error_count(), 0u);
    EXPECT_EQ(g_gxState.tluts[4].data, reinterpret_cast<uint64_t>(hostp(kPalette))) << "the frame's good load";
    ASSERT_EQ(frame.draws.size(), 1u) << "the frame's good draw";
    EXPECT_EQ(frame.draws[0].decoded.vertex_count, 3u);
    c.check();
    const size_t warned = log.count(c.said);
    size_t said = warned;
    for (size_t p = printedLines.find(c.said); p != std::string::npos; p = printedLines.find(c.said, p + 1)) said++;
    EXPECT_GE(said, 1u);
    EXPECT_LE(said, 8u) << "a few warnings, not one a load";
  }
}

// A texture copy that would leave guest memory is not made, but the clear it asks for is; the next copy
// inside guest memory is made as usual.
TEST(GxDamagedInput, TextureCopyPastGuestMemoryOnlyClears) {
  freshGame();
  gxtest::FakeFrame frame;
  gxtest::ScopedBackend scoped(&frame);
  gxtest::LogCapture log;
  const std::string said = printed([] {
    inFrame([] {
      call("GXSetTexCopyDst", {64, 64, 6 /* RGBA8 */, 0});
      call("GXCopyTex", {0x83FFF000, 1}); // 16 KiB from 4 KiB before the end
      call("GXCopyTex", {0x83FFF000, 0});
      call("GXCopyTex", {0x80700000, 1});
    });
  });
  const std::string inside = std::to_string(reinterpret_cast<uint64_t>(hostp(0x80700000)));
  std::vector<std::string> copies;
  for (const std::string& c : frame.calls) {
    if (c.starts_with("copy ")) copies.push_back(c);
  }
  EXPECT_EQ(copies, (std::vector<std::string>{"copy 0 clear", "copy " + inside + " clear"}));
  EXPECT_NE(said.find("does not fit in guest memory; not copied, only cleared"), std::string::npos) << said;
  EXPECT_EQ(stream_error_count(), 0u);
  EXPECT_TRUE(isCopyDestination(0x00700000));
  EXPECT_FALSE(isCopyDestination(0x03FFF000));
}

// A list the host recorded, then changed by the game or copied elsewhere, is called twenty times a
// frame for longer than the malformed-command limit would allow: its host-only commands are dropped,
// a host-only command whose length can no longer be told ends what can be read of it, its console
// commands before that still run, and the program goes on.
TEST(GxDamagedInput, ListsNoLongerAsRecordedAreNotStreamCorruption) {
  struct Case {
    const char* name;
    std::function<u32(u32 size)> damage; // returns the address the game then calls
    bool alphaRuns;                      // the alpha compare after the array base still runs
  };
  // The array base, the list's first command, and its alpha compare's reference byte, its last before
  // the padding.
  auto find = [](u8 op, u8 second) {
    u32 at = kList;
    while (rd8(at) != op || rd8(at + 1) != second) at++;
    return at;
  };
  const Case cases[] = {
      {"a changed byte",
       [&](u32) {
         wr8(find(0x61, 0xF3) + 4, 0x33);
         return kList;
       },
       true},
      {"copied to another buffer",
       [](u32 size) {
         for (u32 i = 0; i < size; i++) wr8(kList + 0x1000 + i, rd8(kList + i));
         return kList + 0x1000;
       },
       true},
      {"an array address patched where the console keeps it",
       [&](u32) {
         // The console's list holds a CP load 08 A0 and the address there: the game's patch lands on
         // the host command's subcommand, which no longer tells its length.
         wr32(find(0x50, 0x00) + 2, 0x80100000);
         return kList;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshGame();
    gxtest::LogCapture log;
    u32 size = 0;
    inFrame([&] {
      call("GXBeginDisplayList", {kList, 0x100});
      positionArray();
      call("GXSetAlphaCompare", {kGreater, 0x22, 0, GX_ALWAYS, 0});
      Ctx e = context();
      call("GXEndDisplayList", e);
      size = e.r[3];
    });
    ASSERT_GT(size, 0u);
    const u32 address = c.damage(size);
    for (int frame = 0; frame < 600; frame++) { // ten seconds of play
      inFrame([&] {
        for (int i = 0; i < 20; i++) call("GXCallDisplayList", {address, size});
      });
      g_now += 16'666'667ull;
    }
    EXPECT_EQ(stream_error_count(), 0u);
    EXPECT_GE(refused_command_count(), 12000u) << "the array base is dropped at every call";
    EXPECT_EQ(g_gxState.arrays[GX_VA_POS].data, 0u);
    if (c.alphaRuns) {
      EXPECT_EQ(g_gxState.alphaCompare.comp0, kGreater) << "the console commands run";
    } else {
      EXPECT_NE(g_gxState.alphaCompare.comp0, kGreater) << "dropped with the rest of the list";
    }
    EXPECT_LE(log.count("display list the host did not record"), 25u) << "the report is rate-limited";
  }
}

// The console's own list sets its arrays with CP loads of the array-base registers, which set nothing
// here; called every frame, that is one error a load unless it is rate-limited.
TEST(GxDamagedInput, ArrayBaseLoadsOfAConsoleListAreReportedRateLimited) {
  freshGame();
  gxtest::LogCapture log;
  const u32 size = putList(kList, {0x08, 0xA0, 0x00, 0x10, 0x00, 0x00, 0x08, 0xA1, 0x00, 0x10, 0x01, 0x00,
                                   0x08, 0xA2, 0x00, 0x10, 0x02, 0x00, 0x08, 0xA3, 0x00, 0x10, 0x03, 0x00});
  for (int frame = 0; frame < 600; frame++) { // ten seconds of play, 48,000 loads
    inFrame([&] {
      for (int i = 0; i < 20; i++) call("GXCallDisplayList", {kList, size});
    });
    g_now += 16'666'667ull;
  }
  EXPECT_EQ(stream_error_count(), 0u);
  EXPECT_EQ(g_gxState.arrays[GX_VA_POS].data, 0u) << "the load sets no array";
  const size_t said = log.count("CP_REG_ARRAYBASE_ID is not supported. Use GX_EASEL_LOAD_ARRAYBASE instead.");
  EXPECT_GE(said, 10u);
  EXPECT_LE(said, 25u) << "the report is rate-limited";
  EXPECT_GE(log.count("more not shown"), 5u) << "the lines not shown are counted";
  std::lock_guard g(gxtest::LogCapture::lock);
  for (const auto& l : gxtest::LogCapture::lines) {
    if (l.text.find("CP_REG_ARRAYBASE_ID") != std::string::npos) EXPECT_EQ(l.level, EASEL_LOG_ERROR);
  }
}

// In thread mode the FIFO thread may take a foreign list together with the host's next commands in one
// block. A list that ends inside a command must not take those commands as the rest of it; called
// every frame for ten seconds, it is not stream corruption either.
TEST(GxDamagedInput, ForeignListEndingInsideACommandKeepsTheHostsNextCommand) {
  freshGame();
  setenv("EASEL_FIFO_INLINE", "0", 1);
  fifo::init();
  ASSERT_EQ(fifo::mode(), fifo::kModeThread);
  gxtest::LogCapture log;
  // A BP load cut after its opcode byte: the host's GXSetAlphaCompare would complete it.
  const u32 size = putList(kList, std::vector<uint8_t>(32, 0));
  wr8(kList + size - 1, 0x61);
  // Written before the frame opens, the list and the setter are published and processed as one block.
  call("GXCallDisplayList", {kList, size});
  call("GXSetAlphaCompare", {kGreater, 0x44, 0, GX_ALWAYS, 0});
  call("GXFlush");
  fifo::begin_frame();
  fifo::drain();
  fifo::end_frame();
  EXPECT_EQ(g_gxState.alphaCompare.comp0, kGreater);
  EXPECT_EQ(g_gxState.alphaCompare.ref0, 0x44u);
  EXPECT_EQ(log.count("truncated BP register load in a display list the host did not record"), 1u);
  for (int frame = 0; frame < 600; frame++) {
    g_now += 16'666'667ull;
    inFrame([] { call("GXCallDisplayList", {kList, 32}); });
  }
  EXPECT_EQ(stream_error_count(), 0u) << "bounded by its list, the cut command is no stream corruption";
  EXPECT_GE(refused_command_count(), 601u);
  fifo::shutdown();
  unsetenv("EASEL_FIFO_INLINE");
}

} // namespace
