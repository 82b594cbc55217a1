// Our C declarations of Dawn's WebGPU API, written by gen_webgpu_h.py from Dawn's API description.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <math.h>

// Marks a string view whose length isn't given: data is then read up to its terminating zero byte.
// A null data pointer with this length means no string, whereas length 0 means an empty one, so a
// zeroed WGPUStringView is empty rather than absent.
#define WGPU_STRLEN SIZE_MAX
// Stands for the rest of a buffer from the given offset: binding at offset 256 in a 1024-byte
// buffer covers 768 bytes. It belongs in uint64_t sizes such as WGPUBindGroupEntry.size.
#define WGPU_WHOLE_SIZE (UINT64_MAX)
// The size_t counterpart for wgpuBufferMapAsync and the mapped-range getters. Where size_t has 32
// bits its value differs from WGPU_WHOLE_SIZE, so keep the two apart.
#define WGPU_WHOLE_MAP_SIZE (SIZE_MAX)
// Says that bytesPerRow or rowsPerImage is left out. That's accepted when the copy doesn't need
// the stride: a single row of blocks for bytesPerRow, a single layer for rowsPerImage. A 0 would
// be taken as a real stride.
#define WGPU_COPY_STRIDE_UNDEFINED (UINT32_MAX)
// Marks a WGPULimits field as not requested, so the device gets the default. Fill untouched fields
// with it when building requiredLimits: a zero counts as a stated value, and zero isn't a valid
// alignment.
#define WGPU_LIMIT_U32_UNDEFINED (UINT32_MAX)
// Needed for the 64-bit limits maxUniformBufferBindingSize, maxStorageBufferBindingSize and
// maxBufferSize. The 32-bit marker would widen to 4294967295 there and be read as a request for
// almost 4 GiB.
#define WGPU_LIMIT_U64_UNDEFINED (UINT64_MAX)
// Lets a texture view derive its layer count from its dimension and base layer: a 2DArray view
// starting at layer 2 of 6 gets 4 layers, a 2D view gets 1 and a cube view 6.
#define WGPU_ARRAY_LAYER_COUNT_UNDEFINED (UINT32_MAX)
// Takes the mip levels left after baseMipLevel: starting at 3 in a texture with 10 levels gives 7.
// A count of 0 is a validation error, so a zeroed view descriptor needs this set.
#define WGPU_MIP_LEVEL_COUNT_UNDEFINED (UINT32_MAX)
// NaN compares unequal to itself, so test a depth clear value with isnan and not with ==. NAN
// comes from math.h.
#define WGPU_DEPTH_CLEAR_VALUE_UNDEFINED (NAN)
// The required depthSlice for a color attachment whose view isn't 3D. A zero-filled attachment
// fails with a 2D view, because 0 names the first slice of a 3D texture.
#define WGPU_DEPTH_SLICE_UNDEFINED (UINT32_MAX)
// Leaves out one of the two timestamps in WGPUPassTimestampWrites. Index 0 is a real query, so
// zero-filling that struct aims both ends of the pass at query 0 instead of skipping them.
#define WGPU_QUERY_SET_INDEX_UNDEFINED (UINT32_MAX)

// The bit-set types are plain aliases of this one integer, so the compiler accepts a texture usage
// where a buffer usage belongs: WGPUTextureUsage_CopySrc is 1, which a buffer reads as MapRead.
typedef uint64_t WGPUFlags;
// Fixed at 32 bits, so struct layouts don't depend on the size of the language's own bool. An
// array of bool has to be converted element by element, not with memcpy.
typedef uint32_t WGPUBool;

// Handles are pointers to incomplete structs: client code can copy and compare them but not look
// inside, and the distinct tags let the compiler tell a buffer from a texture. Objects are
// reference counted. Copying the pointer takes no reference, so an extra owner needs AddRef and a
// matching Release.
typedef struct WGPUAdapterImpl* WGPUAdapter;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
// Two lifetimes apply to a buffer: the handle lives until its last reference is released, while
// wgpuBufferDestroy gives up the memory earlier and leaves a handle that new submits can't use.
typedef struct WGPUBufferImpl* WGPUBuffer;
// Good for one submission, so work that repeats must be encoded again or kept in a
// WGPURenderBundle. The handle still has to be released after the submit.
typedef struct WGPUCommandBufferImpl* WGPUCommandBuffer;
// Records commands without running them. While a pass opened on it is still recording, the encoder
// is locked, so end the pass before recording copies or calling wgpuCommandEncoderFinish.
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUComputePassEncoderImpl* WGPUComputePassEncoder;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
// Objects made from one device can't be mixed with those of another; doing so is a validation
// error.
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUExternalTextureImpl* WGPUExternalTexture;
typedef struct WGPUSharedBufferMemoryImpl* WGPUSharedBufferMemory;
typedef struct WGPUSharedTextureMemoryImpl* WGPUSharedTextureMemory;
typedef struct WGPUSharedFenceImpl* WGPUSharedFence;
typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUPipelineLayoutImpl* WGPUPipelineLayout;
typedef struct WGPUQuerySetImpl* WGPUQuerySet;
typedef struct WGPUQueueImpl* WGPUQueue;
typedef struct WGPURenderBundleImpl* WGPURenderBundle;
typedef struct WGPURenderBundleEncoderImpl* WGPURenderBundleEncoder;
typedef struct WGPURenderPassEncoderImpl* WGPURenderPassEncoder;
typedef struct WGPURenderPipelineImpl* WGPURenderPipeline;
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUShaderModuleImpl* WGPUShaderModule;
typedef struct WGPUSurfaceImpl* WGPUSurface;
typedef struct WGPUTextureImpl* WGPUTexture;
typedef struct WGPUTextureViewImpl* WGPUTextureView;

// These names come before the definitions so that structs can point to one another in free order.
// A member embedded by value still needs its complete type first: WGPUQueueDescriptor has to be
// defined ahead of WGPUDeviceDescriptor, while WGPULimits, used there through a pointer, can
// follow later.
typedef struct WGPURequestAdapterOptions WGPURequestAdapterOptions;
typedef struct WGPURequestAdapterWebGPUBackendOptions WGPURequestAdapterWebGPUBackendOptions;
typedef struct WGPUAdapterInfo WGPUAdapterInfo;
typedef struct WGPUDeviceDescriptor WGPUDeviceDescriptor;
typedef struct WGPUDawnTogglesDescriptor WGPUDawnTogglesDescriptor;
typedef struct WGPUDawnCacheDeviceDescriptor WGPUDawnCacheDeviceDescriptor;
typedef struct WGPUDawnDeviceAllocatorControl WGPUDawnDeviceAllocatorControl;
typedef struct WGPUDawnWGSLBlocklist WGPUDawnWGSLBlocklist;
typedef struct WGPUBindGroupEntry WGPUBindGroupEntry;
typedef struct WGPUBindGroupDescriptor WGPUBindGroupDescriptor;
typedef struct WGPUBufferBindingLayout WGPUBufferBindingLayout;
typedef struct WGPUSamplerBindingLayout WGPUSamplerBindingLayout;
typedef struct WGPUStaticSamplerBindingLayout WGPUStaticSamplerBindingLayout;
typedef struct WGPUTextureBindingLayout WGPUTextureBindingLayout;
typedef struct WGPUSurfaceCapabilities WGPUSurfaceCapabilities;
typedef struct WGPUSurfaceConfiguration WGPUSurfaceConfiguration;
typedef struct WGPUExternalTextureBindingEntry WGPUExternalTextureBindingEntry;
typedef struct WGPUExternalTextureBindingLayout WGPUExternalTextureBindingLayout;
typedef struct WGPUStorageTextureBindingLayout WGPUStorageTextureBindingLayout;
typedef struct WGPUBindGroupLayoutEntry WGPUBindGroupLayoutEntry;
typedef struct WGPUBindGroupLayoutDescriptor WGPUBindGroupLayoutDescriptor;
typedef struct WGPUBlendComponent WGPUBlendComponent;
typedef struct WGPUStringView WGPUStringView;
typedef struct WGPUBufferDescriptor WGPUBufferDescriptor;
typedef struct WGPUBufferHostMappedPointer WGPUBufferHostMappedPointer;
typedef struct WGPUColor WGPUColor;
typedef struct WGPUConstantEntry WGPUConstantEntry;
typedef struct WGPUCommandBufferDescriptor WGPUCommandBufferDescriptor;
typedef struct WGPUCommandEncoderDescriptor WGPUCommandEncoderDescriptor;
typedef struct WGPUCompilationInfo WGPUCompilationInfo;
typedef struct WGPUCompilationMessage WGPUCompilationMessage;
typedef struct WGPUDawnCompilationMessageUtf16 WGPUDawnCompilationMessageUtf16;
typedef struct WGPUComputePassDescriptor WGPUComputePassDescriptor;
typedef struct WGPUComputePipelineDescriptor WGPUComputePipelineDescriptor;
typedef struct WGPUCopyTextureForBrowserOptions WGPUCopyTextureForBrowserOptions;
typedef struct WGPUAHardwareBufferProperties WGPUAHardwareBufferProperties;
typedef struct WGPULimits WGPULimits;
typedef struct WGPUCompatibilityModeLimits WGPUCompatibilityModeLimits;
typedef struct WGPUDawnTexelCopyBufferRowAlignmentLimits WGPUDawnTexelCopyBufferRowAlignmentLimits;
typedef struct WGPUDawnHostMappedPointerLimits WGPUDawnHostMappedPointerLimits;
typedef struct WGPUSupportedFeatures WGPUSupportedFeatures;
typedef struct WGPUSupportedWGSLLanguageFeatures WGPUSupportedWGSLLanguageFeatures;
typedef struct WGPUExtent2D WGPUExtent2D;
typedef struct WGPUExtent3D WGPUExtent3D;
typedef struct WGPUExternalTextureDescriptor WGPUExternalTextureDescriptor;
typedef struct WGPUSharedBufferMemoryProperties WGPUSharedBufferMemoryProperties;
typedef struct WGPUSharedBufferMemoryDescriptor WGPUSharedBufferMemoryDescriptor;
typedef struct WGPUSharedTextureMemoryProperties WGPUSharedTextureMemoryProperties;
typedef struct WGPUSharedTextureMemoryAHardwareBufferProperties WGPUSharedTextureMemoryAHardwareBufferProperties;
typedef struct WGPUSharedTextureMemoryDescriptor WGPUSharedTextureMemoryDescriptor;
typedef struct WGPUSharedBufferMemoryBeginAccessDescriptor WGPUSharedBufferMemoryBeginAccessDescriptor;
typedef struct WGPUSharedBufferMemoryEndAccessState WGPUSharedBufferMemoryEndAccessState;
typedef struct WGPUSharedTextureMemoryVkDedicatedAllocationDescriptor WGPUSharedTextureMemoryVkDedicatedAllocationDescriptor;
typedef struct WGPUSharedTextureMemoryAHardwareBufferDescriptor WGPUSharedTextureMemoryAHardwareBufferDescriptor;
typedef struct WGPUSharedTextureMemoryDmaBufPlane WGPUSharedTextureMemoryDmaBufPlane;
typedef struct WGPUSharedTextureMemoryDmaBufDescriptor WGPUSharedTextureMemoryDmaBufDescriptor;
typedef struct WGPUSharedTextureMemoryOpaqueFDDescriptor WGPUSharedTextureMemoryOpaqueFDDescriptor;
typedef struct WGPUSharedTextureMemoryZirconHandleDescriptor WGPUSharedTextureMemoryZirconHandleDescriptor;
typedef struct WGPUSharedTextureMemoryDXGISharedHandleDescriptor WGPUSharedTextureMemoryDXGISharedHandleDescriptor;
typedef struct WGPUSharedTextureMemoryIOSurfaceDescriptor WGPUSharedTextureMemoryIOSurfaceDescriptor;
typedef struct WGPUSharedTextureMemoryEGLImageDescriptor WGPUSharedTextureMemoryEGLImageDescriptor;
typedef struct WGPUSharedTextureMemoryBeginAccessDescriptor WGPUSharedTextureMemoryBeginAccessDescriptor;
typedef struct WGPUSharedTextureMemoryEndAccessState WGPUSharedTextureMemoryEndAccessState;
typedef struct WGPUSharedTextureMemoryVkImageLayoutBeginState WGPUSharedTextureMemoryVkImageLayoutBeginState;
typedef struct WGPUSharedTextureMemoryVkImageLayoutEndState WGPUSharedTextureMemoryVkImageLayoutEndState;
typedef struct WGPUSharedTextureMemoryD3DSwapchainBeginState WGPUSharedTextureMemoryD3DSwapchainBeginState;
typedef struct WGPUSharedFenceDescriptor WGPUSharedFenceDescriptor;
typedef struct WGPUSharedFenceVkSemaphoreOpaqueFDDescriptor WGPUSharedFenceVkSemaphoreOpaqueFDDescriptor;
typedef struct WGPUSharedFenceSyncFDDescriptor WGPUSharedFenceSyncFDDescriptor;
typedef struct WGPUSharedFenceVkSemaphoreZirconHandleDescriptor WGPUSharedFenceVkSemaphoreZirconHandleDescriptor;
typedef struct WGPUSharedFenceDXGISharedHandleDescriptor WGPUSharedFenceDXGISharedHandleDescriptor;
typedef struct WGPUSharedFenceMTLSharedEventDescriptor WGPUSharedFenceMTLSharedEventDescriptor;
typedef struct WGPUSharedFenceEGLSyncDescriptor WGPUSharedFenceEGLSyncDescriptor;
typedef struct WGPUDawnFakeBufferOOMForTesting WGPUDawnFakeBufferOOMForTesting;
typedef struct WGPUDawnFakeDeviceInitializeErrorForTesting WGPUDawnFakeDeviceInitializeErrorForTesting;
typedef struct WGPUSharedFenceExportInfo WGPUSharedFenceExportInfo;
typedef struct WGPUSharedFenceVkSemaphoreOpaqueFDExportInfo WGPUSharedFenceVkSemaphoreOpaqueFDExportInfo;
typedef struct WGPUSharedFenceSyncFDExportInfo WGPUSharedFenceSyncFDExportInfo;
typedef struct WGPUSharedFenceVkSemaphoreZirconHandleExportInfo WGPUSharedFenceVkSemaphoreZirconHandleExportInfo;
typedef struct WGPUSharedFenceDXGISharedHandleExportInfo WGPUSharedFenceDXGISharedHandleExportInfo;
typedef struct WGPUSharedFenceMTLSharedEventExportInfo WGPUSharedFenceMTLSharedEventExportInfo;
typedef struct WGPUSharedFenceEGLSyncExportInfo WGPUSharedFenceEGLSyncExportInfo;
typedef struct WGPUDawnFormatCapabilities WGPUDawnFormatCapabilities;
typedef struct WGPUDawnDrmFormatCapabilities WGPUDawnDrmFormatCapabilities;
typedef struct WGPUDawnDrmFormatProperties WGPUDawnDrmFormatProperties;
typedef struct WGPUTexelCopyBufferInfo WGPUTexelCopyBufferInfo;
typedef struct WGPUTexelCopyBufferLayout WGPUTexelCopyBufferLayout;
typedef struct WGPUTexelCopyTextureInfo WGPUTexelCopyTextureInfo;
typedef struct WGPUImageCopyExternalTexture WGPUImageCopyExternalTexture;
typedef struct WGPUFuture WGPUFuture;
typedef struct WGPUFutureWaitInfo WGPUFutureWaitInfo;
typedef struct WGPUInstanceCapabilities WGPUInstanceCapabilities;
typedef struct WGPUInstanceDescriptor WGPUInstanceDescriptor;
typedef struct WGPUDawnWireWGSLControl WGPUDawnWireWGSLControl;
typedef struct WGPUDawnInjectedInvalidSType WGPUDawnInjectedInvalidSType;
typedef struct WGPUVertexAttribute WGPUVertexAttribute;
typedef struct WGPUVertexBufferLayout WGPUVertexBufferLayout;
typedef struct WGPUOrigin3D WGPUOrigin3D;
typedef struct WGPUOrigin2D WGPUOrigin2D;
typedef struct WGPUPassTimestampWrites WGPUPassTimestampWrites;
typedef struct WGPUPipelineLayoutDescriptor WGPUPipelineLayoutDescriptor;
typedef struct WGPUPipelineLayoutPixelLocalStorage WGPUPipelineLayoutPixelLocalStorage;
typedef struct WGPUPipelineLayoutStorageAttachment WGPUPipelineLayoutStorageAttachment;
typedef struct WGPUComputeState WGPUComputeState;
typedef struct WGPUQuerySetDescriptor WGPUQuerySetDescriptor;
typedef struct WGPUQueueDescriptor WGPUQueueDescriptor;
typedef struct WGPURenderBundleDescriptor WGPURenderBundleDescriptor;
typedef struct WGPURenderBundleEncoderDescriptor WGPURenderBundleEncoderDescriptor;
typedef struct WGPURenderPassColorAttachment WGPURenderPassColorAttachment;
typedef struct WGPUDawnRenderPassColorAttachmentRenderToSingleSampled WGPUDawnRenderPassColorAttachmentRenderToSingleSampled;
typedef struct WGPURenderPassDepthStencilAttachment WGPURenderPassDepthStencilAttachment;
typedef struct WGPURenderPassDescriptor WGPURenderPassDescriptor;
typedef struct WGPURenderPassMaxDrawCount WGPURenderPassMaxDrawCount;
typedef struct WGPURenderPassDescriptorExpandResolveRect WGPURenderPassDescriptorExpandResolveRect;
typedef struct WGPURenderPassDescriptorResolveRect WGPURenderPassDescriptorResolveRect;
typedef struct WGPURenderPassPixelLocalStorage WGPURenderPassPixelLocalStorage;
typedef struct WGPURenderPassStorageAttachment WGPURenderPassStorageAttachment;
typedef struct WGPUVertexState WGPUVertexState;
typedef struct WGPUPrimitiveState WGPUPrimitiveState;
typedef struct WGPUDepthStencilState WGPUDepthStencilState;
typedef struct WGPUMultisampleState WGPUMultisampleState;
typedef struct WGPUFragmentState WGPUFragmentState;
typedef struct WGPUColorTargetState WGPUColorTargetState;
typedef struct WGPUColorTargetStateExpandResolveTextureDawn WGPUColorTargetStateExpandResolveTextureDawn;
typedef struct WGPUBlendState WGPUBlendState;
typedef struct WGPURenderPipelineDescriptor WGPURenderPipelineDescriptor;
typedef struct WGPUSamplerDescriptor WGPUSamplerDescriptor;
typedef struct WGPUShaderModuleDescriptor WGPUShaderModuleDescriptor;
typedef struct WGPUShaderSourceSPIRV WGPUShaderSourceSPIRV;
typedef struct WGPUShaderSourceWGSL WGPUShaderSourceWGSL;
typedef struct WGPUDawnShaderModuleSPIRVOptionsDescriptor WGPUDawnShaderModuleSPIRVOptionsDescriptor;
typedef struct WGPUShaderModuleCompilationOptions WGPUShaderModuleCompilationOptions;
typedef struct WGPUStencilFaceState WGPUStencilFaceState;
typedef struct WGPUSurfaceDescriptor WGPUSurfaceDescriptor;
typedef struct WGPUSurfaceSourceAndroidNativeWindow WGPUSurfaceSourceAndroidNativeWindow;
typedef struct WGPUSurfaceSourceMetalLayer WGPUSurfaceSourceMetalLayer;
typedef struct WGPUSurfaceSourceWindowsHWND WGPUSurfaceSourceWindowsHWND;
typedef struct WGPUSurfaceSourceXCBWindow WGPUSurfaceSourceXCBWindow;
typedef struct WGPUSurfaceSourceXlibWindow WGPUSurfaceSourceXlibWindow;
typedef struct WGPUSurfaceSourceWaylandSurface WGPUSurfaceSourceWaylandSurface;
typedef struct WGPUSurfaceDescriptorFromWindowsCoreWindow WGPUSurfaceDescriptorFromWindowsCoreWindow;
typedef struct WGPUSurfaceDescriptorFromWindowsUWPSwapChainPanel WGPUSurfaceDescriptorFromWindowsUWPSwapChainPanel;
typedef struct WGPUSurfaceDescriptorFromWindowsWinUISwapChainPanel WGPUSurfaceDescriptorFromWindowsWinUISwapChainPanel;
typedef struct WGPUSurfaceTexture WGPUSurfaceTexture;
typedef struct WGPUTextureDescriptor WGPUTextureDescriptor;
typedef struct WGPUTextureBindingViewDimensionDescriptor WGPUTextureBindingViewDimensionDescriptor;
typedef struct WGPUTextureViewDescriptor WGPUTextureViewDescriptor;
typedef struct WGPUYCbCrVkDescriptor WGPUYCbCrVkDescriptor;
typedef struct WGPUDawnTextureInternalUsageDescriptor WGPUDawnTextureInternalUsageDescriptor;
typedef struct WGPUDawnEncoderInternalUsageDescriptor WGPUDawnEncoderInternalUsageDescriptor;
typedef struct WGPUDawnAdapterPropertiesPowerPreference WGPUDawnAdapterPropertiesPowerPreference;
typedef struct WGPUMemoryHeapInfo WGPUMemoryHeapInfo;
typedef struct WGPUAdapterPropertiesMemoryHeaps WGPUAdapterPropertiesMemoryHeaps;
typedef struct WGPUAdapterPropertiesD3D WGPUAdapterPropertiesD3D;
typedef struct WGPUAdapterPropertiesVk WGPUAdapterPropertiesVk;
typedef struct WGPUDawnBufferDescriptorErrorInfoFromWireClient WGPUDawnBufferDescriptorErrorInfoFromWireClient;
typedef struct WGPUSubgroupMatrixConfig WGPUSubgroupMatrixConfig;
typedef struct WGPUAdapterPropertiesSubgroupMatrixConfigs WGPUAdapterPropertiesSubgroupMatrixConfigs;
typedef struct WGPURequestAdapterCallbackInfo WGPURequestAdapterCallbackInfo;
typedef struct WGPUBufferMapCallbackInfo WGPUBufferMapCallbackInfo;
typedef struct WGPUCompilationInfoCallbackInfo WGPUCompilationInfoCallbackInfo;
typedef struct WGPUCreateComputePipelineAsyncCallbackInfo WGPUCreateComputePipelineAsyncCallbackInfo;
typedef struct WGPUCreateRenderPipelineAsyncCallbackInfo WGPUCreateRenderPipelineAsyncCallbackInfo;
typedef struct WGPUDeviceLostCallbackInfo WGPUDeviceLostCallbackInfo;
typedef struct WGPUUncapturedErrorCallbackInfo WGPUUncapturedErrorCallbackInfo;
typedef struct WGPUPopErrorScopeCallbackInfo WGPUPopErrorScopeCallbackInfo;
typedef struct WGPULoggingCallbackInfo WGPULoggingCallbackInfo;
typedef struct WGPUQueueWorkDoneCallbackInfo WGPUQueueWorkDoneCallbackInfo;
typedef struct WGPURequestDeviceCallbackInfo WGPURequestDeviceCallbackInfo;

