// The graphics layer on a real X window: device on the software Vulkan driver, presented frames
// read back from the X server, resizes, pushed events, and the null backend.
#include "easel/easel.h"
#include "easel/device/gpu.h"
#include "easel/gx/state.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"
#include "easel/frame/screenshot_file.h"
#include "easel/vi.h"
#include "easel/window.h"
#include "screen.h"
#include "sdl_window.h"
#include "special_files.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// Xlib's header clashes with the test framework's names: the one function needed here.
extern "C" int XConnectionNumber(void* display);

namespace {

std::mutex g_log_lock;
std::vector<std::string> g_log;

void capture(EaselLogLevel level, const char* module, const char* message, uint32_t) {
  std::lock_guard lk(g_log_lock);
  g_log.push_back(std::string(easel::log_level_name(level)) + " " + module + ": " + message);
  if (level >= EASEL_LOG_WARNING) std::fprintf(stderr, "[%s] %s\n", module, message);
}

bool logged(const std::string& needle) {
  std::lock_guard lk(g_log_lock);
  for (const auto& l : g_log) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

using tktest::Image;

// A screenshot of the window through the X tool.
Image screenshot(SDL_Window* window) { return tktest::screenshotWindow(window); }

// Prints every report, for the tests that match the log of a child process.
void print_all(EaselLogLevel level, const char* module, const char* message, uint32_t) {
  std::fprintf(stderr, "[%s: %s] %s\n", easel::log_level_name(level), module, message);
}

std::vector<EaselEventKind> pump() {
  std::vector<EaselEventKind> kinds;
  for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) kinds.push_back(e->kind);
  return kinds;
}

void run_frames(int n) {
  for (int i = 0; i < n; ++i) {
    pump();
    if (easel_begin_frame()) easel_end_frame();
  }
  easel::gfx::render_worker::wait_idle();
}

EaselConfig test_config(const std::string& dir, bool allow_cpu) {
  EaselConfig cfg{};
  static std::string path;
  path = dir + "/";
  cfg.app_name = "Easel Display Test";
  cfg.config_path = path.c_str();
  cfg.cache_path = path.c_str();
  cfg.window_width = 640;
  cfg.window_height = 480;
  cfg.allow_cpu_adapter = allow_cpu;
  cfg.log_callback = capture;
  return cfg;
}

// Starts the layer on a video mode of width x height at window scale 1, so that the framebuffer is exactly
// that size.
void start_with_framebuffer(const std::string& dir, uint16_t width, uint16_t height) {
  easel::vi::GXRenderModeObj mode{};
  mode.fb_width = width;
  mode.efb_height = height;
  easel::vi::configure(&mode);
  easel::set_window_scale(1.0f);
  const EaselConfig cfg = test_config(dir, true);
  easel_initialize(0, nullptr, &cfg);
}

class DisplayTest : public ::testing::Test {
protected:
  // A death test's child runs SetUp again but never TearDown: its fresh folder is made inside its parent's,
  // which the parent removes.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    if (const char* parent = std::getenv("EASEL_DISPLAY_TEST_DIR"); parent && std::filesystem::is_directory(parent)) {
      std::string tmpl = std::string(parent) + "/child-XXXXXX";
      dir_ = mkdtemp(tmpl.data());
      return;
    }
    char tmpl[] = "/tmp/easel-display-XXXXXX";
    dir_ = mkdtemp(tmpl);
    owner_ = true;
    setenv("EASEL_DISPLAY_TEST_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (!owner_) return;
    unsetenv("EASEL_DISPLAY_TEST_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  bool owner_ = false;
};

} // namespace

TEST_F(DisplayTest, PresentsResizesAndReportsEvents) {
  const EaselConfig cfg = test_config(dir_, true);
  const EaselInfo info = easel_initialize(0, nullptr, &cfg);
  ASSERT_NE(info.window, nullptr);
  EXPECT_EQ(info.backend, EASEL_BACKEND_VULKAN);
  EXPECT_EQ(easel_get_backend(), EASEL_BACKEND_VULKAN);
  EXPECT_EQ(easel::webgpu::g_backend_type, WGPUBackendType_Vulkan);
  EXPECT_TRUE(logged("Easel initializing"));
  EXPECT_FALSE(logged("error ")) << "a normal start logs no error (no attempt at a backend Linux lacks)";
  EXPECT_TRUE(logged("CPU model: "));
  {
    std::lock_guard lk(g_log_lock);
    EXPECT_EQ(std::count_if(g_log.begin(), g_log.end(),
                            [](const std::string& l) { return l.find("Creating WebGPU instance") != std::string::npos; }),
              1)
        << "later attempts reuse the instance";
  }
  EXPECT_EQ(info.window_size.width, 640);
  EXPECT_EQ(info.window_size.height, 480);

  // Frames cleared to a known colour reach the window.
  easel::gx::g_gxState.clearColor[0] = 0.2f;
  easel::gx::g_gxState.clearColor[1] = 0.4f;
  easel::gx::g_gxState.clearColor[2] = 0.8f;
  run_frames(4);
  EXPECT_GE(easel_get_frame_count(), 1u);
  Image img = screenshot(info.window);
  ASSERT_EQ(img.width, 640u);
  ASSERT_EQ(img.height, 480u);
  EXPECT_EQ(img.at(320, 240), 0x3366CCu) << std::hex << img.at(320, 240);
  EXPECT_EQ(img.at(5, 5), 0x3366CCu) << std::hex << img.at(5, 5);

  // A resize re-creates the targets at the new size and the new frames fill the window.
  ASSERT_TRUE(SDL_SetWindowSize(info.window, 800, 600));
  SDL_SyncWindow(info.window);
  bool resized = false;
  for (int i = 0; i < 50 && !resized; ++i) {
    for (EaselEventKind k : pump()) resized |= k == EASEL_EVENT_RESIZED;
    if (!resized) SDL_WaitEventTimeout(nullptr, 20);
  }
  ASSERT_TRUE(resized);
  EXPECT_EQ(easel::webgpu::g_render_target.size.width, 800u);
  EXPECT_EQ(easel::webgpu::g_render_target.size.height, 600u);
  EXPECT_EQ(easel::webgpu::ensure_scene_normals(), easel::webgpu::g_has_core_features);
  if (easel::webgpu::g_has_core_features) EXPECT_EQ(easel::webgpu::g_normals_target.size.width, 800u);
  easel::gx::g_gxState.clearColor[0] = 1.0f;
  easel::gx::g_gxState.clearColor[1] = 0.0f;
  easel::gx::g_gxState.clearColor[2] = 0.0f;
  run_frames(3);
  img = screenshot(info.window);
  ASSERT_EQ(img.width, 800u);
  EXPECT_EQ(img.at(400, 300), 0xFF0000u) << std::hex << img.at(400, 300);
  EXPECT_EQ(img.at(795, 595), 0xFF0000u) << std::hex << img.at(795, 595);

  // Area-averaging resample draws the same uniform colour.
  easel_set_present_resample_mode(1);
  run_frames(2);
  img = screenshot(info.window);
  ASSERT_EQ(img.width, 800u);
  EXPECT_EQ(img.at(400, 300), 0xFF0000u) << std::hex << img.at(400, 300);
  easel_set_present_resample_mode(0);

  // Area averaging over an 8x downscale: one white texel per 8x8 block averages to 1/64 of white,
  // where a bilinear sample at the block centre sees none of it.
  {
    namespace rw = easel::gfx::render_worker;
    const easel::webgpu::TargetTexture& src = easel::webgpu::current_render_target();
    const uint32_t sw = src.size.width, sh = src.size.height;
    std::vector<uint8_t> pattern(size_t{sw} * sh * 4, 0);
    for (uint32_t y = 0; y < sh; y += 8) {
      for (uint32_t x = 0; x < sw; x += 8) std::fill_n(&pattern[(size_t{y} * sw + x) * 4], 4, 0xFF);
    }
    auto downscaled_centre = [&](uint32_t mode) {
      uint32_t value = 0xFFFFFFFF;
      rw::submit_task([&] {
        using namespace easel::webgpu;
        WGPUTexelCopyTextureInfo dst{};
        dst.texture = src.texture.get();
        dst.aspect = WGPUTextureAspect_All;
        WGPUTexelCopyBufferLayout layout{0, sw * 4, sh};
        WGPUExtent3D extent{sw, sh, 1};
        wgpuQueueWriteTexture(g_queue.get(), &dst, pattern.data(), pattern.size(), &layout, &extent);
        set_present_resample_mode(mode);
        CommandEncoder enc(wgpuDeviceCreateCommandEncoder(g_device.get(), nullptr));
        const Viewport rect{0, 0, static_cast<float>(sw / 8), static_cast<float>(sh / 8), 0, 1};
        const TargetTexture& out = prepare_present_resample(enc.get(), rect);
        WGPUBufferDescriptor bd{};
        bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
        bd.size = 256;
        Buffer buf(wgpuDeviceCreateBuffer(g_device.get(), &bd));
        WGPUTexelCopyTextureInfo from{};
        from.texture = out.texture.get();
        from.origin = {out.size.width / 2, out.size.height / 2, 0};
        from.aspect = WGPUTextureAspect_All;
        WGPUTexelCopyBufferInfo to{};
        to.buffer = buf.get();
        to.layout.bytesPerRow = 256;
        to.layout.rowsPerImage = 1;
        WGPUExtent3D one{1, 1, 1};
        wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &from, &to, &one);
        CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), nullptr));
        WGPUCommandBuffer raw = cmd.get();
        wgpuQueueSubmit(g_queue.get(), 1, &raw);
        WGPUBufferMapCallbackInfo cb{};
        cb.mode = WGPUCallbackMode_WaitAnyOnly;
        cb.callback = [](WGPUMapAsyncStatus, WGPUStringView, void*, void*) {};
        WGPUFutureWaitInfo wait{wgpuBufferMapAsync(buf.get(), WGPUMapMode_Read, 0, 256, cb), 0};
        wgpuInstanceWaitAny(g_instance.get(), 1, &wait, UINT64_MAX);
        const auto* px = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buf.get(), 0, 256));
        if (px) value = px[0] | px[1] << 8 | px[2] << 16;
        wgpuBufferUnmap(buf.get());
      });
      rw::wait_idle();
      return value;
    };
    const uint32_t area = downscaled_centre(1);
    EXPECT_NEAR(static_cast<int>(area & 0xFF), 4, 1) << std::hex << area;
    EXPECT_EQ(area & 0xFF, (area >> 8) & 0xFF);
    EXPECT_EQ(downscaled_centre(0), 0u) << "bilinear misses the lone texel";
    easel::webgpu::set_present_resample_mode(0);
  }

  // Pushed events become the event lists.
  SDL_Event ev{};
  ev.type = SDL_EVENT_QUIT;
  SDL_PushEvent(&ev);
  EXPECT_EQ(pump(), (std::vector<EaselEventKind>{EASEL_EVENT_QUIT, EASEL_EVENT_RAW}));
  ev = {};
  ev.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
  ev.window.windowID = SDL_GetWindowID(info.window);
  SDL_PushEvent(&ev);
  EXPECT_EQ(pump(), (std::vector<EaselEventKind>{EASEL_EVENT_QUIT, EASEL_EVENT_RAW}));
  ev = {};
  ev.type = SDL_EVENT_WINDOW_MOVED;
  ev.window.windowID = SDL_GetWindowID(info.window);
  ev.window.data1 = 12;
  ev.window.data2 = 34;
  SDL_PushEvent(&ev);
  const EaselEvent* list = easel_update();
  ASSERT_EQ(list[0].kind, EASEL_EVENT_MOVED);
  EXPECT_EQ(list[0].position.x, 12);
  EXPECT_EQ(list[0].position.y, 34);
  EXPECT_EQ(list[1].kind, EASEL_EVENT_RAW);
  EXPECT_EQ(list[2].kind, EASEL_EVENT_NONE);
  EXPECT_EQ(pump(), std::vector<EaselEventKind>{}) << "an empty pump holds only the end record";

  // A dropped file's text stays readable through the Raw record until the next pump.
  {
    char name[] = "/tmp/dropped.iso";
    ev = {};
    ev.type = SDL_EVENT_DROP_FILE;
    ev.drop.windowID = SDL_GetWindowID(info.window);
    ev.drop.data = name;
    SDL_PushEvent(&ev);
    const EaselEvent* drop = easel_update();
    name[1] = 'X';
    ASSERT_EQ(drop[0].kind, EASEL_EVENT_RAW);
    EXPECT_STREQ(drop[0].raw.drop.data, "/tmp/dropped.iso");
  }

  // A gamepad the input layer refuses is still announced, with -1.
  {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = 0x05AC;
    desc.product_id = 0x0003;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "Refused Pad";
    const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(id, 0u) << SDL_GetError();
    bool announced = false;
    for (int i = 0; i < 10 && !announced; ++i) {
      for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) {
        if (e->kind == EASEL_EVENT_GAMEPAD_ADDED) {
          announced = true;
          EXPECT_EQ(e->gamepad, -1);
        }
      }
    }
    EXPECT_TRUE(announced);
    SDL_DetachVirtualJoystick(id);
    pump();
  }

  // The same metrics twice: two Resized records, one swap-chain resize.
  const uint64_t updates = easel::window::detail::metric_updates();
  easel::window::request_resize();
  easel::window::request_resize();
  EXPECT_EQ(pump(), (std::vector<EaselEventKind>{EASEL_EVENT_RESIZED, EASEL_EVENT_RAW, EASEL_EVENT_RESIZED,
                                                 EASEL_EVENT_RAW}));
  EXPECT_EQ(easel::window::detail::metric_updates(), updates);

  // The framebuffer scale factor: same value twice pushes one resize; the targets follow the video size.
  easel::set_window_scale(1.0f);
  easel::set_window_scale(1.0f);
  EXPECT_EQ(pump(), (std::vector<EaselEventKind>{EASEL_EVENT_RESIZED, EASEL_EVENT_RAW}));
  EXPECT_EQ(easel::webgpu::g_render_target.size.height, 480u);
  EXPECT_EQ(easel::webgpu::g_render_target.size.width, 640u);
  easel::set_window_scale(-3.0f);
  EXPECT_EQ(easel::window::detail::window_scale(), 0.0f);
  pump();

  // Hiding pauses; showing resumes.
  SDL_HideWindow(info.window);
  SDL_SyncWindow(info.window);
  bool paused = false;
  for (int i = 0; i < 50 && !paused; ++i) {
    for (EaselEventKind k : pump()) paused |= k == EASEL_EVENT_PAUSED;
  }
  EXPECT_TRUE(paused);
  EXPECT_FALSE(easel_begin_frame());
  SDL_ShowWindow(info.window);
  SDL_SyncWindow(info.window);
  bool resumed = false;
  for (int i = 0; i < 50 && !resumed; ++i) {
    for (EaselEventKind k : pump()) resumed |= k == EASEL_EVENT_RESUMED;
  }
  EXPECT_TRUE(resumed);
  run_frames(2);

  easel_shutdown();
  EXPECT_EQ(easel::webgpu::g_device.get(), nullptr);
  EXPECT_FALSE(logged("Device lost")) << "releasing the device at shutdown is no loss";
}

