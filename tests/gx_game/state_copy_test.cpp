// TEV, indirect, pixel and copy replacements, display lists, and the diagnostics: untextured
// substitutions, the indirect switches, frame counting, copy destinations, Y scale, range checks,
// the accuracy mask and the FIFO fault injection and its report.
#include "gx_game_util.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/sched.h"

#include "easel/frame/postfx.h"
#include "easel/gx/easel_gx.h"
#include "port/crt/crt_filter.h"
#include "port/install_state.h"
#include "port/settings/settings.h"

namespace {

using namespace gxgame;

// The bytes a call writes from a freshly initialised and flushed host API, then flushed itself.
std::vector<uint8_t> flushed(const std::function<void()>& f) {
  // The order keeps start-up bytes out of the comparison: the first flush drains state that
  // initialisation left pending, fresh_fifo then drops those bytes, and the closing flush brings
  // out what f only marked as changed. Host and guest versions of a call go through the same
  // steps, so their byte vectors can be compared directly.
  gxapi::fresh_initialised_api();
  GXFlush();
  gxapi::fresh_fifo();
  f();
  GXFlush();
  return stream();
}

TEST(GxTev, ViewerUntexturedModeReplacesTextureInputs) {
  freshReplacements();
  setGxViewerMode(1);
  // Stage 0 asks for mode 0 (modulate), which samples a texture. The replacement sends mode 4
  // (pass colour) instead, so the stage no longer depends on one.
  EXPECT_EQ(flushed([] { call("GXSetTevOp", {0, 0}); }), flushed([] {
              GXSetTevOp(0, 4);
              GXFlush();
            }));
  // Stage 1 with mode 2 comes out as it went in, so the substitution does not hit each GXSetTevOp
  // call.
  EXPECT_EQ(flushed([] { call("GXSetTevOp", {1, 2}); }), flushed([] {
              GXSetTevOp(1, 2);
              GXFlush();
            }));
  // Inputs 8 and 9, texture colour and texture alpha, both turn into 12, the constant one. The two
  // 15s (zero) name no texture and stay as they are.
  EXPECT_EQ(flushed([] { call("GXSetTevColorIn", {2, 8, 15, 15, 9}); }), flushed([] {
              GXSetTevColorIn(2, 12, 15, 15, 12);
              GXFlush();
            }));
  setGxViewerMode(0);
}

TEST(GxTev, IndirectSwitches) {
  freshReplacements();
  setenv("TK_IND_OFF", "1", 1);
  setenv("TK_IND_EXP", "2", 1);
  recomp::testing::rereadGxSwitches();
  // With TK_IND_OFF set the host receives zero indirect stages, while the shadow checked next
  // keeps the 2 the game asked for. Host output and shadow therefore differ on purpose in this
  // test.
  EXPECT_EQ(flushed([] { call("GXSetNumIndStages", {2}); }), flushed([] {
              GXSetNumIndStages(0);
              GXFlush();
            }));
  EXPECT_EQ(indirectShadow().stages, 2u);
  // The call takes ten arguments. Eight travel in registers, and the ninth and tenth lie on the
  // guest stack at r1 + 8 and r1 + 12, so they must be written before the call.
  Ctx c = context({3, 1, 1, 7, 2, 6, 6, 1});
  wr32(c.r[1] + 8, 1);
  wr32(c.r[1] + 12, 2);
  EXPECT_EQ(flushed([&] { call("GXSetTevIndirect", c); }), flushed([] {
              GXSetTevDirect(3);
              GXFlush();
            }));
  // The shadow packs the arguments as the hardware register does: indirect stage at bit 0, format
  // at 2, bias at 4, alpha select at 7, matrix at 9, the two wraps at 13 and 16, LOD choice at 19
  // and add-previous at 20. Alpha select comes from the second stack word, so a misread stack
  // shows up here.
  EXPECT_EQ(indirectShadow().tevInd[3], 1u | 1u << 2 | 7u << 4 | 2u << 7 | 2u << 9 | 6u << 13 | 6u << 16 | 1u << 19 | 1u << 20);
  putFloats(0x80200000, {0.5f, 0, 0, 0, 0.5f, 0});
  const float m[2][3] = {{0.5f, 0, 0}, {0, 0.5f, 0}};
  // TK_IND_EXP is added to the exponent on its way to the host: -3 + 2 = -1. The shadow still
  // holds -3, and matrix id 1 lands in its slot 0 because the ids start at 1.
  EXPECT_EQ(flushed([] { call("GXSetIndTexMtx", {1, 0x80200000, static_cast<u32>(-3)}); }), flushed([&] {
              GXSetIndTexMtx(1, m, -1);
              GXFlush();
            }));
  EXPECT_EQ(indirectShadow().mtxExp[0], -3);
  // The warp shorthand stores what the full call would for the same stage.
  call("GXSetTevIndWarp", {4, 1, 1, 1, 2});
  // The signed-offset flag becomes bias 7 and the replace flag becomes wrap 6 in both directions.
  // Format, alpha select, LOD choice and add-previous stay 0, so their bits are missing from the
  // sum.
  EXPECT_EQ(indirectShadow().tevInd[4], 1u | 7u << 4 | 2u << 9 | 6u << 13 | 6u << 16);
  unsetenv("TK_IND_OFF");
  unsetenv("TK_IND_EXP");
  setenv("TK_IND_PATTERN", "1", 1);
  recomp::testing::rereadGxSwitches();
  // The pattern goes into the image of the texture that an indirect stage samples, so the chain
  // has to be complete: the object names the image at 0x80500000, the load binds it to map 2, the
  // order ties indirect stage 1 to map 2, and the warp makes TEV stage 0 use indirect stage 1. A
  // 64x64 image in format 1 takes one byte a texel, 4096 in all, and ends at 0x80500FFF.
  call("GXInitTexObj", {0x80400000, 0x80500000, 64, 64, 1, 0, 0, 0});
  call("GXLoadTexObj", {0x80400000, 2});
  call("GXSetIndTexOrder", {1, 0, 2});
  call("GXSetTevIndWarp", {0, 1, 0, 0, 1});
  EXPECT_EQ(rd8(0x80500000), 0x0Fu);
  EXPECT_EQ(rd8(0x80500080), 0x00u);
  EXPECT_EQ(rd8(0x80500FFF), 0x00u);
  EXPECT_EQ(rd8(0x80501000), 0x00u) << "only the first 4096 bytes";
  unsetenv("TK_IND_PATTERN");
  recomp::testing::rereadGxSwitches();
}

TEST(GxTev, TevOrderShadowsDisabledMapAs255) {
  freshReplacements();
  // 0x100 is the flag that disables the map. It does not fit in a byte, and the shadow shows 255
  // for it rather than map 0, which the low byte alone would give.
  call("GXSetTevOrder", {0, 0, 0x100, 4});
  EXPECT_EQ(tevShadow().map[0], 255u);
  // -1024 and 1023 are the ends of a signed 11-bit component. The negative one is stored as 0xFC00
  // and must be sign-extended when it is read back.
  for (u32 i = 0; i < 4; i++) wr16(0x80200000 + 2 * i, static_cast<u16>(std::initializer_list<int>{-1024, 0, 1023, 255}.begin()[i]));
  EXPECT_EQ(flushed([] { call("GXSetTevColorS10", {1, 0x80200000}); }), flushed([] {
              GXSetTevColorS10(1, GXColorS10{-1024, 0, 1023, 255});
              GXFlush();
            }));
}

TEST(GxCopy, DisplayCopyCountsFramesAndTextureCopiesKeep64Destinations) {
  freshReplacements();
  for (int i = 0; i < 3; i++) call("GXCopyDisp", {0x80600000, 1});
  EXPECT_EQ(gxFrameCount(), 3u);
  // A 64x64 copy in format 6 takes 4 bytes a texel, 0x4000 bytes, so the 65 destinations below lie
  // end to end without overlapping.
  call("GXSetTexCopyDst", {64, 64, 6, 0});
  for (u32 i = 0; i < 65; i++) call("GXCopyTex", {0x80700000 + 0x4000 * i, 0});
  // The 65th destination pushes out the oldest one. Lookups use physical addresses: the guest's
  // 0x80704000 is found as 0x00704000.
  EXPECT_FALSE(isCopyDestination(0x00700000));
  EXPECT_TRUE(isCopyDestination(0x00704000));
  EXPECT_TRUE(isCopyDestination(0x00700000 + 0x4000 * 64));
  call("GXCopyTex", {0x80704000, 0}); // present: changes nothing
  EXPECT_TRUE(isCopyDestination(0x00708000));
}

TEST(GxCopy, DisplayCopyEndsTheFrameOnlyOnTheEuropeanRelease) {
  freshReplacements();
  port::installState().runningRelease = 0;
  call("GXCopyDisp", {0x80600000, 0});
  EXPECT_EQ(frame::guestFrameCount(), 0u) << "the other releases end the frame at VISetNextFrameBuffer";

  port::installState().runningRelease = 1;
  port::settings().video.target_fps = 30;
  // The boot block the low-memory check reads at every frame end.
  wr32(0x80000028, 0x01800000);
  // The values describe 24 MiB of memory, a 162 MHz bus and a 486 MHz processor clock. They have
  // to be in place before the first frame ends below.
  wr32(0x800000F0, 0x01800000);
  wr32(0x800000F8, 162000000);
  wr32(0x800000FC, 486000000);
  wr32(0x800000CC, 1);
  Ctx irq;
  sched::setInterruptContext(irq, 0x80300000);
  // Output skipped by the cutscene fast-forward: the copy is dropped but the frame still ends.
  GxWidescreenHooks h;
  h.skipOutput = [] { return true; };
  setGxWidescreenHooks(h);
  // This function is the body of the game thread. It makes three display copies and returns, so
  // exactly three frames can be run.
  frame::start([] {
    for (int i = 0; i < 3; i++) call("GXCopyDisp", {0x80600000, 0});
  });
  for (u32 k = 1; k <= 3; k++) {
    ASSERT_TRUE(frame::runFrame());
    EXPECT_EQ(frame::guestFrameCount(), k); // the game thread stopped at its k-th display copy
    // The count is one ahead of k because the copy made under release 0 had already counted a GX
    // frame without ending a guest frame.
    EXPECT_EQ(gxFrameCount(), k + 1);
  }
  // The game function has returned after its third copy, so there is no frame left to run.
  EXPECT_FALSE(frame::runFrame());
  port::installState().runningRelease = 0;
}

TEST(GxCopy, YScaleGivesTheXfbLineCount) {
  freshReplacements();
  Ctx c = context({}, {1.0});
  call("GXSetDispCopyYScale", c);
  EXPECT_EQ(c.r[3], 480u);
  // 256 / (480 / 448) is 238.9 and is cut to 238. Then (479 x 256) / 238 is 515 in integers, and
  // one more gives 516. Rounding to 239 would give 514.
  c = context({}, {480.0 / 448.0});
  call("GXSetDispCopyYScale", c);
  EXPECT_EQ(c.r[3], 516u);
  EXPECT_EQ(xfbLines(0.1f, 480), 480u); // an integer scale of 0
  // Without the cap the result would be 1227.
  EXPECT_EQ(xfbLines(2.56f, 480), 1024u); // (479 x 256) / 100 + 1 is capped
}

TEST(GxCopy, CopyFilterWithoutVerticalFilteringKeepsTheDefaults) {
  freshReplacements();
  for (int i = 0; i < 7; i++) wr8(0x80200000 + i, 60 + i);
  // The third argument switches vertical filtering. At 0 the weights at the pointer are ignored
  // and the defaults stay, which add up to 64, the value of 1.0. At 1, as in the second call, they
  // are taken over.
  call("GXSetCopyFilter", {1, 0, 0, 0x80200000});
  EXPECT_EQ(std::vector<u8>(displayCopyFilter().coefficients, displayCopyFilter().coefficients + 7),
            (std::vector<u8>{0, 0, 21, 22, 21, 0, 0}));
  call("GXSetCopyFilter", {1, 0, 1, 0x80200000});
  EXPECT_EQ(displayCopyFilter().coefficients[0], 60u & 0x3F);
}

// The CRT filter's display-copy pass follows the game's vertical copy filter (all seven weights), its
// display gamma and the copy's source height: the driver hands over exactly the block they make.
void expectDisplayCopyBlock(float above, float here, float below, float gamma, float lines) {
  port::crtFilterUpdate();
  EXPECT_EQ(easel::postfx::detail::snapshot().entry_points, std::vector<std::string>{"dcopy_filter"});
  const uint64_t g = easel::postfx::detail::snapshot().user_generation;
  // Fields not set below stay zero, so the comparison also proves that the driver left the rest of
  // the block empty. This needs the CRT effect itself switched off.
  port::Crt want{};
  want.dcopy[0] = above;
  want.dcopy[1] = here;
  want.dcopy[2] = below;
  want.dcopy2[0] = gamma;
  want.dcopy2[1] = lines;
  // Setting a block with the same bytes leaves the generation number alone, so an unchanged number
  // means the driver had already installed exactly this block. After a mismatch the test's own
  // block is the one installed.
  easel::postfx::set_user_uniforms(&want, sizeof want);
  EXPECT_EQ(easel::postfx::detail::snapshot().user_generation, g)
      << "the block differs from dcopy (" << above << ", " << here << ", " << below << ") dcopy2 (" << gamma << ", "
      << lines << ")";
}

TEST(GxCopy, CopyFilterGammaAndHeightReachTheCrtFilter) {
  freshReplacements();
  port::settings().crt.enabled = false;
  port::settings().rendering.display_copy_filter = true;
  // Each weight counts in one sum, so a weight left behind changes the block.
  const u8 weights[7] = {1, 2, 4, 8, 16, 32, 3};
  for (int i = 0; i < 7; i++) wr8(0x80200000 + i, weights[i]);
  call("GXSetCopyFilter", {0, 0, 1, 0x80200000});
  // The seven weights fold into three taps: 1 + 2 = 3 above, 4 + 8 + 16 = 28 here and 32 + 3 = 35
  // below, each over 64. Gamma 1.0 and 480 lines are the values after a fresh start.
  expectDisplayCopyBlock(3 / 64.0f, 28 / 64.0f, 35 / 64.0f, 1.0f, 480.0f);

  call("GXSetDispCopyGamma", {2});
  call("GXSetDispCopySrc", {0, 0, 640, 528});
  expectDisplayCopyBlock(3 / 64.0f, 28 / 64.0f, 35 / 64.0f, 2.2f, 528.0f);
  call("GXSetDispCopyGamma", {1});
  call("GXSetDispCopySrc", {0, 0, 640, 0}); // a zero height is not taken
  expectDisplayCopyBlock(3 / 64.0f, 28 / 64.0f, 35 / 64.0f, 1.7f, 528.0f);
  call("GXSetDispCopyGamma", {9}); // codes above 2 count as 2
  expectDisplayCopyBlock(3 / 64.0f, 28 / 64.0f, 35 / 64.0f, 2.2f, 528.0f);

  // The default filter with gamma 2.2 is no identity; with gamma 1.0 it is, and the chain goes.
  call("GXSetCopyFilter", {0, 0, 0, 0x80200000});
  // With filtering off the default weights apply: 21 + 22 + 21 = 64 makes the middle tap 1.0 and
  // the outer taps 0. The weights still lying in guest memory play no part.
  expectDisplayCopyBlock(0.0f, 1.0f, 0.0f, 2.2f, 528.0f);
  call("GXSetDispCopyGamma", {0});
  port::crtFilterUpdate();
  EXPECT_TRUE(easel::postfx::detail::snapshot().entry_points.empty());
  freshReplacements();
}

TEST(GxCopy, FogTableForAnOrthographicProjection) {
  freshReplacements();
  putFloats(0x80200000, {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  call("GXInitFogAdjTable", {0x80210000, 640, 0x80200000});
  const float sideX = 1.0f / 0.5f, nearZ = 1.73205f * sideX;
  const float x = (2.0f / 640) * 32 * sideX;
  // By hand: sideX is 2, nearZ about 3.464 and x is 0.2 for the first entry, 32 pixels from the
  // centre. The root is about 1.0017, and times 256 it is cut to 256, which is 1.0 with eight
  // fraction bits.
  EXPECT_EQ(rd16(0x80210000), static_cast<u32>(static_cast<s32>(std::sqrt(x * x / (nearZ * nearZ) + 1) * 256)) & 0xFFF);
}

TEST(GxDisplayList, RangeChecksBeforeCallsAndRecording) {
  freshReplacements();
  std::string out = printed([] {
    call("GXCallDisplayList", {0x80100000, 0x2000000});
    call("GXCallDisplayList", {0x83FFFF00, 0x200});
  });
  EXPECT_NE(out.find("GXCallDisplayList(80100000, 2000000) outside guest memory"), std::string::npos) << out;
  EXPECT_NE(out.find("GXCallDisplayList(83FFFF00, 200) outside guest memory"), std::string::npos) << out;
  EXPECT_TRUE(gxGuestRangeOk(0xE0000000, 0x100));
  EXPECT_FALSE(gxGuestRangeOk(0xE0003F00, 0x200)) << "the locked cache is 16 KiB";
  // A list begun over the end of the locked cache is refused before anything is written.
  std::memset(g_mem + kLockedCacheOffset + 0x4000, 0xAB, 64);
  // The list asks for 32 KiB at the start of the 16 KiB cache. The 0xAB bytes just behind the
  // cache act as a sentinel: if the TEV call were recorded past the end, they would change.
  call("GXBeginDisplayList", {0xE0000000, 0x8000});
  call("GXSetTevOp", {0, 4});
  Ctx end = context();
  call("GXEndDisplayList", end);
  EXPECT_EQ(end.r[3], 0u);
  EXPECT_EQ(g_mem[kLockedCacheOffset + 0x4000], 0xAB);
  // An overflowed list gives size 0 with a report; a zero-sized buffer gives 0 silently.
  out = printed([] {
    call("GXBeginDisplayList", {0x80200000, 0});
    Ctx e = context();
    call("GXEndDisplayList", e);
    EXPECT_EQ(e.r[3], 0u);
  });
  EXPECT_EQ(out.find("overflowed"), std::string::npos);
  // After eight reports the calls are skipped silently.
  out = printed([] {
    for (int i = 0; i < 8; i++) call("GXCallDisplayList", {0x80100000, 0x2000000});
  });
  size_t lines = 0;
  for (size_t p = out.find("outside guest memory"); p != std::string::npos; p = out.find("outside guest memory", p + 1))
    lines++;
  EXPECT_EQ(lines, 5u); // 2 + 1 (the list begun above) before, 8 at most
}

TEST(GxDiag, AccuracyMaskFromTheSettings) {
  freshReplacements();
  port::Settings& s = port::settings();
  s.rendering.integer_tev = true;
  s.rendering.efb_color_depth = true;
  s.rendering.texture_copy_filter = true;
  s.rendering.efb_blend_6bit = true;
  s.rendering.early_z_alpha_depth = true;
  s.video.target_fps = 60;
  struct Case {
    const char* banding;
    const char* enhanced;
    u32 mask;
  };
  // The second case loses bit 0x40 through the banding switch. The third loses 0x6A through the
  // enhanced switch: 0xFF - 0x6A = 0x95.
  for (const Case& t : {Case{"1", "0", 0xFF}, Case{"2", "0", 0xBF}, Case{"1", "1", 0x95}}) {
    setenv("TK_SMOOTH_BANDING", t.banding, 1);
    setenv("TK_ENHANCED", t.enhanced, 1);
    recomp::testing::rereadGxSwitches();
    EXPECT_EQ(accuracyMaskFromSettings(), t.mask) << t.banding << " " << t.enhanced;
  }
  setenv("TK_ENHANCED", "0", 1);
  s.rendering.efb_color_depth = false;
  EXPECT_EQ(accuracyMaskFromSettings() & 0x6A, 0u);
  s.rendering.efb_color_depth = true;
  unsetenv("TK_SMOOTH_BANDING");
  unsetenv("TK_ENHANCED");
  setenv("TK_ACCURACY", "0x11", 1);
  recomp::testing::rereadGxSwitches();
  applyAccuracySettings();
  EXPECT_EQ(easel_gx_get_accuracy(), 0x11u);
  unsetenv("TK_ACCURACY");
  recomp::testing::rereadGxSwitches();
}

// Nanoseconds for the fake clock, in 64 bits because ten seconds do not fit in 32. It sits at
// namespace scope so that a lambda without captures can read it.
s64 gNow = 0;
TEST(GxDiag, AccuracyAbTestSwitchesARuntimeOverrideOnly) {
  freshReplacements();
  setenv("TK_ACCURACY_AB", "5", 1);
  recomp::testing::resetAccuracyAb();
  recomp::testing::setAccuracyClock([] { return gNow; });
  port::settings().rendering.display_copy_filter = true;
  gNow = 0;
  applyAccuracySettings();
  const u32 on = easel_gx_get_accuracy();
  EXPECT_EQ(on, accuracyMaskFromSettings());
  // Five seconds is the phase length set above. The call at this moment reports the phase that
  // just ended, phase 0 with accuracy on, and switches to the off phase. At ten seconds it
  // switches back.
  gNow = 5'000'000'000;
  const std::string out = printed([] { applyAccuracySettings(); });
  EXPECT_NE(out.find("[accuracy] phase 0 (on)"), std::string::npos) << out;
  EXPECT_EQ(easel_gx_get_accuracy(), 0u);
  EXPECT_FALSE(effectiveDisplayCopyFilter());
  EXPECT_TRUE(port::settings().rendering.display_copy_filter) << "the settings record is never changed";
  gNow = 10'000'000'000;
  applyAccuracySettings();
  EXPECT_EQ(easel_gx_get_accuracy(), on);
  EXPECT_TRUE(effectiveDisplayCopyFilter());
  unsetenv("TK_ACCURACY_AB");
  recomp::testing::setAccuracyClock(nullptr);
  recomp::testing::resetAccuracyAb();
}

TEST(GxDiag, FifoCorruptionKinds) {
  // Entries are separated by commas, each a frame with an optional kind. A missing kind means
  // "byte", and a frame that is no number becomes 0 while the entry itself is kept.
  const auto entries = parseFifoCorruption("120:draw,300,x:junk");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].frame, 120u);
  EXPECT_EQ(entries[0].kind, "draw");
  EXPECT_EQ(entries[1].kind, "byte");
  EXPECT_EQ(entries[2].frame, 0u);
  freshReplacements();
  // Each kind promises more than it delivers. The XF header announces 0x0FFF + 1 = 4096 words and
  // the draw 0x7FFF vertices, yet no data follows either.
  EXPECT_EQ(added([] { writeFifoCorruption(1, "xf"); }), (std::vector<uint8_t>{0x10, 0x0F, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(added([] { writeFifoCorruption(1, "draw"); }), (std::vector<uint8_t>{0x90, 0x7F, 0xFF}));
  EXPECT_EQ(added([] { writeFifoCorruption(1, "byte"); }), (std::vector<uint8_t>{0x1D}));
  const std::vector<uint8_t> junk = added([] { writeFifoCorruption(7, "junk"); });
  ASSERT_EQ(junk.size(), 96u);
  // The generator starts from the frame number mixed with a constant, so the first junk byte for
  // frame 7 is the same on each run. It is the top byte of the first step's result.
  EXPECT_EQ(junk[0], static_cast<uint8_t>(((7u ^ 0x12345678u) * 1664525u + 1013904223u) >> 24));
  setenv("TK_FIFO_CORRUPT", "2:draw", 1);
  recomp::testing::rereadGxSwitches();
  call("GXCopyDisp", {0x80600000, 0});
  call("GXCopyDisp", {0x80600000, 0});
  // Two display copies bring the frame count to 2, the frame named in the switch, so the hook
  // writes the draw bytes now.
  const std::vector<uint8_t> injected = added([] { gxFrameEndHook(); });
  EXPECT_EQ(injected, (std::vector<uint8_t>{0x90, 0x7F, 0xFF}));
  unsetenv("TK_FIFO_CORRUPT");
  recomp::testing::rereadGxSwitches();
}

TEST(GxDiag, MalformedReportNamesTheGxCallsBeforeIt) {
  freshReplacements();
  EXPECT_EQ(malformedLocator(100), "no GX call recorded before it");
  for (int i = 0; i < 7; i++) call("GXCopyDisp", {0x80600000, 0});
  easel_gx_write_u32(0); // some bytes so the calls have distinct positions
  for (u32 i = 0; i < 5; i++) {
    Ctx c = context({}, {}, 0x80001000 + 0x10 * i);
    call("GXSetMisc", c);
    easel_gx_write_u32(0);
  }
  // Each GXSetMisc is followed by four bytes, so this is the stream position of the last call.
  // Asking for a fault 40 bytes later must list that call first, as -40 B.
  const u64 last = easel_gx_stream_position() - 4;
  const std::string text = malformedLocator(last + 40);
  EXPECT_EQ(text.rfind("GX calls before it (bytes before the bad one): -40 B: ", 0), 0u) << text;
  EXPECT_NE(text.find("(game frame 7)"), std::string::npos) << text;
  size_t entries = 0;
  for (size_t p = text.find(" B: "); p != std::string::npos; p = text.find(" B: ", p + 1)) entries++;
  // Twelve calls were recorded, but the report names four, starting with the newest.
  EXPECT_EQ(entries, 4u) << text;
}

} // namespace
