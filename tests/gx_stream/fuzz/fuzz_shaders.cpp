// Mutation fuzzing of command streams through what draw submission and pipeline creation do with every
// draw: the pipeline configuration built from the GX state (refused when the generator could not
// translate it), its uniform block and canonical form, and the WGSL text of each fragment variant. Any
// crash, sanitizer report or fatal error of the processor, the configuration building or the shader
// generator is a finding.
#include "fuzz_frame.h"
#include "shader_path.h"

namespace {

struct ShaderFrame : gxfuzz::CopyingFrame {
  // The text of a configuration depends on nothing else: each is generated once per process, so
  // inputs stay cheap.
  std::unordered_set<uint64_t> generated;

  void submit_draw(const easel::gx::DecodedDraw& d) override {
    CopyingFrame::submit_draw(d);
    if (generated.size() > 100000) generated.clear();
    gxtest::generate_draw_shaders(d.primitive, d.format, &generated);
  }
};
ShaderFrame g_frame;

} // namespace

GXFUZZ_ENTRY_POINTS(g_frame)
