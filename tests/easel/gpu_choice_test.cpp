// Surface format, present mode, MSAA count and present rectangle choices.
#include "easel/device/gpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace easel::webgpu;

// Checks the decisions the WebGPU layer takes about formats, present modes, sampling, scaling,
// toggles and adapters, using plain values and no window or device. Most tests run a table of
// cases through one function and print the case's name or inputs on a mismatch. The toggle test
// also changes an environment variable and clears it again. The backend test expects the answers
// of a platform that has Vulkan but neither Direct3D nor Metal.
TEST(GpuChoiceTest, SurfaceFormat) {
  struct Case {
    const char* name;
    std::vector<WGPUTextureFormat> offered;
    WGPUTextureFormat want;
  };
  // A linear 8-bit format is expected wherever it stands in the list. Without one the first
  // offered format is kept, and an empty list gives Undefined.
  const Case cases[] = {
      {"linear offered after sRGB",
       {WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_BGRA8Unorm},
       WGPUTextureFormat_BGRA8Unorm},
      {"sRGB without its linear form stays as offered",
       {WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_RGBA16Float},
       WGPUTextureFormat_BGRA8UnormSrgb},
      {"no 8-bit format", {WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGB10A2Unorm},
       WGPUTextureFormat_RGBA16Float},
      {"RGBA linear", {WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA8Unorm}, WGPUTextureFormat_RGBA8Unorm},
      {"none", {}, WGPUTextureFormat_Undefined},
  };
  for (const Case& c : cases) {
    // For the case with no formats data() may be null, so the function must go by the count and
    // not read the pointer.
    EXPECT_EQ(choose_surface_format(c.offered.data(), c.offered.size()), c.want) << c.name;
  }
}

TEST(GpuChoiceTest, PresentMode) {
  const WGPUPresentMode all[] = {WGPUPresentMode_Fifo, WGPUPresentMode_FifoRelaxed, WGPUPresentMode_Immediate,
                                 WGPUPresentMode_Mailbox};
  const WGPUPresentMode fifo_only[] = {WGPUPresentMode_Fifo};
  // With the third argument true, FifoRelaxed is preferred and Fifo is the fallback. With it
  // false, the same list gives Mailbox on D3D12 but Immediate on Metal, so the backend takes part
  // in the choice.
  EXPECT_EQ(choose_present_mode(all, 4, true, WGPUBackendType_Vulkan), WGPUPresentMode_FifoRelaxed);
  EXPECT_EQ(choose_present_mode(fifo_only, 1, true, WGPUBackendType_Vulkan), WGPUPresentMode_Fifo);
  EXPECT_EQ(choose_present_mode(all, 4, false, WGPUBackendType_D3D12), WGPUPresentMode_Mailbox);
  EXPECT_EQ(choose_present_mode(all, 4, false, WGPUBackendType_Metal), WGPUPresentMode_Immediate);
  EXPECT_EQ(choose_present_mode(fifo_only, 1, false, WGPUBackendType_Vulkan), WGPUPresentMode_Fifo);
  // Fifo is the answer even when there is no list to read.
  EXPECT_EQ(choose_present_mode(nullptr, 0, false, WGPUBackendType_Vulkan), WGPUPresentMode_Fifo);
}

TEST(GpuChoiceTest, SampleCount) {
  struct Case {
    uint32_t request;
    bool core;
    WGPUBackendType backend;
    uint32_t count, mask;
  };
  // Each mask bit has the value of the sample count it allows: 5 is 1 and 4, 15 is 1, 2, 4 and 8.
  // The result is the largest allowed count not above the request, so 6 with mask 15 gives 4 and 2
  // with mask 5 gives 1. A request of 0 still gives 1. Without core support, or on the null
  // backend, only 1 is allowed.
  const Case cases[] = {
      {6, true, WGPUBackendType_D3D12, 4, 15}, {8, true, WGPUBackendType_Vulkan, 4, 5},
      {2, true, WGPUBackendType_Vulkan, 1, 5}, {4, false, WGPUBackendType_Vulkan, 1, 1},
      {0, true, WGPUBackendType_Vulkan, 1, 5}, {4, true, WGPUBackendType_Null, 1, 1},
      {3, true, WGPUBackendType_D3D12, 2, 15},
  };
  for (const Case& c : cases) {
    SampleCountChoice got = choose_sample_count(c.request, c.core, c.backend);
    EXPECT_EQ(got.count, c.count) << c.request;
    EXPECT_EQ(got.mask, c.mask) << c.request;
  }
}