// Numbering starts at 1, so a zeroed status variable can't pass for Success. Unavailable says that
// no adapter fits the options, while CallbackCancelled says that the instance went away before an
// answer came.
typedef enum WGPURequestAdapterStatus {
    WGPURequestAdapterStatus_Success = 0x00000001,
    WGPURequestAdapterStatus_CallbackCancelled = 0x00000002,
    WGPURequestAdapterStatus_Unavailable = 0x00000003,
    WGPURequestAdapterStatus_Error = 0x00000004,
    // Pushes the enum to a 32-bit representation, since a value this large doesn't fit a smaller
    // one; without it a short-enum compiler setting could change struct layouts. The same entry
    // closes the other enums here. It isn't meant to be passed.
    WGPURequestAdapterStatus_Force32 = 0x7FFFFFFF
} WGPURequestAdapterStatus;

// CPU means a software implementation, which works but is slow. Unknown is a legal answer, so code
// that ranks adapters needs a fallback case.
typedef enum WGPUAdapterType {
    WGPUAdapterType_DiscreteGPU = 0x00000001,
    WGPUAdapterType_IntegratedGPU = 0x00000002,
    WGPUAdapterType_CPU = 0x00000003,
    WGPUAdapterType_Unknown = 0x00000004,
    WGPUAdapterType_Force32 = 0x7FFFFFFF
} WGPUAdapterType;

typedef enum WGPUAddressMode {
    // Zero means that no mode was given, and sampler creation then uses ClampToEdge.
    WGPUAddressMode_Undefined = 0x00000000,
    WGPUAddressMode_ClampToEdge = 0x00000001,
    WGPUAddressMode_Repeat = 0x00000002,
    WGPUAddressMode_MirrorRepeat = 0x00000003,
    WGPUAddressMode_Force32 = 0x7FFFFFFF
} WGPUAddressMode;

// Undefined in WGPURequestAdapterOptions leaves the choice of backend to the implementation;
// another value restricts the search to that API, and the request fails when no adapter offers it.
// Null runs no GPU work, which suits tests.
typedef enum WGPUBackendType {
    WGPUBackendType_Undefined = 0x00000000,
    WGPUBackendType_Null = 0x00000001,
    WGPUBackendType_WebGPU = 0x00000002,
    WGPUBackendType_D3D11 = 0x00000003,
    WGPUBackendType_D3D12 = 0x00000004,
    WGPUBackendType_Metal = 0x00000005,
    WGPUBackendType_Vulkan = 0x00000006,
    WGPUBackendType_OpenGL = 0x00000007,
    WGPUBackendType_OpenGLES = 0x00000008,
    WGPUBackendType_Force32 = 0x7FFFFFFF
} WGPUBackendType;

// Zero means that the layout entry holds no buffer at all, while Undefined, here 1 and not 0,
// means a buffer of the default type, Uniform. The sampler, texture and storage-texture enums
// split the two cases the same way, so a zeroed WGPUBindGroupLayoutEntry starts with no kind
// chosen.
typedef enum WGPUBufferBindingType {
    WGPUBufferBindingType_BindingNotUsed = 0x00000000,
    WGPUBufferBindingType_Undefined = 0x00000001,
    WGPUBufferBindingType_Uniform = 0x00000002,
    WGPUBufferBindingType_Storage = 0x00000003,
    // The kind to use for storage that a vertex shader reads: a writable Storage binding can't be
    // visible to the vertex stage.
    WGPUBufferBindingType_ReadOnlyStorage = 0x00000004,
    WGPUBufferBindingType_Force32 = 0x7FFFFFFF
} WGPUBufferBindingType;

// Filtering accepts linear sampling, NonFiltering wants nearest filters throughout, and Comparison
// is for samplers that set a compare function. Undefined resolves to Filtering.
typedef enum WGPUSamplerBindingType {
    WGPUSamplerBindingType_BindingNotUsed = 0x00000000,
    WGPUSamplerBindingType_Undefined = 0x00000001,
    WGPUSamplerBindingType_Filtering = 0x00000002,
    WGPUSamplerBindingType_NonFiltering = 0x00000003,
    WGPUSamplerBindingType_Comparison = 0x00000004,
    WGPUSamplerBindingType_Force32 = 0x7FFFFFFF
} WGPUSamplerBindingType;

// Undefined resolves to Float, which promises a filterable format. 32-bit float formats need
// UnfilterableFloat unless the device has Float32Filterable, and multisampled bindings can't use
// Float either.
typedef enum WGPUTextureSampleType {
    WGPUTextureSampleType_BindingNotUsed = 0x00000000,
    WGPUTextureSampleType_Undefined = 0x00000001,
    WGPUTextureSampleType_Float = 0x00000002,
    WGPUTextureSampleType_UnfilterableFloat = 0x00000003,
    WGPUTextureSampleType_Depth = 0x00000004,
    WGPUTextureSampleType_Sint = 0x00000005,
    WGPUTextureSampleType_Uint = 0x00000006,
    WGPUTextureSampleType_Force32 = 0x7FFFFFFF
} WGPUTextureSampleType;

// Undefined resolves to WriteOnly. ReadWrite is limited to a few formats, such as R32Float,
// R32Uint and R32Sint.
typedef enum WGPUStorageTextureAccess {
    WGPUStorageTextureAccess_BindingNotUsed = 0x00000000,
    WGPUStorageTextureAccess_Undefined = 0x00000001,
    WGPUStorageTextureAccess_WriteOnly = 0x00000002,
    WGPUStorageTextureAccess_ReadOnly = 0x00000003,
    WGPUStorageTextureAccess_ReadWrite = 0x00000004,
    WGPUStorageTextureAccess_Force32 = 0x7FFFFFFF
} WGPUStorageTextureAccess;

// Undefined resolves to One for the source and Zero for the destination, so a zeroed blend
// component computes src * 1 + dst * 0, which replaces the target.
typedef enum WGPUBlendFactor {
    WGPUBlendFactor_Undefined = 0x00000000,
    WGPUBlendFactor_Zero = 0x00000001,
    WGPUBlendFactor_One = 0x00000002,
    WGPUBlendFactor_Src = 0x00000003,
    WGPUBlendFactor_OneMinusSrc = 0x00000004,
    WGPUBlendFactor_SrcAlpha = 0x00000005,
    WGPUBlendFactor_OneMinusSrcAlpha = 0x00000006,
    WGPUBlendFactor_Dst = 0x00000007,
    WGPUBlendFactor_OneMinusDst = 0x00000008,
    WGPUBlendFactor_DstAlpha = 0x00000009,
    WGPUBlendFactor_OneMinusDstAlpha = 0x0000000A,
    // The factor is min(srcAlpha, 1 - dstAlpha) for color and 1 for alpha: source alpha 0.7 over
    // destination alpha 0.6 scales the color by 0.4.
    WGPUBlendFactor_SrcAlphaSaturated = 0x0000000B,
    // Reads the color set by wgpuRenderPassEncoderSetBlendConstant. It starts as transparent black
    // in a new pass, so without that call the factor is 0.
    WGPUBlendFactor_Constant = 0x0000000C,
    WGPUBlendFactor_OneMinusConstant = 0x0000000D,
    // The Src1 factors read a second fragment output and need the DualSourceBlending feature, with
    // which the pipeline is held to one color target.
    WGPUBlendFactor_Src1 = 0x0000000E,
    WGPUBlendFactor_OneMinusSrc1 = 0x0000000F,
    WGPUBlendFactor_Src1Alpha = 0x00000010,
    WGPUBlendFactor_OneMinusSrc1Alpha = 0x00000011,
    WGPUBlendFactor_Force32 = 0x7FFFFFFF
} WGPUBlendFactor;

typedef enum WGPUBlendOperation {
    WGPUBlendOperation_Undefined = 0x00000000,
    WGPUBlendOperation_Add = 0x00000001,
    WGPUBlendOperation_Subtract = 0x00000002,
    WGPUBlendOperation_ReverseSubtract = 0x00000003,
    WGPUBlendOperation_Min = 0x00000004,
    WGPUBlendOperation_Max = 0x00000005,
    WGPUBlendOperation_Force32 = 0x7FFFFFFF
} WGPUBlendOperation;

// Undefined is 2 here, not 0, so a zeroed field states False. A zeroed depthWriteEnabled thus asks
// for no depth writes instead of leaving the choice open.
typedef enum WGPUOptionalBool {
    WGPUOptionalBool_False = 0x00000000,
    WGPUOptionalBool_True = 0x00000001,
    WGPUOptionalBool_Undefined = 0x00000002,
    WGPUOptionalBool_Force32 = 0x7FFFFFFF
} WGPUOptionalBool;

// Aborted reports that the buffer was unmapped or destroyed before the mapping finished, which is
// ordinary during shutdown. The mapped range may be fetched after Success, not after the others.
typedef enum WGPUMapAsyncStatus {
    WGPUMapAsyncStatus_Success = 0x00000001,
    WGPUMapAsyncStatus_CallbackCancelled = 0x00000002,
    WGPUMapAsyncStatus_Error = 0x00000003,
    WGPUMapAsyncStatus_Aborted = 0x00000004,
    WGPUMapAsyncStatus_Force32 = 0x7FFFFFFF
} WGPUMapAsyncStatus;

// A buffer stays Pending from wgpuBufferMapAsync until the map resolves, and a second map request
// in that time is an error. It must be Unmapped again before a submit may use it.
typedef enum WGPUBufferMapState {
    WGPUBufferMapState_Unmapped = 0x00000001,
    WGPUBufferMapState_Pending = 0x00000002,
    WGPUBufferMapState_Mapped = 0x00000003,
    WGPUBufferMapState_Force32 = 0x7FFFFFFF
} WGPUBufferMapState;

// The new value stands on the left: Less passes when the fragment's depth is below the stored one,
// or a sampler's reference is below the texel. On a sampler, Undefined means no comparison, so
// zero-filling gives an ordinary sampler.
typedef enum WGPUCompareFunction {
    WGPUCompareFunction_Undefined = 0x00000000,
    WGPUCompareFunction_Never = 0x00000001,
    WGPUCompareFunction_Less = 0x00000002,
    WGPUCompareFunction_Equal = 0x00000003,
    WGPUCompareFunction_LessEqual = 0x00000004,
    WGPUCompareFunction_Greater = 0x00000005,
    WGPUCompareFunction_NotEqual = 0x00000006,
    WGPUCompareFunction_GreaterEqual = 0x00000007,
    WGPUCompareFunction_Always = 0x00000008,
    WGPUCompareFunction_Force32 = 0x7FFFFFFF
} WGPUCompareFunction;

typedef enum WGPUCompilationInfoRequestStatus {
    WGPUCompilationInfoRequestStatus_Success = 0x00000001,
    WGPUCompilationInfoRequestStatus_CallbackCancelled = 0x00000002,
    WGPUCompilationInfoRequestStatus_Force32 = 0x7FFFFFFF
} WGPUCompilationInfoRequestStatus;

// Severity falls as the number grows, from Error at 1 to Info at 3, the reverse of
// WGPULoggingType, where Error is the highest. Don't share one threshold test between the two.
typedef enum WGPUCompilationMessageType {
    WGPUCompilationMessageType_Error = 0x00000001,
    WGPUCompilationMessageType_Warning = 0x00000002,
    WGPUCompilationMessageType_Info = 0x00000003,
    WGPUCompilationMessageType_Force32 = 0x7FFFFFFF
} WGPUCompilationMessageType;

// Auto picks Opaque when the surface has it and Inherit otherwise; another mode should be looked
// up in WGPUSurfaceCapabilities.alphaModes first. Premultiplied expects color already scaled by
// alpha: half-transparent white is 0.5 in all four channels.
typedef enum WGPUCompositeAlphaMode {
    WGPUCompositeAlphaMode_Auto = 0x00000000,
    WGPUCompositeAlphaMode_Opaque = 0x00000001,
    WGPUCompositeAlphaMode_Premultiplied = 0x00000002,
    WGPUCompositeAlphaMode_Unpremultiplied = 0x00000003,
    WGPUCompositeAlphaMode_Inherit = 0x00000004,
    WGPUCompositeAlphaMode_Force32 = 0x7FFFFFFF
} WGPUCompositeAlphaMode;

typedef enum WGPUAlphaMode {
    WGPUAlphaMode_Opaque = 0x00000001,
    WGPUAlphaMode_Premultiplied = 0x00000002,
    WGPUAlphaMode_Unpremultiplied = 0x00000003,
    WGPUAlphaMode_Force32 = 0x7FFFFFFF
} WGPUAlphaMode;

// ValidationError puts the fault in the descriptor or shader, so the same call would fail again.
// InternalError comes from the backend or driver, for a pipeline that passed validation.
typedef enum WGPUCreatePipelineAsyncStatus {
    WGPUCreatePipelineAsyncStatus_Success = 0x00000001,
    WGPUCreatePipelineAsyncStatus_CallbackCancelled = 0x00000002,
    WGPUCreatePipelineAsyncStatus_ValidationError = 0x00000003,
    WGPUCreatePipelineAsyncStatus_InternalError = 0x00000004,
    WGPUCreatePipelineAsyncStatus_Force32 = 0x7FFFFFFF
} WGPUCreatePipelineAsyncStatus;

// Which side is the front is set by WGPUFrontFace in the same WGPUPrimitiveState, so changing the
// winding swaps what Front and Back remove. Undefined resolves to None.
typedef enum WGPUCullMode {
    WGPUCullMode_Undefined = 0x00000000,
    WGPUCullMode_None = 0x00000001,
    WGPUCullMode_Front = 0x00000002,
    WGPUCullMode_Back = 0x00000003,
    WGPUCullMode_Force32 = 0x7FFFFFFF
} WGPUCullMode;

// The lost callback also runs for a device that the program destroys itself, with Destroyed, so a
// recovery path has to tell that from Unknown, or shutdown would start a new device.
typedef enum WGPUDeviceLostReason {
    WGPUDeviceLostReason_Unknown = 0x00000001,
    WGPUDeviceLostReason_Destroyed = 0x00000002,
    WGPUDeviceLostReason_CallbackCancelled = 0x00000003,
    WGPUDeviceLostReason_FailedCreation = 0x00000004,
    WGPUDeviceLostReason_Force32 = 0x7FFFFFFF
} WGPUDeviceLostReason;

// Success means that the pop worked, not that the scope was free of errors. That is in the
// callback's WGPUErrorType: NoError for an empty scope, or Validation, say, for one that caught
// something. Popping with no scope pushed gives Error.
typedef enum WGPUPopErrorScopeStatus {
    WGPUPopErrorScopeStatus_Success = 0x00000001,
    WGPUPopErrorScopeStatus_CallbackCancelled = 0x00000002,
    WGPUPopErrorScopeStatus_Error = 0x00000003,
    WGPUPopErrorScopeStatus_Force32 = 0x7FFFFFFF
} WGPUPopErrorScopeStatus;

// Numbers are one lower than in WGPUErrorType, where NoError takes 1: Validation is 1 here and 2
// there. Convert by name, because a cast would turn a Validation filter into NoError.
typedef enum WGPUErrorFilter {
    WGPUErrorFilter_Validation = 0x00000001,
    WGPUErrorFilter_OutOfMemory = 0x00000002,
    WGPUErrorFilter_Internal = 0x00000003,
    WGPUErrorFilter_Force32 = 0x7FFFFFFF
} WGPUErrorFilter;

typedef enum WGPUErrorType {
    WGPUErrorType_NoError = 0x00000001,
    WGPUErrorType_Validation = 0x00000002,
    WGPUErrorType_OutOfMemory = 0x00000003,
    WGPUErrorType_Internal = 0x00000004,
    WGPUErrorType_Unknown = 0x00000005,
    WGPUErrorType_Force32 = 0x7FFFFFFF
} WGPUErrorType;

typedef enum WGPULoggingType {
    WGPULoggingType_Verbose = 0x00000001,
    WGPULoggingType_Info = 0x00000002,
    WGPULoggingType_Warning = 0x00000003,
    WGPULoggingType_Error = 0x00000004,
    WGPULoggingType_Force32 = 0x7FFFFFFF
} WGPULoggingType;

// Values aren't degrees. They run from 1 to 4, so the angle is (value - 1) * 90: Rotate270Degrees
// is 4, and 3 * 90 = 270. Zero isn't listed, so a zero-filled external texture descriptor needs
// its rotation set.
typedef enum WGPUExternalTextureRotation {
    WGPUExternalTextureRotation_Rotate0Degrees = 0x00000001,
    WGPUExternalTextureRotation_Rotate90Degrees = 0x00000002,
    WGPUExternalTextureRotation_Rotate180Degrees = 0x00000003,
    WGPUExternalTextureRotation_Rotate270Degrees = 0x00000004,
    WGPUExternalTextureRotation_Force32 = 0x7FFFFFFF
} WGPUExternalTextureRotation;

// Compare with WGPUStatus_Success by name: Error is 2 and so nonzero, which makes a plain truth
// test take a failure for success.
typedef enum WGPUStatus {
    WGPUStatus_Success = 0x00000001,
    WGPUStatus_Error = 0x00000002,
    WGPUStatus_Force32 = 0x7FFFFFFF
} WGPUStatus;

// Tells which export struct fits a fence: read type from wgpuSharedFenceExportInfo, then chain the
// matching struct, such as WGPUSharedFenceSyncFDExportInfo for SyncFD, to receive the handle.
typedef enum WGPUSharedFenceType {
    WGPUSharedFenceType_VkSemaphoreOpaqueFD = 0x00000001,
    WGPUSharedFenceType_SyncFD = 0x00000002,
    WGPUSharedFenceType_VkSemaphoreZirconHandle = 0x00000003,
    WGPUSharedFenceType_DXGISharedHandle = 0x00000004,
    WGPUSharedFenceType_MTLSharedEvent = 0x00000005,
    WGPUSharedFenceType_EGLSync = 0x00000006,
    WGPUSharedFenceType_Force32 = 0x7FFFFFFF
} WGPUSharedFenceType;

// Compatibility accepts an adapter with the reduced feature set meant for APIs such as OpenGL ES;
// Core asks for the full one, and Undefined resolves to Core. The CoreFeaturesAndLimits feature
// shows whether the full set is there.
typedef enum WGPUFeatureLevel {
    WGPUFeatureLevel_Undefined = 0x00000000,
    WGPUFeatureLevel_Compatibility = 0x00000001,
    WGPUFeatureLevel_Core = 0x00000002,
    WGPUFeatureLevel_Force32 = 0x7FFFFFFF
} WGPUFeatureLevel;

