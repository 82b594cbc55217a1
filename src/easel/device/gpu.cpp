// The device layer's first half: WebGPU instance, adapter and device with their limits, features and toggles.
#include "easel/device/gpu.h"

#include "easel/device/dawn_cache.h"
#include "easel/device/gpu_prof.h"
#include "easel/device/webgpu_names.h"
#include "easel/frame/render_worker.h"
#include "easel/window.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace easel::webgpu {

// Builds the WebGPU objects for one backend attempt and keeps them in globals that the rest of the
// program shares. initialize goes from instance to surface, adapter, limits, features, toggles,
// device and queue, then hands over to presentation, the profiler and the render targets. It
// returns false at the first step that fails, and a later attempt reuses the instance and replaces
// the rest. The g_initialized flag links the stages: until it is set, device errors are warnings,
// afterwards they are fatal. shutdown clears that flag first and then releases everything in
// dependency order.
constexpr LogModule Log{"easel::gpu"};

Instance g_instance;
Adapter g_adapter;
WGPUAdapterInfo g_adapter_info{};
// The backend the chosen adapter reports, not the one requested. It is written once the software
// check has passed and keeps its last value after shutdown.
WGPUBackendType g_backend_type = WGPUBackendType_Undefined;
Device g_device;
Queue g_queue;
bool g_has_core_features = false;
bool g_has_dual_source_blending = false;
bool g_has_clip_distances = false;
// Goes up by one for each device created, even when a later step of that initialize fails.
// shutdown does not reset it, so a number saved under an earlier device cannot match a newer one.
std::atomic<uint64_t> g_device_generation{0};
bool g_has_bc_compression = false;
bool g_has_astc_compression = false;
bool g_has_texture_swizzle = false;
// Atomic because Dawn may call the error and device-lost callbacks from other threads while
// initialize or shutdown changes it.
std::atomic<bool> g_initialized{false};

// Defined with the surface code.
bool init_presentation(const EaselWindowSize& size);
bool init_render_targets(const EaselWindowSize& size);
void release_presentation();

namespace {

// Five seconds in nanoseconds, used separately for the adapter request and for the device request,
// so one attempt can wait up to ten seconds in these two calls.
constexpr uint64_t kWaitTimeoutNs = 5'000'000'000;

// Guards g_surface alone; the other globals here are not covered by it.
std::mutex g_surface_lock;
Surface g_surface;
bool g_headless = false;

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Like the other callbacks here, noexcept because Dawn calls it through a C function pointer and
// an exception must not unwind into its frames.
void on_dawn_message(WGPULoggingType type, WGPUStringView message, void*, void*) noexcept {
  Log.report(detail::dawn_message_level(type), "WebGPU message: {}", message);
}

// The split on g_initialized lets a backend that fails during setup be given up with a warning,
// while the same error in a running program is fatal.
void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void*, void*) noexcept {
  if (g_initialized.load()) {
    Log.fatal("WebGPU error {}: {}", static_cast<uint32_t>(type), message);
  }
  Log.report(EASEL_LOG_WARNING, "WebGPU error {}: {}", static_cast<uint32_t>(type), message);
}

void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void*, void*) noexcept {
  if (g_initialized.load()) {
    Log.fatal("Device lost: {}", message);
  }
  // Releasing the device at shutdown ends it this way too: that is no loss.
  if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) {
    return;
  }
  Log.report(EASEL_LOG_WARNING, "Device lost: {}", message);
}

// Fits the cache to Dawn's callback signature. The size-then-copy protocol passes straight
// through, so a null value must reach dawn_cache_load unchanged. The user data is unused because
// the cache functions take no context.
size_t cache_load(void const* key, size_t key_size, void* value, size_t value_size, void*) noexcept {
  return dawn_cache_load(key, key_size, value, value_size);
}

void cache_store(void const* key, size_t key_size, void const* value, size_t value_size, void*) noexcept {
  dawn_cache_store(key, key_size, value, value_size);
}

