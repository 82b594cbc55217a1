// The start-up precache driver: list loading, the frame-by-frame hold decision, the preparation screen,
// hold-frame pacing and the "[precache]" report lines.
#include "easel/frame/precache.h"

#include "easel/easel.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/pipelines.h"
#include "easel/pipeline_cache/precache_list.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace easel::precache::detail {

// Returns the seconds between hold frames. Zero and negative results are signals to
// precacheHoldFrames: zero selects its fixed 8 ms step, negative turns pacing off. Without a
// setting the interval is two display refreshes but at least 50 ms: 60 Hz gives 33 ms, raised to
// 50, while 30 Hz gives 67 ms. An unknown rate of 0 also gives 50 ms.
double holdInterval(const char* holdFps, double refreshHz) {
  if (holdFps == nullptr) return refreshHz > 0.0 ? std::max(2.0 / refreshHz, 0.05) : 0.05;
  // Only the first character is compared, so this has to come before the number parsing, where
  // such text would give -1 instead.
  if (holdFps[0] == 'o') return 0.0;
  const double n = std::atof(holdFps);
  // "20" gives 0.05 s. Zero, a negative number or text without a leading number ends as -1.
  return n > 0.0 ? 1.0 / n : -1.0;
}

double nextDeadline(double previous, double now, double interval) {
  if (previous > 0.0 && now - previous <= interval) return previous + interval;
  return now + interval;
}

} // namespace easel::precache::detail

namespace {

using easel::gfx::PipelineStats;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Replaceable through set_clock. precacheHoldFrames compares this pointer with steady_seconds to
// decide whether it may really sleep.
double (*g_clock)() = steady_seconds;
void (*g_stats_source)(void*) = nullptr;
easel::precache::Hooks g_hooks;
// Taken during static initialization and from the steady clock directly, so a clock installed
// later does not shift the startup time in the game start line.
const double g_program_start = steady_seconds();

double now() { return g_clock(); }

PipelineStats read_stats() {
  // Zeroed first, so fields that a replacement source leaves alone read as 0.
  PipelineStats s{};
  if (g_stats_source) g_stats_source(&s);
  else easel::gfx::get_pipeline_stats(&s);
  return s;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
  // vsnprintf cuts longer messages at 1023 characters and still terminates them.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_hooks.log) {
    g_hooks.log(text);
  } else {
    std::printf("%s\n", text);
    // Flushed per line, so output sent to a file or pipe is complete even if the process aborts
    // right afterwards.
    std::fflush(stdout);
  }
}

// An unset variable is not zero, but a set one without a leading number is, since atoi returns 0
// for it: "off" counts as 0.
bool env_zero(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) == 0;
}

struct Env {
  bool no_wait = false;      // TK_PRECACHE_WAIT=0
  bool warm_allowed = false; // TK_PRECACHE_WARM=1
  bool no_boost = false;     // TK_PIPELINE_BOOST=0
  void read() {
    no_wait = env_zero("TK_PRECACHE_WAIT");
    const char* warm = std::getenv("TK_PRECACHE_WARM");
    warm_allowed = warm != nullptr && std::atoi(warm) == 1;
    no_boost = env_zero("TK_PIPELINE_BOOST");
  }
};

// One round of pipeline work, from one change of the rebuild count to the next. `built`, `hits`,
// `misses` and `stores` hold the running counters as they stood at the start, so the batch's own
// numbers are differences against them.
struct Batch {
  // A start value that a real rebuild count is not expected to have, so that the first
  // precacheHoldGame call begins a batch.
  uint32_t rebuild_count = 0xFFFFFFFF;
  double start = 0;
  uint32_t built = 0, hits = 0, misses = 0, stores = 0;
  bool before_game = true;
  bool warm = false, incomplete = false, background_done = false;
  float background_worst = 0;
  uint32_t background_frames = 0;
};