// Without the software adapter allowed, every real backend is refused and the null backend comes up.
TEST_F(DisplayTest, NullBackendWhenNoAdapterIsAllowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        const EaselConfig cfg = test_config(dir, false);
        const EaselInfo info = easel_initialize(0, nullptr, &cfg);
        bool ok = info.backend == EASEL_BACKEND_NULL && easel::webgpu::g_backend_type == WGPUBackendType_Null &&
                  easel::window::get_sdl_renderer() != nullptr && logged("Ignoring CPU adapter: ");
        run_frames(2);
        easel_shutdown();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A configuration of zeros: the documented defaults (the software adapter is not allowed, so the
// null backend comes up).
TEST_F(DisplayTest, ZeroConfigurationDefaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", dir.c_str(), 1); // SDL's per-user folder goes here
        const EaselConfig zero{};
        const EaselInfo info = easel_initialize(0, nullptr, &zero);
        const EaselConfig& c = easel::config();
        const std::string pref = dir + "/Easel/";
        bool ok = std::string(c.app_name) == "Easel" && std::string(c.config_path) == pref &&
                  std::string(c.cache_path) == pref && c.base_path != nullptr && c.base_path[0] != 0 &&
                  c.msaa_samples == 1 && c.max_texture_anisotropy == 16 && info.window_size.width == 1280 &&
                  info.window_size.height == 960 && easel_get_sample_count() == 1;
        size_t n = 0;
        const EaselBackend* order = easel_get_available_backends(&n);
        ok = ok && n == 2 && order[0] == EASEL_BACKEND_VULKAN && order[1] == EASEL_BACKEND_NULL;
        if (!ok) std::fprintf(stderr, "app %s config %s\n", c.app_name, c.config_path);
        easel_shutdown();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Four samples where the device allows them: frames are resolved and still show the clear colour.
TEST_F(DisplayTest, MultisampledFramesResolve) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        EaselConfig cfg = test_config(dir, true);
        cfg.msaa_samples = 4;
        const EaselInfo info = easel_initialize(0, nullptr, &cfg);
        const bool core = easel::webgpu::g_has_core_features;
        bool ok = easel_get_sample_count() == (core ? 4u : 1u) &&
                  easel_get_supported_sample_counts() == (core ? 5u : 1u);
        if (!core) ok = ok && logged("MSAA 4x is not supported on this device (Vulkan, compatibility mode); using no MSAA");
        ok = ok && (&easel::webgpu::current_render_target() ==
                    (core ? &easel::webgpu::g_resolve_target : &easel::webgpu::g_render_target));
        easel::gx::g_gxState.clearColor[0] = 0.0f;
        easel::gx::g_gxState.clearColor[1] = 1.0f;
        easel::gx::g_gxState.clearColor[2] = 0.0f;
        run_frames(3);
        Image img = screenshot(info.window);
        ok = ok && img.width == 640 && img.at(320, 240) == 0x00FF00u;
        // Scene normals need one sample (and core features): never here.
        ok = ok && !easel::webgpu::ensure_scene_normals();
        if (!ok) std::fprintf(stderr, "core %d samples %u pixel %06x\n", core, easel_get_sample_count(),
                              img.width ? img.at(320, 240) : 0);
        easel_shutdown();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// SDL's offscreen video driver gives windows without a native handle: no surface can be made, yet the
// null backend comes up and frames are recorded (never presented).
TEST_F(DisplayTest, HeadlessStartOnTheNullBackend) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
        EaselConfig cfg = test_config(dir, true);
        cfg.log_callback = print_all;
        const EaselInfo info = easel_initialize(0, nullptr, &cfg);
        bool ok = info.backend == EASEL_BACKEND_NULL && easel::webgpu::headless() &&
                  easel::webgpu::g_render_target.size.width == 640;
        run_frames(3);
        ok = ok && easel_get_frame_count() == 3;
        easel_shutdown();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "Failed to create surface: the 'offscreen' video driver has no native window");
}

// Leaving through exit() without easel_shutdown: the exit handler shuts the layer down in order.
TEST_F(DisplayTest, ExitWithoutShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        const EaselConfig cfg = test_config(dir, true);
        easel_initialize(0, nullptr, &cfg);
        run_frames(2);
        pump();
        if (easel_begin_frame()) easel_end_frame(); // still in flight on the worker
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// A backend whose render targets cannot be made (the device reports an error) is given up for the
// next one: Vulkan fails, and the null backend is tried next.
TEST_F(DisplayTest, RenderTargetFailureTriesTheNextBackend) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        EaselConfig cfg = test_config(dir, true);
        cfg.log_callback = print_all;
        easel::webgpu::detail::fail_next_render_targets("Not enough memory left");
        easel_initialize(0, nullptr, &cfg);
        easel_shutdown();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Creating the render targets failed: Not enough memory left(.|\n)*Attempting to initialize Null");
}

// A render size past the device's largest texture (SwiftShader's 8192) is drawn at the largest size
// it takes, with the same aspect, where its render targets used to fail.
TEST_F(DisplayTest, RenderSizeLargerThanTheDeviceAllowsIsScaledDown) {
  EaselConfig cfg = test_config(dir_, true);
  easel::set_window_scale(64.0f); // 40960 x 30720
  const EaselInfo info = easel_initialize(0, nullptr, &cfg);
  easel::set_window_scale(0.0f);
  ASSERT_NE(info.window, nullptr);
  EXPECT_EQ(info.backend, EASEL_BACKEND_VULKAN);
  EXPECT_TRUE(logged("The render size of 40960x30720 pixels is larger than the graphics device allows (8192 pixels a "
                     "side); drawing at 8192x6144"));
  EXPECT_EQ(easel::webgpu::current_render_target().size.width, 8192u);
  EXPECT_EQ(easel::webgpu::current_render_target().size.height, 6144u);
  run_frames(2);
  EXPECT_GE(easel_get_frame_count(), 1u);
  EXPECT_FALSE(logged("error ")) << "nothing failed";
  easel_shutdown();
}

// When the X connection drops, Xlib ends the program through exit(): the exit handler must shut the
// layer down without crashing.
TEST_F(DisplayTest, XConnectionLost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        const EaselConfig cfg = test_config(dir, true);
        const EaselInfo info = easel_initialize(0, nullptr, &cfg);
        run_frames(2);
        void* dpy =
            SDL_GetPointerProperty(SDL_GetWindowProperties(info.window), SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
        ::shutdown(XConnectionNumber(dpy), SHUT_RDWR);
        for (int i = 0; i < 100; ++i) run_frames(1);
        std::exit(5);
      },
      ::testing::ExitedWithCode(1), "");
}

