// The Dear ImGui integration: context, SDL3 platform back end, WebGPU or SDL-renderer back end,
// the input layer, frames with owned draw-data snapshots, and textures for ImGui images.
//
// [SECTION] State
// [SECTION] Draw-data snapshots
// [SECTION] Input layer
// [SECTION] Start and stop
// [SECTION] Frames
// [SECTION] Textures
#include "easel/imgui_glue.h"

#include "easel/device/gpu.h"
#include "easel/device/webgpu_names.h"
#include "easel/frame/render_worker.h"
#include "easel/imgui_files.h"
#include "easel/input/input.h"
#include "easel/window.h"
#include "files/regular_file.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>
#include <imgui_impl_wgpu.h>

#include <SDL3/SDL.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace easel::imgui {
namespace {

// [SECTION] State

constexpr LogModule Log{"easel::imgui"};

// ImGui holds the ini and log file names as bare pointers, and initialize() hands it c_str() of
// these two strings. They must therefore outlive the context and must not be changed while it
// exists.
std::string g_ini_path;
std::string g_log_path;
// Chosen in initialize_backends() from whether the window has an SDL renderer. Texture ids, frame
// starts and shutdown all branch on it, so it must not change while the back ends are running.
bool g_use_sdl_renderer = false;
// Handle of the registered input layer; 0 means none is registered.
uint64_t g_layer = 0;
// True only while set_cursor_locked() itself set the no-cursor-change flag, so that unlocking
// leaves alone a flag set elsewhere.
bool g_cursor_locked = false;
// Window scale of the previous frame; 0 means no frame has noted one yet.
float g_last_scale = 0.0f;
NewFrameCallback g_new_frame_callback = nullptr;
// Textures made by create_texture(). Their ids are raw handles, so these lists keep the objects
// alive until shutdown().
std::vector<SDL_Texture*> g_sdl_textures;
std::vector<webgpu::Texture> g_wgpu_textures;
std::vector<webgpu::TextureView> g_wgpu_views;

// Snapshots whose last holder was not the main thread: freeing draw lists touches ImGui's
// allocation counters in the context, which belong to the main thread.
std::mutex g_garbage_mutex;
// Owning raw pointers, guarded by the mutex above, waiting for collect_garbage().
std::vector<ImDrawData*> g_garbage;

bool has_context() { return ImGui::GetCurrentContext() != nullptr; }

bool main_thread() { return SDL_IsMainThread(); }

// ImDrawData does not own its lists, so they are freed one by one first. They are clones from
// ImGui's allocator and go back through IM_DELETE, while the struct itself came from make_unique
// and takes a plain delete.
void free_draw_data(ImDrawData* data) {
  for (ImDrawList* list : data->CmdLists) IM_DELETE(list);
  delete data;
}

// Swaps the list out under the lock and frees outside it, so a thread dropping a snapshot waits
// for a swap at most and not for the freeing. It must run on the main thread while the context
// still exists.
void collect_garbage() {
  std::vector<ImDrawData*> garbage;
  {
    std::lock_guard lk(g_garbage_mutex);
    garbage.swap(g_garbage);
  }
  for (ImDrawData* d : garbage) free_draw_data(d);
}

} // namespace

// [SECTION] Draw-data snapshots

DrawData::DrawData() = default;

// Runs on whichever thread drops the last shared_ptr. The main thread frees at once; another
// thread hands ownership to the garbage list, which the next new_frame() or shutdown() empties.
DrawData::~DrawData() {
  if (!data_) return;
  if (main_thread()) {
    free_draw_data(data_.release());
  } else {
    std::lock_guard lk(g_garbage_mutex);
    g_garbage.push_back(data_.release());
  }
}

int DrawData::list_count() const { return data_ ? data_->CmdListsCount : 0; }

