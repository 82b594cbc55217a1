// The post-process chain without a device: size rules, the stored chain's change detection and its
// limits, the user uniform bytes and the prelude.
#include "easel/frame/postfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace postfx = easel::postfx;
using postfx::Extent;
using postfx::PassDesc;
using postfx::make_pass;
using postfx::SizeMode;

// One side of a target is scale times the side its mode names, rounded, then held between 1 and
// the limit. NaN lands on the low end and infinity on the high one. With a limit of 4096, 10 x 640
// = 6400 comes out as 4096.
TEST(PostFxSizes, OneDimension) {
  struct Case {
    const char* name;
    SizeMode mode;
    float scale;
    uint32_t limit;
    uint32_t want;
  } const cases[] = {
      {"output", SizeMode::Output, 0.5f, 8192, 50},       {"source", SizeMode::Source, 0.5f, 8192, 320},
      {"input", SizeMode::Input, 2.0f, 8192, 14},         {"absolute", SizeMode::Absolute, 480, 8192, 480},
      {"half rounds away from zero", SizeMode::Absolute, 2.5f, 8192, 3},
      {"unknown mode is source", static_cast<SizeMode>(9), 1.0f, 8192, 640},
      {"zero becomes one", SizeMode::Output, 0.0f, 8192, 1},
      {"negative becomes one", SizeMode::Absolute, -5.0f, 8192, 1},
      {"NaN becomes one", SizeMode::Absolute, std::numeric_limits<float>::quiet_NaN(), 8192, 1},
      {"above the cap", SizeMode::Absolute, 9000, 8192, 8192},
      {"infinity", SizeMode::Absolute, std::numeric_limits<float>::infinity(), 8192, 8192},
      {"above the device limit", SizeMode::Source, 10.0f, 4096, 4096},
  };
  for (const Case& c : cases) {
    // Output 100, source 640 and input 7 differ, so a mode that picks the wrong base shows in the
    // number: 0.5 x 100 = 50, 0.5 x 640 = 320, 2 x 7 = 14.
    EXPECT_EQ(postfx::output_extent(c.mode, c.scale, 100, 640, 7, c.limit), c.want) << c.name;
  }
}

// Only the source is 4:3; the output is 16:9 and the input 3:2. An aspect taken from either of
// those would turn 480 lines into 853 or 720 instead of 640.
TEST(PostFxSizes, AspectModes) {
  const Extent out{1920, 1080}, source{1280, 960}, input{300, 200};
  // Width from the height through the source's aspect: 480 lines of a 4:3 frame are 640 wide.
  EXPECT_EQ(postfx::pass_extent(make_pass("a", SizeMode::Aspect, 1, SizeMode::Absolute, 480), out, source, input),
            (Extent{640, 480}));
  // The NTSC encoder's grid: 509.09 samples per line of the chosen count, 679 at 4:3.
  for (float lines : {480.0f, 240.0f}) {
    // The line count cancels out: 509.09 / 240 x 240 x 4/3 = 678.8, which rounds to 679 just as it
    // does for 480 lines.
    const float scale = static_cast<float>(509.09090909090907 / lines);
    EXPECT_EQ(
        postfx::pass_extent(make_pass("e", SizeMode::Aspect, scale, SizeMode::Absolute, lines), out, source, input),
        (Extent{679, static_cast<uint32_t>(lines)}));
  }
  EXPECT_EQ(postfx::pass_extent(make_pass("b", SizeMode::Input, 1, SizeMode::Aspect, 0.5f), out, source, input),
            (Extent{300, 113})) << "300 x 0.5 / (4/3) = 112.5, rounded away from zero";
  // With both sides set to Aspect, neither has a size to derive the other from. The result is the
  // source's own size, and the scale of 3 is ignored.
  EXPECT_EQ(postfx::pass_extent(make_pass("c", SizeMode::Aspect, 3, SizeMode::Aspect, 3), out, source, input), source);
  // Each side resolves on its own base: the width is 0.5 x 1920, the height the input's 200.
  EXPECT_EQ(postfx::pass_extent(make_pass("d", SizeMode::Output, 0.5f, SizeMode::Input, 1), out, source, input),
            (Extent{960, 200}));
  // A zero-height source counts as aspect 1.
  EXPECT_EQ(postfx::pass_extent(make_pass("f", SizeMode::Aspect, 1, SizeMode::Absolute, 10), out, {5, 0}, input),
            (Extent{10, 10}));
}

