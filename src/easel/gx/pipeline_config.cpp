// Defaults of the pipeline configuration record and its zero bytes.
#include "easel/gx/pipeline_config.h"

namespace easel::gx {

ShaderConfig::ShaderConfig() {
  // Field by field over zeroed bytes, so that every padding byte is zero.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  for (VertexAttributeRecord& a : attrs) {
    a.compCount = 0xFF;
    a.compType = 0xFF;
    a.arrayHostOrder = 1;
  }
  for (TevSwap& s : tevSwapTable) s = {0, 1, 2, 3};
  for (TevStage& t : tevStages) set_default_tev_stage(t);
  for (ColorChannelConfig& c : channels) c.attnFn = GX_AF_NONE;
  for (TexGen& g : texGens) {
    g.type = GX_TG_MTX2x4;
    g.source = 21;
    g.matrix = GX_IDENTITY;
    g.postMatrix = GX_PTIDENTITY;
  }
  alphaCompare.comp0 = GX_ALWAYS;
  alphaCompare.comp1 = GX_ALWAYS;
}

PipelineConfig::PipelineConfig() : version(kPipelineConfigVersion), header(1) {
  // The shader part made itself; the fixed-function tail starts zeroed.
  auto* tail = reinterpret_cast<uint8_t*>(this) + offsetof(PipelineConfig, depthFunc);
  std::memset(tail, 0, sizeof *this - offsetof(PipelineConfig, depthFunc));
}

void clear_config_padding(ShaderConfig& c) {
  auto clear = [](void* p, size_t offset, size_t n) { std::memset(static_cast<uint8_t*>(p) + offset, 0, n); };
  c.modeReserved0 = 0;
  for (TevStage& t : c.tevStages) {
    clear(&t, offsetof(TevStage, colorOp) + 17, 3);
    clear(&t, offsetof(TevStage, alphaOp) + 17, 3);
    clear(&t, 130, 2);
  }
  for (ColorChannelConfig& ch : c.channels) clear(&ch, 17, 3);
  for (TexGen& g : c.texGens) clear(&g, 18, 2);
}

} // namespace easel::gx