// A feature is off unless it's listed in requiredFeatures when the device is created; having it on
// the adapter isn't enough. Values below 0x00050000 are the standard ones, and the 0x0005 block
// holds Dawn's own, which other implementations may not know.
typedef enum WGPUFeatureName {
    WGPUFeatureName_DepthClipControl = 0x00000001,
    WGPUFeatureName_Depth32FloatStencil8 = 0x00000002,
    // Needed before WGPUQueryType_Timestamp can be used, including for the timestampWrites of a
    // pass. Adapters may lack it, so timing code needs a path without it.
    WGPUFeatureName_TimestampQuery = 0x00000003,
    // Compressed formats differ by hardware. A core adapter offers either BC or both ETC2 and
    // ASTC, so shipped textures need a variant for each case or an uncompressed fallback.
    WGPUFeatureName_TextureCompressionBC = 0x00000004,
    WGPUFeatureName_TextureCompressionBCSliced3D = 0x00000005,
    WGPUFeatureName_TextureCompressionETC2 = 0x00000006,
    WGPUFeatureName_TextureCompressionASTC = 0x00000007,
    WGPUFeatureName_TextureCompressionASTCSliced3D = 0x00000008,
    WGPUFeatureName_IndirectFirstInstance = 0x00000009,
    WGPUFeatureName_ShaderF16 = 0x0000000A,
    WGPUFeatureName_RG11B10UfloatRenderable = 0x0000000B,
    WGPUFeatureName_BGRA8UnormStorage = 0x0000000C,
    WGPUFeatureName_Float32Filterable = 0x0000000D,
    WGPUFeatureName_Float32Blendable = 0x0000000E,
    WGPUFeatureName_ClipDistances = 0x0000000F,
    WGPUFeatureName_DualSourceBlending = 0x00000010,
    WGPUFeatureName_Subgroups = 0x00000011,
    WGPUFeatureName_CoreFeaturesAndLimits = 0x00000012,
    WGPUFeatureName_DawnInternalUsages = 0x00050000,
    WGPUFeatureName_DawnMultiPlanarFormats = 0x00050001,
    WGPUFeatureName_DawnNative = 0x00050002,
    WGPUFeatureName_ChromiumExperimentalTimestampQueryInsidePasses = 0x00050003,
    // Has the device lock around its calls, so several threads may use it. Without it the caller
    // must keep calls on one device from overlapping.
    WGPUFeatureName_ImplicitDeviceSynchronization = 0x00050004,
    // The value 0x00050005 isn't in this list, so take feature values by name and don't derive
    // them by counting entries.
    WGPUFeatureName_TransientAttachments = 0x00050006,
    WGPUFeatureName_MSAARenderToSingleSampled = 0x00050007,
    WGPUFeatureName_D3D11MultithreadProtected = 0x00050008,
    WGPUFeatureName_ANGLETextureSharing = 0x00050009,
    WGPUFeatureName_PixelLocalStorageCoherent = 0x0005000A,
    WGPUFeatureName_PixelLocalStorageNonCoherent = 0x0005000B,
    WGPUFeatureName_Unorm16TextureFormats = 0x0005000C,
    WGPUFeatureName_Snorm16TextureFormats = 0x0005000D,
    WGPUFeatureName_MultiPlanarFormatExtendedUsages = 0x0005000E,
    WGPUFeatureName_MultiPlanarFormatP010 = 0x0005000F,
    WGPUFeatureName_HostMappedPointer = 0x00050010,
    WGPUFeatureName_MultiPlanarRenderTargets = 0x00050011,
    WGPUFeatureName_MultiPlanarFormatNv12a = 0x00050012,
    WGPUFeatureName_FramebufferFetch = 0x00050013,
    // Lifts the rule that a mappable buffer may otherwise have just one copy usage besides, so
    // MapWrite can be joined with Vertex or Uniform and a staging copy falls away.
    WGPUFeatureName_BufferMapExtendedUsages = 0x00050014,
    WGPUFeatureName_AdapterPropertiesMemoryHeaps = 0x00050015,
    WGPUFeatureName_AdapterPropertiesD3D = 0x00050016,
    WGPUFeatureName_AdapterPropertiesVk = 0x00050017,
    WGPUFeatureName_R8UnormStorage = 0x00050018,
    WGPUFeatureName_DawnFormatCapabilities = 0x00050019,
    WGPUFeatureName_DawnDrmFormatCapabilities = 0x0005001A,
    WGPUFeatureName_Norm16TextureFormats = 0x0005001B,
    WGPUFeatureName_MultiPlanarFormatNv16 = 0x0005001C,
    WGPUFeatureName_MultiPlanarFormatNv24 = 0x0005001D,
    WGPUFeatureName_MultiPlanarFormatP210 = 0x0005001E,
    WGPUFeatureName_MultiPlanarFormatP410 = 0x0005001F,
    WGPUFeatureName_SharedTextureMemoryVkDedicatedAllocation = 0x00050020,
    WGPUFeatureName_SharedTextureMemoryAHardwareBuffer = 0x00050021,
    WGPUFeatureName_SharedTextureMemoryDmaBuf = 0x00050022,
    WGPUFeatureName_SharedTextureMemoryOpaqueFD = 0x00050023,
    WGPUFeatureName_SharedTextureMemoryZirconHandle = 0x00050024,
    WGPUFeatureName_SharedTextureMemoryDXGISharedHandle = 0x00050025,
    WGPUFeatureName_SharedTextureMemoryD3D11Texture2D = 0x00050026,
    WGPUFeatureName_SharedTextureMemoryIOSurface = 0x00050027,
    WGPUFeatureName_SharedTextureMemoryEGLImage = 0x00050028,
    WGPUFeatureName_SharedFenceVkSemaphoreOpaqueFD = 0x00050029,
    WGPUFeatureName_SharedFenceSyncFD = 0x0005002A,
    WGPUFeatureName_SharedFenceVkSemaphoreZirconHandle = 0x0005002B,
    WGPUFeatureName_SharedFenceDXGISharedHandle = 0x0005002C,
    WGPUFeatureName_SharedFenceMTLSharedEvent = 0x0005002D,
    WGPUFeatureName_SharedBufferMemoryD3D12Resource = 0x0005002E,
    WGPUFeatureName_StaticSamplers = 0x0005002F,
    WGPUFeatureName_YCbCrVulkanSamplers = 0x00050030,
    WGPUFeatureName_ShaderModuleCompilationOptions = 0x00050031,
    // Enables WGPULoadOp_ExpandResolveTexture. Pipelines used in such a pass must chain
    // WGPUColorTargetStateExpandResolveTextureDawn too, since pipeline and pass have to agree on
    // it.
    WGPUFeatureName_DawnLoadResolveTexture = 0x00050032,
    WGPUFeatureName_DawnPartialLoadResolveTexture = 0x00050033,
    WGPUFeatureName_MultiDrawIndirect = 0x00050034,
    WGPUFeatureName_DawnTexelCopyBufferRowAlignment = 0x00050035,
    WGPUFeatureName_FlexibleTextureViews = 0x00050036,
    WGPUFeatureName_ChromiumExperimentalSubgroupMatrix = 0x00050037,
    WGPUFeatureName_SharedFenceEGLSync = 0x00050038,
    WGPUFeatureName_DawnDeviceAllocatorControl = 0x00050039,
    WGPUFeatureName_TextureFormatsTier1 = 0x0005003A,
    WGPUFeatureName_Force32 = 0x7FFFFFFF
} WGPUFeatureName;

// Undefined resolves to Nearest, so smooth sampling has to be asked for.
typedef enum WGPUFilterMode {
    WGPUFilterMode_Undefined = 0x00000000,
    WGPUFilterMode_Nearest = 0x00000001,
    WGPUFilterMode_Linear = 0x00000002,
    WGPUFilterMode_Force32 = 0x7FFFFFFF
} WGPUFilterMode;

// Undefined resolves to CCW. Winding is judged after projection, so a projection that flips y also
// swaps front and back.
typedef enum WGPUFrontFace {
    WGPUFrontFace_Undefined = 0x00000000,
    WGPUFrontFace_CCW = 0x00000001,
    WGPUFrontFace_CW = 0x00000002,
    WGPUFrontFace_Force32 = 0x7FFFFFFF
} WGPUFrontFace;

// In a strip pipeline this also fixes the restart index, 0xFFFF for Uint16 and 0xFFFFFFFF for
// Uint32, so the bound index buffer must have the same format. For list topologies
// stripIndexFormat stays Undefined.
typedef enum WGPUIndexFormat {
    WGPUIndexFormat_Undefined = 0x00000000,
    WGPUIndexFormat_Uint16 = 0x00000001,
    WGPUIndexFormat_Uint32 = 0x00000002,
    WGPUIndexFormat_Force32 = 0x7FFFFFFF
} WGPUIndexFormat;

// Decides where a callback may run: WaitAnyOnly inside wgpuInstanceWaitAny on its future,
// AllowProcessEvents also inside wgpuInstanceProcessEvents, AllowSpontaneous also at other moments
// and perhaps on another thread, so such a callback must guard shared data. Zero isn't a mode, so
// a zeroed callback info needs one set.
typedef enum WGPUCallbackMode {
    WGPUCallbackMode_WaitAnyOnly = 0x00000001,
    WGPUCallbackMode_AllowProcessEvents = 0x00000002,
    WGPUCallbackMode_AllowSpontaneous = 0x00000003,
    WGPUCallbackMode_Force32 = 0x7FFFFFFF
} WGPUCallbackMode;

// TimedOut isn't a failure: the futures stay pending and may be waited on again. Error points at
// bad arguments, such as a nonzero timeout on an instance without timed waits.
typedef enum WGPUWaitStatus {
    WGPUWaitStatus_Success = 0x00000001,
    WGPUWaitStatus_TimedOut = 0x00000002,
    WGPUWaitStatus_Error = 0x00000003,
    WGPUWaitStatus_Force32 = 0x7FFFFFFF
} WGPUWaitStatus;

// Vertex moves to the next record per vertex, Instance per instance: with 4 vertices and 10
// instances an Instance buffer supplies 10 records. Undefined resolves to Vertex, except that
// together with no attributes it marks an unused slot.
typedef enum WGPUVertexStepMode {
    WGPUVertexStepMode_Undefined = 0x00000000,
    WGPUVertexStepMode_Vertex = 0x00000001,
    WGPUVertexStepMode_Instance = 0x00000002,
    WGPUVertexStepMode_Force32 = 0x7FFFFFFF
} WGPUVertexStepMode;

// An attachment needs a stated op: Undefined suits an aspect that the format lacks or that is
// read-only. Clear is often cheaper than Load on tile-based GPUs, which must fetch the old
// contents for Load.
typedef enum WGPULoadOp {
    WGPULoadOp_Undefined = 0x00000000,
    WGPULoadOp_Load = 0x00000001,
    WGPULoadOp_Clear = 0x00000002,
    WGPULoadOp_ExpandResolveTexture = 0x00050003,
    WGPULoadOp_Force32 = 0x7FFFFFFF
} WGPULoadOp;

typedef enum WGPUMipmapFilterMode {
    WGPUMipmapFilterMode_Undefined = 0x00000000,
    WGPUMipmapFilterMode_Nearest = 0x00000001,
    WGPUMipmapFilterMode_Linear = 0x00000002,
    WGPUMipmapFilterMode_Force32 = 0x7FFFFFFF
} WGPUMipmapFilterMode;

// Discard lets the contents go after the pass, which fits depth buffers and multisampled color
// that has been resolved. A later Load of the same texture reads zeros.
typedef enum WGPUStoreOp {
    WGPUStoreOp_Undefined = 0x00000000,
    WGPUStoreOp_Store = 0x00000001,
    WGPUStoreOp_Discard = 0x00000002,
    WGPUStoreOp_Force32 = 0x7FFFFFFF
} WGPUStoreOp;

// A hint for machines with several GPUs: it steers the choice but doesn't make a request fail when
// no such adapter exists.
typedef enum WGPUPowerPreference {
    WGPUPowerPreference_Undefined = 0x00000000,
    WGPUPowerPreference_LowPower = 0x00000001,
    WGPUPowerPreference_HighPerformance = 0x00000002,
    WGPUPowerPreference_Force32 = 0x7FFFFFFF
} WGPUPowerPreference;

// Fifo waits for the vertical blank and is the mode that surfaces must support. FifoRelaxed may
// tear when a frame is late, Immediate may tear at other times too, and Mailbox replaces the
// waiting frame, so it drops frames instead of tearing. Look in presentModes before choosing one
// besides Fifo.
typedef enum WGPUPresentMode {
    WGPUPresentMode_Undefined = 0x00000000,
    WGPUPresentMode_Fifo = 0x00000001,
    WGPUPresentMode_FifoRelaxed = 0x00000002,
    WGPUPresentMode_Immediate = 0x00000003,
    WGPUPresentMode_Mailbox = 0x00000004,
    WGPUPresentMode_Force32 = 0x7FFFFFFF
} WGPUPresentMode;

// A strip shares vertices with the previous primitive: 6 vertices make 2 triangles as a
// TriangleList and 4 as a TriangleStrip. Undefined resolves to TriangleList.
typedef enum WGPUPrimitiveTopology {
    WGPUPrimitiveTopology_Undefined = 0x00000000,
    WGPUPrimitiveTopology_PointList = 0x00000001,
    WGPUPrimitiveTopology_LineList = 0x00000002,
    WGPUPrimitiveTopology_LineStrip = 0x00000003,
    WGPUPrimitiveTopology_TriangleList = 0x00000004,
    WGPUPrimitiveTopology_TriangleStrip = 0x00000005,
    WGPUPrimitiveTopology_Force32 = 0x7FFFFFFF
} WGPUPrimitiveTopology;

// An occlusion result of zero means that no sample passed; a nonzero one isn't a dependable count.
// Timestamps resolve to nanoseconds, and it's the difference of two that has a meaning.
typedef enum WGPUQueryType {
    WGPUQueryType_Occlusion = 0x00000001,
    WGPUQueryType_Timestamp = 0x00000002,
    WGPUQueryType_Force32 = 0x7FFFFFFF
} WGPUQueryType;

typedef enum WGPUQueueWorkDoneStatus {
    WGPUQueueWorkDoneStatus_Success = 0x00000001,
    WGPUQueueWorkDoneStatus_CallbackCancelled = 0x00000002,
    WGPUQueueWorkDoneStatus_Error = 0x00000003,
    WGPUQueueWorkDoneStatus_Force32 = 0x7FFFFFFF
} WGPUQueueWorkDoneStatus;

typedef enum WGPURequestDeviceStatus {
    WGPURequestDeviceStatus_Success = 0x00000001,
    WGPURequestDeviceStatus_CallbackCancelled = 0x00000002,
    WGPURequestDeviceStatus_Error = 0x00000003,
    WGPURequestDeviceStatus_Force32 = 0x7FFFFFFF
} WGPURequestDeviceStatus;

// Clamp and Wrap differ at the ends of the 8-bit range: at 255 IncrementClamp stays 255 and
// IncrementWrap gives 0; at 0 DecrementClamp stays 0 and DecrementWrap gives 255. Undefined
// resolves to Keep.
typedef enum WGPUStencilOperation {
    WGPUStencilOperation_Undefined = 0x00000000,
    WGPUStencilOperation_Keep = 0x00000001,
    WGPUStencilOperation_Zero = 0x00000002,
    WGPUStencilOperation_Replace = 0x00000003,
    WGPUStencilOperation_Invert = 0x00000004,
    WGPUStencilOperation_IncrementClamp = 0x00000005,
    WGPUStencilOperation_DecrementClamp = 0x00000006,
    WGPUStencilOperation_IncrementWrap = 0x00000007,
    WGPUStencilOperation_DecrementWrap = 0x00000008,
    WGPUStencilOperation_Force32 = 0x7FFFFFFF
} WGPUStencilOperation;

// Tags the extension structs that hang on nextInChain. The receiver casts the pointer by this
// number, so a wrong tag makes it read the memory as another struct. The tag is the struct's name
// after the WGPU prefix: WGPUShaderSourceWGSL takes WGPUSType_ShaderSourceWGSL.
typedef enum WGPUSType {
    WGPUSType_ShaderSourceSPIRV = 0x00000001,
    WGPUSType_ShaderSourceWGSL = 0x00000002,
    WGPUSType_RenderPassMaxDrawCount = 0x00000003,
    WGPUSType_SurfaceSourceMetalLayer = 0x00000004,
    WGPUSType_SurfaceSourceWindowsHWND = 0x00000005,
    WGPUSType_SurfaceSourceXlibWindow = 0x00000006,
    WGPUSType_SurfaceSourceWaylandSurface = 0x00000007,
    WGPUSType_SurfaceSourceAndroidNativeWindow = 0x00000008,
    WGPUSType_SurfaceSourceXCBWindow = 0x00000009,
    WGPUSType_CompatibilityModeLimits = 0x00020000,
    WGPUSType_TextureBindingViewDimensionDescriptor = 0x00020001,
    WGPUSType_SurfaceDescriptorFromWindowsCoreWindow = 0x00050000,
    WGPUSType_ExternalTextureBindingEntry = 0x00050001,
    WGPUSType_ExternalTextureBindingLayout = 0x00050002,
    WGPUSType_SurfaceDescriptorFromWindowsUWPSwapChainPanel = 0x00050003,
    WGPUSType_DawnTextureInternalUsageDescriptor = 0x00050004,
    WGPUSType_DawnEncoderInternalUsageDescriptor = 0x00050005,
    WGPUSType_DawnInstanceDescriptor = 0x00050006,
    WGPUSType_DawnCacheDeviceDescriptor = 0x00050007,
    WGPUSType_DawnAdapterPropertiesPowerPreference = 0x00050008,
    WGPUSType_DawnBufferDescriptorErrorInfoFromWireClient = 0x00050009,
    WGPUSType_DawnTogglesDescriptor = 0x0005000A,
    WGPUSType_DawnShaderModuleSPIRVOptionsDescriptor = 0x0005000B,
    WGPUSType_RequestAdapterOptionsLUID = 0x0005000C,
    WGPUSType_RequestAdapterOptionsGetGLProc = 0x0005000D,
    WGPUSType_RequestAdapterOptionsD3D11Device = 0x0005000E,
    WGPUSType_DawnRenderPassColorAttachmentRenderToSingleSampled = 0x0005000F,
    WGPUSType_RenderPassPixelLocalStorage = 0x00050010,
    WGPUSType_PipelineLayoutPixelLocalStorage = 0x00050011,
    WGPUSType_BufferHostMappedPointer = 0x00050012,
    WGPUSType_AdapterPropertiesMemoryHeaps = 0x00050013,
    WGPUSType_AdapterPropertiesD3D = 0x00050014,
    WGPUSType_AdapterPropertiesVk = 0x00050015,
    WGPUSType_DawnWireWGSLControl = 0x00050016,
    WGPUSType_DawnWGSLBlocklist = 0x00050017,
    WGPUSType_DawnDrmFormatCapabilities = 0x00050018,
    WGPUSType_ShaderModuleCompilationOptions = 0x00050019,
    WGPUSType_ColorTargetStateExpandResolveTextureDawn = 0x0005001A,
    WGPUSType_RenderPassDescriptorExpandResolveRect = 0x0005001B,
    WGPUSType_SharedTextureMemoryVkDedicatedAllocationDescriptor = 0x0005001C,
    WGPUSType_SharedTextureMemoryAHardwareBufferDescriptor = 0x0005001D,
    WGPUSType_SharedTextureMemoryDmaBufDescriptor = 0x0005001E,
    WGPUSType_SharedTextureMemoryOpaqueFDDescriptor = 0x0005001F,
    WGPUSType_SharedTextureMemoryZirconHandleDescriptor = 0x00050020,
    WGPUSType_SharedTextureMemoryDXGISharedHandleDescriptor = 0x00050021,
    WGPUSType_SharedTextureMemoryD3D11Texture2DDescriptor = 0x00050022,
    WGPUSType_SharedTextureMemoryIOSurfaceDescriptor = 0x00050023,
    WGPUSType_SharedTextureMemoryEGLImageDescriptor = 0x00050024,
    WGPUSType_SharedTextureMemoryInitializedBeginState = 0x00050025,
    WGPUSType_SharedTextureMemoryInitializedEndState = 0x00050026,
    WGPUSType_SharedTextureMemoryVkImageLayoutBeginState = 0x00050027,
    WGPUSType_SharedTextureMemoryVkImageLayoutEndState = 0x00050028,
    WGPUSType_SharedTextureMemoryD3DSwapchainBeginState = 0x00050029,
    WGPUSType_SharedFenceVkSemaphoreOpaqueFDDescriptor = 0x0005002A,
    WGPUSType_SharedFenceVkSemaphoreOpaqueFDExportInfo = 0x0005002B,
    WGPUSType_SharedFenceSyncFDDescriptor = 0x0005002C,
    WGPUSType_SharedFenceSyncFDExportInfo = 0x0005002D,
    WGPUSType_SharedFenceVkSemaphoreZirconHandleDescriptor = 0x0005002E,
    WGPUSType_SharedFenceVkSemaphoreZirconHandleExportInfo = 0x0005002F,
    WGPUSType_SharedFenceDXGISharedHandleDescriptor = 0x00050030,
    WGPUSType_SharedFenceDXGISharedHandleExportInfo = 0x00050031,
    WGPUSType_SharedFenceMTLSharedEventDescriptor = 0x00050032,
    WGPUSType_SharedFenceMTLSharedEventExportInfo = 0x00050033,
    WGPUSType_SharedBufferMemoryD3D12ResourceDescriptor = 0x00050034,
    WGPUSType_StaticSamplerBindingLayout = 0x00050035,
    WGPUSType_YCbCrVkDescriptor = 0x00050036,
    WGPUSType_SharedTextureMemoryAHardwareBufferProperties = 0x00050037,
    WGPUSType_AHardwareBufferProperties = 0x00050038,
    // The list steps from 0x00050038 to 0x0005003A here, so an entry's position doesn't give its
    // value.
    WGPUSType_DawnTexelCopyBufferRowAlignmentLimits = 0x0005003A,
    WGPUSType_AdapterPropertiesSubgroupMatrixConfigs = 0x0005003B,
    WGPUSType_SharedFenceEGLSyncDescriptor = 0x0005003C,
    WGPUSType_SharedFenceEGLSyncExportInfo = 0x0005003D,
    WGPUSType_DawnInjectedInvalidSType = 0x0005003E,
    WGPUSType_DawnCompilationMessageUtf16 = 0x0005003F,
    WGPUSType_DawnFakeBufferOOMForTesting = 0x00050040,
    WGPUSType_SurfaceDescriptorFromWindowsWinUISwapChainPanel = 0x00050041,
    WGPUSType_DawnDeviceAllocatorControl = 0x00050042,
    WGPUSType_DawnHostMappedPointerLimits = 0x00050043,
    WGPUSType_RenderPassDescriptorResolveRect = 0x00050044,
    WGPUSType_RequestAdapterWebGPUBackendOptions = 0x00050045,
    WGPUSType_DawnFakeDeviceInitializeErrorForTesting = 0x00050046,
    WGPUSType_Force32 = 0x7FFFFFFF
} WGPUSType;