std::vector<DrawData::Box> DrawData::drawn_boxes() const {
  std::vector<Box> boxes;
  if (!data_) return boxes;
  const ImDrawData& d = *data_;
  const ImVec2 at = d.DisplayPos, scale = d.FramebufferScale;
  for (const ImDrawList* list : d.CmdLists) {
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // Callback commands carry no geometry to measure, and a command without elements draws
      // nothing.
      if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
      // Starts inside out, so a command with no usable vertex stays inverted and is dropped by the
      // size test below.
      ImVec2 lo(INFINITY, INFINITY), hi(-INFINITY, -INFINITY);
      const unsigned end = std::min(cmd.IdxOffset + cmd.ElemCount, static_cast<unsigned>(list->IdxBuffer.Size));
      for (unsigned i = cmd.IdxOffset; i < end; ++i) {
        // Indices are relative to the command's VtxOffset, which lets small indices reach vertices
        // far into a large list.
        const unsigned v = cmd.VtxOffset + list->IdxBuffer[static_cast<int>(i)];
        if (v >= static_cast<unsigned>(list->VtxBuffer.Size)) continue;
        const ImVec2 p = list->VtxBuffer[static_cast<int>(v)].pos;
        lo = ImMin(lo, p);
        hi = ImMax(hi, p);
      }
      lo = ImMax(lo, ImVec2(cmd.ClipRect.x, cmd.ClipRect.y));
      hi = ImMin(hi, ImVec2(cmd.ClipRect.z, cmd.ClipRect.w));
      // Written as a negation so that a NaN edge is dropped as well as an empty or fully clipped
      // box.
      if (!(hi.x > lo.x && hi.y > lo.y)) continue;
      // Vertices and clip rectangles share ImGui's display coordinates, so the display origin
      // comes off before scaling.
      boxes.push_back({(lo.x - at.x) * scale.x, (lo.y - at.y) * scale.y, (hi.x - at.x) * scale.x, (hi.y - at.y) * scale.y});
    }
  }
  return boxes;
}

namespace {

// [SECTION] Input layer

bool layer_handler(const input::InputEvent& event, void*) {
  const auto kind = static_cast<input::SourceKind>(event.source.kind);
  if ((kind != input::SourceKind::Keyboard && kind != input::SourceKind::Mouse) || !has_context()) return false;
  ImGuiIO& io = ImGui::GetIO();
  // A reset drops the held keys or buttons, so none stays down in ImGui. It returns false whatever
  // ImGui currently wants.
  if (std::holds_alternative<input::ResetEvent>(event.payload)) {
    if (kind == input::SourceKind::Keyboard) {
      io.ClearInputKeys();
    } else {
      io.ClearInputMouse();
    }
    return false;
  }
  // The native event is passed on even when ImGui does not want the device, since it needs the
  // input to notice hovering and focus. The want flags returned below are refreshed by
  // ImGui::NewFrame(), so they describe the latest frame and not this event.
  if (const SDL_Event* ev = input::current_native_event()) process_event(*ev);
  if (kind == input::SourceKind::Mouse) return io.WantCaptureMouse;
  return io.WantCaptureKeyboard || io.WantTextInput;
}

// Answers from the same flags as layer_handler(), but without an event. Sources other than mouse
// and keyboard are not claimed.
bool layer_claim(const input::Source& source, void*) {
  if (!has_context()) return false;
  const ImGuiIO& io = ImGui::GetIO();
  if (source.kind == static_cast<uint32_t>(input::SourceKind::Mouse)) return io.WantCaptureMouse;
  if (source.kind == static_cast<uint32_t>(input::SourceKind::Keyboard)) return io.WantTextInput || io.WantCaptureKeyboard;
  return false;
}

// Serves ImGui's texture requests (font atlas pages) on the main thread. The worker may still draw
// a snapshot that uses a texture being changed, so it is idle first.
void update_textures(ImDrawData* data) {
  if (data->Textures == nullptr) return;
  bool pending = false;
  // Looks for work first, because waiting for the worker stalls the main thread and most frames
  // should not pay for it.
  for (ImTextureData* tex : *data->Textures) pending |= tex->Status != ImTextureStatus_OK;
  if (!pending) return;
  gfx::render_worker::wait_idle();
  for (ImTextureData* tex : *data->Textures) {
    if (tex->Status == ImTextureStatus_OK) continue;
    if (g_use_sdl_renderer) {
      ImGui_ImplSDLRenderer3_UpdateTexture(tex);
    } else {
      ImGui_ImplWGPU_UpdateTexture(tex);
    }
  }
}

// Each distinct failure once: ImGui tries again every few seconds while its settings are unsaved.
void report_file_failure(const char* why) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    // The size test comes first, so the set stops at 64 messages; after that even new failures are
    // silent. insert() reports false in `second` for a repeat.
    if (said.size() >= 64 || !said.insert(why).second) return;
  }
  Log.report(EASEL_LOG_WARNING, "Dear ImGui's file not used: {} (window places and sizes are not read or kept)",
             why);
}

