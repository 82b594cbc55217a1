// Names of WebGPU enumerators for log texts (the C header's names without prefix).
#include "easel/device/webgpu_names.h"

namespace easel::webgpu {

// Turns WebGPU enumerator values into text, with one overload per enum type, so the static type of
// the argument picks the table; a plain integer does not convert to these enums and must be cast
// first. Each overload is a single switch that returns string literals, so the pointer is never
// null, stays valid for the whole run and must not be freed. A value without a case gives an empty
// string, which a caller can test by its first character. There is no shared state, so calls from
// several threads need no lock.
const char* name_of(WGPUBackendType value) {
  switch (value) {
  case WGPUBackendType_Undefined: return "Undefined";
  case WGPUBackendType_Null: return "Null";
  case WGPUBackendType_WebGPU: return "WebGPU";
  case WGPUBackendType_D3D11: return "D3D11";
  case WGPUBackendType_D3D12: return "D3D12";
  case WGPUBackendType_Metal: return "Metal";
  case WGPUBackendType_Vulkan: return "Vulkan";
  case WGPUBackendType_OpenGL: return "OpenGL";
  case WGPUBackendType_OpenGLES: return "OpenGLES";
  // This branch also quiets the usual compiler warning about enumerators without a case. A value
  // that a newer header adds therefore builds without notice and logs as an empty text until a
  // case is added.
  default: return "";
  }
}

// "Undefined" is a real enumerator with its own text, so a log can tell a level that was left
// unset from a number this table does not know, which gives an empty string.
const char* name_of(WGPUFeatureLevel value) {
  switch (value) {
  case WGPUFeatureLevel_Undefined: return "Undefined";
  case WGPUFeatureLevel_Compatibility: return "Compatibility";
  case WGPUFeatureLevel_Core: return "Core";
  default: return "";
  }
}

// The value is a hint given when an adapter is requested, so the text tells what was asked for and
// not which kind of adapter was found; the WGPUAdapterType overload names the latter.
const char* name_of(WGPUPowerPreference value) {
  switch (value) {
  case WGPUPowerPreference_Undefined: return "Undefined";
  case WGPUPowerPreference_LowPower: return "LowPower";
  case WGPUPowerPreference_HighPerformance: return "HighPerformance";
  default: return "";
  }
}

// Success has a text as well, so a caller can log the status without testing it first. "Error" is
// also what the wait, surface and WGPUStatus overloads return for their own error values, so a log
// line has to say which call it reports.
const char* name_of(WGPURequestAdapterStatus value) {
  switch (value) {
  case WGPURequestAdapterStatus_Success: return "Success";
  // Ends the request without a verdict on the hardware, unlike Unavailable, which says that no
  // adapter matches the request.
  case WGPURequestAdapterStatus_CallbackCancelled: return "CallbackCancelled";
  case WGPURequestAdapterStatus_Unavailable: return "Unavailable";
  case WGPURequestAdapterStatus_Error: return "Error";
  default: return "";
  }
}

const char* name_of(WGPUWaitStatus value) {
  switch (value) {
  case WGPUWaitStatus_Success: return "Success";
  // A timeout means that the wait ended before a future completed; the operation itself may still
  // finish later, so the text differs from the one for Error.
  case WGPUWaitStatus_TimedOut: return "TimedOut";
  case WGPUWaitStatus_Error: return "Error";
  default: return "";
  }
}

// This enum has no Undefined case. A value outside the four listed gives an empty string.
const char* name_of(WGPUAdapterType value) {
  switch (value) {
  case WGPUAdapterType_DiscreteGPU: return "DiscreteGPU";
  case WGPUAdapterType_IntegratedGPU: return "IntegratedGPU";
  case WGPUAdapterType_CPU: return "CPU";
  // "Unknown" is the text of an enumerator that an implementation can report, not the fallback of
  // this switch. Keep it apart from the default branch, or the two cases look alike in a log.
  case WGPUAdapterType_Unknown: return "Unknown";
  default: return "";
  }
}

// Lists standard features together with extensions of the Dawn implementation, so it builds only
// against a header that declares both. A renamed or removed enumerator stops the build here
// instead of giving a wrong text. The order of the cases has no effect on the result.
const char* name_of(WGPUFeatureName value) {
  switch (value) {
  case WGPUFeatureName_DepthClipControl: return "DepthClipControl";
  // The texture format overload returns the same text for the format of this name. The feature has
  // to be enabled on a device before that format can be used there.
  case WGPUFeatureName_Depth32FloatStencil8: return "Depth32FloatStencil8";
  case WGPUFeatureName_TimestampQuery: return "TimestampQuery";
  case WGPUFeatureName_TextureCompressionBC: return "TextureCompressionBC";
  // Sliced 3D support is a feature of its own beside the plain compression feature, so a device
  // that has both yields two separate names. ASTC below follows the same pattern.
  case WGPUFeatureName_TextureCompressionBCSliced3D: return "TextureCompressionBCSliced3D";
  case WGPUFeatureName_TextureCompressionETC2: return "TextureCompressionETC2";
  case WGPUFeatureName_TextureCompressionASTC: return "TextureCompressionASTC";
  case WGPUFeatureName_TextureCompressionASTCSliced3D: return "TextureCompressionASTCSliced3D";
  case WGPUFeatureName_IndirectFirstInstance: return "IndirectFirstInstance";
  case WGPUFeatureName_ShaderF16: return "ShaderF16";
  // Concerns rendering to the RG11B10Ufloat format. The format itself exists without the feature,
  // so its name in a log does not show that this feature is on.
  case WGPUFeatureName_RG11B10UfloatRenderable: return "RG11B10UfloatRenderable";
  case WGPUFeatureName_BGRA8UnormStorage: return "BGRA8UnormStorage";
  case WGPUFeatureName_Float32Filterable: return "Float32Filterable";
  case WGPUFeatureName_Float32Blendable: return "Float32Blendable";
  case WGPUFeatureName_ClipDistances: return "ClipDistances";
  case WGPUFeatureName_DualSourceBlending: return "DualSourceBlending";
  case WGPUFeatureName_Subgroups: return "Subgroups";
  case WGPUFeatureName_CoreFeaturesAndLimits: return "CoreFeaturesAndLimits";
  // Only the enum type and its underscore are cut from the enumerator. Prefixes such as Dawn,
  // Chromium or ANGLE belong to the name and stay, so a logged text can be searched for in the
  // header.
  case WGPUFeatureName_DawnInternalUsages: return "DawnInternalUsages";
  case WGPUFeatureName_DawnMultiPlanarFormats: return "DawnMultiPlanarFormats";
  case WGPUFeatureName_DawnNative: return "DawnNative";
  case WGPUFeatureName_ChromiumExperimentalTimestampQueryInsidePasses: return "ChromiumExperimentalTimestampQueryInsidePasses";
  case WGPUFeatureName_ImplicitDeviceSynchronization: return "ImplicitDeviceSynchronization";
  case WGPUFeatureName_TransientAttachments: return "TransientAttachments";
  case WGPUFeatureName_MSAARenderToSingleSampled: return "MSAARenderToSingleSampled";
  case WGPUFeatureName_D3D11MultithreadProtected: return "D3D11MultithreadProtected";
  case WGPUFeatureName_ANGLETextureSharing: return "ANGLETextureSharing";
  // The coherent and non-coherent variants are separate enumerators and need separate texts,
  // because they differ in whether overlapping fragments need explicit barriers.
  case WGPUFeatureName_PixelLocalStorageCoherent: return "PixelLocalStorageCoherent";
  case WGPUFeatureName_PixelLocalStorageNonCoherent: return "PixelLocalStorageNonCoherent";
  case WGPUFeatureName_Unorm16TextureFormats: return "Unorm16TextureFormats";
  case WGPUFeatureName_Snorm16TextureFormats: return "Snorm16TextureFormats";
  case WGPUFeatureName_MultiPlanarFormatExtendedUsages: return "MultiPlanarFormatExtendedUsages";
  case WGPUFeatureName_MultiPlanarFormatP010: return "MultiPlanarFormatP010";
  case WGPUFeatureName_HostMappedPointer: return "HostMappedPointer";
  case WGPUFeatureName_MultiPlanarRenderTargets: return "MultiPlanarRenderTargets";
  case WGPUFeatureName_MultiPlanarFormatNv12a: return "MultiPlanarFormatNv12a";
  case WGPUFeatureName_FramebufferFetch: return "FramebufferFetch";
  case WGPUFeatureName_BufferMapExtendedUsages: return "BufferMapExtendedUsages";
  case WGPUFeatureName_AdapterPropertiesMemoryHeaps: return "AdapterPropertiesMemoryHeaps";
  case WGPUFeatureName_AdapterPropertiesD3D: return "AdapterPropertiesD3D";
  case WGPUFeatureName_AdapterPropertiesVk: return "AdapterPropertiesVk";
  case WGPUFeatureName_R8UnormStorage: return "R8UnormStorage";
  case WGPUFeatureName_DawnFormatCapabilities: return "DawnFormatCapabilities";
  case WGPUFeatureName_DawnDrmFormatCapabilities: return "DawnDrmFormatCapabilities";
  // Stands beside the separate Unorm16 and Snorm16 cases above. The three must have different
  // values, since a switch with two equal case labels does not compile; an alias added to the
  // header therefore cannot get a case of its own here.
  case WGPUFeatureName_Norm16TextureFormats: return "Norm16TextureFormats";
  case WGPUFeatureName_MultiPlanarFormatNv16: return "MultiPlanarFormatNv16";
  case WGPUFeatureName_MultiPlanarFormatNv24: return "MultiPlanarFormatNv24";
  case WGPUFeatureName_MultiPlanarFormatP210: return "MultiPlanarFormatP210";
  case WGPUFeatureName_MultiPlanarFormatP410: return "MultiPlanarFormatP410";
  // The shared texture memory names each tell one kind of platform handle, such as a DMA buffer or
  // an IOSurface. The shared fence names further down do the same for synchronization objects, and
  // importing a texture usually takes one of each.
  case WGPUFeatureName_SharedTextureMemoryVkDedicatedAllocation: return "SharedTextureMemoryVkDedicatedAllocation";
  case WGPUFeatureName_SharedTextureMemoryAHardwareBuffer: return "SharedTextureMemoryAHardwareBuffer";
  case WGPUFeatureName_SharedTextureMemoryDmaBuf: return "SharedTextureMemoryDmaBuf";
  case WGPUFeatureName_SharedTextureMemoryOpaqueFD: return "SharedTextureMemoryOpaqueFD";
  case WGPUFeatureName_SharedTextureMemoryZirconHandle: return "SharedTextureMemoryZirconHandle";
  case WGPUFeatureName_SharedTextureMemoryDXGISharedHandle: return "SharedTextureMemoryDXGISharedHandle";
  case WGPUFeatureName_SharedTextureMemoryD3D11Texture2D: return "SharedTextureMemoryD3D11Texture2D";
  case WGPUFeatureName_SharedTextureMemoryIOSurface: return "SharedTextureMemoryIOSurface";
  case WGPUFeatureName_SharedTextureMemoryEGLImage: return "SharedTextureMemoryEGLImage";
  case WGPUFeatureName_SharedFenceVkSemaphoreOpaqueFD: return "SharedFenceVkSemaphoreOpaqueFD";
  case WGPUFeatureName_SharedFenceSyncFD: return "SharedFenceSyncFD";
  case WGPUFeatureName_SharedFenceVkSemaphoreZirconHandle: return "SharedFenceVkSemaphoreZirconHandle";
  case WGPUFeatureName_SharedFenceDXGISharedHandle: return "SharedFenceDXGISharedHandle";
  case WGPUFeatureName_SharedFenceMTLSharedEvent: return "SharedFenceMTLSharedEvent";
  case WGPUFeatureName_SharedBufferMemoryD3D12Resource: return "SharedBufferMemoryD3D12Resource";
  case WGPUFeatureName_StaticSamplers: return "StaticSamplers";
  case WGPUFeatureName_YCbCrVulkanSamplers: return "YCbCrVulkanSamplers";
  case WGPUFeatureName_ShaderModuleCompilationOptions: return "ShaderModuleCompilationOptions";
  case WGPUFeatureName_DawnLoadResolveTexture: return "DawnLoadResolveTexture";
  case WGPUFeatureName_DawnPartialLoadResolveTexture: return "DawnPartialLoadResolveTexture";
  case WGPUFeatureName_MultiDrawIndirect: return "MultiDrawIndirect";
  case WGPUFeatureName_DawnTexelCopyBufferRowAlignment: return "DawnTexelCopyBufferRowAlignment";
  case WGPUFeatureName_FlexibleTextureViews: return "FlexibleTextureViews";
  case WGPUFeatureName_ChromiumExperimentalSubgroupMatrix: return "ChromiumExperimentalSubgroupMatrix";
  case WGPUFeatureName_SharedFenceEGLSync: return "SharedFenceEGLSync";
  case WGPUFeatureName_DawnDeviceAllocatorControl: return "DawnDeviceAllocatorControl";
  case WGPUFeatureName_TextureFormatsTier1: return "TextureFormatsTier1";
  // Adapters can report features newer than this table. Such an entry comes out empty in a logged
  // feature list, so a blank there means a missing case and not a missing feature.
  default: return "";
  }
}

// The modes differ in what happens to a finished frame, so the text helps to explain tearing or
// latency seen in a log.
const char* name_of(WGPUPresentMode value) {
  switch (value) {
  case WGPUPresentMode_Undefined: return "Undefined";
  // Frames wait in a queue for the vertical blank, without tearing. This is the mode that WebGPU
  // surfaces are expected to offer everywhere.
  case WGPUPresentMode_Fifo: return "Fifo";
  // Like Fifo, but a frame that misses its vertical blank is shown at once and may tear.
  case WGPUPresentMode_FifoRelaxed: return "FifoRelaxed";
  case WGPUPresentMode_Immediate: return "Immediate";
  // A newer frame replaces the one still waiting, so there is no tearing, and some frames may
  // never be shown.
  case WGPUPresentMode_Mailbox: return "Mailbox";
  default: return "";
  }
}

// The texts keep the spelling of the C header, for example "RGBA8UnormSrgb", and not the
// "rgba8unorm-srgb" form used by the JavaScript API. Code that compares them with names from
// shaders or web tools has to convert first.
const char* name_of(WGPUTextureFormat value) {
  switch (value) {
  case WGPUTextureFormat_Undefined: return "Undefined";
  case WGPUTextureFormat_R8Unorm: return "R8Unorm";
  case WGPUTextureFormat_R8Snorm: return "R8Snorm";
  case WGPUTextureFormat_R8Uint: return "R8Uint";
  case WGPUTextureFormat_R8Sint: return "R8Sint";
  case WGPUTextureFormat_R16Uint: return "R16Uint";
  case WGPUTextureFormat_R16Sint: return "R16Sint";
  case WGPUTextureFormat_R16Float: return "R16Float";
  case WGPUTextureFormat_RG8Unorm: return "RG8Unorm";
  case WGPUTextureFormat_RG8Snorm: return "RG8Snorm";
  case WGPUTextureFormat_RG8Uint: return "RG8Uint";
  case WGPUTextureFormat_RG8Sint: return "RG8Sint";
  case WGPUTextureFormat_R32Float: return "R32Float";
  case WGPUTextureFormat_R32Uint: return "R32Uint";
  case WGPUTextureFormat_R32Sint: return "R32Sint";
  case WGPUTextureFormat_RG16Uint: return "RG16Uint";
  case WGPUTextureFormat_RG16Sint: return "RG16Sint";
  case WGPUTextureFormat_RG16Float: return "RG16Float";
  case WGPUTextureFormat_RGBA8Unorm: return "RGBA8Unorm";
  // The Srgb suffix has to stay in the text: both formats store the same 4 bytes per texel and
  // differ only in the conversion on reads and writes, so a missing suffix would hide the usual
  // cause of too dark or too bright output.
  case WGPUTextureFormat_RGBA8UnormSrgb: return "RGBA8UnormSrgb";
  case WGPUTextureFormat_RGBA8Snorm: return "RGBA8Snorm";
  case WGPUTextureFormat_RGBA8Uint: return "RGBA8Uint";
  case WGPUTextureFormat_RGBA8Sint: return "RGBA8Sint";
  // Same size as RGBA8Unorm with red and blue swapped in memory. Many surfaces prefer this order,
  // so it is worth telling the two apart in a log.
  case WGPUTextureFormat_BGRA8Unorm: return "BGRA8Unorm";
  case WGPUTextureFormat_BGRA8UnormSrgb: return "BGRA8UnormSrgb";
  case WGPUTextureFormat_RGB10A2Uint: return "RGB10A2Uint";
  // Three channels of 10 bits and 2 bits of alpha fill 32 bits, so the texel is as large as in
  // RGBA8Unorm.
  case WGPUTextureFormat_RGB10A2Unorm: return "RGB10A2Unorm";
  case WGPUTextureFormat_RG11B10Ufloat: return "RG11B10Ufloat";
  // Three 9-bit mantissas share one 5-bit exponent: 3 * 9 + 5 = 32 bits per texel.
  case WGPUTextureFormat_RGB9E5Ufloat: return "RGB9E5Ufloat";
  case WGPUTextureFormat_RG32Float: return "RG32Float";
  case WGPUTextureFormat_RG32Uint: return "RG32Uint";
  case WGPUTextureFormat_RG32Sint: return "RG32Sint";
  case WGPUTextureFormat_RGBA16Uint: return "RGBA16Uint";
  case WGPUTextureFormat_RGBA16Sint: return "RGBA16Sint";
  case WGPUTextureFormat_RGBA16Float: return "RGBA16Float";
  case WGPUTextureFormat_RGBA32Float: return "RGBA32Float";
  case WGPUTextureFormat_RGBA32Uint: return "RGBA32Uint";
  case WGPUTextureFormat_RGBA32Sint: return "RGBA32Sint";
  case WGPUTextureFormat_Stencil8: return "Stencil8";
  case WGPUTextureFormat_Depth16Unorm: return "Depth16Unorm";
  // "Plus" means at least 24 bits of depth. The implementation chooses the real storage, so the
  // text does not give a texel size.
  case WGPUTextureFormat_Depth24Plus: return "Depth24Plus";
  case WGPUTextureFormat_Depth24PlusStencil8: return "Depth24PlusStencil8";
  case WGPUTextureFormat_Depth32Float: return "Depth32Float";
  case WGPUTextureFormat_Depth32FloatStencil8: return "Depth32FloatStencil8";
  // From here to the ASTC cases the formats are compressed in blocks, so sizes count per block and
  // not per texel. A BC1 block holds 4x4 texels in 8 bytes, which is 4 bits per texel; BC2 and BC3
  // use 16 bytes, or 8 bits per texel.
  case WGPUTextureFormat_BC1RGBAUnorm: return "BC1RGBAUnorm";
  case WGPUTextureFormat_BC1RGBAUnormSrgb: return "BC1RGBAUnormSrgb";
  case WGPUTextureFormat_BC2RGBAUnorm: return "BC2RGBAUnorm";
  case WGPUTextureFormat_BC2RGBAUnormSrgb: return "BC2RGBAUnormSrgb";
  case WGPUTextureFormat_BC3RGBAUnorm: return "BC3RGBAUnorm";
  case WGPUTextureFormat_BC3RGBAUnormSrgb: return "BC3RGBAUnormSrgb";
  case WGPUTextureFormat_BC4RUnorm: return "BC4RUnorm";
  case WGPUTextureFormat_BC4RSnorm: return "BC4RSnorm";
  case WGPUTextureFormat_BC5RGUnorm: return "BC5RGUnorm";
  case WGPUTextureFormat_BC5RGSnorm: return "BC5RGSnorm";
  // Ufloat holds non-negative values only, while the Float variant below is signed; both carry HDR
  // color without alpha.
  case WGPUTextureFormat_BC6HRGBUfloat: return "BC6HRGBUfloat";
  case WGPUTextureFormat_BC6HRGBFloat: return "BC6HRGBFloat";
  case WGPUTextureFormat_BC7RGBAUnorm: return "BC7RGBAUnorm";
  case WGPUTextureFormat_BC7RGBAUnormSrgb: return "BC7RGBAUnormSrgb";
  case WGPUTextureFormat_ETC2RGB8Unorm: return "ETC2RGB8Unorm";
  case WGPUTextureFormat_ETC2RGB8UnormSrgb: return "ETC2RGB8UnormSrgb";
  // A1 stands for a single bit of alpha, so a texel is either opaque or transparent. RGBA8 below
  // has full alpha and takes 16 bytes per block instead of 8.
  case WGPUTextureFormat_ETC2RGB8A1Unorm: return "ETC2RGB8A1Unorm";
  case WGPUTextureFormat_ETC2RGB8A1UnormSrgb: return "ETC2RGB8A1UnormSrgb";
  case WGPUTextureFormat_ETC2RGBA8Unorm: return "ETC2RGBA8Unorm";
  case WGPUTextureFormat_ETC2RGBA8UnormSrgb: return "ETC2RGBA8UnormSrgb";
  case WGPUTextureFormat_EACR11Unorm: return "EACR11Unorm";
  case WGPUTextureFormat_EACR11Snorm: return "EACR11Snorm";
  case WGPUTextureFormat_EACRG11Unorm: return "EACRG11Unorm";
  case WGPUTextureFormat_EACRG11Snorm: return "EACRG11Snorm";
  // The numbers are the block's width and height in texels, and each ASTC block takes 16 bytes. So
  // 4x4 costs 128 / 16 = 8 bits per texel, and 12x12 costs 128 / 144, about 0.89 bits.
  case WGPUTextureFormat_ASTC4x4Unorm: return "ASTC4x4Unorm";
  case WGPUTextureFormat_ASTC4x4UnormSrgb: return "ASTC4x4UnormSrgb";
  case WGPUTextureFormat_ASTC5x4Unorm: return "ASTC5x4Unorm";
  case WGPUTextureFormat_ASTC5x4UnormSrgb: return "ASTC5x4UnormSrgb";
  case WGPUTextureFormat_ASTC5x5Unorm: return "ASTC5x5Unorm";
  case WGPUTextureFormat_ASTC5x5UnormSrgb: return "ASTC5x5UnormSrgb";
  case WGPUTextureFormat_ASTC6x5Unorm: return "ASTC6x5Unorm";
  case WGPUTextureFormat_ASTC6x5UnormSrgb: return "ASTC6x5UnormSrgb";
  case WGPUTextureFormat_ASTC6x6Unorm: return "ASTC6x6Unorm";
  case WGPUTextureFormat_ASTC6x6UnormSrgb: return "ASTC6x6UnormSrgb";
  case WGPUTextureFormat_ASTC8x5Unorm: return "ASTC8x5Unorm";
  case WGPUTextureFormat_ASTC8x5UnormSrgb: return "ASTC8x5UnormSrgb";
  case WGPUTextureFormat_ASTC8x6Unorm: return "ASTC8x6Unorm";
  case WGPUTextureFormat_ASTC8x6UnormSrgb: return "ASTC8x6UnormSrgb";
  case WGPUTextureFormat_ASTC8x8Unorm: return "ASTC8x8Unorm";
  case WGPUTextureFormat_ASTC8x8UnormSrgb: return "ASTC8x8UnormSrgb";
  case WGPUTextureFormat_ASTC10x5Unorm: return "ASTC10x5Unorm";
  case WGPUTextureFormat_ASTC10x5UnormSrgb: return "ASTC10x5UnormSrgb";
  case WGPUTextureFormat_ASTC10x6Unorm: return "ASTC10x6Unorm";
  case WGPUTextureFormat_ASTC10x6UnormSrgb: return "ASTC10x6UnormSrgb";
  case WGPUTextureFormat_ASTC10x8Unorm: return "ASTC10x8Unorm";
  case WGPUTextureFormat_ASTC10x8UnormSrgb: return "ASTC10x8UnormSrgb";
  case WGPUTextureFormat_ASTC10x10Unorm: return "ASTC10x10Unorm";
  case WGPUTextureFormat_ASTC10x10UnormSrgb: return "ASTC10x10UnormSrgb";
  case WGPUTextureFormat_ASTC12x10Unorm: return "ASTC12x10Unorm";
  case WGPUTextureFormat_ASTC12x10UnormSrgb: return "ASTC12x10UnormSrgb";
  case WGPUTextureFormat_ASTC12x12Unorm: return "ASTC12x12Unorm";
  case WGPUTextureFormat_ASTC12x12UnormSrgb: return "ASTC12x12UnormSrgb";
  case WGPUTextureFormat_R16Unorm: return "R16Unorm";
  case WGPUTextureFormat_RG16Unorm: return "RG16Unorm";
  case WGPUTextureFormat_RGBA16Unorm: return "RGBA16Unorm";
  case WGPUTextureFormat_R16Snorm: return "R16Snorm";
  case WGPUTextureFormat_RG16Snorm: return "RG16Snorm";
  case WGPUTextureFormat_RGBA16Snorm: return "RGBA16Snorm";
  // A video format with two planes: R8 holds luma and BG8 holds both chroma channels. With 420 the
  // chroma plane is half as wide and half as high, so a 1920x1080 texture has a 960x540 second
  // plane.
  case WGPUTextureFormat_R8BG8Biplanar420Unorm: return "R8BG8Biplanar420Unorm";
  // Each channel takes 16 bits, of which 10 carry data and 6 are padding.
  case WGPUTextureFormat_R10X6BG10X6Biplanar420Unorm: return "R10X6BG10X6Biplanar420Unorm";
  // Adds a third plane with 8 bits of alpha to the biplanar 420 layout.
  case WGPUTextureFormat_R8BG8A8Triplanar420Unorm: return "R8BG8A8Triplanar420Unorm";
  // With 422 the chroma plane is halved in width only, 960x1080 for a 1920x1080 texture; 444 below
  // keeps it at full size.
  case WGPUTextureFormat_R8BG8Biplanar422Unorm: return "R8BG8Biplanar422Unorm";
  case WGPUTextureFormat_R8BG8Biplanar444Unorm: return "R8BG8Biplanar444Unorm";
  case WGPUTextureFormat_R10X6BG10X6Biplanar422Unorm: return "R10X6BG10X6Biplanar422Unorm";
  case WGPUTextureFormat_R10X6BG10X6Biplanar444Unorm: return "R10X6BG10X6Biplanar444Unorm";
  case WGPUTextureFormat_External: return "External";
  default: return "";
  }
}

// Two of the values mean success, so a caller that tests for a usable texture must accept both and
// not compare with one of them.
const char* name_of(WGPUSurfaceGetCurrentTextureStatus value) {
  switch (value) {
  case WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal: return "SuccessOptimal";
  // The texture can still be drawn to and presented, but the surface no longer matches its
  // configuration exactly, so configuring it again is advisable.
  case WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal: return "SuccessSuboptimal";
  case WGPUSurfaceGetCurrentTextureStatus_Timeout: return "Timeout";
  // Outdated calls for configuring the surface again, while Lost below calls for creating a new
  // surface; the separate texts show which recovery applies.
  case WGPUSurfaceGetCurrentTextureStatus_Outdated: return "Outdated";
  case WGPUSurfaceGetCurrentTextureStatus_Lost: return "Lost";
  case WGPUSurfaceGetCurrentTextureStatus_Error: return "Error";
  default: return "";
  }
}

const char* name_of(WGPUErrorType value) {
  switch (value) {
  // An error scope that caught nothing reports this value, so the text can appear in a log without
  // a failure.
  case WGPUErrorType_NoError: return "NoError";
  case WGPUErrorType_Validation: return "Validation";
  case WGPUErrorType_OutOfMemory: return "OutOfMemory";
  case WGPUErrorType_Internal: return "Internal";
  case WGPUErrorType_Unknown: return "Unknown";
  default: return "";
  }
}

// This is the plain result of calls that can only succeed or fail. The reason for an error is not
// part of the value, so the text alone does not explain it.
const char* name_of(WGPUStatus value) {
  switch (value) {
  case WGPUStatus_Success: return "Success";
  case WGPUStatus_Error: return "Error";
  default: return "";
  }
}

} // namespace easel::webgpu