// Two values count as success. With SuccessSuboptimal the texture can be drawn to, but the surface
// is due to be configured again. Outdated calls for wgpuSurfaceConfigure, for instance after a
// resize, and Lost for a new surface.
typedef enum WGPUSurfaceGetCurrentTextureStatus {
    WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal = 0x00000001,
    WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal = 0x00000002,
    WGPUSurfaceGetCurrentTextureStatus_Timeout = 0x00000003,
    WGPUSurfaceGetCurrentTextureStatus_Outdated = 0x00000004,
    WGPUSurfaceGetCurrentTextureStatus_Lost = 0x00000005,
    WGPUSurfaceGetCurrentTextureStatus_Error = 0x00000006,
    WGPUSurfaceGetCurrentTextureStatus_Force32 = 0x7FFFFFFF
} WGPUSurfaceGetCurrentTextureStatus;

// A depth-stencil texture needs DepthOnly or StencilOnly when one aspect is sampled or copied to a
// buffer. The plane entries pick part of a multi-planar format: in R8BG8Biplanar420Unorm plane 0
// is the R8 part and plane 1 the RG8 part.
typedef enum WGPUTextureAspect {
    WGPUTextureAspect_Undefined = 0x00000000,
    WGPUTextureAspect_All = 0x00000001,
    WGPUTextureAspect_StencilOnly = 0x00000002,
    WGPUTextureAspect_DepthOnly = 0x00000003,
    WGPUTextureAspect_Plane0Only = 0x00050000,
    WGPUTextureAspect_Plane1Only = 0x00050001,
    WGPUTextureAspect_Plane2Only = 0x00050002,
    WGPUTextureAspect_Force32 = 0x7FFFFFFF
} WGPUTextureAspect;

// Undefined resolves to 2D. The numbers don't line up with WGPUTextureViewDimension: 3 is 3D here
// but 2DArray there, so a cast goes wrong.
typedef enum WGPUTextureDimension {
    WGPUTextureDimension_Undefined = 0x00000000,
    WGPUTextureDimension_1D = 0x00000001,
    WGPUTextureDimension_2D = 0x00000002,
    WGPUTextureDimension_3D = 0x00000003,
    WGPUTextureDimension_Force32 = 0x7FFFFFFF
} WGPUTextureDimension;

// Names read as channels, bits per channel, then type. The number is no guide to the texel size,
// so code needs a table by name: R8Unorm is 1 with 1 byte per texel, and R32Float is 12 with 4
// bytes.
typedef enum WGPUTextureFormat {
    WGPUTextureFormat_Undefined = 0x00000000,
    WGPUTextureFormat_R8Unorm = 0x00000001,
    WGPUTextureFormat_R8Snorm = 0x00000002,
    WGPUTextureFormat_R8Uint = 0x00000003,
    WGPUTextureFormat_R8Sint = 0x00000004,
    WGPUTextureFormat_R16Uint = 0x00000005,
    WGPUTextureFormat_R16Sint = 0x00000006,
    WGPUTextureFormat_R16Float = 0x00000007,
    WGPUTextureFormat_RG8Unorm = 0x00000008,
    WGPUTextureFormat_RG8Snorm = 0x00000009,
    WGPUTextureFormat_RG8Uint = 0x0000000A,
    WGPUTextureFormat_RG8Sint = 0x0000000B,
    WGPUTextureFormat_R32Float = 0x0000000C,
    WGPUTextureFormat_R32Uint = 0x0000000D,
    WGPUTextureFormat_R32Sint = 0x0000000E,
    WGPUTextureFormat_RG16Uint = 0x0000000F,
    WGPUTextureFormat_RG16Sint = 0x00000010,
    WGPUTextureFormat_RG16Float = 0x00000011,
    WGPUTextureFormat_RGBA8Unorm = 0x00000012,
    // The same bytes as RGBA8Unorm, but sampling decodes sRGB to linear and rendering encodes it
    // again. One texture can be viewed both ways if the other format is listed in viewFormats at
    // creation.
    WGPUTextureFormat_RGBA8UnormSrgb = 0x00000013,
    WGPUTextureFormat_RGBA8Snorm = 0x00000014,
    WGPUTextureFormat_RGBA8Uint = 0x00000015,
    WGPUTextureFormat_RGBA8Sint = 0x00000016,
    // Blue is the first byte in memory, though shaders still see r, g, b, a. Pixels prepared as
    // RGBA need red and blue swapped before an upload to it.
    WGPUTextureFormat_BGRA8Unorm = 0x00000017,
    WGPUTextureFormat_BGRA8UnormSrgb = 0x00000018,
    WGPUTextureFormat_RGB10A2Uint = 0x00000019,
    WGPUTextureFormat_RGB10A2Unorm = 0x0000001A,
    WGPUTextureFormat_RG11B10Ufloat = 0x0000001B,
    // Three 9-bit mantissas share one 5-bit exponent, 32 bits in all, so a bright channel costs
    // the others precision.
    WGPUTextureFormat_RGB9E5Ufloat = 0x0000001C,
    WGPUTextureFormat_RG32Float = 0x0000001D,
    WGPUTextureFormat_RG32Uint = 0x0000001E,
    WGPUTextureFormat_RG32Sint = 0x0000001F,
    WGPUTextureFormat_RGBA16Uint = 0x00000020,
    WGPUTextureFormat_RGBA16Sint = 0x00000021,
    WGPUTextureFormat_RGBA16Float = 0x00000022,
    WGPUTextureFormat_RGBA32Float = 0x00000023,
    WGPUTextureFormat_RGBA32Uint = 0x00000024,
    WGPUTextureFormat_RGBA32Sint = 0x00000025,
    WGPUTextureFormat_Stencil8 = 0x00000026,
    WGPUTextureFormat_Depth16Unorm = 0x00000027,
    // May be stored as 24-bit depth or as 32-bit float, depending on the backend, so its depth
    // can't be copied to or from buffers. Pick Depth16Unorm or Depth32Float when depth has to be
    // read back.
    WGPUTextureFormat_Depth24Plus = 0x00000028,
    WGPUTextureFormat_Depth24PlusStencil8 = 0x00000029,
    WGPUTextureFormat_Depth32Float = 0x0000002A,
    WGPUTextureFormat_Depth32FloatStencil8 = 0x0000002B,
    // BC, ETC2 and EAC formats store blocks of 4x4 texels. A BC1 block takes 8 bytes, so a 256x256
    // level is 64 * 64 * 8 = 32768 bytes, and bytesPerRow spans a row of blocks: 64 * 8 = 512.
    WGPUTextureFormat_BC1RGBAUnorm = 0x0000002C,
    WGPUTextureFormat_BC1RGBAUnormSrgb = 0x0000002D,
    WGPUTextureFormat_BC2RGBAUnorm = 0x0000002E,
    WGPUTextureFormat_BC2RGBAUnormSrgb = 0x0000002F,
    WGPUTextureFormat_BC3RGBAUnorm = 0x00000030,
    WGPUTextureFormat_BC3RGBAUnormSrgb = 0x00000031,
    WGPUTextureFormat_BC4RUnorm = 0x00000032,
    WGPUTextureFormat_BC4RSnorm = 0x00000033,
    WGPUTextureFormat_BC5RGUnorm = 0x00000034,
    WGPUTextureFormat_BC5RGSnorm = 0x00000035,
    // Holds HDR color without alpha in 16 bytes per block. Ufloat has no negative values; use the
    // Float form where they occur.
    WGPUTextureFormat_BC6HRGBUfloat = 0x00000036,
    WGPUTextureFormat_BC6HRGBFloat = 0x00000037,
    WGPUTextureFormat_BC7RGBAUnorm = 0x00000038,
    WGPUTextureFormat_BC7RGBAUnormSrgb = 0x00000039,
    WGPUTextureFormat_ETC2RGB8Unorm = 0x0000003A,
    WGPUTextureFormat_ETC2RGB8UnormSrgb = 0x0000003B,
    WGPUTextureFormat_ETC2RGB8A1Unorm = 0x0000003C,
    WGPUTextureFormat_ETC2RGB8A1UnormSrgb = 0x0000003D,
    WGPUTextureFormat_ETC2RGBA8Unorm = 0x0000003E,
    WGPUTextureFormat_ETC2RGBA8UnormSrgb = 0x0000003F,
    WGPUTextureFormat_EACR11Unorm = 0x00000040,
    WGPUTextureFormat_EACR11Snorm = 0x00000041,
    WGPUTextureFormat_EACRG11Unorm = 0x00000042,
    WGPUTextureFormat_EACRG11Snorm = 0x00000043,
    // The name gives the block size in texels, and a block takes 16 bytes whatever its size: 4x4
    // comes to 8 bits per texel, 8x8 to 2 and 12x12 to about 0.89. Partial blocks round up: 100
    // texels at 12 per block make 9 blocks.
    WGPUTextureFormat_ASTC4x4Unorm = 0x00000044,
    WGPUTextureFormat_ASTC4x4UnormSrgb = 0x00000045,
    WGPUTextureFormat_ASTC5x4Unorm = 0x00000046,
    WGPUTextureFormat_ASTC5x4UnormSrgb = 0x00000047,
    WGPUTextureFormat_ASTC5x5Unorm = 0x00000048,
    WGPUTextureFormat_ASTC5x5UnormSrgb = 0x00000049,
    WGPUTextureFormat_ASTC6x5Unorm = 0x0000004A,
    WGPUTextureFormat_ASTC6x5UnormSrgb = 0x0000004B,
    WGPUTextureFormat_ASTC6x6Unorm = 0x0000004C,
    WGPUTextureFormat_ASTC6x6UnormSrgb = 0x0000004D,
    WGPUTextureFormat_ASTC8x5Unorm = 0x0000004E,
    WGPUTextureFormat_ASTC8x5UnormSrgb = 0x0000004F,
    WGPUTextureFormat_ASTC8x6Unorm = 0x00000050,
    WGPUTextureFormat_ASTC8x6UnormSrgb = 0x00000051,
    WGPUTextureFormat_ASTC8x8Unorm = 0x00000052,
    WGPUTextureFormat_ASTC8x8UnormSrgb = 0x00000053,
    WGPUTextureFormat_ASTC10x5Unorm = 0x00000054,
    WGPUTextureFormat_ASTC10x5UnormSrgb = 0x00000055,
    WGPUTextureFormat_ASTC10x6Unorm = 0x00000056,
    WGPUTextureFormat_ASTC10x6UnormSrgb = 0x00000057,
    WGPUTextureFormat_ASTC10x8Unorm = 0x00000058,
    WGPUTextureFormat_ASTC10x8UnormSrgb = 0x00000059,
    WGPUTextureFormat_ASTC10x10Unorm = 0x0000005A,
    WGPUTextureFormat_ASTC10x10UnormSrgb = 0x0000005B,
    WGPUTextureFormat_ASTC12x10Unorm = 0x0000005C,
    WGPUTextureFormat_ASTC12x10UnormSrgb = 0x0000005D,
    WGPUTextureFormat_ASTC12x12Unorm = 0x0000005E,
    WGPUTextureFormat_ASTC12x12UnormSrgb = 0x0000005F,
    // The 16-bit normalized formats sit in Dawn's block and need a device feature such as
    // Unorm16TextureFormats, unlike R16Float, which is available without one.
    WGPUTextureFormat_R16Unorm = 0x00050000,
    WGPUTextureFormat_RG16Unorm = 0x00050001,
    WGPUTextureFormat_RGBA16Unorm = 0x00050002,
    WGPUTextureFormat_R16Snorm = 0x00050003,
    WGPUTextureFormat_RG16Snorm = 0x00050004,
    WGPUTextureFormat_RGBA16Snorm = 0x00050005,
    // Two planes, with chroma halved in both directions: for a 1920x1080 image plane 0 is
    // 1920x1080 R8 and plane 1 is 960x540 RG8. A view names one plane through its aspect.
    WGPUTextureFormat_R8BG8Biplanar420Unorm = 0x00050006,
    // The 10 bits of a sample lie at the top of a 16-bit word with 6 unused bits below. Full scale
    // is 1023 * 64 = 65472, which reads as about 0.999 through a 16-bit Unorm view.
    WGPUTextureFormat_R10X6BG10X6Biplanar420Unorm = 0x00050007,
    // Adds a full-size alpha plane after the two of the 4:2:0 layout, reached with
    // WGPUTextureAspect_Plane2Only.
    WGPUTextureFormat_R8BG8A8Triplanar420Unorm = 0x00050008,
    // 4:2:2 halves chroma across but not down: plane 1 of a 1920x1080 image is 960x1080. The 444
    // formats keep it at full size.
    WGPUTextureFormat_R8BG8Biplanar422Unorm = 0x00050009,
    WGPUTextureFormat_R8BG8Biplanar444Unorm = 0x0005000A,
    WGPUTextureFormat_R10X6BG10X6Biplanar422Unorm = 0x0005000B,
    WGPUTextureFormat_R10X6BG10X6Biplanar444Unorm = 0x0005000C,
    WGPUTextureFormat_External = 0x0005000D,
    WGPUTextureFormat_Force32 = 0x7FFFFFFF
} WGPUTextureFormat;

// A Cube view needs 6 layers and a CubeArray view a multiple of 6, from a 2D texture with square
// faces. Undefined follows the texture: a 2D texture with one layer gives a 2D view, with more
// layers a 2DArray view.
typedef enum WGPUTextureViewDimension {
    WGPUTextureViewDimension_Undefined = 0x00000000,
    WGPUTextureViewDimension_1D = 0x00000001,
    WGPUTextureViewDimension_2D = 0x00000002,
    WGPUTextureViewDimension_2DArray = 0x00000003,
    WGPUTextureViewDimension_Cube = 0x00000004,
    WGPUTextureViewDimension_CubeArray = 0x00000005,
    WGPUTextureViewDimension_3D = 0x00000006,
    WGPUTextureViewDimension_Force32 = 0x7FFFFFFF
} WGPUTextureViewDimension;

// Zero isn't a format, so a zeroed attribute is invalid. Uint and Sint reach the shader as
// integers, while Unorm8 maps 0..255 to 0..1 and Snorm8 maps -127..127 to -1..1. The 8- and 16-bit
// types have no x3 form; use x4 and pad.
typedef enum WGPUVertexFormat {
    WGPUVertexFormat_Uint8 = 0x00000001,
    WGPUVertexFormat_Uint8x2 = 0x00000002,
    WGPUVertexFormat_Uint8x4 = 0x00000003,
    WGPUVertexFormat_Sint8 = 0x00000004,
    WGPUVertexFormat_Sint8x2 = 0x00000005,
    WGPUVertexFormat_Sint8x4 = 0x00000006,
    WGPUVertexFormat_Unorm8 = 0x00000007,
    WGPUVertexFormat_Unorm8x2 = 0x00000008,
    WGPUVertexFormat_Unorm8x4 = 0x00000009,
    WGPUVertexFormat_Snorm8 = 0x0000000A,
    WGPUVertexFormat_Snorm8x2 = 0x0000000B,
    WGPUVertexFormat_Snorm8x4 = 0x0000000C,
    WGPUVertexFormat_Uint16 = 0x0000000D,
    WGPUVertexFormat_Uint16x2 = 0x0000000E,
    WGPUVertexFormat_Uint16x4 = 0x0000000F,
    WGPUVertexFormat_Sint16 = 0x00000010,
    WGPUVertexFormat_Sint16x2 = 0x00000011,
    WGPUVertexFormat_Sint16x4 = 0x00000012,
    WGPUVertexFormat_Unorm16 = 0x00000013,
    WGPUVertexFormat_Unorm16x2 = 0x00000014,
    WGPUVertexFormat_Unorm16x4 = 0x00000015,
    WGPUVertexFormat_Snorm16 = 0x00000016,
    WGPUVertexFormat_Snorm16x2 = 0x00000017,
    WGPUVertexFormat_Snorm16x4 = 0x00000018,
    WGPUVertexFormat_Float16 = 0x00000019,
    WGPUVertexFormat_Float16x2 = 0x0000001A,
    WGPUVertexFormat_Float16x4 = 0x0000001B,
    WGPUVertexFormat_Float32 = 0x0000001C,
    WGPUVertexFormat_Float32x2 = 0x0000001D,
    WGPUVertexFormat_Float32x3 = 0x0000001E,
    WGPUVertexFormat_Float32x4 = 0x0000001F,
    WGPUVertexFormat_Uint32 = 0x00000020,
    WGPUVertexFormat_Uint32x2 = 0x00000021,
    WGPUVertexFormat_Uint32x3 = 0x00000022,
    WGPUVertexFormat_Uint32x4 = 0x00000023,
    WGPUVertexFormat_Sint32 = 0x00000024,
    WGPUVertexFormat_Sint32x2 = 0x00000025,
    WGPUVertexFormat_Sint32x3 = 0x00000026,
    WGPUVertexFormat_Sint32x4 = 0x00000027,
    // Packs four channels in 4 bytes, with the first in the lowest 10 bits, where Float32x4 takes
    // 16. The 2-bit channel holds just 0, 1/3, 2/3 and 1.
    WGPUVertexFormat_Unorm10_10_10_2 = 0x00000028,
    // Reads the bytes as b, g, r, a and hands the shader r, g, b, a, which fits colors kept as
    // 0xAARRGGBB on little-endian machines.
    WGPUVertexFormat_Unorm8x4BGRA = 0x00000029,
    WGPUVertexFormat_Force32 = 0x7FFFFFFF
} WGPUVertexFormat;

// Language features are asked of the instance with wgpuInstanceHasWGSLLanguageFeature, unlike
// WGPUFeatureName, which belongs to adapter and device. They need no request at device creation.
typedef enum WGPUWGSLLanguageFeatureName {
    WGPUWGSLLanguageFeatureName_ReadonlyAndReadwriteStorageTextures = 0x00000001,
    WGPUWGSLLanguageFeatureName_Packed4x8IntegerDotProduct = 0x00000002,
    WGPUWGSLLanguageFeatureName_UnrestrictedPointerParameters = 0x00000003,
    WGPUWGSLLanguageFeatureName_PointerCompositeAccess = 0x00000004,
    WGPUWGSLLanguageFeatureName_SizedBindingArray = 0x00000005,
    WGPUWGSLLanguageFeatureName_TexelBuffers = 0x00000006,
    WGPUWGSLLanguageFeatureName_ChromiumTestingUnimplemented = 0x00050000,
    WGPUWGSLLanguageFeatureName_ChromiumTestingUnsafeExperimental = 0x00050001,
    WGPUWGSLLanguageFeatureName_ChromiumTestingExperimental = 0x00050002,
    WGPUWGSLLanguageFeatureName_ChromiumTestingShippedWithKillswitch = 0x00050003,
    WGPUWGSLLanguageFeatureName_ChromiumTestingShipped = 0x00050004,
    WGPUWGSLLanguageFeatureName_Force32 = 0x7FFFFFFF
} WGPUWGSLLanguageFeatureName;