// Carries the result out of the adapter callback, which is a C function pointer and so cannot
// capture locals. It lives on the stack of initialize. The ran field tells a refused request from
// one whose callback did not run.
struct AdapterRequest {
  bool ran = false;
  WGPURequestAdapterStatus status{};
  std::string message;
};

struct DeviceRequest {
  bool ran = false;
};

// Blocks on a single future for at most timeout nanoseconds. A non-zero timeout works because the
// instance is created with timed waits enabled, and the one future passed here matches its maximum
// count of 1. Success means the future completed, not that the request was granted, so callers
// must still check for the object.
WGPUWaitStatus wait_for(WGPUFuture future, uint64_t timeout) {
  WGPUFutureWaitInfo info{future, 0};
  return wgpuInstanceWaitAny(g_instance.get(), 1, &info, timeout);
}

// Releases the strings Dawn allocated for the adapter info, then zeroes the struct. A second call
// therefore finds null pointers and frees nothing, which lets initialize and shutdown call it
// without tracking whether info was loaded.
void free_adapter_info() {
  if (g_adapter_info.vendor.data || g_adapter_info.device.data || g_adapter_info.description.data ||
      g_adapter_info.architecture.data) {
    wgpuAdapterInfoFreeMembers(g_adapter_info);
  }
  g_adapter_info = {};
}

std::string or_unknown(WGPUStringView v) {
  std::string s = fmt::format("{}", v);
  return s.empty() ? "Unknown" : s;
}

} // namespace

// Returns a copy taken under the lock, so the caller does not read g_surface while set_surface is
// swapping it on another thread.
Surface surface() {
  std::lock_guard lk(g_surface_lock);
  return g_surface;
}

bool has_surface() {
  std::lock_guard lk(g_surface_lock);
  return static_cast<bool>(g_surface);
}

void set_surface(Surface s) {
  Surface old;
  {
    std::lock_guard lk(g_surface_lock);
    // The exchange makes the swap one step under the lock: readers see either the old surface or
    // the new one. An empty argument clears it.
    old = std::exchange(g_surface, std::move(s));
  }
  // `old` is released outside the lock.
}

bool headless() { return g_headless; }

// Asks the device, not the adapter, since the device is held to the limits it was created with.
// Returns 0 without a device or when the query fails, so callers must treat 0 as unknown.
uint32_t max_texture_side() {
  WGPULimits limits{};
  if (!g_device || wgpuDeviceGetLimits(g_device.get(), &limits) != WGPUStatus_Success) return 0;
  return limits.maxTextureDimension2D;
}

// Answers from the build platform alone and does not check that a driver or adapter exists. Apple
// builds accept Metal and null; Windows adds both Direct3D versions to Vulkan, OpenGL, OpenGL ES
// and null. A backend that to_wgpu_backend can map may still be refused here.
bool platform_has_backend(EaselBackend backend) {
  switch (backend) {
#if defined(_WIN32)
  case EASEL_BACKEND_D3D11:
  case EASEL_BACKEND_D3D12:
#elif defined(__APPLE__)
  case EASEL_BACKEND_METAL:
#endif
#if !defined(__APPLE__)
  case EASEL_BACKEND_VULKAN:
  case EASEL_BACKEND_OPENGL:
  case EASEL_BACKEND_OPENGLES:
#endif
  case EASEL_BACKEND_NULL: return true;
  default: return false;
  }
}

namespace detail {

// Checks from the firmest evidence to the weakest: the reported type, then known ids, then names.
// The result decides both whether initialize accepts the adapter and whether robustness stays on.
bool is_software_adapter(const WGPUAdapterInfo& info) {
  if (info.adapterType == WGPUAdapterType_CPU) return true;
  // Google's SwiftShader, Mesa's software drivers, Microsoft's WARP.
  if ((info.vendorID == 0x1AE0 && info.deviceID == 0xC0DE) || info.vendorID == 0x10005 ||
      (info.vendorID == 0x1414 && info.deviceID == 0x8C)) {
    return true;
  }
  static const char* const kNames[] = {"llvmpipe", "lavapipe", "softpipe", "swiftshader", "software rasterizer",
                                       "basic render driver"};
  for (WGPUStringView v : {info.vendor, info.architecture, info.device, info.description}) {
    std::string text = fmt::format("{}", v);
    // Lower-cases the text so that "Microsoft Basic Render Driver" matches "basic render driver";
    // entries in kNames must therefore be lower case. The unsigned char parameter matters because
    // tolower is undefined for negative values, which non-ASCII bytes can give as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* name : kNames) {
      if (text.find(name) != std::string::npos) return true;
    }
  }
  return false;
}