// Mesa's software OpenGL reports an adapter of unknown type: it is still a CPU adapter, refused
// without the allow-CPU switch.
TEST_F(DisplayTest, SoftwareOpenGlIsRefusedLikeAnyCpuAdapter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        EaselConfig cfg = test_config(dir, false);
        cfg.log_callback = print_all;
        cfg.desired_backend = EASEL_BACKEND_OPENGL;
        const EaselInfo info = easel_initialize(0, nullptr, &cfg);
        const bool ok = info.backend == EASEL_BACKEND_NULL;
        easel_shutdown();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "Attempting to initialize OpenGL(.|\n)*Ignoring CPU adapter");
}

// A frame that only clears shows the GX clear colour; its screenshot of a 3-pixel-wide frame (rows of
// 12 bytes copied with a pitch of 256) holds exactly that colour.
TEST_F(DisplayTest, ClearOnlyFrameAndItsScreenshot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        start_with_framebuffer(dir, 3, 2);
        bool ok = easel::webgpu::current_render_target().size.width == 3 &&
                  easel::webgpu::current_render_target().size.height == 2;
        easel::gx::g_gxState.clearColor[0] = 1.0f;
        easel::gx::g_gxState.clearColor[1] = 0.0f;
        easel::gx::g_gxState.clearColor[2] = 51.0f / 255.0f;
        const std::string shot = dir + "/shot.ppm";
        easel_request_screenshot(shot.c_str());
        run_frames(2);
        std::FILE* f = std::fopen(shot.c_str(), "rb");
        std::vector<uint8_t> bytes(64);
        const size_t n = f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
        if (f) std::fclose(f);
        const std::string header = "P6\n3 2\n255\n";
        ok = ok && n == header.size() + 18 && std::memcmp(bytes.data(), header.data(), header.size()) == 0;
        for (size_t i = 0; ok && i < 6; ++i) {
          const uint8_t* p = bytes.data() + header.size() + i * 3;
          ok = p[0] == 255 && p[1] == 0 && p[2] == 51;
        }
        if (!ok) std::fprintf(stderr, "screenshot %zu bytes\n", n);
        easel_shutdown();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Screenshots requested before one frame, as a range of game frames asks for them when the renderer runs
// a frame behind: none replaces another; each is written whole by a frame of its own, nothing is lost.
TEST_F(DisplayTest, ScreenshotsRequestedBeforeOneFrameAreEachWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        start_with_framebuffer(dir, 3, 2);
        std::vector<std::string> shots;
        for (int frame = 17; frame <= 19; ++frame) shots.push_back(dir + "/s000" + std::to_string(frame) + ".ppm");
        for (const std::string& shot : shots) easel_request_screenshot(shot.c_str());
        const bool waited = easel::screenshot::waiting() == 3;
        for (int frame = 0; frame < 20 && easel::screenshot::pending(); ++frame) run_frames(1);
        bool ok = waited && easel::screenshot::lost() == 0 && !easel::screenshot::pending();
        for (const std::string& shot : shots) {
          std::error_code ec;
          const auto size = std::filesystem::file_size(shot, ec);
          if (ec || size != std::string("P6\n3 2\n255\n").size() + 18) {
            std::fprintf(stderr, "%s: %s\n", shot.c_str(), ec ? "missing" : "not whole");
            ok = false;
          }
        }
        if (!waited) std::fprintf(stderr, "%llu waiting\n", static_cast<unsigned long long>(easel::screenshot::waiting()));
        easel_shutdown();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// No more than 64 screenshots wait for frames (a window that is not drawn presents none): the next is
// refused, said and counted lost, and those waiting stay.
TEST_F(DisplayTest, AScreenshotBeyondThoseThatMayWaitIsSaidAndCountedLost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        // The requests wait before any device exists; the warning goes to standard error.
        for (int i = 0; i < 65; ++i) easel_request_screenshot((dir + "/s" + std::to_string(i) + ".ppm").c_str());
        const bool ok = easel::screenshot::lost() == 1 && easel::screenshot::waiting() == 64;
        if (!ok)
          std::fprintf(stderr, "lost %llu, waiting %llu\n", static_cast<unsigned long long>(easel::screenshot::lost()),
                       static_cast<unsigned long long>(easel::screenshot::waiting()));
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "Screenshot .*/s64.ppm not taken: 64 screenshots already wait for a frame");
}

// A screenshot path that cannot be opened says so.
TEST_F(DisplayTest, UnwritableScreenshotWarns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        EaselConfig cfg = test_config(dir, true);
        cfg.log_callback = print_all;
        easel_initialize(0, nullptr, &cfg);
        // Its folder would have to be made inside a file.
        std::fclose(std::fopen((dir + "/file").c_str(), "w"));
        easel_request_screenshot((dir + "/file/folder/shot.ppm").c_str());
        run_frames(2);
        easel_shutdown();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Screenshot could not be written: cannot open .*shot.ppm");
}

// The child of the next test: a screenshot request under a file size limit smaller than the picture.
static void screenshot_beyond_the_size_limit(const std::string& dir) {
  EaselConfig cfg = test_config(dir, true);
  cfg.log_callback = print_all;
  easel_initialize(0, nullptr, &cfg);
  run_frames(1);
  easel::gfx::render_worker::wait_idle();
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit small{};
  small.rlim_cur = small.rlim_max = 65536;
  setrlimit(RLIMIT_FSIZE, &small);
  const std::string shot = dir + "/full.ppm";
  easel_request_screenshot(shot.c_str());
  run_frames(2);
  easel::gfx::render_worker::wait_idle();
  bool ok = easel::screenshot::lost() == 1 && !easel::screenshot::pending();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("full.ppm", 0) == 0) ok = false;
  }
  if (!ok) std::fprintf(stderr, "lost %llu\n", static_cast<unsigned long long>(easel::screenshot::lost()));
  easel_shutdown();
  std::exit(ok ? 0 : 3);
}