TEST(GpuChoiceTest, PresentRect) {
  // The smaller of the two scales wins: 1920/640 is 3 and 1080/480 is 2.25, giving 1440 x 1080.
  // The 480 columns left over are split into 240 on each side.
  Viewport a = fit_present_rect(1920, 1080, 640, 480);
  EXPECT_EQ(a.x, 240);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.width, 1440);
  EXPECT_EQ(a.height, 1080);
  // Here the width limits the scale to 2, so the picture is 960 high and the remaining 64 rows
  // leave 32 above it.
  Viewport b = fit_present_rect(1280, 1024, 640, 480);
  EXPECT_EQ(b.x, 0);
  EXPECT_EQ(b.y, 32);
  EXPECT_EQ(b.width, 1280);
  EXPECT_EQ(b.height, 960);
  // A window without width, such as a minimized one, must give an empty rectangle and not a
  // division by zero; its depth range is zero as well.
  Viewport z = fit_present_rect(0, 1024, 640, 480);
  EXPECT_EQ(z.width, 0);
  EXPECT_EQ(z.max_depth, 0);
  EXPECT_EQ(to_wgpu_backend(EASEL_BACKEND_NULL), WGPUBackendType_Null);
  EXPECT_EQ(to_wgpu_backend(EASEL_BACKEND_AUTO), WGPUBackendType_Null);
  EXPECT_EQ(to_wgpu_backend(EASEL_BACKEND_VULKAN), WGPUBackendType_Vulkan);
}