EaselLogLevel dawn_message_level(WGPULoggingType type) {
  switch (type) {
  case WGPULoggingType_Verbose: return EASEL_LOG_DEBUG;
  case WGPULoggingType_Info: return EASEL_LOG_INFO;
  case WGPULoggingType_Warning: return EASEL_LOG_WARNING;
  case WGPULoggingType_Error: return EASEL_LOG_ERROR;
  default: return EASEL_LOG_WARNING; // a kind this build does not know is no reason to abort
  }
}

// Returns pointers to string literals, so the names outlive the vector. The pointer array belongs
// to the vector, which the caller must keep alive until the device request has been made.
std::vector<const char*> device_toggles(bool cpu_adapter) {
  // Robustness stays on for software adapters, and validation stays on unless a diagnostic run
  // turns it off explicitly.
  std::vector<const char*> enabled = {"use_dxc"};
  if (!cpu_adapter) enabled.push_back("disable_robustness");
  enabled.insert(enabled.end(), {"use_user_defined_labels_in_backend", "disable_symbol_renaming",
                                 "enable_immediate_error_handling", "gl_allow_context_on_multi_threads"});
  if (env_set("EASEL_GPU_PROFILE")) enabled.push_back("allow_unsafe_apis");
  // An unset variable or "1" keeps validation. atoi also gives 0 for text that is not a number, so
  // "off" skips validation just as "0" does.
  if (const char* v = std::getenv("EASEL_DAWN_VALIDATION"); v != nullptr && std::atoi(v) == 0) {
    enabled.push_back("skip_validation");
  }
  return enabled;
}

} // namespace detail

WGPUBackendType to_wgpu_backend(EaselBackend backend) {
  switch (backend) {
  case EASEL_BACKEND_D3D11: return WGPUBackendType_D3D11;
  case EASEL_BACKEND_D3D12: return WGPUBackendType_D3D12;
  case EASEL_BACKEND_METAL: return WGPUBackendType_Metal;
  case EASEL_BACKEND_VULKAN: return WGPUBackendType_Vulkan;
  case EASEL_BACKEND_OPENGL: return WGPUBackendType_OpenGL;
  case EASEL_BACKEND_OPENGLES: return WGPUBackendType_OpenGLES;
  case EASEL_BACKEND_WEBGPU: return WGPUBackendType_WebGPU;
  // The null backend and any unlisted value both end here. That matters in initialize, where null
  // may run without a surface and is exempt from the software adapter check.
  default: return WGPUBackendType_Null;
  }
}

bool create_log_enabled() {
  // Read once, on the first call, and then fixed for the process. CreateTimer depends on this: the
  // constructor and finish see the same answer, so finish cannot subtract a start that was left at
  // 0.
  static const bool enabled = env_set("EASEL_CREATE_LOG");
  return enabled;
}

CreateTimer::CreateTimer(const char* l) : label(l), start(0) {
  if (create_log_enabled()) {
    start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  }
}

void CreateTimer::finish() {
  if (!create_log_enabled()) return;
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  double ms = static_cast<double>(now - start) / 1e6;
  // Short creations are left out to keep the log readable: 400,000 ns is 0.4 ms and stays silent,
  // 1,250,000 ns is logged as 1.25 ms. The thread number is the low 16 bits of a hash, enough to
  // tell threads apart in a log but not guaranteed unique.
  if (ms >= 0.5) {
    Log.report(EASEL_LOG_INFO, "create: {} took {:.2f} ms (thread {:x})", label, ms,
               std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xFFFF);
  }
}