// A screenshot whose file cannot be written whole (here the process's file size limit, as a full device
// would): nothing is left at its path or beside it, the warning says what was lost and the loss is counted.
TEST_F(DisplayTest, AScreenshotThatCannotBeWrittenWholeLeavesNothingAndIsCountedLost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(screenshot_beyond_the_size_limit(dir), ::testing::ExitedWithCode(0),
              "Screenshot could not be written to .*full.ppm: writing .*full.ppm.tmp-[0-9]+ failed: .*File too large");
}

// The child of the next test: screenshots at names where a link, pipes and an earlier file lie. The pipes
// are never opened: a screenshot that would wait on one is let go by the watch, which notes it.
static void screenshots_at_taken_names(const std::string& dir) {
  EaselConfig cfg = test_config(dir, true);
  easel_initialize(0, nullptr, &cfg);
  const std::string victim = dir + "/victim.txt";
  const std::string linked = dir + "/linked.ppm";
  const std::string piped = dir + "/piped.ppm";
  const std::string pipe = dir + "/pipe.ppm";
  const std::string again = dir + "/again.ppm";
  std::FILE* v = std::fopen(victim.c_str(), "w");
  std::fputs("keep", v);
  std::fclose(v);
  std::filesystem::create_symlink(victim, linked + ".tmp");
  mkfifo((piped + ".tmp").c_str(), 0600);
  mkfifo(pipe.c_str(), 0600);
  const tktest::PipeWatch watch({piped + ".tmp", pipe});
  for (const std::string& shot : {linked, piped, pipe, again}) easel_request_screenshot(shot.c_str());
  for (int frame = 0; frame < 20 && easel::screenshot::pending(); ++frame) run_frames(1);
  easel_request_screenshot(again.c_str());
  for (int frame = 0; frame < 20 && easel::screenshot::pending(); ++frame) run_frames(1);
  easel::gfx::render_worker::wait_idle();
  std::error_code ec;
  const auto size = [&](const std::string& p) { return std::filesystem::file_size(p, ec); };
  const bool kept = size(victim) == 4 && std::filesystem::is_symlink(linked + ".tmp");
  const bool written = size(linked) > 15 && size(piped) == size(linked) && size(again) == size(linked);
  const bool refused = std::filesystem::is_fifo(pipe) && easel::screenshot::lost() == 1 &&
                       logged("cannot open " + pipe + ": " + pipe + " is a named pipe, not a regular file");
  const bool said = logged("Screenshot " + again + " replaced an earlier file of that name") &&
                    !logged("Screenshot " + linked + " replaced");
  const bool untouched = watch.used().empty();
  std::fprintf(stderr, "kept %d written %d refused %d said %d pipes untouched %d\n", kept, written, refused, said,
               untouched);
  easel_shutdown();
  std::exit(kept && written && refused && said && untouched ? 0 : 3);
}