// The folder and the name with one separator between them, whether or not the folder ends with one.
std::string in_folder(const char* folder, const char* name) {
  std::string path = folder ? folder : "";
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

// The ini file's text, read within kMaxIniBytes; empty when it is missing or refused (said once).
std::string read_ini_file(const char* path) {
  std::string text;
  std::error_code ec;
  fs::OpenResult opened;
  if (fs::read_regular(path, text, ec, detail::kMaxIniBytes, &opened)) return text;
  if (ec == std::errc::file_too_large) {
    // Its size as it is now: one that grew past the limit while it was read shows its new one.
    struct stat st {};
    // If stat fails, the limit plus one stands in, the smallest size that is over the limit.
    const uint64_t size = ::stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : detail::kMaxIniBytes + 1;
    Log.report(EASEL_LOG_WARNING,
               "Dear ImGui's file not used: {} is {} bytes, over the limit of {} bytes (window places and sizes "
               "start from the defaults; the file is replaced when they are next saved)",
               path, size, detail::kMaxIniBytes);
  } else if (opened) {
    // The file opened but reading it failed, so the read error is wrapped in an OpenResult to be
    // worded by the same function as an open failure.
    report_file_failure(fs::open_failure(path, fs::OpenResult{-1, ec.value(), 0}).c_str());
  } else if (opened.kind != 0 || opened.error != ENOENT) {
    // A missing ini file is the first start's, not worth a word.
    report_file_failure(fs::open_failure(path, opened).c_str());
  }
  // A new empty string and not `text`, so nothing a failed read may have left there reaches ImGui.
  return {};
}

} // namespace

namespace detail {

// Loads the settings in place of ImGui, which would otherwise read the file in its first
// NewFrame(). The SettingsLoaded flag makes this happen once per context, so calling it each frame
// costs one test.
void load_ini_settings() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr || g->SettingsLoaded) return;
  // Whatever comes of it, ImGui does not read the file itself afterwards.
  g->SettingsLoaded = true;
  // A null name is ImGui's way of turning settings files off.
  if (g->IO.IniFilename == nullptr) return;
  const std::string text = read_ini_file(g->IO.IniFilename);
  if (!text.empty()) ImGui::LoadIniSettingsFromMemory(text.data(), text.size());
}

} // namespace detail

// [SECTION] Start and stop

void initialize() {
  // Creates the context that initialize_backends() and the frame functions rely on, so it must
  // come first. The version check compares the headers this was built with against the linked
  // library.
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(nullptr);
  const EaselConfig& cfg = config();
  g_ini_path = in_folder(cfg.config_path, "imgui.ini");
  g_log_path = in_folder(cfg.cache_path, "imgui.log");
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = g_ini_path.c_str();
  io.LogFilename = g_log_path.c_str();
  // Failures reported through the hook share the once-only list used for the ini file.
  set_file_failure_hook(report_file_failure);
}