TEST(PostFxChainState, ChangesBumpTheGenerationOnlyWhenSomethingDiffers) {
  const char* src = "fn a() {}";
  PassDesc p = make_pass("one", SizeMode::Source, 1, SizeMode::Source, 1);
  p.input_count = 1;
  p.inputs[1] = 77; // beyond the count: stored as 0
  postfx::set_chain(src, &p, 1);
  // The stored chain outlives a test, so the counter's start depends on what ran before.
  // Everything below is measured relative to this reading.
  const uint64_t g0 = postfx::detail::snapshot().generation;
  EXPECT_TRUE(postfx::is_ready());
  EXPECT_EQ(postfx::detail::snapshot().passes[0].inputs[1], 0u);

  PassDesc same = p;
  same.inputs[1] = 5;                                // unused slot
  std::string copy = "one";                          // another pointer, the same text
  same.entry_point = copy.c_str();
  // Source and entry point both arrive through new pointers here, so the generation stays put only
  // if the text is compared, not the address.
  postfx::set_chain(std::string(src).c_str(), &same, 1);
  EXPECT_EQ(postfx::detail::snapshot().generation, g0);

  struct Change {
    const char* name;
    void (*edit)(PassDesc&);
  } const changes[] = {
      {"entry point", [](PassDesc& d) { d.entry_point = "two"; }},
      {"width mode", [](PassDesc& d) { d.width_mode = SizeMode::Output; }},
      {"height scale", [](PassDesc& d) { d.height_scale = 0.5f; }},
      {"float target", [](PassDesc& d) { d.float_target = true; }},
      {"input count", [](PassDesc& d) { d.input_count = 2; }},
      {"used input", [](PassDesc& d) { d.inputs[0] = 1; }},
  };
  uint64_t g = g0;
  // Each case edits one field of a fresh copy of p, so a field left out of the comparison fails
  // under its own name.
  for (const Change& c : changes) {
    PassDesc d = p;
    c.edit(d);
    postfx::set_chain(src, &d, 1);
    EXPECT_EQ(postfx::detail::snapshot().generation, g + 1) << c.name;
    g = postfx::detail::snapshot().generation;
    // Going back to p is itself a change, so g is read again; the next case then differs from the
    // stored chain in its one field only.
    postfx::set_chain(src, &p, 1);
    g = postfx::detail::snapshot().generation;
  }
  // A NaN scale never equals itself: setting it twice is two changes.
  PassDesc nan = p;
  nan.width_scale = std::nanf("");
  postfx::set_chain(src, &nan, 1);
  // The second call passes the very same bytes. A bytewise comparison would stop at g + 1;
  // comparing the scales as floats gives g + 2.
  postfx::set_chain(src, &nan, 1);
  EXPECT_EQ(postfx::detail::snapshot().generation, g + 2);

  // An empty source or no pass removes the chain; removing it again changes nothing.
  postfx::set_chain("", &p, 1);
  EXPECT_FALSE(postfx::is_ready());
  EXPECT_TRUE(postfx::detail::snapshot().passes.empty());
  const uint64_t removed = postfx::detail::snapshot().generation;
  postfx::set_chain(nullptr, nullptr, 0);
  // A null pass pointer counts as no pass, whatever the count says.
  postfx::set_chain(src, nullptr, 3);
  EXPECT_EQ(postfx::detail::snapshot().generation, removed);
}

TEST(PostFxChainState, OnlyTheFirstSixteenPassesAndFourInputsAreTaken) {
  std::vector<PassDesc> passes(17, make_pass("p", SizeMode::Source, 1, SizeMode::Source, 1));
  // The extra pass has its own name, so the last stored name shows which end of the list was cut.
  passes[16].entry_point = "seventeenth";
  passes[0].input_count = 9;
  postfx::set_chain("x", passes.data(), 17);
  const postfx::detail::Snapshot s = postfx::detail::snapshot();
  // Fatal on a mismatch, because the lines below index into the lists.
  ASSERT_EQ(s.passes.size(), 16u);
  EXPECT_EQ(s.entry_points.back(), "p");
  EXPECT_EQ(s.passes[0].input_count, 4u);
  // A null entry point is an empty one.
  PassDesc unnamed = make_pass(nullptr, SizeMode::Source, 1, SizeMode::Source, 1);
  postfx::set_chain("x", &unnamed, 1);
  EXPECT_EQ(postfx::detail::snapshot().entry_points.at(0), "");
}

TEST(PostFxChainState, UserBytesChangeOnlyWhenTheyDiffer) {
  const uint64_t g0 = postfx::detail::snapshot().user_generation;
  const std::vector<uint8_t> a(5000, 1);
  postfx::set_user_uniforms(a.data(), 5000);
  // Holds as long as the bytes stored before this test were not already 4096 ones.
  EXPECT_EQ(postfx::detail::snapshot().user_generation, g0 + 1);
  std::vector<uint8_t> b(4096, 1);
  b.resize(4200, 9); // differs only beyond the 4096 kept
  // The first 4096 bytes are ones in both blocks; the 104 nines after them are cut off before the
  // comparison.
  postfx::set_user_uniforms(b.data(), 4200);
  EXPECT_EQ(postfx::detail::snapshot().user_generation, g0 + 1);
  postfx::set_user_uniforms(b.data(), 4095);
  EXPECT_EQ(postfx::detail::snapshot().user_generation, g0 + 2) << "a shorter block is a change";
  b[10] = 2;
  // Same length as the last call, with a single byte different.
  postfx::set_user_uniforms(b.data(), 4095);
  EXPECT_EQ(postfx::detail::snapshot().user_generation, g0 + 3);
}

TEST(PostFxChainState, PreludeDeclaresTheHeaderAndTheVertexStage) {
  const std::string_view text = postfx::prelude();
  // The exact length catches an edit to the text even when every name searched for below is still
  // there.
  EXPECT_EQ(text.size(), 628u);
  EXPECT_EQ(text.front(), '\n');
  for (const char* name : {"struct EaselPostFx", "output_size: vec2f", "frame: u32", "var<uniform> easel_postfx",
                           "@binding(2) var easel_linear: sampler", "struct EaselPostFxVertex",
                           "fn easel_postfx_vs"}) {
    EXPECT_NE(text.find(name), std::string_view::npos) << name;
  }
}