// The driver's state between frames, shared by the hold decision, the screen, the report and the
// pacing. These are plain fields without a lock, so the functions using them must not run at the
// same time. For the time fields that start at -1, a negative value means "not yet".
struct Hold {
  Env env;
  bool env_read = false;
  bool log_gated = false;
  Batch batch;
  bool game_started = false, gave_up = false, held_previous = false, held_after_start = false;
  double hold_start = 0, last_progress = 0, last_stall_line = -1, last_progress_line = -1;
  uint64_t signature = 0;
  uint32_t largest_pending = 0;
  bool boost_requested = false;
  // Raised by precacheScreen and read by precacheHoldGame, which does not start the game before
  // enough of these calls were made.
  uint32_t screen_calls = 0;
  // Background report.
  double report_start = -1, last_frame = -1, last_report = -1;
  float worst_frame = 0;
  // `slow_frames` counts the game frames examined so far, slow or not; it serves as the frame
  // number in the log and as the limit of the search.
  uint32_t report_frames = 0, slow_frames = 0;
  bool all_ready_logged = false;
  // Hold frames.
  double deadline = 0;
  double frames_since = -1;
  int frames = 0;
  double begin_sum = 0, begin_max = 0;
} g_hold;

uint32_t misses_in_batch(const PipelineStats& s) { return s.dawn_misses - g_hold.batch.misses; }
uint32_t built_in_batch(const PipelineStats& s) { return s.precache_built - g_hold.batch.built; }
// An unusable cache counts as compiling even before the first miss is recorded.
bool compiling(const PipelineStats& s) { return misses_in_batch(s) > 0 || s.dawn_disabled != 0; }

// Replacing the whole batch also clears its warm, incomplete and done flags, so each batch is
// judged anew. `before_game` is fixed here and keeps its value if the game starts during the
// batch.
void begin_batch(const PipelineStats& s) {
  Batch& b = g_hold.batch;
  b = Batch{};
  b.rebuild_count = s.rebuild_count;
  b.start = now();
  b.built = s.precache_built;
  b.hits = s.dawn_hits;
  b.misses = s.dawn_misses;
  b.stores = s.dawn_stores;
  b.before_game = !g_hold.game_started;
}

// Prints the counters as they stand, not the batch's share of them.
void summary(const char* label, const PipelineStats& s) {
  const auto ms = [](uint64_t ns) { return static_cast<double>(ns) / 1e6; };
  line("[precache] shader cache %s: %u loaded, %u missed, %u compiled and stored%s (file: %u entries at start, launch %u); "
       "thread time: WGSL %.0f ms, modules %.0f ms (%u reused), pipelines %.0f ms (cache reads %.0f ms, writes %.0f ms)",
       label, s.dawn_hits, s.dawn_misses, s.dawn_stores, s.dawn_disabled ? " (cache file unusable: see above)" : "",
       s.dawn_entries, s.dawn_launch, ms(s.wgsl_ns), ms(s.module_ns), s.modules_reused, ms(s.pipeline_ns),
       ms(s.dawn_load_ns), ms(s.dawn_store_ns));
  // More than two misses per hit: with 100 hits, 200 misses stay quiet and 201 print the line.
  // precacheScreen uses the same ratio to choose its explanation.
  if (s.dawn_entries > 0 && s.dawn_misses > 2 * s.dawn_hits) {
    line("[precache] most of the %u cached shaders did not match: another graphics card or driver version wrote the cache",
         s.dawn_entries);
  }
}

void ensure_env() {
  if (g_hold.env_read) return;
  g_hold.env.read();
  g_hold.env_read = true;
}

// Returns 0 when there is no window, display or mode, which holdInterval treats as an unknown
// rate.
double refresh_rate() {
  SDL_Window* w = easel_get_sdl_window();
  const SDL_DisplayID d = w ? SDL_GetDisplayForWindow(w) : 0;
  const SDL_DisplayMode* mode = d ? SDL_GetCurrentDisplayMode(d) : nullptr;
  return mode ? mode->refresh_rate : 0.0;
}