typedef enum WGPUSubgroupMatrixComponentType {
    WGPUSubgroupMatrixComponentType_F32 = 0x00000001,
    WGPUSubgroupMatrixComponentType_F16 = 0x00000002,
    WGPUSubgroupMatrixComponentType_U32 = 0x00000003,
    WGPUSubgroupMatrixComponentType_I32 = 0x00000004,
    WGPUSubgroupMatrixComponentType_Force32 = 0x7FFFFFFF
} WGPUSubgroupMatrixComponentType;

// Combine the bits with |. Without BufferMapExtendedUsages, MapRead goes with CopyDst alone and
// MapWrite with CopySrc alone, so reading back a Storage buffer takes a copy: Storage | CopySrc is
// 0x84, and the staging buffer's MapRead | CopyDst is 0x09.
typedef WGPUFlags WGPUBufferUsage;
// Internal linkage lets several sources include the header without duplicate symbols. In C these
// are objects and not constant expressions, so they can't serve as case labels there.
static const WGPUBufferUsage WGPUBufferUsage_None = 0x0000000000000000;
static const WGPUBufferUsage WGPUBufferUsage_MapRead = 0x0000000000000001;
static const WGPUBufferUsage WGPUBufferUsage_MapWrite = 0x0000000000000002;
static const WGPUBufferUsage WGPUBufferUsage_CopySrc = 0x0000000000000004;
// Also required by wgpuQueueWriteBuffer, not just by copies on an encoder.
static const WGPUBufferUsage WGPUBufferUsage_CopyDst = 0x0000000000000008;
static const WGPUBufferUsage WGPUBufferUsage_Index = 0x0000000000000010;
static const WGPUBufferUsage WGPUBufferUsage_Vertex = 0x0000000000000020;
static const WGPUBufferUsage WGPUBufferUsage_Uniform = 0x0000000000000040;
static const WGPUBufferUsage WGPUBufferUsage_Storage = 0x0000000000000080;
static const WGPUBufferUsage WGPUBufferUsage_Indirect = 0x0000000000000100;
// Marks a destination of wgpuCommandEncoderResolveQuerySet. By default it can't be joined with
// MapRead, so the CPU gets query results through one more copy.
static const WGPUBufferUsage WGPUBufferUsage_QueryResolve = 0x0000000000000200;

// A zeroed WGPUColorTargetState has None here and so writes no color. Set All, which is 1 + 2 + 4
// + 8 = 15, for normal output.
typedef WGPUFlags WGPUColorWriteMask;
static const WGPUColorWriteMask WGPUColorWriteMask_None = 0x0000000000000000;
static const WGPUColorWriteMask WGPUColorWriteMask_Red = 0x0000000000000001;
static const WGPUColorWriteMask WGPUColorWriteMask_Green = 0x0000000000000002;
static const WGPUColorWriteMask WGPUColorWriteMask_Blue = 0x0000000000000004;
static const WGPUColorWriteMask WGPUColorWriteMask_Alpha = 0x0000000000000008;
static const WGPUColorWriteMask WGPUColorWriteMask_All = 0x000000000000000F;

// Pass exactly one of Read and Write to wgpuBufferMapAsync, matching MapRead or MapWrite in the
// buffer's usage.
typedef WGPUFlags WGPUMapMode;
static const WGPUMapMode WGPUMapMode_None = 0x0000000000000000;
static const WGPUMapMode WGPUMapMode_Read = 0x0000000000000001;
static const WGPUMapMode WGPUMapMode_Write = 0x0000000000000002;

// Combined in WGPUBindGroupLayoutEntry.visibility: Vertex | Fragment is 3. The per-stage limits
// count a binding in each stage named, so naming unused stages uses them up.
typedef WGPUFlags WGPUShaderStage;
static const WGPUShaderStage WGPUShaderStage_None = 0x0000000000000000;
static const WGPUShaderStage WGPUShaderStage_Vertex = 0x0000000000000001;
static const WGPUShaderStage WGPUShaderStage_Fragment = 0x0000000000000002;
static const WGPUShaderStage WGPUShaderStage_Compute = 0x0000000000000004;

// Bit positions differ from the buffer usages: CopyDst is 2 here and 8 there. Usage is fixed at
// creation, so a texture that is drawn to and sampled later needs RenderAttachment |
// TextureBinding, 0x14, from the start.
typedef WGPUFlags WGPUTextureUsage;
static const WGPUTextureUsage WGPUTextureUsage_None = 0x0000000000000000;
static const WGPUTextureUsage WGPUTextureUsage_CopySrc = 0x0000000000000001;
static const WGPUTextureUsage WGPUTextureUsage_CopyDst = 0x0000000000000002;
static const WGPUTextureUsage WGPUTextureUsage_TextureBinding = 0x0000000000000004;
static const WGPUTextureUsage WGPUTextureUsage_StorageBinding = 0x0000000000000008;
static const WGPUTextureUsage WGPUTextureUsage_RenderAttachment = 0x0000000000000010;
// For attachments that live within one pass, so a tile-based GPU needn't back them with memory. It
// goes with RenderAttachment, a Clear load and a Discard store, since nothing is kept.
static const WGPUTextureUsage WGPUTextureUsage_TransientAttachment = 0x0000000000000020;
static const WGPUTextureUsage WGPUTextureUsage_StorageAttachment = 0x0000000000000040;

// Bits may occur together: on GPUs that share memory with the CPU, one heap can be both
// DeviceLocal and HostVisible.
typedef WGPUFlags WGPUHeapProperty;
static const WGPUHeapProperty WGPUHeapProperty_None = 0x0000000000000000;
static const WGPUHeapProperty WGPUHeapProperty_DeviceLocal = 0x0000000000000001;
static const WGPUHeapProperty WGPUHeapProperty_HostVisible = 0x0000000000000002;
static const WGPUHeapProperty WGPUHeapProperty_HostCoherent = 0x0000000000000004;
static const WGPUHeapProperty WGPUHeapProperty_HostUncached = 0x0000000000000008;
static const WGPUHeapProperty WGPUHeapProperty_HostCached = 0x0000000000000010;

// A generic function pointer: cast the result of wgpuGetProcAddress to the real signature before
// the call, since calling through this type is undefined behavior.
typedef void (*WGPUProc)(void);
// Dawn asks twice for a hit: first with a null value and size 0 to learn the size, then with a
// buffer of that size. Return 0 for an unknown key. Keys are binary, so compare keySize bytes and
// don't use string functions.
typedef size_t (*WGPUDawnLoadCacheDataFunction)(void const * key, size_t keySize, void * value, size_t valueSize, void * userdata);
// Key and value stay the caller's memory, so copy what has to outlast the call.
typedef void (*WGPUDawnStoreCacheDataFunction)(void const * key, size_t keySize, void const * value, size_t valueSize, void * userdata);
typedef void (*WGPUCallback)(void * userdata);

// A range of bytes that needn't end in a zero byte, so printing and copying must use the length.
// Check for WGPU_STRLEN before doing arithmetic with it. The body stands ahead of the descriptors
// because they embed it by value.
typedef struct WGPUStringView {
    char const * data;
    size_t length;
} WGPUStringView;

// On Success the adapter arrives with a reference that the receiver owns and must release;
// otherwise it's null. The message's bytes last for the duration of the call, so copy them if
// they're kept.
typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* userdata1, void* userdata2);
// The buffer isn't among the arguments, so hand it over in a userdata pointer when the callback
// has to fetch the mapped range.
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUCompilationInfoCallback)(WGPUCompilationInfoRequestStatus status, WGPUCompilationInfo const * compilationInfo, void* userdata1, void* userdata2);
// A failure arrives as a status with a null pipeline, whereas the synchronous
// wgpuDeviceCreateComputePipeline returns an invalid object and reports through the error scopes.
typedef void (*WGPUCreateComputePipelineAsyncCallback)(WGPUCreatePipelineAsyncStatus status, WGPUComputePipeline pipeline, WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUCreateRenderPipelineAsyncCallback)(WGPUCreatePipelineAsyncStatus status, WGPURenderPipeline pipeline, WGPUStringView message, void* userdata1, void* userdata2);
// Takes a pointer to the handle, not the handle. With FailedCreation that handle is null, so look
// at *device before using it.
typedef void (*WGPUDeviceLostCallback)(WGPUDevice const * device, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata1, void* userdata2);
// Runs for errors that no pushed scope caught. It can run many times, so what its userdata points
// to must last as long as the device.
typedef void (*WGPUUncapturedErrorCallback)(WGPUDevice const * device, WGPUErrorType type, WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUPopErrorScopeCallback)(WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPULoggingCallback)(WGPULoggingType type, WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus status, WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* userdata1, void* userdata2);

// Link of an extension list. An extension struct has this as its first member, so the struct and
// its chain share one address; the receiver follows next until null and casts by sType. Linked
// structs have to stay alive until the call that takes them returns.
typedef struct WGPUChainedStruct {
    struct WGPUChainedStruct * next;
    WGPUSType sType;
} WGPUChainedStruct;

// The two userdata pointers come back untouched, so what they point to must stay alive until the
// callback has run, which includes a run with CallbackCancelled. The other callback infos with a
// mode work the same way.
struct WGPURequestAdapterCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPURequestAdapterCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPUBufferMapCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPUBufferMapCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPUCompilationInfoCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPUCompilationInfoCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPUCreateComputePipelineAsyncCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPUCreateComputePipelineAsyncCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPUCreateRenderPipelineAsyncCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPUCreateRenderPipelineAsyncCallback callback;
    void* userdata1;
    void* userdata2;
};

// Device loss has a future too, from wgpuDeviceGetLostFuture, so a mode is set here. The callback
// can come long after the request, so its userdata must last as long as the device.
struct WGPUDeviceLostCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPUDeviceLostCallback callback;
    void* userdata1;
    void* userdata2;
};

// Has no mode, because no future stands behind it: it isn't a single answer but may fire
// repeatedly. WGPULoggingCallbackInfo lacks one for the same reason.
struct WGPUUncapturedErrorCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUUncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPUPopErrorScopeCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPUPopErrorScopeCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPULoggingCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPULoggingCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPUQueueWorkDoneCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPUQueueWorkDoneCallback callback;
    void* userdata1;
    void* userdata2;
};

struct WGPURequestDeviceCallbackInfo {
    WGPUChainedStruct * nextInChain;
    WGPUCallbackMode mode;
    WGPURequestDeviceCallback callback;
    void* userdata1;
    void* userdata2;
};

// Set compatibleSurface when the adapter will present to a window; on a machine with several GPUs
// the one returned might otherwise be unable to. Zeroed fields leave their choice to the
// implementation.
struct WGPURequestAdapterOptions {
    WGPUChainedStruct * nextInChain;
    WGPUFeatureLevel featureLevel;
    WGPUPowerPreference powerPreference;
    WGPUBool forceFallbackAdapter;
    WGPUBackendType backendType;
    WGPUSurface compatibleSurface;
};

struct WGPURequestAdapterWebGPUBackendOptions {
    WGPUChainedStruct chain;
};

// wgpuAdapterGetInfo allocates the four strings; hand them back with wgpuAdapterInfoFreeMembers.
struct WGPUAdapterInfo {
    WGPUChainedStruct * nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    WGPUAdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    // A shader's subgroup size lies between this and subgroupMaxSize and may differ between
    // pipelines, so a size may be hard-coded just when both are equal.
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
};

struct WGPUQueueDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

// A null requiredLimits takes the defaults, and a limit beyond what the adapter reports makes the
// request fail. The lost and uncaptured-error callbacks have to be given here: the device
// functions below have a setter for the logging callback alone.
struct WGPUDeviceDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    WGPUFeatureName const * requiredFeatures;
    WGPULimits const * requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

// The names are zero-terminated C strings, not WGPUStringView, so the arrays need real
// terminators. An enabled and a disabled list are separate because a toggle named in neither keeps
// Dawn's own choice.
struct WGPUDawnTogglesDescriptor {
    WGPUChainedStruct chain;
    size_t enabledToggleCount;
    char const * const * enabledToggles;
    size_t disabledToggleCount;
    char const * const * disabledToggles;
};

// Connects the program's own storage to Dawn's blob cache. isolationKey keeps the entries of
// different users apart, so changing it acts like starting with an empty cache.
struct WGPUDawnCacheDeviceDescriptor {
    WGPUChainedStruct chain;
    WGPUStringView isolationKey;
    WGPUDawnLoadCacheDataFunction loadDataFunction;
    WGPUDawnStoreCacheDataFunction storeDataFunction;
    void * functionUserdata;
};

struct WGPUDawnDeviceAllocatorControl {
    WGPUChainedStruct chain;
    size_t allocatorHeapBlockSize;
};

struct WGPUDawnWGSLBlocklist {
    WGPUChainedStruct chain;
    size_t blocklistedFeatureCount;
    char const * const * blocklistedFeatures;
};

// Exactly one of buffer, sampler and textureView is set, or WGPUExternalTextureBindingEntry is
// chained instead. offset and size matter for a buffer; a size of 0 is invalid, so pass
// WGPU_WHOLE_SIZE for the rest.
struct WGPUBindGroupEntry {
    WGPUChainedStruct * nextInChain;
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
};

// Entries are matched to the layout by their binding number, not by position: the order is free,
// but the numbers must cover the layout.
struct WGPUBindGroupDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    size_t entryCount;
    WGPUBindGroupEntry const * entries;
};

struct WGPUBufferBindingLayout {
    WGPUChainedStruct * nextInChain;
    WGPUBufferBindingType type;
    // Adds one offset for this binding to dynamicOffsets in the SetBindGroup calls, in rising
    // binding order, so one bind group can serve many draws.
    WGPUBool hasDynamicOffset;
    // With 0, the check that the bound range is large enough for the shader moves to draw time. A
    // stated size is checked earlier, when pipeline and bind group are made.
    uint64_t minBindingSize;
};

struct WGPUSamplerBindingLayout {
    WGPUChainedStruct * nextInChain;
    WGPUSamplerBindingType type;
};

// The sampler becomes part of the layout, so bind groups made from it supply no entry for this
// binding.
struct WGPUStaticSamplerBindingLayout {
    WGPUChainedStruct chain;
    WGPUSampler sampler;
    uint32_t sampledTextureBinding;
};

struct WGPUTextureBindingLayout {
    WGPUChainedStruct * nextInChain;
    WGPUTextureSampleType sampleType;
    WGPUTextureViewDimension viewDimension;
    WGPUBool multisampled;
};

// wgpuSurfaceGetCapabilities allocates the arrays; return them with
// wgpuSurfaceCapabilitiesFreeMembers. The first entry in formats is the preferred one.
struct WGPUSurfaceCapabilities {
    WGPUChainedStruct * nextInChain;
    WGPUTextureUsage usages;
    size_t formatCount;
    WGPUTextureFormat const * formats;
    size_t presentModeCount;
    WGPUPresentMode const * presentModes;
    size_t alphaModeCount;
    WGPUCompositeAlphaMode const * alphaModes;
};

// Width and height are in pixels and must be nonzero, so skip configuring while a window is
// minimized. After a size change the surface has to be configured again.
struct WGPUSurfaceConfiguration {
    WGPUChainedStruct * nextInChain;
    WGPUDevice device;
    WGPUTextureFormat format;
    WGPUTextureUsage usage;
    uint32_t width;
    uint32_t height;
    // Lets the surface be viewed in a second format: list BGRA8UnormSrgb here to render with sRGB
    // encoding to a BGRA8Unorm surface.
    size_t viewFormatCount;
    WGPUTextureFormat const * viewFormats;
    WGPUCompositeAlphaMode alphaMode;
    WGPUPresentMode presentMode;
};

struct WGPUExternalTextureBindingEntry {
    WGPUChainedStruct chain;
    WGPUExternalTexture externalTexture;
};

struct WGPUExternalTextureBindingLayout {
    WGPUChainedStruct chain;
};

struct WGPUStorageTextureBindingLayout {
    WGPUChainedStruct * nextInChain;
    WGPUStorageTextureAccess access;
    WGPUTextureFormat format;
    WGPUTextureViewDimension viewDimension;
};

// Fill in one of the four kinds and leave the others zero, which reads as BindingNotUsed. binding
// is the number in the shader's @binding attribute.
struct WGPUBindGroupLayoutEntry {
    WGPUChainedStruct * nextInChain;
    uint32_t binding;
    WGPUShaderStage visibility;
    uint32_t bindingArraySize;
    WGPUBufferBindingLayout buffer;
    WGPUSamplerBindingLayout sampler;
    WGPUTextureBindingLayout texture;
    WGPUStorageTextureBindingLayout storageTexture;
};

struct WGPUBindGroupLayoutDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    size_t entryCount;
    WGPUBindGroupLayoutEntry const * entries;
};

// The result is src * srcFactor, operation, dst * dstFactor. Ordinary transparency is Add with
// SrcAlpha and OneMinusSrcAlpha: source 1.0 at alpha 0.25 over 0.4 gives 0.25 + 0.3 = 0.55.
struct WGPUBlendComponent {
    WGPUBlendOperation operation;
    WGPUBlendFactor srcFactor;
    WGPUBlendFactor dstFactor;
};

// mappedAtCreation works without MapWrite and makes the buffer writable at once, so initial data
// needs no staging buffer. The size must then be a multiple of 4, and wgpuBufferUnmap must come
// before the first submit.
struct WGPUBufferDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUBufferUsage usage;
    uint64_t size;
    WGPUBool mappedAtCreation;
};

// Wraps memory that the program already owns. Keep it alive until disposeCallback runs, which may
// be after the last release because the GPU can still be reading. The pointer must keep to
// hostMappedPointerAlignment.
struct WGPUBufferHostMappedPointer {
    WGPUChainedStruct chain;
    void * pointer;
    WGPUCallback disposeCallback;
    void * userdata;
};

// Doubles hold clear values for 32-bit Uint and Sint targets exactly, where a float would lose
// integers above 16777216.
struct WGPUColor {
    double r;
    double g;
    double b;
    double a;
};

// key is the name of a WGSL override, or its number as decimal text when it has an @id. The double
// is converted to the override's type.
struct WGPUConstantEntry {
    WGPUChainedStruct * nextInChain;
    WGPUStringView key;
    double value;
};

struct WGPUCommandBufferDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

struct WGPUCommandEncoderDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

struct WGPUCompilationInfo {
    WGPUChainedStruct * nextInChain;
    size_t messageCount;
    WGPUCompilationMessage const * messages;
};

// linePos, offset and length count UTF-8 bytes here and UTF-16 units in the chained
// WGPUDawnCompilationMessageUtf16. Lines and positions start at 1; 0 means that the message has no
// position.
struct WGPUCompilationMessage {
    WGPUChainedStruct * nextInChain;
    WGPUStringView message;
    WGPUCompilationMessageType type;
    uint64_t lineNum;
    uint64_t linePos;
    uint64_t offset;
    uint64_t length;
};

struct WGPUDawnCompilationMessageUtf16 {
    WGPUChainedStruct chain;
    uint64_t linePos;
    uint64_t offset;
    uint64_t length;
};

struct WGPUComputePassDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUPassTimestampWrites const * timestampWrites;
};

struct WGPUComputeState {
    WGPUChainedStruct * nextInChain;
    WGPUShaderModule module;
    // May be absent when the module has exactly one entry point for the stage. Absent means null
    // data with WGPU_STRLEN; a zeroed view is an empty name, which matches nothing.
    WGPUStringView entryPoint;
    size_t constantCount;
    WGPUConstantEntry const * constants;
};

// A null layout is derived from the shader. Bind groups for such a pipeline must use
// wgpuComputePipelineGetBindGroupLayout and can't be shared with another pipeline.
struct WGPUComputePipelineDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
};

struct WGPUCopyTextureForBrowserOptions {
    WGPUChainedStruct * nextInChain;
    WGPUBool flipY;
    WGPUBool needsColorSpaceConversion;
    WGPUAlphaMode srcAlphaMode;
    // The arrays carry no counts: a transfer function has 7 floats and conversionMatrix 9. They're
    // needed when needsColorSpaceConversion is set.
    float const * srcTransferFunctionParameters;
    float const * conversionMatrix;
    float const * dstTransferFunctionParameters;
    WGPUAlphaMode dstAlphaMode;
    WGPUBool internalUsage;
};