void initialize_backends() {
  SDL_Window* window = window::get_sdl_window();
  SDL_Renderer* renderer = window::get_sdl_renderer();
  // One call serves both cases: under WebGPU the renderer passed here is null.
  ImGui_ImplSDL3_InitForSDLRenderer(window, renderer);
  g_use_sdl_renderer = renderer != nullptr;
  if (g_use_sdl_renderer) {
    ImGui_ImplSDLRenderer3_Init(renderer);
  } else {
    ImGui_ImplWGPU_InitInfo info;
    info.Device = webgpu::g_device.get();
    info.NumFramesInFlight = 3;
    // ImGui builds its pipeline for this colour format, no depth attachment and one sample. The
    // pass given to render() must match all three.
    info.RenderTargetFormat = webgpu::g_present_config.surface.format;
    info.DepthStencilFormat = WGPUTextureFormat_Undefined;
    info.PipelineMultisampleState.count = 1;
    info.PipelineMultisampleState.mask = 0xFFFFFFFF;
    info.PipelineMultisampleState.alphaToCoverageEnabled = false;
    ImGui_ImplWGPU_Init(&info);
  }
  input::LayerDesc layer;
  layer.name = "easel.imgui";
  layer.priority = 200;
  layer.on_event = layer_handler;
  layer.claims = layer_claim;
  layer.enabled = true;
  g_layer = input::add_layer(layer);
}

// Undoes the start in reverse: input layer, renderer back end, platform back end, context, then
// our textures. Each step tests its own state, so a partial start or a second call undoes only
// what exists.
void shutdown() {
  if (g_layer != 0) input::remove_layer(g_layer);
  g_layer = 0;
  if (has_context()) {
    if (ImGui::GetIO().BackendRendererUserData != nullptr) {
      if (g_use_sdl_renderer) {
        ImGui_ImplSDLRenderer3_Shutdown();
      } else {
        ImGui_ImplWGPU_Shutdown();
      }
    }
    if (ImGui::GetIO().BackendPlatformUserData != nullptr) ImGui_ImplSDL3_Shutdown();
    // Must come before DestroyContext(), because freeing draw lists touches counters inside the
    // context.
    collect_garbage();
    ImGui::DestroyContext();
  }
  for (SDL_Texture* t : g_sdl_textures) SDL_DestroyTexture(t);
  g_sdl_textures.clear();
  // Views go before the textures they look into.
  g_wgpu_views.clear();
  g_wgpu_textures.clear();
  // A new context starts without the cursor flag and without a noted scale, so both are reset to
  // match.
  g_cursor_locked = false;
  g_last_scale = 0.0f;
}

// Returns false before the platform back end is up. Under the SDL renderer, mouse positions are
// converted to render coordinates to agree with the display size new_frame() sets.
bool process_event(const SDL_Event& ev) {
  if (!has_context() || ImGui::GetIO().BackendPlatformUserData == nullptr) return false;
  // The conversion edits the event in place, and the caller's must stay as it was.
  SDL_Event copy = ev;
  if (g_use_sdl_renderer) {
    if (SDL_Renderer* r = window::get_sdl_renderer()) SDL_ConvertEventToRenderCoordinates(r, &copy);
  }
  return ImGui_ImplSDL3_ProcessEvent(&copy);
}

// Replaces the previous callback; null turns it off.
void set_new_frame_callback(NewFrameCallback callback) { g_new_frame_callback = callback; }

bool uses_sdl_renderer() { return g_use_sdl_renderer; }

// [SECTION] Frames

