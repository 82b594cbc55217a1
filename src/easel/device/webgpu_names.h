// Names of WebGPU enumerators for log texts; unknown values give an empty string.
#pragma once

#include <webgpu/webgpu.h>

namespace easel::webgpu {

const char* name_of(WGPUBackendType value);
const char* name_of(WGPUFeatureLevel value);
const char* name_of(WGPUPowerPreference value);
const char* name_of(WGPURequestAdapterStatus value);
const char* name_of(WGPUWaitStatus value);
const char* name_of(WGPUAdapterType value);
const char* name_of(WGPUFeatureName value);
const char* name_of(WGPUPresentMode value);
const char* name_of(WGPUTextureFormat value);
const char* name_of(WGPUSurfaceGetCurrentTextureStatus value);
const char* name_of(WGPUErrorType value);
const char* name_of(WGPUStatus value);

} // namespace easel::webgpu