// The vk fields hold raw Vulkan enum values, except vkChromaFilter, which takes a WGPUFilterMode.
struct WGPUYCbCrVkDescriptor {
    WGPUChainedStruct chain;
    uint32_t vkFormat;
    uint32_t vkYCbCrModel;
    uint32_t vkYCbCrRange;
    uint32_t vkComponentSwizzleRed;
    uint32_t vkComponentSwizzleGreen;
    uint32_t vkComponentSwizzleBlue;
    uint32_t vkComponentSwizzleAlpha;
    uint32_t vkXChromaOffset;
    uint32_t vkYChromaOffset;
    WGPUFilterMode vkChromaFilter;
    WGPUBool forceExplicitReconstruction;
    uint64_t externalFormat;
};

struct WGPUAHardwareBufferProperties {
    WGPUYCbCrVkDescriptor yCbCrInfo;
};

// Larger is better for the max fields, but smaller is better for the two offset alignments, so a
// loop that compares adapter limits with needs has to turn the test around for those.
struct WGPULimits {
    WGPUChainedStruct * nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    // With an alignment of 256, a 100-byte uniform block per object takes a stride of 256 bytes in
    // a shared buffer.
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    uint32_t maxVertexBuffers;
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
};

struct WGPUCompatibilityModeLimits {
    WGPUChainedStruct chain;
    uint32_t maxStorageBuffersInVertexStage;
    uint32_t maxStorageTexturesInVertexStage;
    uint32_t maxStorageBuffersInFragmentStage;
    uint32_t maxStorageTexturesInFragmentStage;
};

struct WGPUDawnTexelCopyBufferRowAlignmentLimits {
    WGPUChainedStruct chain;
    uint32_t minTexelCopyBufferRowAlignment;
};

struct WGPUDawnHostMappedPointerLimits {
    WGPUChainedStruct chain;
    uint32_t hostMappedPointerAlignment;
};

struct WGPUSupportedFeatures {
    size_t featureCount;
    WGPUFeatureName const * features;
};

struct WGPUSupportedWGSLLanguageFeatures {
    size_t featureCount;
    WGPUWGSLLanguageFeatureName const * features;
};

struct WGPUExtent2D {
    uint32_t width;
    uint32_t height;
};

// A 2D texture or copy needs depthOrArrayLayers set to 1: left at zero, the texture is invalid and
// the copy moves nothing.
struct WGPUExtent3D {
    uint32_t width;
    uint32_t height;
    uint32_t depthOrArrayLayers;
};

struct WGPUOrigin2D {
    uint32_t x;
    uint32_t y;
};

struct WGPUExternalTextureDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUTextureView plane0;
    WGPUTextureView plane1;
    WGPUOrigin2D cropOrigin;
    WGPUExtent2D cropSize;
    WGPUExtent2D apparentSize;
    WGPUBool doYuvToRgbConversionOnly;
    float const * yuvToRgbConversionMatrix;
    float const * srcTransferFunctionParameters;
    float const * dstTransferFunctionParameters;
    float const * gamutConversionMatrix;
    WGPUBool mirrored;
    WGPUExternalTextureRotation rotation;
};

struct WGPUSharedBufferMemoryProperties {
    WGPUChainedStruct * nextInChain;
    WGPUBufferUsage usage;
    uint64_t size;
};

struct WGPUSharedBufferMemoryDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

struct WGPUSharedTextureMemoryProperties {
    WGPUChainedStruct * nextInChain;
    WGPUTextureUsage usage;
    WGPUExtent3D size;
    WGPUTextureFormat format;
};

struct WGPUSharedTextureMemoryAHardwareBufferProperties {
    WGPUChainedStruct chain;
    WGPUYCbCrVkDescriptor yCbCrInfo;
};

// Names no memory by itself: chain a platform struct, such as
// WGPUSharedTextureMemoryDmaBufDescriptor, and enable the matching device feature.
struct WGPUSharedTextureMemoryDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

// fences and signaledValues run in parallel: access waits until fences[i] reaches
// signaledValues[i], for fenceCount entries. With initialized false the old contents are not kept.
struct WGPUSharedBufferMemoryBeginAccessDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUBool initialized;
    size_t fenceCount;
    WGPUSharedFence const * fences;
    uint64_t const * signaledValues;
};

// Written when access ends: the next user of the memory has to wait on these fences. The arrays go
// back through wgpuSharedBufferMemoryEndAccessStateFreeMembers.
struct WGPUSharedBufferMemoryEndAccessState {
    WGPUChainedStruct * nextInChain;
    WGPUBool initialized;
    size_t fenceCount;
    WGPUSharedFence const * fences;
    uint64_t const * signaledValues;
};

struct WGPUSharedTextureMemoryVkDedicatedAllocationDescriptor {
    WGPUChainedStruct chain;
    WGPUBool dedicatedAllocation;
};

struct WGPUSharedTextureMemoryAHardwareBufferDescriptor {
    WGPUChainedStruct chain;
    void * handle;
    WGPUBool useExternalFormat;
};

struct WGPUSharedTextureMemoryDmaBufPlane {
    int fd;
    uint64_t offset;
    uint32_t stride;
};

// Format, modifier, offsets and strides must be the exporter's own, since together they fix the
// memory layout. The modifier also decides planeCount, which can exceed the color planes of the
// format.
struct WGPUSharedTextureMemoryDmaBufDescriptor {
    WGPUChainedStruct chain;
    WGPUExtent3D size;
    uint32_t drmFormat;
    uint64_t drmModifier;
    size_t planeCount;
    WGPUSharedTextureMemoryDmaBufPlane const * planes;
};

// Has to repeat what the exporter used: vkImageCreateInfo points to a VkImageCreateInfo, and the
// memory type and size are those of the original allocation.
struct WGPUSharedTextureMemoryOpaqueFDDescriptor {
    WGPUChainedStruct chain;
    void const * vkImageCreateInfo;
    int memoryFD;
    uint32_t memoryTypeIndex;
    uint64_t allocationSize;
    WGPUBool dedicatedAllocation;
};

struct WGPUSharedTextureMemoryZirconHandleDescriptor {
    WGPUChainedStruct chain;
    uint32_t memoryFD;
    uint64_t allocationSize;
};

struct WGPUSharedTextureMemoryDXGISharedHandleDescriptor {
    WGPUChainedStruct chain;
    void * handle;
    WGPUBool useKeyedMutex;
};

struct WGPUSharedTextureMemoryIOSurfaceDescriptor {
    WGPUChainedStruct chain;
    void * ioSurface;
    WGPUBool allowStorageBinding;
};

struct WGPUSharedTextureMemoryEGLImageDescriptor {
    WGPUChainedStruct chain;
    void * image;
};

// concurrentRead lets read accesses overlap, so the texture can't be written meanwhile and its
// contents must already be initialized.
struct WGPUSharedTextureMemoryBeginAccessDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUBool concurrentRead;
    WGPUBool initialized;
    size_t fenceCount;
    WGPUSharedFence const * fences;
    uint64_t const * signaledValues;
};

struct WGPUSharedTextureMemoryEndAccessState {
    WGPUChainedStruct * nextInChain;
    WGPUBool initialized;
    size_t fenceCount;
    WGPUSharedFence const * fences;
    uint64_t const * signaledValues;
};

// Raw VkImageLayout numbers. They tell the Vulkan backend in which layout the other side left the
// image; a wrong one could lose its contents in the transition.
struct WGPUSharedTextureMemoryVkImageLayoutBeginState {
    WGPUChainedStruct chain;
    int32_t oldLayout;
    int32_t newLayout;
};

struct WGPUSharedTextureMemoryVkImageLayoutEndState {
    WGPUChainedStruct chain;
    int32_t oldLayout;
    int32_t newLayout;
};

struct WGPUSharedTextureMemoryD3DSwapchainBeginState {
    WGPUChainedStruct chain;
    WGPUBool isSwapchain;
};

struct WGPUSharedFenceDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

struct WGPUSharedFenceVkSemaphoreOpaqueFDDescriptor {
    WGPUChainedStruct chain;
    int handle;
};

struct WGPUSharedFenceSyncFDDescriptor {
    WGPUChainedStruct chain;
    int handle;
};

struct WGPUSharedFenceVkSemaphoreZirconHandleDescriptor {
    WGPUChainedStruct chain;
    uint32_t handle;
};

struct WGPUSharedFenceDXGISharedHandleDescriptor {
    WGPUChainedStruct chain;
    void * handle;
};

struct WGPUSharedFenceMTLSharedEventDescriptor {
    WGPUChainedStruct chain;
    void * sharedEvent;
};

struct WGPUSharedFenceEGLSyncDescriptor {
    WGPUChainedStruct chain;
    void * sync;
};

// Makes allocation or mapping act as if memory had run out, so error paths can be run without
// using it up. The flags place the failure at different layers.
struct WGPUDawnFakeBufferOOMForTesting {
    WGPUChainedStruct chain;
    WGPUBool fakeOOMAtWireClientMap;
    WGPUBool fakeOOMAtNativeMap;
    WGPUBool fakeOOMAtDevice;
};

struct WGPUDawnFakeDeviceInitializeErrorForTesting {
    WGPUChainedStruct chain;
};

struct WGPUSharedFenceExportInfo {
    WGPUChainedStruct * nextInChain;
    WGPUSharedFenceType type;
};

struct WGPUSharedFenceVkSemaphoreOpaqueFDExportInfo {
    WGPUChainedStruct chain;
    int handle;
};

struct WGPUSharedFenceSyncFDExportInfo {
    WGPUChainedStruct chain;
    int handle;
};

struct WGPUSharedFenceVkSemaphoreZirconHandleExportInfo {
    WGPUChainedStruct chain;
    uint32_t handle;
};

struct WGPUSharedFenceDXGISharedHandleExportInfo {
    WGPUChainedStruct chain;
    void * handle;
};

struct WGPUSharedFenceMTLSharedEventExportInfo {
    WGPUChainedStruct chain;
    void * sharedEvent;
};

struct WGPUSharedFenceEGLSyncExportInfo {
    WGPUChainedStruct chain;
    void * sync;
};

struct WGPUDawnFormatCapabilities {
    WGPUChainedStruct * nextInChain;
};

struct WGPUDawnDrmFormatCapabilities {
    WGPUChainedStruct chain;
    size_t propertiesCount;
    WGPUDawnDrmFormatProperties const * properties;
};

struct WGPUDawnDrmFormatProperties {
    uint64_t modifier;
    uint32_t modifierPlaneCount;
};

// bytesPerRow must be a multiple of 256 for encoder copies but not for wgpuQueueWriteTexture: a
// 100-pixel RGBA8 row of 400 bytes is padded to 512 in a buffer.
struct WGPUTexelCopyBufferLayout {
    uint64_t offset;
    uint32_t bytesPerRow;
    uint32_t rowsPerImage;
};

struct WGPUTexelCopyBufferInfo {
    WGPUTexelCopyBufferLayout layout;
    WGPUBuffer buffer;
};

struct WGPUOrigin3D {
    uint32_t x;
    uint32_t y;
    uint32_t z;
};

// origin.z is the array layer of a 2D texture and the slice of a 3D one. For compressed formats x
// and y must be multiples of the block size.
struct WGPUTexelCopyTextureInfo {
    WGPUTexture texture;
    uint32_t mipLevel;
    WGPUOrigin3D origin;
    WGPUTextureAspect aspect;
};

struct WGPUImageCopyExternalTexture {
    WGPUChainedStruct * nextInChain;
    WGPUExternalTexture externalTexture;
    WGPUOrigin3D origin;
    WGPUExtent2D naturalSize;
};

// An id, not a reference-counted object: copy it freely, and there's nothing to release.
struct WGPUFuture {
    uint64_t id;
};

// future is read and completed is written, so scan the array after a wait: more than one entry may
// have finished.
struct WGPUFutureWaitInfo {
    WGPUFuture future;
    WGPUBool completed;
};

// Timed waits have to be enabled at instance creation; otherwise wgpuInstanceWaitAny accepts just
// a timeout of 0, which polls.
struct WGPUInstanceCapabilities {
    WGPUChainedStruct * nextInChain;
    WGPUBool timedWaitAnyEnable;
    size_t timedWaitAnyMaxCount;
};

struct WGPUInstanceDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUInstanceCapabilities capabilities;
};

struct WGPUDawnWireWGSLControl {
    WGPUChainedStruct chain;
    WGPUBool enableExperimental;
    WGPUBool enableUnsafe;
    WGPUBool enableTesting;
};

struct WGPUDawnInjectedInvalidSType {
    WGPUChainedStruct chain;
    WGPUSType invalidSType;
};

struct WGPUVertexAttribute {
    WGPUChainedStruct * nextInChain;
    WGPUVertexFormat format;
    uint64_t offset;
    uint32_t shaderLocation;
};

// Example: position Float32x3 at offset 0, normal Float32x3 at 12 and uv Float32x2 at 24 make a
// stride of 32. The stride must be a multiple of 4, and 0 feeds the same record to the whole draw.
struct WGPUVertexBufferLayout {
    WGPUChainedStruct * nextInChain;
    WGPUVertexStepMode stepMode;
    uint64_t arrayStride;
    size_t attributeCount;
    WGPUVertexAttribute const * attributes;
};

struct WGPUPassTimestampWrites {
    WGPUChainedStruct * nextInChain;
    WGPUQuerySet querySet;
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
};

// The index in bindGroupLayouts is the shader's @group number. Pipelines with equal leading
// layouts keep those bind groups across a switch, so put the rarely changed ones first.
struct WGPUPipelineLayoutDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    size_t bindGroupLayoutCount;
    WGPUBindGroupLayout const * bindGroupLayouts;
    uint32_t immediateSize;
};

struct WGPUPipelineLayoutPixelLocalStorage {
    WGPUChainedStruct chain;
    uint64_t totalPixelLocalStorageSize;
    size_t storageAttachmentCount;
    WGPUPipelineLayoutStorageAttachment const * storageAttachments;
};

struct WGPUPipelineLayoutStorageAttachment {
    WGPUChainedStruct * nextInChain;
    uint64_t offset;
    WGPUTextureFormat format;
};

struct WGPUQuerySetDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUQueryType type;
    uint32_t count;
};

struct WGPURenderBundleDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

// Formats and sample count must equal those of the pass that executes the bundle, since its
// commands are validated against these while recording.
struct WGPURenderBundleEncoderDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    size_t colorFormatCount;
    WGPUTextureFormat const * colorFormats;
    WGPUTextureFormat depthStencilFormat;
    uint32_t sampleCount;
    WGPUBool depthReadOnly;
    WGPUBool stencilReadOnly;
};

// resolveTarget receives the resolved image of a multisampled view and must be single-sampled with
// the same format. storeOp applies to view alone, so Discard still keeps the resolved result.
struct WGPURenderPassColorAttachment {
    WGPUChainedStruct * nextInChain;
    WGPUTextureView view;
    uint32_t depthSlice;
    WGPUTextureView resolveTarget;
    WGPULoadOp loadOp;
    WGPUStoreOp storeOp;
    WGPUColor clearValue;
};

struct WGPUDawnRenderPassColorAttachmentRenderToSingleSampled {
    WGPUChainedStruct chain;
    uint32_t implicitSampleCount;
};

// Leave the depth ops Undefined when depthReadOnly is set or the format has no depth, and the
// stencil ops likewise. A read-only aspect may be sampled in the same pass that tests against it.
struct WGPURenderPassDepthStencilAttachment {
    WGPUChainedStruct * nextInChain;
    WGPUTextureView view;
    WGPULoadOp depthLoadOp;
    WGPUStoreOp depthStoreOp;
    float depthClearValue;
    WGPUBool depthReadOnly;
    WGPULoadOp stencilLoadOp;
    WGPUStoreOp stencilStoreOp;
    uint32_t stencilClearValue;
    WGPUBool stencilReadOnly;
};

// A color attachment with a null view leaves a hole, which keeps the @location numbers of later
// ones. occlusionQuerySet must be set here if the pass begins occlusion queries.
struct WGPURenderPassDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    size_t colorAttachmentCount;
    WGPURenderPassColorAttachment const * colorAttachments;
    WGPURenderPassDepthStencilAttachment const * depthStencilAttachment;
    WGPUQuerySet occlusionQuerySet;
    WGPUPassTimestampWrites const * timestampWrites;
};

struct WGPURenderPassMaxDrawCount {
    WGPUChainedStruct chain;
    uint64_t maxDrawCount;
};

struct WGPURenderPassDescriptorExpandResolveRect {
    WGPUChainedStruct chain;
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};

// The offsets into the color attachment and into the resolve target are separate, so the resolved
// area can land elsewhere, while width and height are shared.
struct WGPURenderPassDescriptorResolveRect {
    WGPUChainedStruct chain;
    uint32_t colorOffsetX;
    uint32_t colorOffsetY;
    uint32_t resolveOffsetX;
    uint32_t resolveOffsetY;
    uint32_t width;
    uint32_t height;
};

struct WGPURenderPassPixelLocalStorage {
    WGPUChainedStruct chain;
    uint64_t totalPixelLocalStorageSize;
    size_t storageAttachmentCount;
    WGPURenderPassStorageAttachment const * storageAttachments;
};

struct WGPURenderPassStorageAttachment {
    WGPUChainedStruct * nextInChain;
    uint64_t offset;
    WGPUTextureView storage;
    WGPULoadOp loadOp;
    WGPUStoreOp storeOp;
    WGPUColor clearValue;
};

struct WGPUVertexState {
    WGPUChainedStruct * nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    WGPUConstantEntry const * constants;
    size_t bufferCount;
    WGPUVertexBufferLayout const * buffers;
};

struct WGPUPrimitiveState {
    WGPUChainedStruct * nextInChain;
    WGPUPrimitiveTopology topology;
    WGPUIndexFormat stripIndexFormat;
    WGPUFrontFace frontFace;
    WGPUCullMode cullMode;
    // Clamps depth instead of clipping, which keeps shadow casters in front of the near plane.
    // Needs the DepthClipControl feature.
    WGPUBool unclippedDepth;
};

// failOp applies when the stencil test fails, depthFailOp when stencil passes but depth fails,
// passOp when both pass. Zeroed fields resolve to Always and Keep, so a zeroed face leaves the
// stencil alone.
struct WGPUStencilFaceState {
    WGPUCompareFunction compare;
    WGPUStencilOperation failOp;
    WGPUStencilOperation depthFailOp;
    WGPUStencilOperation passOp;
};

struct WGPUDepthStencilState {
    WGPUChainedStruct * nextInChain;
    WGPUTextureFormat format;
    WGPUOptionalBool depthWriteEnabled;
    WGPUCompareFunction depthCompare;
    WGPUStencilFaceState stencilFront;
    WGPUStencilFaceState stencilBack;
    // A zero mask hides the stencil bits rather than standing for a default; 0xFF covers an 8-bit
    // stencil.
    uint32_t stencilReadMask;
    uint32_t stencilWriteMask;
    int32_t depthBias;
    float depthBiasSlopeScale;
    float depthBiasClamp;
};

// Zero-filling isn't enough: a count of 0 is invalid and a mask of 0 drops the samples. Without
// multisampling, set count to 1 and mask to 0xFFFFFFFF.
struct WGPUMultisampleState {
    WGPUChainedStruct * nextInChain;
    uint32_t count;
    uint32_t mask;
    WGPUBool alphaToCoverageEnabled;
};

// Target i takes the shader's @location(i) output, and its format must equal that of color
// attachment i in the pass.
struct WGPUFragmentState {
    WGPUChainedStruct * nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    WGPUConstantEntry const * constants;
    size_t targetCount;
    WGPUColorTargetState const * targets;
};

struct WGPUColorTargetState {
    WGPUChainedStruct * nextInChain;
    WGPUTextureFormat format;
    WGPUBlendState const * blend;
    WGPUColorWriteMask writeMask;
};

struct WGPUColorTargetStateExpandResolveTextureDawn {
    WGPUChainedStruct chain;
    WGPUBool enabled;
};

struct WGPUBlendState {
    WGPUBlendComponent color;
    WGPUBlendComponent alpha;
};

// A null fragment suits depth-only passes such as shadow maps. depthStencil must be given when the
// pass has a depth-stencil attachment and be null when it hasn't.
struct WGPURenderPipelineDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUVertexState vertex;
    WGPUPrimitiveState primitive;
    WGPUDepthStencilState const * depthStencil;
    WGPUMultisampleState multisample;
    WGPUFragmentState const * fragment;
};

// Zero-filling needs care: maxAnisotropy must be at least 1, and a lodMaxClamp of 0 pins sampling
// to the first mip level. Anisotropy above 1 needs Linear for the mag, min and mip filters.
struct WGPUSamplerDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUAddressMode addressModeU;
    WGPUAddressMode addressModeV;
    WGPUAddressMode addressModeW;
    WGPUFilterMode magFilter;
    WGPUFilterMode minFilter;
    WGPUMipmapFilterMode mipmapFilter;
    float lodMinClamp;
    float lodMaxClamp;
    WGPUCompareFunction compare;
    uint16_t maxAnisotropy;
};

