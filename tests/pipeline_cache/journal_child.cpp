// A process for the crash-journal tests: `journal_child <cache folder> <mode> <config hash>`.
// Mode "stuck": starts the pipeline workers and creates one pipeline of that hash, which
// EASEL_TEST_STUCK_PIPELINE holds; writes "<cache folder>/ready" once the creation is in flight and waits
// (the test kills it, or TK_CRASH_AT aborts it through the crash handlers). Mode "report": starts and stops
// the workers and prints what it found: "previous <state> quarantined <0/1> reason <r> reset <0/1>".
#include "gx_gpu.h"

#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/frame/precache.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/database.h"
#include "port/diagnostics/crash_handlers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace easel::gfx;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string folder = argv[1];
  const std::string mode = argv[2];
  const uint64_t hash = std::strtoull(argv[3], nullptr, 16);
  easel::mutable_config().cache_path = folder.c_str();
  easel::mutable_config().base_path = folder.c_str();
  pipeline_cache::set_pipeline_identity("journal child");
  port::installCrashHandlers();
  port::setCrashJournalHook(&journal_mark_crash);

  gxgpu::Device* device = gxgpu::device();
  if (device == nullptr) return 4;
  wgpuInstanceAddRef(device->instance);
  easel::webgpu::g_instance.reset(device->instance);

  precacheInit(); // TK_CRASH_AT
  start_pipeline_workers();
  if (mode == "report") {
    PipelineStats s{};
    get_pipeline_stats(&s);
    std::printf("previous %u quarantined %d reason %u reset %u\n", s.previous_run, is_pipeline_quarantined(hash) ? 1 : 0,
                bad_pipeline_reason(hash), s.caches_reset);
    std::fflush(stdout);
    stop_pipeline_workers();
    return 0;
  }
  lookup_or_queue_pipeline(hash, [hash] {
    return create_pipeline_checked(ShaderType::GX, hash, [] { return CompiledPipeline{}; });
  }, PipelinePriority::Demand);
  char text[256];
  while (describe_running_creations(0, text, sizeof text) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ofstream(folder + "/ready") << text;
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;
}