namespace detail {

// A 1280x720 window with a 2560x1440 framebuffer gives a display size of 1280x720 and scales of 2.
// A zero dimension keeps scale 1, which avoids dividing by zero.
FrameMetrics frame_metrics(const EaselWindowSize& m) {
  FrameMetrics f{static_cast<float>(m.width), static_cast<float>(m.height), 1.0f, 1.0f};
  if (m.width != 0) f.scale_x = static_cast<float>(m.native_fb_width) / static_cast<float>(m.width);
  if (m.height != 0) f.scale_y = static_cast<float>(m.native_fb_height) / static_cast<float>(m.height);
  return f;
}

// WebGPU wants the rows of a buffer-to-texture copy at multiples of 256 bytes. Width 64 is 256
// bytes and stays; width 100 is 400 and becomes 512. The sum is done in 64 bits so that width * 4
// cannot overflow.
uint32_t upload_row_pitch(int32_t width) {
  return static_cast<uint32_t>((static_cast<uint64_t>(width) * 4 + 255) & ~uint64_t{255});
}

} // namespace detail

void new_frame(const EaselWindowSize& m) {
  collect_garbage();
  // Runs before ImGui::NewFrame(), so the callback cannot submit widgets yet.
  if (g_new_frame_callback) g_new_frame_callback(&m);
  detail::FrameMetrics f = detail::frame_metrics(m);
  if (g_use_sdl_renderer) {
    if (SDL_Renderer* r = window::get_sdl_renderer()) {
      float sx = 1.0f, sy = 1.0f;
      SDL_GetRenderScale(r, &sx, &sy);
      // With a render scale set, ImGui lays out in render units: an output of 1920x1080 at scale
      // 1.5 becomes a display of 1280x720 with a framebuffer scale of 1.5.
      if (sx > 0.0f && sy > 0.0f && (std::fabs(sx - 1.0f) > 0.0001f || std::fabs(sy - 1.0f) > 0.0001f)) {
        int ow = m.native_fb_width, oh = m.native_fb_height;
        SDL_GetRenderOutputSize(r, &ow, &oh);
        f = {static_cast<float>(ow) / sx, static_cast<float>(oh) / sy, sx, sy};
      }
    }
    ImGui_ImplSDLRenderer3_NewFrame();
    g_last_scale = m.scale;
  } else {
    // The first frame only notes the scale. Fonts follow the scale by themselves (ImGui 1.92 renders
    // glyphs on demand and asks for texture updates); the device objects are re-created as the
    // graphics layer has always done on a display change.
    if (m.scale != g_last_scale || std::isnan(m.scale) || std::isnan(g_last_scale)) {
      if (g_last_scale > 0.0f) {
        // The worker may still be drawing with the device objects about to be replaced.
        gfx::render_worker::wait_idle();
        ImGui_ImplWGPU_CreateDeviceObjects();
      }
      g_last_scale = m.scale;
    }
    ImGui_ImplWGPU_NewFrame();
  }
  ImGui_ImplSDL3_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  // Set after the platform back end's NewFrame, which writes its own size and scale; in the other
  // order these values would be lost.
  io.DisplayFramebufferScale = ImVec2(f.scale_x, f.scale_y);
  io.DisplaySize = ImVec2(f.display_w, f.display_h);
  detail::load_ini_settings();
  ImGui::NewFrame();
}

// Ends the frame and returns a copy that another thread can draw while ImGui reuses its own lists
// for the next frame.
std::shared_ptr<DrawData> end_frame() {
  ImGui::Render();
  ImDrawData* live = ImGui::GetDrawData();
  live->FramebufferScale = ImGui::GetIO().DisplayFramebufferScale;
  // Must precede the cloning: a texture still waiting to be created has no id yet for GetTexID()
  // to return below.
  update_textures(live);

  auto out = std::make_shared<DrawData>();
  out->data_ = std::make_unique<ImDrawData>();
  ImDrawData& copy = *out->data_;
  copy.Valid = live->Valid;
  copy.CmdListsCount = live->CmdListsCount;
  copy.TotalIdxCount = live->TotalIdxCount;
  copy.TotalVtxCount = live->TotalVtxCount;
  copy.DisplayPos = live->DisplayPos;
  copy.DisplaySize = live->DisplaySize;
  copy.FramebufferScale = live->FramebufferScale;
  copy.OwnerViewport = live->OwnerViewport;
  copy.Textures = nullptr; // served above, on this thread
  copy.CmdLists.reserve(live->CmdLists.Size);
  for (ImDrawList* list : live->CmdLists) {
    ImDrawList* clone = list->CloneOutput();
    // Detached from the context's list registry, which only the main thread may change, and with
    // texture references resolved, so the worker never reads the atlas.
    clone->_SetDrawListSharedData(nullptr);
    for (ImDrawCmd& cmd : clone->CmdBuffer) cmd.TexRef = ImTextureRef(cmd.GetTexID());
    copy.CmdLists.push_back(clone);
  }
  return out;
}