// The blit samples the frame straight into the present rectangle unless area averaging has a
// scale to average over.
TEST(GpuChoiceTest, PresentResamplePassOnlyForAreaAveragingAtAnotherSize) {
  // Mode 1 is area averaging. The size is compared after rounding, so 639.6 x 480.4 still counts
  // as 640 x 480 and needs no pass. A difference in height alone is enough to need one, while an
  // empty rectangle needs none.
  struct Case {
    uint32_t mode, frame_w, frame_h;
    Viewport rect;
    bool needed;
  } cases[] = {
      {0, 640, 480, {0, 0, 640, 480, 0, 1}, false},
      {0, 640, 480, {240, 0, 1440, 1080, 0, 1}, false},
      {1, 640, 480, {0, 0, 640, 480, 0, 1}, false},
      {1, 640, 480, {0, 0, 639.6f, 480.4f, 0, 1}, false},
      {1, 640, 480, {240, 0, 1440, 1080, 0, 1}, true},
      {1, 640, 480, {0, 0, 640, 240, 0, 1}, true},
      {1, 1, 1, {0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(present_resample_needed(c.mode, c.frame_w, c.frame_h, c.rect), c.needed)
        << c.mode << " " << c.rect.width << "x" << c.rect.height;
  }
}

TEST(GpuChoiceTest, DawnMessageLevels) {
  EXPECT_EQ(detail::dawn_message_level(WGPULoggingType_Verbose), EASEL_LOG_DEBUG);
  EXPECT_EQ(detail::dawn_message_level(WGPULoggingType_Info), EASEL_LOG_INFO);
  EXPECT_EQ(detail::dawn_message_level(WGPULoggingType_Warning), EASEL_LOG_WARNING);
  EXPECT_EQ(detail::dawn_message_level(WGPULoggingType_Error), EASEL_LOG_ERROR);
  EXPECT_EQ(detail::dawn_message_level(static_cast<WGPULoggingType>(77)), EASEL_LOG_WARNING)
      << "an unknown kind must not abort";
}

TEST(GpuChoiceTest, DeviceTogglesKeepValidationAndSoftwareRobustness) {
  // The toggles are C strings, so they are compared by text; comparing the pointers would only
  // compare addresses.
  auto has = [](const std::vector<const char*>& v, const char* name) {
    for (const char* t : v) {
      if (std::string(t) == name) return true;
    }
    return false;
  };
  // A value inherited from the shell would change the first checks, which expect validation to
  // stay on while the variable is unset.
  unsetenv("EASEL_DAWN_VALIDATION");
  EXPECT_FALSE(has(detail::device_toggles(true), "skip_validation"));
  EXPECT_FALSE(has(detail::device_toggles(true), "disable_robustness"));
  EXPECT_TRUE(has(detail::device_toggles(false), "disable_robustness"));
  struct Case {
    const char* value;
    bool skips;
  };
  // Nonzero numbers keep validation; 0 and a word that is no number skip it. Setting 0 therefore
  // differs from leaving the variable unset. The loop relies on device_toggles reading the
  // environment at each call.
  for (Case c : {Case{"0", true}, Case{"1", false}, Case{"", true}, Case{"yes", true}, Case{"2", false}}) {
    setenv("EASEL_DAWN_VALIDATION", c.value, 1);
    EXPECT_EQ(has(detail::device_toggles(true), "skip_validation"), c.skips) << "'" << c.value << "'";
  }
  // The environment belongs to the whole process, so the last value would otherwise reach later
  // tests.
  unsetenv("EASEL_DAWN_VALIDATION");
}

TEST(GpuChoiceTest, StringViewFormatter) {
  // WGPU_STRLEN marks a null-terminated string, whereas an explicit length cuts the text there.
  // Null data prints nothing, whatever length is given.
  EXPECT_EQ(fmt::format("[{}]", WGPUStringView{"abc", WGPU_STRLEN}), "[abc]");
  EXPECT_EQ(fmt::format("[{}]", WGPUStringView{"abcdef", 2}), "[ab]");
  EXPECT_EQ(fmt::format("[{}]", WGPUStringView{nullptr, 5}), "[]");
  // Width and precision apply as for any string: xyz is cut to x, then padded on the left to four
  // characters.
  EXPECT_EQ(fmt::format("[{:>4.1}]", WGPUStringView{"xyz", 3}), "[   x]");
}

TEST(GpuChoiceTest, SoftwareAdaptersAreCpuAdapters) {
  struct Case {
    const char* name;
    WGPUAdapterType type;
    uint32_t vendor_id, device_id;
    const char* vendor;
    const char* device;
    const char* description;
    bool software;
  };
  // The reported type does not settle the matter: many drivers say Unknown, and one SwiftShader
  // case claims to be an integrated GPU. The word Mesa is not enough either, since the last case
  // has it in its texts and is still hardware.
  const Case cases[] = {
      {"reported as CPU", WGPUAdapterType_CPU, 0, 0, "", "", "", true},
      {"llvmpipe through OpenGL", WGPUAdapterType_Unknown, 0, 0, "Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)",
       "4.5 (Core Profile) Mesa 22.3.6", true},
      {"lavapipe", WGPUAdapterType_Unknown, 0x10005, 0, "", "", "", true},
      {"SwiftShader by id", WGPUAdapterType_Unknown, 0x1AE0, 0xC0DE, "", "", "", true},
      {"SwiftShader by name", WGPUAdapterType_IntegratedGPU, 0, 0, "", "SwiftShader Device (Subzero)", "", true},
      {"WARP", WGPUAdapterType_Unknown, 0x1414, 0x8C, "", "Microsoft Basic Render Driver", "", true},
      {"a discrete GPU", WGPUAdapterType_DiscreteGPU, 0x10DE, 0x2204, "NVIDIA", "GeForce RTX 3090", "535.104", false},
      {"an integrated GPU on Mesa's GL", WGPUAdapterType_Unknown, 0, 0, "Intel", "Mesa Intel(R) UHD Graphics 620",
       "4.6 (Core Profile) Mesa 23.1", false},
  };
  for (const Case& c : cases) {
    WGPUAdapterInfo info{};
    info.adapterType = c.type;
    info.vendorID = c.vendor_id;
    info.deviceID = c.device_id;
    // These views point at the table's string literals, which outlive the call.
    info.vendor = {c.vendor, WGPU_STRLEN};
    info.device = {c.device, WGPU_STRLEN};
    info.description = {c.description, WGPU_STRLEN};
    EXPECT_EQ(detail::is_software_adapter(info), c.software) << c.name;
  }
}

TEST(GpuChoiceTest, OnlyThisPlatformsBackendsAreTried) {
  EXPECT_FALSE(platform_has_backend(EASEL_BACKEND_D3D12));
  EXPECT_FALSE(platform_has_backend(EASEL_BACKEND_D3D11));
  EXPECT_FALSE(platform_has_backend(EASEL_BACKEND_METAL));
  EXPECT_TRUE(platform_has_backend(EASEL_BACKEND_VULKAN));
  EXPECT_TRUE(platform_has_backend(EASEL_BACKEND_NULL));
  size_t n = 0;
  const EaselBackend* order = easel_get_available_backends(&n);
  // A wrong count ends the test here, before the two entries are read. Vulkan must come ahead of
  // the null backend, which draws nothing through WebGPU.
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(order[0], EASEL_BACKEND_VULKAN);
  EXPECT_EQ(order[1], EASEL_BACKEND_NULL);
}