// The hook's folder is used unchanged. SDL's path ends in a separator, which is trimmed because
// the caller appends "/pipelines.bin".
std::string program_folder() {
  if (g_hooks.list_folder) return g_hooks.list_folder();
  const char* base = SDL_GetBasePath();
  std::string folder = base ? base : "";
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

} // namespace

namespace easel::precache {
void set_hooks(const Hooks& hooks) { g_hooks = hooks; }
} // namespace easel::precache

namespace easel::precache::detail {
// Null restores the steady clock, and with it the real sleeping in precacheHoldFrames.
void set_clock(double (*clock)()) { g_clock = clock ? clock : steady_seconds; }
void set_stats_source(void (*source)(void*)) { g_stats_source = source; }
// Clears the hold state and reads the environment switches again. Hooks, clock and stats source
// stay installed, while `log_gated` stays off until precacheLoadList sets it.
void reset() {
  g_hold = Hold{};
  ensure_env();
}
uint32_t screen_calls() { return g_hold.screen_calls; }
} // namespace easel::precache::detail

void precacheInit() {
  if (const char* threads = std::getenv("TK_PIPELINE_THREADS")) {
    // A negative count means automatic, like an unset one.
    const int n = std::atoi(threads);
    easel::gfx::set_pipeline_thread_count(n > 0 ? static_cast<uint32_t>(n) : 0);
  }
  if (const char* at = std::getenv("TK_CRASH_AT")) {
    const double seconds = std::atof(at);
    // Detached because destroying a joinable std::thread would terminate the process at once. The
    // value is captured by copy, since the thread outlives this call.
    std::thread([seconds] {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      std::abort();
    }).detach();
  }
}

void precacheLoadList() {
  g_hold.log_gated = std::getenv("TK_PIPELINE_LOG") != nullptr;
  if (g_hold.log_gated) easel::gfx::set_pipeline_log(true);
  if (env_zero("TK_PIPELINE_WAIT")) easel::gfx::set_pipeline_wait(false);
  // The settings before the list, so that the first frame's rebuild has the run's accuracy mask and enhanced bits.
  if (g_hooks.apply_settings) g_hooks.apply_settings();
  // Skips only the list: the log switch, the wait switch and the settings above still take effect.
  if (env_zero("TK_PRECACHE")) return;
  const char* list = std::getenv("TK_PIPELINE_LIST");
  const std::string path = list ? std::string(list) : program_folder() + "/pipelines.bin";
  const uint32_t count = easel::gfx::load_precache_list(path);
  if (g_hold.log_gated) line("[precache] %u configs from %s", count, path.c_str());
}