void render(WGPURenderPassEncoder pass, const std::shared_ptr<DrawData>& data) {
  if (!data || data->list_count() == 0 || g_use_sdl_renderer) return;
  wgpuRenderPassEncoderPushDebugGroup(pass, webgpu::sv("Easel: Dear Imgui"));
  ImGui_ImplWGPU_RenderDrawData(data->get(), pass);
  wgpuRenderPassEncoderPopDebugGroup(pass);
}

// Draws the interface, lets the caller draw over it, then presents. With no draw lists it returns
// before clearing, so nothing is presented and the callback does not run.
void render_sdl(const std::shared_ptr<DrawData>& data, const std::function<void(SDL_Renderer*)>& before_present) {
  SDL_Renderer* r = window::get_sdl_renderer();
  if (!data || data->list_count() == 0 || r == nullptr) return;
  SDL_RenderClear(r);
  ImGui_ImplSDLRenderer3_RenderDrawData(data->get(), r);
  if (before_present) before_present(r);
  SDL_RenderPresent(r);
}

void set_cursor_locked(bool locked) {
  if (!has_context()) return;
  ImGuiIO& io = ImGui::GetIO();
  if (locked) {
    // The flag is already set, by us or by someone else. Returning without touching
    // g_cursor_locked keeps the record of who set it.
    if (io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) return;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    g_cursor_locked = true;
  } else if (g_cursor_locked) {
    io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    g_cursor_locked = false;
  }
}

// [SECTION] Textures