// Holds no code itself: chain one WGPUShaderSourceWGSL or WGPUShaderSourceSPIRV in nextInChain.
struct WGPUShaderModuleDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

struct WGPUShaderSourceSPIRV {
    WGPUChainedStruct chain;
    // Counts 32-bit words, not bytes: a 400-byte module has a codeSize of 100.
    uint32_t codeSize;
    uint32_t const * code;
};

struct WGPUShaderSourceWGSL {
    WGPUChainedStruct chain;
    WGPUStringView code;
};

struct WGPUDawnShaderModuleSPIRVOptionsDescriptor {
    WGPUChainedStruct chain;
    WGPUBool allowNonUniformDerivatives;
};

struct WGPUShaderModuleCompilationOptions {
    WGPUChainedStruct chain;
    WGPUBool strictMath;
};

// Names no window itself: chain the struct for the windowing system in use, for example
// WGPUSurfaceSourceXlibWindow. The native window has to outlive the surface.
struct WGPUSurfaceDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
};

struct WGPUSurfaceSourceAndroidNativeWindow {
    WGPUChainedStruct chain;
    void * window;
};

struct WGPUSurfaceSourceMetalLayer {
    WGPUChainedStruct chain;
    void * layer;
};

struct WGPUSurfaceSourceWindowsHWND {
    WGPUChainedStruct chain;
    void * hinstance;
    void * hwnd;
};

struct WGPUSurfaceSourceXCBWindow {
    WGPUChainedStruct chain;
    void * connection;
    uint32_t window;
};

struct WGPUSurfaceSourceXlibWindow {
    WGPUChainedStruct chain;
    void * display;
    uint64_t window;
};

struct WGPUSurfaceSourceWaylandSurface {
    WGPUChainedStruct chain;
    void * display;
    void * surface;
};

struct WGPUSurfaceDescriptorFromWindowsCoreWindow {
    WGPUChainedStruct chain;
    void * coreWindow;
};

struct WGPUSurfaceDescriptorFromWindowsUWPSwapChainPanel {
    WGPUChainedStruct chain;
    void * swapChainPanel;
};

struct WGPUSurfaceDescriptorFromWindowsWinUISwapChainPanel {
    WGPUChainedStruct chain;
    void * swapChainPanel;
};

// Look at status before using texture. The texture comes with a reference that the caller has to
// release.
struct WGPUSurfaceTexture {
    WGPUChainedStruct * nextInChain;
    WGPUTexture texture;
    WGPUSurfaceGetCurrentTextureStatus status;
};

// mipLevelCount and sampleCount must be at least 1, so zero-filling isn't enough. A full mip chain
// for 1024x512 has 11 levels, counted from the larger side; a multisampled texture has one level.
struct WGPUTextureDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUTextureUsage usage;
    WGPUTextureDimension dimension;
    WGPUExtent3D size;
    WGPUTextureFormat format;
    uint32_t mipLevelCount;
    uint32_t sampleCount;
    size_t viewFormatCount;
    WGPUTextureFormat const * viewFormats;
};

struct WGPUTextureBindingViewDimensionDescriptor {
    WGPUChainedStruct chain;
    WGPUTextureViewDimension textureBindingViewDimension;
};

struct WGPUTextureViewDescriptor {
    WGPUChainedStruct * nextInChain;
    WGPUStringView label;
    WGPUTextureFormat format;
    WGPUTextureViewDimension dimension;
    uint32_t baseMipLevel;
    uint32_t mipLevelCount;
    uint32_t baseArrayLayer;
    uint32_t arrayLayerCount;
    WGPUTextureAspect aspect;
    WGPUTextureUsage usage;
};

// Adds usages that count just for commands from an encoder created with
// WGPUDawnEncoderInternalUsageDescriptor, so ordinary callers still see validation against the
// public usage.
struct WGPUDawnTextureInternalUsageDescriptor {
    WGPUChainedStruct chain;
    WGPUTextureUsage internalUsage;
};

struct WGPUDawnEncoderInternalUsageDescriptor {
    WGPUChainedStruct chain;
    WGPUBool useInternalUsages;
};

struct WGPUDawnAdapterPropertiesPowerPreference {
    WGPUChainedStruct chain;
    WGPUPowerPreference powerPreference;
};

struct WGPUMemoryHeapInfo {
    WGPUHeapProperty properties;
    uint64_t size;
};

struct WGPUAdapterPropertiesMemoryHeaps {
    WGPUChainedStruct chain;
    size_t heapCount;
    WGPUMemoryHeapInfo const * heapInfo;
};

struct WGPUAdapterPropertiesD3D {
    WGPUChainedStruct chain;
    uint32_t shaderModel;
};

struct WGPUAdapterPropertiesVk {
    WGPUChainedStruct chain;
    uint32_t driverVersion;
};

struct WGPUDawnBufferDescriptorErrorInfoFromWireClient {
    WGPUChainedStruct chain;
    WGPUBool outOfMemory;
};

struct WGPUSubgroupMatrixConfig {
    WGPUSubgroupMatrixComponentType componentType;
    WGPUSubgroupMatrixComponentType resultComponentType;
    uint32_t M;
    uint32_t N;
    uint32_t K;
};

struct WGPUAdapterPropertiesSubgroupMatrixConfigs {
    WGPUChainedStruct chain;
    size_t configCount;
    WGPUSubgroupMatrixConfig const * configs;
};

// The aliases name the same structs, so the sType stays that of the target: a
// WGPUShaderModuleWGSLDescriptor is tagged WGPUSType_ShaderSourceWGSL.
typedef WGPURenderPassMaxDrawCount WGPURenderPassDescriptorMaxDrawCount;
typedef WGPUShaderSourceSPIRV WGPUShaderModuleSPIRVDescriptor;
typedef WGPUShaderSourceWGSL WGPUShaderModuleWGSLDescriptor;
typedef WGPUSurfaceSourceAndroidNativeWindow WGPUSurfaceDescriptorFromAndroidNativeWindow;
typedef WGPUSurfaceSourceMetalLayer WGPUSurfaceDescriptorFromMetalLayer;
typedef WGPUSurfaceSourceWindowsHWND WGPUSurfaceDescriptorFromWindowsHWND;
typedef WGPUSurfaceSourceXCBWindow WGPUSurfaceDescriptorFromXcbWindow;
typedef WGPUSurfaceSourceXlibWindow WGPUSurfaceDescriptorFromXlibWindow;
typedef WGPUSurfaceSourceWaylandSurface WGPUSurfaceDescriptorFromWaylandSurface;

#ifdef __cplusplus
extern "C" {
#endif

WGPUInstance wgpuCreateInstance(WGPUInstanceDescriptor const * descriptor);
WGPUProc wgpuGetProcAddress(WGPUStringView procName);
WGPUStatus wgpuGetInstanceCapabilities(WGPUInstanceCapabilities * capabilities);
// Takes the struct by value, so the caller's copy keeps its stale pointers afterwards: don't read
// it or free it a second time.
void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo adapterInfo);
void wgpuSurfaceCapabilitiesFreeMembers(WGPUSurfaceCapabilities surfaceCapabilities);
void wgpuSupportedFeaturesFreeMembers(WGPUSupportedFeatures supportedFeatures);
void wgpuSupportedWGSLLanguageFeaturesFreeMembers(WGPUSupportedWGSLLanguageFeatures supportedWGSLLanguageFeatures);
void wgpuSharedBufferMemoryEndAccessStateFreeMembers(WGPUSharedBufferMemoryEndAccessState sharedBufferMemoryEndAccessState);
void wgpuSharedTextureMemoryEndAccessStateFreeMembers(WGPUSharedTextureMemoryEndAccessState sharedTextureMemoryEndAccessState);
void wgpuDawnDrmFormatCapabilitiesFreeMembers(WGPUDawnDrmFormatCapabilities dawnDrmFormatCapabilities);
void wgpuAdapterPropertiesMemoryHeapsFreeMembers(WGPUAdapterPropertiesMemoryHeaps adapterPropertiesMemoryHeaps);
void wgpuAdapterPropertiesSubgroupMatrixConfigsFreeMembers(WGPUAdapterPropertiesSubgroupMatrixConfigs adapterPropertiesSubgroupMatrixConfigs);
WGPUInstance wgpuAdapterGetInstance(WGPUAdapter adapter);
// Set limits->nextInChain before the call, to null if nothing is chained, because the function
// follows it.
WGPUStatus wgpuAdapterGetLimits(WGPUAdapter adapter, WGPULimits * limits);
WGPUStatus wgpuAdapterGetInfo(WGPUAdapter adapter, WGPUAdapterInfo * info);
WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature);
void wgpuAdapterGetFeatures(WGPUAdapter adapter, WGPUSupportedFeatures * features);
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter, WGPUDeviceDescriptor const * options, WGPURequestDeviceCallbackInfo callbackInfo);
// The synchronous form of wgpuAdapterRequestDevice: the device is the return value, null on
// failure, and no callback or future is involved.
WGPUDevice wgpuAdapterCreateDevice(WGPUAdapter adapter, WGPUDeviceDescriptor const * descriptor);
WGPUStatus wgpuAdapterGetFormatCapabilities(WGPUAdapter adapter, WGPUTextureFormat format, WGPUDawnFormatCapabilities * capabilities);
void wgpuAdapterAddRef(WGPUAdapter adapter);
void wgpuAdapterRelease(WGPUAdapter adapter);

void wgpuBindGroupSetLabel(WGPUBindGroup bindGroup, WGPUStringView label);
void wgpuBindGroupAddRef(WGPUBindGroup bindGroup);
void wgpuBindGroupRelease(WGPUBindGroup bindGroup);

void wgpuBindGroupLayoutSetLabel(WGPUBindGroupLayout bindGroupLayout, WGPUStringView label);
void wgpuBindGroupLayoutAddRef(WGPUBindGroupLayout bindGroupLayout);
void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout bindGroupLayout);

// offset must be a multiple of 8 and size a multiple of 4. The map resolves after submitted work
// that uses the buffer has finished.
WGPUFuture wgpuBufferMapAsync(WGPUBuffer buffer, WGPUMapMode mode, size_t offset, size_t size, WGPUBufferMapCallbackInfo callbackInfo);
// Returns null for a buffer mapped with Read; use the const getter for that. The pointer ends with
// wgpuBufferUnmap.
void * wgpuBufferGetMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
void const * wgpuBufferGetConstMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
WGPUStatus wgpuBufferWriteMappedRange(WGPUBuffer buffer, size_t offset, void const * data, size_t size);
WGPUStatus wgpuBufferReadMappedRange(WGPUBuffer buffer, size_t offset, void * data, size_t size);
void wgpuBufferSetLabel(WGPUBuffer buffer, WGPUStringView label);
WGPUBufferUsage wgpuBufferGetUsage(WGPUBuffer buffer);
uint64_t wgpuBufferGetSize(WGPUBuffer buffer);
WGPUBufferMapState wgpuBufferGetMapState(WGPUBuffer buffer);
// Hands CPU writes to the GPU and ends the mapped pointers. A map still pending gets its callback
// with Aborted.
void wgpuBufferUnmap(WGPUBuffer buffer);
void wgpuBufferDestroy(WGPUBuffer buffer);
void wgpuBufferAddRef(WGPUBuffer buffer);
void wgpuBufferRelease(WGPUBuffer buffer);

void wgpuCommandBufferSetLabel(WGPUCommandBuffer commandBuffer, WGPUStringView label);
void wgpuCommandBufferAddRef(WGPUCommandBuffer commandBuffer);
void wgpuCommandBufferRelease(WGPUCommandBuffer commandBuffer);

// Errors made while recording surface here rather than at the call that caused them. The encoder
// can't record afterwards but still has to be released.
WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder commandEncoder, WGPUCommandBufferDescriptor const * descriptor);
WGPUComputePassEncoder wgpuCommandEncoderBeginComputePass(WGPUCommandEncoder commandEncoder, WGPUComputePassDescriptor const * descriptor);
WGPURenderPassEncoder wgpuCommandEncoderBeginRenderPass(WGPUCommandEncoder commandEncoder, WGPURenderPassDescriptor const * descriptor);
// Offsets and size must be multiples of 4, and source and destination must be different buffers.
void wgpuCommandEncoderCopyBufferToBuffer(WGPUCommandEncoder commandEncoder, WGPUBuffer source, uint64_t sourceOffset, WGPUBuffer destination, uint64_t destinationOffset, uint64_t size);
// The last row needs no padding: 2 rows of 400 bytes at a bytesPerRow of 512 need 512 + 400 = 912
// bytes in the buffer.
void wgpuCommandEncoderCopyBufferToTexture(WGPUCommandEncoder commandEncoder, WGPUTexelCopyBufferInfo const * source, WGPUTexelCopyTextureInfo const * destination, WGPUExtent3D const * copySize);
void wgpuCommandEncoderCopyTextureToBuffer(WGPUCommandEncoder commandEncoder, WGPUTexelCopyTextureInfo const * source, WGPUTexelCopyBufferInfo const * destination, WGPUExtent3D const * copySize);
void wgpuCommandEncoderCopyTextureToTexture(WGPUCommandEncoder commandEncoder, WGPUTexelCopyTextureInfo const * source, WGPUTexelCopyTextureInfo const * destination, WGPUExtent3D const * copySize);
void wgpuCommandEncoderClearBuffer(WGPUCommandEncoder commandEncoder, WGPUBuffer buffer, uint64_t offset, uint64_t size);
void wgpuCommandEncoderInjectValidationError(WGPUCommandEncoder commandEncoder, WGPUStringView message);
void wgpuCommandEncoderInsertDebugMarker(WGPUCommandEncoder commandEncoder, WGPUStringView markerLabel);
void wgpuCommandEncoderPopDebugGroup(WGPUCommandEncoder commandEncoder);
void wgpuCommandEncoderPushDebugGroup(WGPUCommandEncoder commandEncoder, WGPUStringView groupLabel);
// destinationOffset must be a multiple of 256, and a query takes 8 bytes: 4 queries at offset 256
// fill bytes 256 to 287.
void wgpuCommandEncoderResolveQuerySet(WGPUCommandEncoder commandEncoder, WGPUQuerySet querySet, uint32_t firstQuery, uint32_t queryCount, WGPUBuffer destination, uint64_t destinationOffset);
// Takes effect in order with the encoder's other commands, whereas wgpuQueueWriteBuffer takes
// effect before the next submit as a whole.
void wgpuCommandEncoderWriteBuffer(WGPUCommandEncoder commandEncoder, WGPUBuffer buffer, uint64_t bufferOffset, uint8_t const * data, uint64_t size);
void wgpuCommandEncoderWriteTimestamp(WGPUCommandEncoder commandEncoder, WGPUQuerySet querySet, uint32_t queryIndex);
void wgpuCommandEncoderSetLabel(WGPUCommandEncoder commandEncoder, WGPUStringView label);
void wgpuCommandEncoderAddRef(WGPUCommandEncoder commandEncoder);
void wgpuCommandEncoderRelease(WGPUCommandEncoder commandEncoder);

void wgpuComputePassEncoderInsertDebugMarker(WGPUComputePassEncoder computePassEncoder, WGPUStringView markerLabel);
void wgpuComputePassEncoderPopDebugGroup(WGPUComputePassEncoder computePassEncoder);
void wgpuComputePassEncoderPushDebugGroup(WGPUComputePassEncoder computePassEncoder, WGPUStringView groupLabel);
void wgpuComputePassEncoderSetPipeline(WGPUComputePassEncoder computePassEncoder, WGPUComputePipeline pipeline);
void wgpuComputePassEncoderSetBindGroup(WGPUComputePassEncoder computePassEncoder, uint32_t groupIndex, WGPUBindGroup group, size_t dynamicOffsetCount, uint32_t const * dynamicOffsets);
void wgpuComputePassEncoderWriteTimestamp(WGPUComputePassEncoder computePassEncoder, WGPUQuerySet querySet, uint32_t queryIndex);
// Counts workgroups, not invocations: covering 1920x1080 pixels with an 8x8 workgroup takes 240 by
// 135. Round up when the size doesn't divide evenly.
void wgpuComputePassEncoderDispatchWorkgroups(WGPUComputePassEncoder computePassEncoder, uint32_t workgroupCountX, uint32_t workgroupCountY, uint32_t workgroupCountZ);
void wgpuComputePassEncoderDispatchWorkgroupsIndirect(WGPUComputePassEncoder computePassEncoder, WGPUBuffer indirectBuffer, uint64_t indirectOffset);
void wgpuComputePassEncoderEnd(WGPUComputePassEncoder computePassEncoder);
void wgpuComputePassEncoderSetLabel(WGPUComputePassEncoder computePassEncoder, WGPUStringView label);
void wgpuComputePassEncoderSetImmediateData(WGPUComputePassEncoder computePassEncoder, uint32_t offset, void const * data, size_t size);
void wgpuComputePassEncoderAddRef(WGPUComputePassEncoder computePassEncoder);
void wgpuComputePassEncoderRelease(WGPUComputePassEncoder computePassEncoder);

WGPUBindGroupLayout wgpuComputePipelineGetBindGroupLayout(WGPUComputePipeline computePipeline, uint32_t groupIndex);
void wgpuComputePipelineSetLabel(WGPUComputePipeline computePipeline, WGPUStringView label);
void wgpuComputePipelineAddRef(WGPUComputePipeline computePipeline);
void wgpuComputePipelineRelease(WGPUComputePipeline computePipeline);

WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice device, WGPUBindGroupDescriptor const * descriptor);
WGPUBindGroupLayout wgpuDeviceCreateBindGroupLayout(WGPUDevice device, WGPUBindGroupLayoutDescriptor const * descriptor);
// A descriptor that fails validation yields an invalid object, not null, and the report goes to
// the error scope or the uncaptured-error callback, so a null test doesn't catch it.
WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice device, WGPUBufferDescriptor const * descriptor);
WGPUBuffer wgpuDeviceCreateErrorBuffer(WGPUDevice device, WGPUBufferDescriptor const * descriptor);
WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice device, WGPUCommandEncoderDescriptor const * descriptor);
WGPUComputePipeline wgpuDeviceCreateComputePipeline(WGPUDevice device, WGPUComputePipelineDescriptor const * descriptor);
WGPUFuture wgpuDeviceCreateComputePipelineAsync(WGPUDevice device, WGPUComputePipelineDescriptor const * descriptor, WGPUCreateComputePipelineAsyncCallbackInfo callbackInfo);
WGPUExternalTexture wgpuDeviceCreateExternalTexture(WGPUDevice device, WGPUExternalTextureDescriptor const * externalTextureDescriptor);
WGPUExternalTexture wgpuDeviceCreateErrorExternalTexture(WGPUDevice device);
WGPUPipelineLayout wgpuDeviceCreatePipelineLayout(WGPUDevice device, WGPUPipelineLayoutDescriptor const * descriptor);
WGPUQuerySet wgpuDeviceCreateQuerySet(WGPUDevice device, WGPUQuerySetDescriptor const * descriptor);
WGPUFuture wgpuDeviceCreateRenderPipelineAsync(WGPUDevice device, WGPURenderPipelineDescriptor const * descriptor, WGPUCreateRenderPipelineAsyncCallbackInfo callbackInfo);
WGPURenderBundleEncoder wgpuDeviceCreateRenderBundleEncoder(WGPUDevice device, WGPURenderBundleEncoderDescriptor const * descriptor);
// May hold up the calling thread while shaders compile; the Async form avoids a stalled frame.
WGPURenderPipeline wgpuDeviceCreateRenderPipeline(WGPUDevice device, WGPURenderPipelineDescriptor const * descriptor);
WGPUSampler wgpuDeviceCreateSampler(WGPUDevice device, WGPUSamplerDescriptor const * descriptor);
WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice device, WGPUShaderModuleDescriptor const * descriptor);
WGPUShaderModule wgpuDeviceCreateErrorShaderModule(WGPUDevice device, WGPUShaderModuleDescriptor const * descriptor, WGPUStringView errorMessage);
WGPUTexture wgpuDeviceCreateTexture(WGPUDevice device, WGPUTextureDescriptor const * descriptor);
WGPUSharedBufferMemory wgpuDeviceImportSharedBufferMemory(WGPUDevice device, WGPUSharedBufferMemoryDescriptor const * descriptor);
WGPUSharedTextureMemory wgpuDeviceImportSharedTextureMemory(WGPUDevice device, WGPUSharedTextureMemoryDescriptor const * descriptor);
WGPUSharedFence wgpuDeviceImportSharedFence(WGPUDevice device, WGPUSharedFenceDescriptor const * descriptor);
WGPUTexture wgpuDeviceCreateErrorTexture(WGPUDevice device, WGPUTextureDescriptor const * descriptor);
// Also triggers the lost callback, with Destroyed. Handles made from the device still have to be
// released.
void wgpuDeviceDestroy(WGPUDevice device);
WGPUStatus wgpuDeviceGetAHardwareBufferProperties(WGPUDevice device, void * handle, WGPUAHardwareBufferProperties * properties);
WGPUStatus wgpuDeviceGetLimits(WGPUDevice device, WGPULimits * limits);
WGPUFuture wgpuDeviceGetLostFuture(WGPUDevice device);
WGPUBool wgpuDeviceHasFeature(WGPUDevice device, WGPUFeatureName feature);
void wgpuDeviceGetFeatures(WGPUDevice device, WGPUSupportedFeatures * features);
WGPUStatus wgpuDeviceGetAdapterInfo(WGPUDevice device, WGPUAdapterInfo * adapterInfo);
WGPUAdapter wgpuDeviceGetAdapter(WGPUDevice device);
WGPUQueue wgpuDeviceGetQueue(WGPUDevice device);
void wgpuDeviceInjectError(WGPUDevice device, WGPUErrorType type, WGPUStringView message);
void wgpuDeviceForceLoss(WGPUDevice device, WGPUDeviceLostReason type, WGPUStringView message);
// Moves finished work along, so a loop that waits for a callback has to call this or
// wgpuInstanceProcessEvents, or the callback may not come.
void wgpuDeviceTick(WGPUDevice device);
void wgpuDeviceSetLoggingCallback(WGPUDevice device, WGPULoggingCallbackInfo callbackInfo);
// Scopes form a stack, and an error goes to the innermost one whose filter matches: a Validation
// scope lets OutOfMemory pass outward.
void wgpuDevicePushErrorScope(WGPUDevice device, WGPUErrorFilter filter);
WGPUFuture wgpuDevicePopErrorScope(WGPUDevice device, WGPUPopErrorScopeCallbackInfo callbackInfo);
void wgpuDeviceSetLabel(WGPUDevice device, WGPUStringView label);
void wgpuDeviceValidateTextureDescriptor(WGPUDevice device, WGPUTextureDescriptor const * descriptor);
void wgpuDeviceAddRef(WGPUDevice device);
void wgpuDeviceRelease(WGPUDevice device);