// Called once per frame; true means the game must not run this frame. It updates the batch,
// decides whether work is wanted, applies the start and give-up rules, then adjusts the creation
// boost and the log. The caller must answer true with precacheScreen, because the start condition
// counts those calls.
bool precacheHoldGame() {
  ensure_env();
  Hold& h = g_hold;
  // One reading serves the whole call, so the decisions and the log lines agree on the same
  // numbers.
  const PipelineStats s = read_stats();
  const double t = now();
  // New graphics settings begin a batch: the counts below are the batch's.
  if (s.rebuild_count != h.batch.rebuild_count) begin_batch(s);
  const uint32_t pending = s.rebuild_pending;
  const bool dawn_usable = s.dawn_disabled == 0;
  // A warm early start: every pipeline so far came from the cache, so the rest may load while the game runs.
  if (pending > 0 && h.env.warm_allowed && !h.batch.warm && !h.batch.incomplete && misses_in_batch(s) == 0 &&
      dawn_usable && s.prewarm_running == 0 && built_in_batch(s) >= 256) {
    // Requires at least 256 pipelines built without a single miss. Once set, `wanted` below turns
    // false in this same call.
    h.batch.warm = true;
    line("[precache] shader cache warm (%u pipelines loaded, none compiled): the other %u load in the background",
         built_in_batch(s), pending);
  }
  // A warm cache that misses after all holds the game until the rest is built.
  if (pending > 0 && h.batch.warm && misses_in_batch(s) >= 8) {
    // Up to 7 misses are tolerated in the background. `incomplete` keeps this batch from being
    // declared warm again.
    h.batch.warm = false;
    h.batch.incomplete = true;
    line("[precache] shader cache incomplete (%u lookups missed): game held while the remaining %u pipelines are built",
         misses_in_batch(s), pending);
  }
  if (h.batch.warm && pending == 0 && !h.batch.background_done) {
    h.batch.background_done = true;
    line("[precache] background loading done after %.2f s (game frames meanwhile: %u, worst %.1f ms)", t - h.batch.start,
         h.batch.background_frames, h.batch.background_worst);
    summary("after loading", s);
  }
  // A warm batch loads in the background and holds nothing.
  const bool wanted = pending > 0 && !h.batch.warm;
  // Before the game starts it is held until three preparation frames were drawn (one with TK_PRECACHE_WAIT=0) and
  // nothing is wanted; after, only a rebuild's work holds it.
  bool held;
  if (h.game_started) {
    held = wanted && !h.env.no_wait;
  } else {
    const uint32_t n = h.screen_calls;
    // With nothing to build, the calls that see 0, 1 and 2 drawn screens hold, and the one that
    // sees 3 starts the game. Without waiting, one screen is enough even if pipelines are pending.
    if ((h.env.no_wait && n >= 1) || (n >= 3 && !wanted)) {
      h.game_started = true;
      if (const char* path = std::getenv("TK_PIPELINE_EXPORT")) {
        easel::gfx::export_precache_list(path);
        if (std::getenv("TK_PIPELINE_EXPORT_EXIT")) {
          // The journal is closed first, so the next start does not take this exit for a kill.
          easel::gfx::close_crash_journal();
          if (g_hooks.before_exit) g_hooks.before_exit();
          // _Exit runs no exit handlers and need not flush stdio, so buffered output is written
          // here.
          std::fflush(nullptr);
          std::_Exit(0);
        }
      }
      line("[precache] game starts after %.2f s of shader preparation (%.2f s after startup; %u pipelines built, %u "
           "loading in the background, %u threads)%s",
           h.hold_start > 0 ? t - h.hold_start : 0.0, steady_seconds() - g_program_start, s.precache_built,
           h.batch.warm ? pending : 0u, s.threads, h.env.no_wait ? " (TK_PRECACHE_WAIT=0: not waited for)" : "");
      summary("at game start", s);
      held = false;
    } else {
      held = true;
    }
  }
  // The signature moves whenever a pipeline is built, the pending count moves or one loads from the cache.
  const uint64_t signature =
      ((static_cast<uint64_t>(s.precache_built) << 32) | pending) ^ (static_cast<uint64_t>(s.dawn_hits) << 16);
  bool boost = false;
  bool result = false;
  // After giving up the game is not held again until the hold is no longer wanted.
  const bool after_give_up = held && h.gave_up;
  if (after_give_up) held = false;
  if (held) {
    // Ninety seconds without progress give up the hold; from 20 s on, a line every 20 s says what is running.
    const double since = t - h.last_progress;
    bool give_up = false;
    // A new hold takes the other branch even if the signature is unchanged, so its time without
    // progress starts at zero.
    if (signature == h.signature && h.held_previous) {
      if (since >= 90) {
        h.gave_up = true;
        line("[precache] gave up waiting after %.0f s without progress: the game continues, %u pipelines are still "
             "pending (a draw that needs one waits for it)",
             since, pending);
        // Also ends the phase before the start, so later calls follow the rebuild rule.
        h.game_started = true;
        give_up = true;
      } else if (since >= 20 && (h.last_stall_line < 0 || t - h.last_stall_line >= 20)) {
        h.last_stall_line = t;
        char running[512];
        const uint32_t n = easel::gfx::describe_running_creations(10'000'000'000ull, running, sizeof running);
        line("[precache] no pipeline finished for %.0f s: %u pending, %u threads; %s%s", since, pending, s.threads,
             n > 0 ? "creations running for over 10 s (graphics driver): " : "no creation running",
             n > 0 ? running : " (the pipeline workers are not taking work)");
      }
    } else {
      // Only reported if a stall line was printed before.
      if (h.last_stall_line >= 0) {
        line("[precache] pipelines are being built again after %.0f s (%u pending)", since, pending);
      }
      h.signature = signature;
      h.last_progress = t;
      h.last_stall_line = -1;
    }
    if (!give_up) {
      if (!h.held_previous) {
        h.hold_start = t;
        // Reset per hold; the maximum taken near the end of this function fills it again in the
        // same call.
        h.largest_pending = 0;
        h.held_after_start = h.game_started;
        if (h.game_started) line("[precache] game held for %u pipelines", pending);
      }
      result = true;
      // Extra creation threads only while everything comes from the cache; the first miss of the
      // batch ends the boost.
      boost = !h.env.no_boost && pending > 0 && misses_in_batch(s) == 0 && dawn_usable;
    }
  } else if (!after_give_up) {
    // The next hold counts its time without progress from here.
    h.gave_up = false;
    // Kept current while nothing is held. After giving up, this branch is reached only once the
    // hold is no longer wanted, and clearing `gave_up` then allows the next one.
    h.signature = signature;
    h.last_progress = t;
    h.last_stall_line = -1;
  }
  if (!result) {
    // A hold after the game started is framed by a "held" and a "resumed" line.
    if (h.held_previous && h.held_after_start) {
      line("[precache] resumed after %.2f s", t - h.hold_start);
      summary("now", s);
    }
  }
  // Passed on only when it changes, not on every frame.
  if (boost != h.boost_requested) {
    h.boost_requested = boost;
    easel::gfx::set_creation_boost(boost);
    if (h.log_gated) {
      line("[precache] creation threads: %s", boost ? "all but one, max 16 (held, loading from the cache)" : "default");
    }
  }
  // A progress line every 5 s of a hold, the first after 5 s.
  if (result && pending > 0 && (h.last_progress_line < 0 || t - h.last_progress_line >= 5)) {
    // The very first pass only starts the 5 s count.
    if (h.last_progress_line >= 0 && h.held_previous) {
      line("[precache] preparing shaders: %u pending, %.0f s so far; this batch: %u loaded from the cache, %u compiled "
           "(%u threads)",
           pending, t - h.hold_start, s.dawn_hits - h.batch.hits, s.dawn_stores - h.batch.stores, s.threads);
    }
    h.last_progress_line = t;
  }
  // The largest pending count of the hold is the preparation screen's total.
  h.largest_pending = std::max(h.largest_pending, pending);
  // Written last, because the code above needs the previous frame's answer.
  // precacheBackgroundReport reads it as this frame's.
  h.held_previous = result;
  return result;
}

// Draws the preparation window for a held frame. It relies on precacheHoldGame having set the
// hold's start and largest pending count.
void precacheScreen() {
  Hold& h = g_hold;
  // Counted before the early return, so frames that draw nothing still bring the game start
  // closer.
  ++h.screen_calls;
  const PipelineStats s = read_stats();
  // Nothing is shown in the first 0.3 s, so a short hold does not flash a window.
  if (ImGui::GetCurrentContext() == nullptr || now() - h.hold_start < 0.3) return;
  const uint32_t pending = s.rebuild_pending;
  // At least 1, which keeps the fraction below from dividing by zero.
  const uint32_t total = std::max(h.largest_pending, 1u);
  // The check prevents unsigned wrap-around if the count has grown since the hold decision: 5
  // pending of 1 gives 0, 50 of 200 gives 150.
  const uint32_t done = pending > total ? 0 : total - pending;
  const float scale = g_hooks.menu_scale ? g_hooks.menu_scale() : 1.0f;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // Never wider than the window leaves, with the notices' margin: at a large menu size in a small window
  // the screen's edges, and its text, would be cut.
  const float margin = 16.0f * scale;
  // At scale 1 the width is 690, or 568 in a work area 600 wide. The height of 0 lets ImGui fit
  // the text.
  ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, std::min(690.0f * scale, vp->WorkSize.x - 2.0f * margin)), 0.0f));
  ImGui::SetNextWindowBgAlpha(0.85f);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  ImFont* font = g_hooks.large_font ? g_hooks.large_font() : nullptr;
  if (ImGui::Begin("##preparing", nullptr, flags)) {
    if (font) ImGui::PushFont(font);
    const float fraction = static_cast<float>(done) / static_cast<float>(total);
    if (compiling(s)) {
      ImGui::TextWrapped("Compiling shaders for your graphics card... %u / %u", done, total);
      ImGui::ProgressBar(fraction, ImVec2(-1.0f, 0.0f), "");
      // The first matching reason wins, so the order matters: a settings change during the game
      // comes before the cache reasons, and the first-start text remains for a cache without
      // entries.
      const char* why;
      if (!h.batch.before_game) why = "New graphics settings: the game continues when this is done.";
      else if (s.caches_reset)
        why = "The game crashed at startup several times in a row, so the shader cache was cleared to rule it out. It is "
              "rebuilt once.";
      else if (s.previous_run != 0 && s.dawn_entries > 0 && s.dawn_misses <= 2 * s.dawn_hits)
        why = "The last session ended before all shaders were built (closed, killed or crashed): only the missing ones "
              "are compiled; the rest load from the cache.";
      else if (s.dawn_disabled) why = "The shader cache file cannot be used, so this happens at every start (details in the log).";
      else if (s.dawn_entries > 0 && s.dawn_misses > 2 * s.dawn_hits)
        why = "The shader cache is from another graphics card or driver version, so the shaders are compiled again, once.";
      else if (s.dawn_entries > 0)
        why = "Some shaders are new (new graphics settings or a game update) and are compiled once; the rest load from the "
              "cache.";
      else
        why = "First start with this shader cache: this happens once. Later starts load the shaders from the cache in a "
              "few seconds at most.";
      // Passed as an argument, so a percent sign in a reason would not be read as a format.
      ImGui::TextWrapped("%s", why);
    } else if (now() - h.hold_start < 2.0 || h.largest_pending < 64) {
      // Loads that are under 2 s old or never had 64 pending get no counter.
      ImGui::TextUnformatted("Loading...");
    } else {
      ImGui::TextWrapped("Loading shaders... %u / %u", done, total);
      ImGui::ProgressBar(fraction, ImVec2(-1.0f, 0.0f), "");
    }
    if (font) ImGui::PopFont();
  }
  // ImGui requires End after Begin even when Begin returned false.
  ImGui::End();
}