uint64_t create_texture(int32_t w, int32_t h, const uint8_t* pixels) {
  // Bad sizes would reach WebGPU as validation errors, which end the program.
  if (w <= 0 || h <= 0 || pixels == nullptr) {
    Log.report(EASEL_LOG_WARNING, "Refusing an ImGui texture of {}x{}{}", w, h, pixels ? "" : " without pixels");
    return 0;
  }
  if (g_use_sdl_renderer) {
    SDL_Renderer* r = window::get_sdl_renderer();
    // ABGR8888 names a packed 32-bit value, which on a little-endian machine lies in memory as R,
    // G, B, A, the same byte order as the RGBA8Unorm used for WebGPU.
    SDL_Texture* t = r ? SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, w, h) : nullptr;
    if (t == nullptr) {
      Log.report(EASEL_LOG_WARNING, "Failed to create an ImGui texture of {}x{}: {}", w, h, SDL_GetError());
      return 0;
    }
    SDL_UpdateTexture(t, nullptr, pixels, w * 4);
    SDL_SetTextureScaleMode(t, SDL_SCALEMODE_LINEAR);
    g_sdl_textures.push_back(t);
    return reinterpret_cast<uint64_t>(t);
  }
  using namespace webgpu;
  // The limit belongs to the device, so it is asked for here and not assumed.
  WGPULimits limits{};
  wgpuDeviceGetLimits(g_device.get(), &limits);
  if (static_cast<uint32_t>(w) > limits.maxTextureDimension2D ||
      static_cast<uint32_t>(h) > limits.maxTextureDimension2D) {
    Log.report(EASEL_LOG_WARNING, "Refusing an ImGui texture of {}x{}: larger than {}", w, h,
               limits.maxTextureDimension2D);
    return 0;
  }
  WGPUTextureDescriptor td{};
  td.label = sv("imgui texture");
  td.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  Texture texture(wgpuDeviceCreateTexture(g_device.get(), &td));
  WGPUTextureViewDescriptor vd{};
  vd.label = sv("imgui texture view");
  vd.format = WGPUTextureFormat_RGBA8Unorm;
  vd.dimension = WGPUTextureViewDimension_2D;
  vd.mipLevelCount = WGPU_MIP_LEVEL_COUNT_UNDEFINED;
  vd.arrayLayerCount = WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
  vd.aspect = WGPUTextureAspect_All;
  TextureView view(wgpuTextureCreateView(texture.get(), &vd));

  const uint32_t pitch = detail::upload_row_pitch(w);
  const uint64_t row_bytes = static_cast<uint64_t>(w) * 4;
  WGPUBufferDescriptor bd{};
  bd.label = sv("imgui texture upload buffer");
  bd.usage = WGPUBufferUsage_CopySrc;
  // The whole padded image: 100x50 needs 512 * 50 = 25600 bytes. The padded pitch also keeps the
  // size a multiple of 4, which a buffer mapped at creation requires.
  bd.size = static_cast<uint64_t>(pitch) * static_cast<uint64_t>(h);
  bd.mappedAtCreation = true;
  Buffer buffer(wgpuDeviceCreateBuffer(g_device.get(), &bd));
  auto* dst = static_cast<uint8_t*>(wgpuBufferGetMappedRange(buffer.get(), 0, bd.size));
  if (dst == nullptr) {
    Log.report(EASEL_LOG_WARNING, "Failed to map the upload buffer of an ImGui texture of {}x{}", w, h);
    return 0;
  }
  // Source rows are tightly packed and destination rows are padded, so they are copied one at a
  // time. After this the caller's pixels are no longer needed.
  for (int32_t y = 0; y < h; ++y) std::memcpy(dst + static_cast<uint64_t>(y) * pitch, pixels + y * row_bytes, row_bytes);

  const uint32_t uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
  // The task holds its own buffer and texture handles, since the local ones are gone once this
  // function returns.
  gfx::render_worker::submit_task([buffer, texture, pitch, uw, uh] {
    // WebGPU rejects a submit that uses a buffer still mapped, so the unmap comes first.
    wgpuBufferUnmap(buffer.get());
    WGPUCommandEncoderDescriptor ed{};
    ed.label = sv("imgui texture upload encoder");
    CommandEncoder enc(wgpuDeviceCreateCommandEncoder(g_device.get(), &ed));
    WGPUTexelCopyBufferInfo src{};
    src.buffer = buffer.get();
    src.layout = {0, pitch, uh};
    WGPUTexelCopyTextureInfo to{};
    to.texture = texture.get();
    to.aspect = WGPUTextureAspect_All;
    WGPUExtent3D size{uw, uh, 1};
    wgpuCommandEncoderCopyBufferToTexture(enc.get(), &src, &to, &size);
    CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), nullptr));
    WGPUCommandBuffer raw = cmd.get();
    wgpuQueueSubmit(g_queue.get(), 1, &raw);
  });
  // ImGui's WebGPU back end takes the raw view handle as its texture id, so the view itself must
  // be kept as well as the texture.
  const auto id = reinterpret_cast<uint64_t>(view.get());
  g_wgpu_textures.push_back(std::move(texture));
  g_wgpu_views.push_back(std::move(view));
  return id;
}

} // namespace easel::imgui

// Expects width * height * 4 bytes of RGBA without row padding. Returns 0 when the texture is
// refused or cannot be made; any other value can be used as an ImGui texture id until shutdown().
extern "C" uint64_t easel_imgui_add_texture(int32_t width, int32_t height, const uint8_t* pixels) {
  return easel::imgui::create_texture(width, height, pixels);
}