void wgpuExternalTextureSetLabel(WGPUExternalTexture externalTexture, WGPUStringView label);
void wgpuExternalTextureDestroy(WGPUExternalTexture externalTexture);
// Submits that use the external texture fail until wgpuExternalTextureRefresh, which makes
// existing bind groups usable again. Destroy can't be undone this way.
void wgpuExternalTextureExpire(WGPUExternalTexture externalTexture);
void wgpuExternalTextureRefresh(WGPUExternalTexture externalTexture);
void wgpuExternalTextureAddRef(WGPUExternalTexture externalTexture);
void wgpuExternalTextureRelease(WGPUExternalTexture externalTexture);

void wgpuSharedBufferMemorySetLabel(WGPUSharedBufferMemory sharedBufferMemory, WGPUStringView label);
WGPUStatus wgpuSharedBufferMemoryGetProperties(WGPUSharedBufferMemory sharedBufferMemory, WGPUSharedBufferMemoryProperties * properties);
WGPUBuffer wgpuSharedBufferMemoryCreateBuffer(WGPUSharedBufferMemory sharedBufferMemory, WGPUBufferDescriptor const * descriptor);
WGPUStatus wgpuSharedBufferMemoryBeginAccess(WGPUSharedBufferMemory sharedBufferMemory, WGPUBuffer buffer, WGPUSharedBufferMemoryBeginAccessDescriptor const * descriptor);
WGPUStatus wgpuSharedBufferMemoryEndAccess(WGPUSharedBufferMemory sharedBufferMemory, WGPUBuffer buffer, WGPUSharedBufferMemoryEndAccessState * descriptor);
WGPUBool wgpuSharedBufferMemoryIsDeviceLost(WGPUSharedBufferMemory sharedBufferMemory);
void wgpuSharedBufferMemoryAddRef(WGPUSharedBufferMemory sharedBufferMemory);
void wgpuSharedBufferMemoryRelease(WGPUSharedBufferMemory sharedBufferMemory);

void wgpuSharedTextureMemorySetLabel(WGPUSharedTextureMemory sharedTextureMemory, WGPUStringView label);
WGPUStatus wgpuSharedTextureMemoryGetProperties(WGPUSharedTextureMemory sharedTextureMemory, WGPUSharedTextureMemoryProperties * properties);
WGPUTexture wgpuSharedTextureMemoryCreateTexture(WGPUSharedTextureMemory sharedTextureMemory, WGPUTextureDescriptor const * descriptor);
// Submits that use the texture must fall between this and wgpuSharedTextureMemoryEndAccess, whose
// descriptor is an output with the fences for the next user.
WGPUStatus wgpuSharedTextureMemoryBeginAccess(WGPUSharedTextureMemory sharedTextureMemory, WGPUTexture texture, WGPUSharedTextureMemoryBeginAccessDescriptor const * descriptor);
WGPUStatus wgpuSharedTextureMemoryEndAccess(WGPUSharedTextureMemory sharedTextureMemory, WGPUTexture texture, WGPUSharedTextureMemoryEndAccessState * descriptor);
WGPUBool wgpuSharedTextureMemoryIsDeviceLost(WGPUSharedTextureMemory sharedTextureMemory);
void wgpuSharedTextureMemoryAddRef(WGPUSharedTextureMemory sharedTextureMemory);
void wgpuSharedTextureMemoryRelease(WGPUSharedTextureMemory sharedTextureMemory);

void wgpuSharedFenceExportInfo(WGPUSharedFence sharedFence, WGPUSharedFenceExportInfo * info);
void wgpuSharedFenceAddRef(WGPUSharedFence sharedFence);
void wgpuSharedFenceRelease(WGPUSharedFence sharedFence);

WGPUSurface wgpuInstanceCreateSurface(WGPUInstance instance, WGPUSurfaceDescriptor const * descriptor);
// Runs the callbacks that are ready, on the calling thread, and doesn't wait for more.
void wgpuInstanceProcessEvents(WGPUInstance instance);
// Returns once at least one future has finished, not when the whole array has. The timeout is in
// nanoseconds: 16 ms is 16000000.
WGPUWaitStatus wgpuInstanceWaitAny(WGPUInstance instance, size_t futureCount, WGPUFutureWaitInfo * futures, uint64_t timeoutNS);
WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance, WGPURequestAdapterOptions const * options, WGPURequestAdapterCallbackInfo callbackInfo);
WGPUBool wgpuInstanceHasWGSLLanguageFeature(WGPUInstance instance, WGPUWGSLLanguageFeatureName feature);
WGPUStatus wgpuInstanceGetWGSLLanguageFeatures(WGPUInstance instance, WGPUSupportedWGSLLanguageFeatures * features);
void wgpuInstanceAddRef(WGPUInstance instance);
void wgpuInstanceRelease(WGPUInstance instance);

void wgpuPipelineLayoutSetLabel(WGPUPipelineLayout pipelineLayout, WGPUStringView label);
void wgpuPipelineLayoutAddRef(WGPUPipelineLayout pipelineLayout);
void wgpuPipelineLayoutRelease(WGPUPipelineLayout pipelineLayout);

void wgpuQuerySetSetLabel(WGPUQuerySet querySet, WGPUStringView label);
WGPUQueryType wgpuQuerySetGetType(WGPUQuerySet querySet);
uint32_t wgpuQuerySetGetCount(WGPUQuerySet querySet);
void wgpuQuerySetDestroy(WGPUQuerySet querySet);
void wgpuQuerySetAddRef(WGPUQuerySet querySet);
void wgpuQuerySetRelease(WGPUQuerySet querySet);

// Command buffers run in array order. A destroyed or still mapped buffer among their resources
// makes the submit fail.
void wgpuQueueSubmit(WGPUQueue queue, size_t commandCount, WGPUCommandBuffer const * commands);
// Covers work submitted before this call; later submits aren't waited for.
WGPUFuture wgpuQueueOnSubmittedWorkDone(WGPUQueue queue, WGPUQueueWorkDoneCallbackInfo callbackInfo);
// Copies data before returning, so the source can be reused at once. Two writes to the same range
// before one submit leave just the second for its draws, so per-draw data needs separate offsets.
void wgpuQueueWriteBuffer(WGPUQueue queue, WGPUBuffer buffer, uint64_t bufferOffset, void const * data, size_t size);
void wgpuQueueWriteTexture(WGPUQueue queue, WGPUTexelCopyTextureInfo const * destination, void const * data, size_t dataSize, WGPUTexelCopyBufferLayout const * dataLayout, WGPUExtent3D const * writeSize);
void wgpuQueueCopyTextureForBrowser(WGPUQueue queue, WGPUTexelCopyTextureInfo const * source, WGPUTexelCopyTextureInfo const * destination, WGPUExtent3D const * copySize, WGPUCopyTextureForBrowserOptions const * options);
void wgpuQueueCopyExternalTextureForBrowser(WGPUQueue queue, WGPUImageCopyExternalTexture const * source, WGPUTexelCopyTextureInfo const * destination, WGPUExtent3D const * copySize, WGPUCopyTextureForBrowserOptions const * options);
void wgpuQueueSetLabel(WGPUQueue queue, WGPUStringView label);
void wgpuQueueAddRef(WGPUQueue queue);
void wgpuQueueRelease(WGPUQueue queue);

void wgpuRenderBundleSetLabel(WGPURenderBundle renderBundle, WGPUStringView label);
void wgpuRenderBundleAddRef(WGPURenderBundle renderBundle);
void wgpuRenderBundleRelease(WGPURenderBundle renderBundle);

// A bundle inherits nothing from the pass, so pipeline, bind groups and buffers must be set inside
// it.
void wgpuRenderBundleEncoderSetPipeline(WGPURenderBundleEncoder renderBundleEncoder, WGPURenderPipeline pipeline);
void wgpuRenderBundleEncoderSetBindGroup(WGPURenderBundleEncoder renderBundleEncoder, uint32_t groupIndex, WGPUBindGroup group, size_t dynamicOffsetCount, uint32_t const * dynamicOffsets);
void wgpuRenderBundleEncoderDraw(WGPURenderBundleEncoder renderBundleEncoder, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex, uint32_t firstInstance);
void wgpuRenderBundleEncoderDrawIndexed(WGPURenderBundleEncoder renderBundleEncoder, uint32_t indexCount, uint32_t instanceCount, uint32_t firstIndex, int32_t baseVertex, uint32_t firstInstance);
void wgpuRenderBundleEncoderDrawIndirect(WGPURenderBundleEncoder renderBundleEncoder, WGPUBuffer indirectBuffer, uint64_t indirectOffset);
void wgpuRenderBundleEncoderDrawIndexedIndirect(WGPURenderBundleEncoder renderBundleEncoder, WGPUBuffer indirectBuffer, uint64_t indirectOffset);
void wgpuRenderBundleEncoderInsertDebugMarker(WGPURenderBundleEncoder renderBundleEncoder, WGPUStringView markerLabel);
void wgpuRenderBundleEncoderPopDebugGroup(WGPURenderBundleEncoder renderBundleEncoder);
void wgpuRenderBundleEncoderPushDebugGroup(WGPURenderBundleEncoder renderBundleEncoder, WGPUStringView groupLabel);
void wgpuRenderBundleEncoderSetVertexBuffer(WGPURenderBundleEncoder renderBundleEncoder, uint32_t slot, WGPUBuffer buffer, uint64_t offset, uint64_t size);
void wgpuRenderBundleEncoderSetIndexBuffer(WGPURenderBundleEncoder renderBundleEncoder, WGPUBuffer buffer, WGPUIndexFormat format, uint64_t offset, uint64_t size);
WGPURenderBundle wgpuRenderBundleEncoderFinish(WGPURenderBundleEncoder renderBundleEncoder, WGPURenderBundleDescriptor const * descriptor);
void wgpuRenderBundleEncoderSetLabel(WGPURenderBundleEncoder renderBundleEncoder, WGPUStringView label);
void wgpuRenderBundleEncoderSetImmediateData(WGPURenderBundleEncoder renderBundleEncoder, uint32_t offset, void const * data, size_t size);
void wgpuRenderBundleEncoderAddRef(WGPURenderBundleEncoder renderBundleEncoder);
void wgpuRenderBundleEncoderRelease(WGPURenderBundleEncoder renderBundleEncoder);

void wgpuRenderPassEncoderSetPipeline(WGPURenderPassEncoder renderPassEncoder, WGPURenderPipeline pipeline);
void wgpuRenderPassEncoderSetBindGroup(WGPURenderPassEncoder renderPassEncoder, uint32_t groupIndex, WGPUBindGroup group, size_t dynamicOffsetCount, uint32_t const * dynamicOffsets);
void wgpuRenderPassEncoderDraw(WGPURenderPassEncoder renderPassEncoder, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex, uint32_t firstInstance);
// baseVertex is added to the index after it's read: index 5 with baseVertex 100 fetches vertex
// 105, which lets meshes share one vertex buffer.
void wgpuRenderPassEncoderDrawIndexed(WGPURenderPassEncoder renderPassEncoder, uint32_t indexCount, uint32_t instanceCount, uint32_t firstIndex, int32_t baseVertex, uint32_t firstInstance);
// Reads four uint32_t values, 16 bytes, in the parameter order of the direct draw. A nonzero
// firstInstance needs the IndirectFirstInstance feature.
void wgpuRenderPassEncoderDrawIndirect(WGPURenderPassEncoder renderPassEncoder, WGPUBuffer indirectBuffer, uint64_t indirectOffset);
void wgpuRenderPassEncoderDrawIndexedIndirect(WGPURenderPassEncoder renderPassEncoder, WGPUBuffer indirectBuffer, uint64_t indirectOffset);
// With a drawCountBuffer the number of draws is the smaller of its value and maxDrawCount; with
// null it's maxDrawCount. Needs the MultiDrawIndirect feature.
void wgpuRenderPassEncoderMultiDrawIndirect(WGPURenderPassEncoder renderPassEncoder, WGPUBuffer indirectBuffer, uint64_t indirectOffset, uint32_t maxDrawCount, WGPUBuffer drawCountBuffer, uint64_t drawCountBufferOffset);
void wgpuRenderPassEncoderMultiDrawIndexedIndirect(WGPURenderPassEncoder renderPassEncoder, WGPUBuffer indirectBuffer, uint64_t indirectOffset, uint32_t maxDrawCount, WGPUBuffer drawCountBuffer, uint64_t drawCountBufferOffset);
// Clears pipeline, bind groups and buffers of the pass, so set them again before drawing on.
void wgpuRenderPassEncoderExecuteBundles(WGPURenderPassEncoder renderPassEncoder, size_t bundleCount, WGPURenderBundle const * bundles);
void wgpuRenderPassEncoderInsertDebugMarker(WGPURenderPassEncoder renderPassEncoder, WGPUStringView markerLabel);
void wgpuRenderPassEncoderPopDebugGroup(WGPURenderPassEncoder renderPassEncoder);
void wgpuRenderPassEncoderPushDebugGroup(WGPURenderPassEncoder renderPassEncoder, WGPUStringView groupLabel);
void wgpuRenderPassEncoderSetStencilReference(WGPURenderPassEncoder renderPassEncoder, uint32_t reference);
void wgpuRenderPassEncoderSetBlendConstant(WGPURenderPassEncoder renderPassEncoder, WGPUColor const * color);
void wgpuRenderPassEncoderSetViewport(WGPURenderPassEncoder renderPassEncoder, float x, float y, float width, float height, float minDepth, float maxDepth);
// The rectangle must lie within the attachments; one that reaches outside is an error and isn't
// clipped, so clamp it first.
void wgpuRenderPassEncoderSetScissorRect(WGPURenderPassEncoder renderPassEncoder, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
void wgpuRenderPassEncoderSetVertexBuffer(WGPURenderPassEncoder renderPassEncoder, uint32_t slot, WGPUBuffer buffer, uint64_t offset, uint64_t size);
void wgpuRenderPassEncoderSetIndexBuffer(WGPURenderPassEncoder renderPassEncoder, WGPUBuffer buffer, WGPUIndexFormat format, uint64_t offset, uint64_t size);
// Occlusion queries can't nest, and an index may be used once per pass.
void wgpuRenderPassEncoderBeginOcclusionQuery(WGPURenderPassEncoder renderPassEncoder, uint32_t queryIndex);
void wgpuRenderPassEncoderEndOcclusionQuery(WGPURenderPassEncoder renderPassEncoder);
void wgpuRenderPassEncoderWriteTimestamp(WGPURenderPassEncoder renderPassEncoder, WGPUQuerySet querySet, uint32_t queryIndex);
void wgpuRenderPassEncoderPixelLocalStorageBarrier(WGPURenderPassEncoder renderPassEncoder);
void wgpuRenderPassEncoderEnd(WGPURenderPassEncoder renderPassEncoder);
void wgpuRenderPassEncoderSetLabel(WGPURenderPassEncoder renderPassEncoder, WGPUStringView label);
void wgpuRenderPassEncoderSetImmediateData(WGPURenderPassEncoder renderPassEncoder, uint32_t offset, void const * data, size_t size);
void wgpuRenderPassEncoderAddRef(WGPURenderPassEncoder renderPassEncoder);
void wgpuRenderPassEncoderRelease(WGPURenderPassEncoder renderPassEncoder);

WGPUBindGroupLayout wgpuRenderPipelineGetBindGroupLayout(WGPURenderPipeline renderPipeline, uint32_t groupIndex);
void wgpuRenderPipelineSetLabel(WGPURenderPipeline renderPipeline, WGPUStringView label);
void wgpuRenderPipelineAddRef(WGPURenderPipeline renderPipeline);
void wgpuRenderPipelineRelease(WGPURenderPipeline renderPipeline);

void wgpuSamplerSetLabel(WGPUSampler sampler, WGPUStringView label);
void wgpuSamplerAddRef(WGPUSampler sampler);
void wgpuSamplerRelease(WGPUSampler sampler);

// Worth asking for valid modules too, since the messages can be warnings.
WGPUFuture wgpuShaderModuleGetCompilationInfo(WGPUShaderModule shaderModule, WGPUCompilationInfoCallbackInfo callbackInfo);
void wgpuShaderModuleSetLabel(WGPUShaderModule shaderModule, WGPUStringView label);
void wgpuShaderModuleAddRef(WGPUShaderModule shaderModule);
void wgpuShaderModuleRelease(WGPUShaderModule shaderModule);

void wgpuSurfaceConfigure(WGPUSurface surface, WGPUSurfaceConfiguration const * config);
WGPUStatus wgpuSurfaceGetCapabilities(WGPUSurface surface, WGPUAdapter adapter, WGPUSurfaceCapabilities * capabilities);
// Returns the same texture until wgpuSurfacePresent, after which a new frame needs a new call.
void wgpuSurfaceGetCurrentTexture(WGPUSurface surface, WGPUSurfaceTexture * surfaceTexture);
void wgpuSurfacePresent(WGPUSurface surface);
void wgpuSurfaceUnconfigure(WGPUSurface surface);
void wgpuSurfaceSetLabel(WGPUSurface surface, WGPUStringView label);
void wgpuSurfaceAddRef(WGPUSurface surface);
void wgpuSurfaceRelease(WGPUSurface surface);

// A null descriptor gives a view of the whole texture in its own format.
WGPUTextureView wgpuTextureCreateView(WGPUTexture texture, WGPUTextureViewDescriptor const * descriptor);
WGPUTextureView wgpuTextureCreateErrorView(WGPUTexture texture, WGPUTextureViewDescriptor const * descriptor);
void wgpuTextureSetLabel(WGPUTexture texture, WGPUStringView label);
// Gives the size of mip level 0; level n is max(1, width >> n), so 100 becomes 100 >> 3 = 12 at
// level 3.
uint32_t wgpuTextureGetWidth(WGPUTexture texture);
uint32_t wgpuTextureGetHeight(WGPUTexture texture);
uint32_t wgpuTextureGetDepthOrArrayLayers(WGPUTexture texture);
uint32_t wgpuTextureGetMipLevelCount(WGPUTexture texture);
uint32_t wgpuTextureGetSampleCount(WGPUTexture texture);
WGPUTextureDimension wgpuTextureGetDimension(WGPUTexture texture);
WGPUTextureFormat wgpuTextureGetFormat(WGPUTexture texture);
WGPUTextureUsage wgpuTextureGetUsage(WGPUTexture texture);
// Frees the memory once submitted work is done, even while handles and views remain; those can't
// be used in new submits.
void wgpuTextureDestroy(WGPUTexture texture);
void wgpuTextureAddRef(WGPUTexture texture);
void wgpuTextureRelease(WGPUTexture texture);

void wgpuTextureViewSetLabel(WGPUTextureView textureView, WGPUStringView label);
void wgpuTextureViewAddRef(WGPUTextureView textureView);
void wgpuTextureViewRelease(WGPUTextureView textureView);

#ifdef __cplusplus
}
#endif