// Called once per frame after precacheHoldGame, whose latest answer it uses. Frame time is the
// distance between two calls, so the first call measures 0.
void precacheBackgroundReport() {
  ensure_env();
  Hold& h = g_hold;
  const double t = now();
  if (h.report_start < 0) {
    h.report_start = t;
    h.last_report = t;
  }
  const float frame_ms = h.last_frame < 0 ? 0.0f : static_cast<float>((t - h.last_frame) * 1000.0);
  h.last_frame = t;
  const PipelineStats s = read_stats();
  const bool held = h.held_previous;
  // The frames the game ran while a warm batch loaded in the background, for its done line.
  if (h.batch.warm && !h.batch.background_done && !held) {
    h.batch.background_worst = std::max(h.batch.background_worst, frame_ms);
    ++h.batch.background_frames;
  }
  // Held frames count here too, unlike in the warm batch's figures above.
  h.worst_frame = std::max(h.worst_frame, frame_ms);
  ++h.report_frames;
  // Slow game frames are looked for in the first 599 only.
  if (h.log_gated && h.game_started && !held && h.slow_frames < 599) {
    ++h.slow_frames;
    if (frame_ms > 34.0f) {
      line("[precache] slow frame %d: %.1f ms%s", static_cast<int>(h.slow_frames), frame_ms,
           h.batch.warm && !h.batch.background_done ? " (loading in the background)" : "");
    }
  }
  // The check for a total above 0 keeps an empty list from being reported as ready.
  if (h.log_gated && !h.all_ready_logged && s.precache_total > 0 && s.precache_built >= s.precache_total) {
    h.all_ready_logged = true;
    line("[precache] all %u known pipelines ready after %.2f s (%u threads)", s.precache_total, t - h.report_start,
         s.threads);
  }
  if (h.log_gated && t - h.last_report >= 5.0) {
    line("[precache] %.0fs: precache %u/%u, pending %u, demand-created %u, stalled draws %u (%.1f ms total, max %.1f ms), "
         "dropped draws %u, worst frame %.1f ms over %u frames, %u threads",
         t - h.report_start, s.precache_built, s.precache_total, s.pending, s.demand_created, s.waits,
         static_cast<double>(s.wait_ns_total) / 1e6, static_cast<double>(s.wait_ns_max) / 1e6, s.skipped_draws,
         h.worst_frame, h.report_frames, s.threads);
    h.last_report = t;
    // The worst time and the frame count cover one report interval; the pipeline counters are
    // printed as supplied.
    h.worst_frame = 0;
    h.report_frames = 0;
  }
  // A corner note while the game runs with pipelines still compiling.
  if (!held && s.pending > 0 && compiling(s) && t - h.report_start > 4.0 && ImGui::GetCurrentContext() != nullptr) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The pivot of (1, 1) places the window's lower right corner 8 pixels inside the work area.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x - 8.0f, vp->WorkPos.y + vp->WorkSize.y - 8.0f),
                            ImGuiCond_Always, ImVec2(1.0f, 1.0f));
    ImGui::SetNextWindowBgAlpha(0.4f);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                       ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin("##precache", nullptr, flags)) ImGui::Text("Compiling shaders: %u left", s.pending);
    ImGui::End();
  }
}