// May be called again with another backend after it returns false. A failed attempt leaves what it
// had created in the globals, where the next attempt replaces it or shutdown releases it.
bool initialize(EaselBackend backend, bool allow_cpu_adapter) {
  // The instance, kept across attempts.
  if (!g_instance) {
    Log.report(EASEL_LOG_INFO, "Creating WebGPU instance");
    static const char* const kInstanceToggles[] = {"allow_unsafe_apis"};
    WGPUDawnTogglesDescriptor toggles{};
    toggles.chain.sType = WGPUSType_DawnTogglesDescriptor;
    toggles.enabledToggleCount = 1;
    toggles.enabledToggles = kInstanceToggles;
    WGPUInstanceDescriptor desc{};
    desc.nextInChain = &toggles.chain;
    // Without this capability Dawn rejects the non-zero timeouts that wait_for passes.
    desc.capabilities.timedWaitAnyEnable = 1;
    desc.capabilities.timedWaitAnyMaxCount = 1;
    g_instance.reset(wgpuCreateInstance(&desc));
    if (!g_instance) {
      Log.report(EASEL_LOG_ERROR, "Failed to create WebGPU instance");
      return false;
    }
  }

  // The requested backend and the window's surface. The null backend needs none: on a window
  // without a native handle (headless) it runs without presenting.
  const WGPUBackendType requested = to_wgpu_backend(backend);
  Log.report(EASEL_LOG_INFO, "Attempting to initialize {}", name_of(requested));
  // Cleared on each attempt, since an earlier null attempt may have set it and this backend may
  // present.
  g_headless = false;
  if (requested == WGPUBackendType_Null && !window_has_native_handle(window::get_sdl_window())) {
    Log.report(EASEL_LOG_INFO, "The window has no native handle ({}); the null backend runs without presenting",
               SDL_GetError());
    // Drops a surface left by an earlier attempt, so has_surface reports false and the adapter
    // request below is made without one.
    set_surface({});
    g_headless = true;
  } else if (!create_surface()) {
    return false;
  }
  // A local copy, because the adapter options hold a raw handle taken from it. It is empty when
  // headless, which gives a null compatibleSurface.
  const Surface compatible = surface();

  // The adapter.
  WGPURequestAdapterOptions opts{};
  // Accepts adapters that cannot offer full core WebGPU. Whether this one can is found later, from
  // CoreFeaturesAndLimits in the feature loop.
  opts.featureLevel = WGPUFeatureLevel_Compatibility;
  opts.powerPreference = WGPUPowerPreference_HighPerformance;
  opts.forceFallbackAdapter = 0;
  opts.backendType = requested;
  opts.compatibleSurface = compatible.get();
  Log.report(EASEL_LOG_INFO,
             "Requesting adapter\n  Feature level: {}\n  Power preference: {}\n  Backend: {}\n  Compatible surface: {}",
             name_of(opts.featureLevel), name_of(opts.powerPreference), name_of(requested),
             opts.compatibleSurface ? "true" : "false");
  AdapterRequest areq;
  WGPURequestAdapterCallbackInfo acb{};
  // The callback runs only inside wait_for, on this thread, so it can write areq and g_adapter
  // without a lock.
  acb.mode = WGPUCallbackMode_WaitAnyOnly;
  acb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* u1,
                    void*) noexcept {
    auto* r = static_cast<AdapterRequest*>(u1);
    r->ran = true;
    r->status = status;
    r->message = fmt::format("{}", message);
    if (status == WGPURequestAdapterStatus_Success) {
      g_adapter.reset(adapter);
    } else {
      Log.report(EASEL_LOG_WARNING, "Adapter request failed: {}: {}", name_of(status), r->message);
      if (adapter) wgpuAdapterRelease(adapter);
    }
  };
  acb.userdata1 = &areq;
  // Emptied before the request so that an adapter from an earlier attempt cannot pass the check
  // below when this request fails.
  g_adapter.reset();
  const WGPUWaitStatus wait = wait_for(wgpuInstanceRequestAdapter(g_instance.get(), &opts, acb), kWaitTimeoutNs);
  if (wait != WGPUWaitStatus_Success) {
    if (areq.ran) {
      Log.report(EASEL_LOG_ERROR, "Failed to create adapter: wait status {}, request status {}, message: {}",
                 name_of(wait), name_of(areq.status), areq.message);
    } else {
      Log.report(EASEL_LOG_ERROR, "Failed to create adapter: wait status {}, request callback did not complete",
                 name_of(wait));
    }
    return false;
  }
  // Reached when the wait succeeded but the request itself was refused: the callback ran and left
  // g_adapter empty.
  if (!g_adapter) {
    if (areq.ran) {
      Log.report(EASEL_LOG_ERROR, "Failed to create adapter: request status {}, message: {}", name_of(areq.status),
                 areq.message);
    } else {
      Log.report(EASEL_LOG_ERROR, "Failed to create adapter: request callback did not complete");
    }
    return false;
  }

  // Adapter info; a software adapter only when allowed (or for the null backend).
  free_adapter_info();
  wgpuAdapterGetInfo(g_adapter.get(), &g_adapter_info);
  const std::string device_name = or_unknown(g_adapter_info.device);
  const std::string description = or_unknown(g_adapter_info.description);
  const bool cpu_adapter = detail::is_software_adapter(g_adapter_info);
  if (cpu_adapter && requested != WGPUBackendType_Null && !allow_cpu_adapter) {
    Log.report(EASEL_LOG_WARNING, "Ignoring CPU adapter: {}", device_name);
    free_adapter_info();
    g_adapter.reset();
    return false;
  }
  g_backend_type = g_adapter_info.backendType;
  Log.report(EASEL_LOG_INFO, "Graphics adapter information\n  API: {}\n  Device: {} ({})\n  Driver: {}",
             name_of(g_backend_type), device_name, name_of(g_adapter_info.adapterType), description);

  // Limits.
  WGPULimits adapter_limits{};
  std::memset(&adapter_limits, 0xFF, sizeof adapter_limits); // the header's "undefined" values
  // The fill with 0xFF also hit the chain pointer, which Dawn would follow, so it has to be nulled
  // in both structs.
  adapter_limits.nextInChain = nullptr;
  wgpuAdapterGetLimits(g_adapter.get(), &adapter_limits);
  WGPULimits limits{};
  std::memset(&limits, 0xFF, sizeof limits);
  limits.nextInChain = nullptr;
  // A limit reported as 0 is turned into "undefined", which asks for the default rather than for
  // zero. Any other value passes through, so the device gets the adapter's full texture sizes:
  // 16384 stays 16384.
  auto defined = [](uint32_t v) { return v == 0 ? WGPU_LIMIT_U32_UNDEFINED : v; };
  limits.maxTextureDimension1D = defined(adapter_limits.maxTextureDimension1D);
  limits.maxTextureDimension2D = defined(adapter_limits.maxTextureDimension2D);
  limits.maxTextureDimension3D = defined(adapter_limits.maxTextureDimension3D);
  limits.maxTextureArrayLayers = defined(adapter_limits.maxTextureArrayLayers);
  limits.maxStorageBuffersPerShaderStage = 2;
  // For alignments a smaller number is the stronger demand, and asking for less than the adapter
  // supports fails the device. The maximum respects that and keeps a floor: an adapter value of
  // 256 stays 256, while 32 becomes 64. An undefined value is the largest uint32_t, so it survives
  // and selects the default.
  limits.minUniformBufferOffsetAlignment = std::max<uint32_t>(adapter_limits.minUniformBufferOffsetAlignment, 64);
  limits.minStorageBufferOffsetAlignment = std::max<uint32_t>(adapter_limits.minStorageBufferOffsetAlignment, 16);
  // 64 bytes of immediates for the GX shaders, but never more than the adapter has: asking for more
  // fails the whole device (the software Vulkan driver offers 16).
  limits.maxImmediateSize = std::min<uint32_t>(64, adapter_limits.maxImmediateSize);
  // Compatibility mode counts storage buffers per stage as well, so the 2 asked for above is
  // repeated for the vertex and fragment stages. The struct is only linked into limits, so it must
  // stay in scope until the device request.
  WGPUCompatibilityModeLimits compat{};
  compat.chain.sType = WGPUSType_CompatibilityModeLimits;
  compat.maxStorageBuffersInVertexStage = 2;
  compat.maxStorageBuffersInFragmentStage = 2;
  compat.maxStorageTexturesInVertexStage = WGPU_LIMIT_U32_UNDEFINED;
  compat.maxStorageTexturesInFragmentStage = WGPU_LIMIT_U32_UNDEFINED;
  limits.nextInChain = &compat.chain;
  Log.report(EASEL_LOG_INFO,
             "Using limits:\n  maxTextureDimension1D: {}\n  maxTextureDimension2D: {}\n  maxTextureDimension3D: {}\n"
             "  maxTextureArrayLayers: {}\n  maxStorageBuffersPerShaderStage: {}\n"
             "  minUniformBufferOffsetAlignment: {}\n  minStorageBufferOffsetAlignment: {}\n  maxImmediateSize: {}",
             limits.maxTextureDimension1D, limits.maxTextureDimension2D, limits.maxTextureDimension3D,
             limits.maxTextureArrayLayers, limits.maxStorageBuffersPerShaderStage,
             limits.minUniformBufferOffsetAlignment, limits.minStorageBufferOffsetAlignment, limits.maxImmediateSize);

  // Features.
  g_has_core_features = g_has_dual_source_blending = g_has_clip_distances = false;
  g_has_bc_compression = g_has_astc_compression = g_has_texture_swizzle = false;
  const bool no_clip = env_set("EASEL_NO_CLIP_DISTANCES");
  const bool timing = env_set("EASEL_ENH_GPU_TIMING") || env_set("EASEL_EFB_BLEND6_TIMING") ||
                      env_set("EASEL_GPU_PROFILE");
  std::vector<WGPUFeatureName> required;
  WGPUSupportedFeatures supported{};
  wgpuAdapterGetFeatures(g_adapter.get(), &supported);
  // Each flag set here goes with an entry in required, since a device can use only the features
  // requested for it. Keep the two together when adding a feature, or code that trusts the flag
  // will fail validation.
  for (size_t i = 0; i < supported.featureCount; ++i) {
    const WGPUFeatureName f = supported.features[i];
    switch (f) {
    case WGPUFeatureName_CoreFeaturesAndLimits: g_has_core_features = true; required.push_back(f); break;
    case WGPUFeatureName_TextureCompressionBC: g_has_bc_compression = true; required.push_back(f); break;
    case WGPUFeatureName_TextureCompressionASTC: g_has_astc_compression = true; required.push_back(f); break;
    case WGPUFeatureName_DualSourceBlending: g_has_dual_source_blending = true; required.push_back(f); break;
    case WGPUFeatureName_ClipDistances:
      if (!no_clip) {
        g_has_clip_distances = true;
        required.push_back(f);
      }
      break;
    case WGPUFeatureName_TimestampQuery:
      // Requested only when one of the three timing variables is set, even if the adapter has it.
      // No flag records it.
      if (timing) required.push_back(f);
      break;
    default: break;
    }
  }
  // Frees Dawn's list. required holds copied enum values, so it stays valid.
  wgpuSupportedFeaturesFreeMembers(supported);
  // Makes Dawn synchronize calls on the device itself, so several threads can use it. The
  // environment variable turns this off for comparison.
  if (wgpuAdapterHasFeature(g_adapter.get(), WGPUFeatureName_ImplicitDeviceSynchronization) &&
      !env_set("EASEL_NO_DEVICE_SYNC")) {
    required.push_back(WGPUFeatureName_ImplicitDeviceSynchronization);
    Log.report(EASEL_LOG_INFO, "Implicit device synchronization on");
  }
  std::string feature_list;
  for (WGPUFeatureName f : required) feature_list += fmt::format("\n  {}", name_of(f));
  Log.report(EASEL_LOG_INFO, "Enabling features: {}", feature_list);

  // Device toggles.
  const std::vector<const char*> enabled = detail::device_toggles(cpu_adapter);
  // Turning off timestamp_quantization keeps GPU timestamps at full resolution instead of rounding
  // them. The count of 2 set below must follow the length of this array.
  static const char* const kDisabled[] = {"timestamp_quantization", "use_spirv_reconvergence_mode"};
  WGPUDawnTogglesDescriptor toggles{};
  toggles.chain.sType = WGPUSType_DawnTogglesDescriptor;
  toggles.enabledToggleCount = enabled.size();
  toggles.enabledToggles = enabled.data();
  toggles.disabledToggleCount = 2;
  toggles.disabledToggles = kDisabled;

  // Dawn's persistent cache.
  WGPUDawnCacheDeviceDescriptor cache{};
  cache.chain.sType = WGPUSType_DawnCacheDeviceDescriptor;
  cache.isolationKey = {"", 0};
  cache.loadDataFunction = cache_load;
  cache.storeDataFunction = cache_store;
  // Completes the chain from device descriptor to toggles to cache. All three are locals that must
  // live until wgpuAdapterRequestDevice is called.
  toggles.chain.next = &cache.chain;

  // The device.
  WGPUDeviceDescriptor ddesc{};
  ddesc.nextInChain = &toggles.chain;
  ddesc.requiredFeatureCount = required.size();
  ddesc.requiredFeatures = required.data();
  ddesc.requiredLimits = &limits;
  // Lets Dawn report a loss whenever it happens, possibly on another thread, instead of only while
  // this code waits on a future.
  ddesc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
  ddesc.deviceLostCallbackInfo.callback = on_device_lost;
  ddesc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
  WGPURequestDeviceCallbackInfo dcb{};
  dcb.mode = WGPUCallbackMode_WaitAnyOnly;
  dcb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void*,
                    void*) noexcept {
    if (status == WGPURequestDeviceStatus_Success) {
      g_device.reset(device);
    } else {
      Log.report(EASEL_LOG_WARNING, "Device request failed: {}", message);
      if (device) wgpuDeviceRelease(device);
    }
  };
  // As with the adapter, the old device goes first, so the check after the wait sees only what
  // this request produced.
  g_device.reset();
  const WGPUWaitStatus dwait = wait_for(wgpuAdapterRequestDevice(g_adapter.get(), &ddesc, dcb), kWaitTimeoutNs);
  if (dwait != WGPUWaitStatus_Success) {
    Log.report(EASEL_LOG_ERROR, "Failed to create device: {}", name_of(dwait));
    return false;
  }
  if (!g_device) return false;
  g_device_generation.fetch_add(1, std::memory_order_acq_rel);

  // Dawn's messages and the queue.
  WGPULoggingCallbackInfo logging{};
  logging.callback = on_dawn_message;
  wgpuDeviceSetLoggingCallback(g_device.get(), logging);
  g_queue.reset(wgpuDeviceGetQueue(g_device.get()));

  // Presentation and render targets.
  const EaselWindowSize size = window::get_window_size();
  if (!init_presentation(size)) return false;
  gpu_prof::initialize();
  if (!init_render_targets(size)) return false;

  // Set last, so that an error in any step above stays a warning and the caller can still try
  // another backend.
  g_initialized.store(true);
  return true;
}

void shutdown() {
  // Cleared before anything is released: dropping the device triggers on_device_lost, which would
  // otherwise report a normal exit as a fatal loss.
  g_initialized.store(false);
  // Lets the render worker finish before the objects its work may use are released.
  gfx::render_worker::wait_idle();
  gpu_prof::shutdown();
  release_presentation();
  g_queue.reset();
  set_surface({});
  g_headless = false;
  // Released after the profiler, presentation and queue that depend on it, and before the adapter
  // and instance it came from.
  g_device.reset();
  free_adapter_info();
  g_adapter.reset();
  g_instance.reset();
  // Comes last because Dawn can call the load and store callbacks for as long as the device
  // exists.
  close_dawn_cache();
}

} // namespace easel::webgpu