// A screenshot's temporary file is made new: a link at the old temporary name (to a file outside) is not
// written through and a pipe there does not hold the render worker; a pipe at the screenshot's own name is
// refused with a message; a screenshot that replaces an earlier file of its name says so.
TEST_F(DisplayTest, AScreenshotIsWrittenNewNeverThroughALinkOrIntoAPipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(screenshots_at_taken_names(dir), ::testing::ExitedWithCode(0),
              "kept 1 written 1 refused 1 said 1 pipes untouched 1");
}

namespace {
// Draws a full-target triangle at the depth its pipeline was made for (depth test Less, no writes).
void draw_at_depth(const void* data, WGPURenderPassEncoder pass, const easel::gfx::RenderPass&) {
  WGPURenderPipeline pipeline;
  uint32_t x;
  std::memcpy(&pipeline, data, sizeof pipeline);
  std::memcpy(&x, static_cast<const uint8_t*>(data) + 8, sizeof x);
  wgpuRenderPassEncoderSetScissorRect(pass, x, 0, 2, 3);
  wgpuRenderPassEncoderSetPipeline(pass, pipeline);
  wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

easel::webgpu::RenderPipeline depth_pipeline(float z) {
  using namespace easel::webgpu;
  const std::string wgsl = "@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {\n"
                           "  var p = array<vec2f, 3>(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));\n"
                           "  return vec4f(p[i], " + std::to_string(z) + ", 1.0);\n}\n"
                           "@fragment fn fs() -> @location(0) vec4f { return vec4f(0.0, 1.0, 0.0, 1.0); }\n";
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = {wgsl.data(), wgsl.size()};
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &src.chain;
  ShaderModule module(wgpuDeviceCreateShaderModule(g_device.get(), &md));
  WGPUColorTargetState target{};
  target.format = g_present_config.surface.format;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState frag{};
  frag.module = module.get();
  frag.entryPoint = sv("fs");
  frag.targetCount = 1;
  frag.targets = &target;
  WGPUDepthStencilState depth{};
  depth.format = g_present_config.depth_format;
  depth.depthWriteEnabled = WGPUOptionalBool_False;
  depth.depthCompare = WGPUCompareFunction_Less;
  depth.stencilFront.compare = depth.stencilBack.compare = WGPUCompareFunction_Always;
  WGPURenderPipelineDescriptor pd{};
  pd.vertex.module = module.get();
  pd.vertex.entryPoint = sv("vs");
  pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  pd.depthStencil = &depth;
  pd.multisample.count = g_present_config.msaa_samples;
  pd.multisample.mask = 0xFFFFFFFF;
  pd.fragment = &frag;
  return RenderPipeline(wgpuDeviceCreateRenderPipeline(g_device.get(), &pd));
}
} // namespace

// The first pass clears depth to 1 - Z / 16777215: with Z = 0xC00000 (0.25), a draw at 0.2 passes a
// "less" test and one at 0.3 does not.
TEST_F(DisplayTest, FirstPassClearsDepthFromTheGxClearDepth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        start_with_framebuffer(dir, 4, 3);
        easel::webgpu::RenderPipeline near = depth_pipeline(0.2f);
        easel::webgpu::RenderPipeline far = depth_pipeline(0.3f);
        easel::gx::g_gxState.clearColor[0] = 1.0f;
        easel::gx::g_gxState.clearColor[1] = 0.0f;
        easel::gx::g_gxState.clearColor[2] = 0.0f;
        easel::gx::g_gxState.clearDepth = 0xC00000;
        const std::string shot = dir + "/depth.ppm";
        easel_request_screenshot(shot.c_str());
        pump();
        bool ok = easel_begin_frame();
        uint8_t data[128] = {};
        WGPURenderPipeline p = near.get();
        std::memcpy(data, &p, sizeof p);
        easel::gfx::push_draw(draw_at_depth, data); // left half
        p = far.get();
        std::memcpy(data, &p, sizeof p);
        const uint32_t right = 2;
        std::memcpy(data + 8, &right, sizeof right);
        easel::gfx::push_draw(draw_at_depth, data);
        easel_end_frame();
        easel::gfx::render_worker::wait_idle();
        std::FILE* f = std::fopen(shot.c_str(), "rb");
        std::vector<uint8_t> bytes(64);
        const size_t n = f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
        if (f) std::fclose(f);
        const size_t h = std::string("P6\n4 3\n255\n").size();
        ok = ok && n == h + 36;
        for (uint32_t y = 0; ok && y < 3; ++y) {
          for (uint32_t x = 0; x < 4; ++x) {
            const uint8_t* px = bytes.data() + h + (y * 4 + x) * 3;
            const bool green = px[0] == 0 && px[1] == 255;
            const bool red = px[0] == 255 && px[1] == 0;
            ok = ok && (x < 2 ? green : red);
          }
        }
        if (!ok) std::fprintf(stderr, "ppm %zu bytes\n", n);
        easel_shutdown();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