// Packs the total into the upper 32 bits and the built count into the lower: 300 of 1000 gives
// (1000 << 32) | 300. The cast must precede the shift, since shifting a 32-bit value by 32 is
// undefined.
uint64_t precacheProgress() {
  const PipelineStats s = read_stats();
  return (static_cast<uint64_t>(s.precache_total) << 32) | s.precache_built;
}

// Paces held frames by sleeping until the next deadline. `begin_ms` only feeds the log averages.
void precacheHoldFrames(double begin_ms) {
  using namespace easel::precache::detail;
  Hold& h = g_hold;
  // Read on the first call only, while the refresh rate is asked for on every call and so follows
  // the window to another display.
  static const char* const hold_fps = std::getenv("TK_HOLD_FPS");
  const double refresh = refresh_rate();
  const double interval = holdInterval(hold_fps, refresh);
  const double t = now();
  if (h.log_gated) {
    if (h.frames_since < 0) h.frames_since = t;
    ++h.frames;
    h.begin_sum += begin_ms;
    h.begin_max = std::max(h.begin_max, begin_ms);
    // Averages and maximum cover at least one second, then start over.
    if (t - h.frames_since >= 1.0) {
      const bool eight = interval == 0.0;
      line("[precache] hold frames: %d in %.1f s (every %.0f ms, display %.0f Hz), easel_begin_frame %.2f ms avg, %.1f max",
           h.frames, t - h.frames_since, eight ? 50.0 : std::max(interval, 0.0) * 1000.0, eight ? 0.0 : refresh,
           h.begin_sum / h.frames, h.begin_max);
      h.frames_since = t;
      h.frames = 0;
      h.begin_sum = h.begin_max = 0;
    }
  }
  if (interval < 0.0) return;
  // The fixed step counts from this call; other intervals follow the deadline grid of
  // nextDeadline.
  h.deadline = interval == 0.0 ? t + 0.008 : nextDeadline(h.deadline, t, interval);
  const double wait = h.deadline - t;
  // A replaced clock would not advance with a real sleep, so only the deadline moves then.
  if (wait > 0.0 && g_clock == steady_seconds) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}
