// The console's RAM layout of EFB copies on the GPU: the encode compute pass that writes a copy texture's
// bytes into its RAM buffer, and the decode render pass that rebuilds a texture from such bytes.
#include "easel/textures/efb_ram_internal.h"

#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/textures/gpu_helpers.h"
#include "easel/textures/texture_ref.h"

#include <string>

namespace easel::gfx::efb_ram {
namespace {

// Converts EFB copies between textures and the console's tiled byte layout on the GPU. The WGSL
// prelude is joined to both bodies, so encoder and decoder share one parameter block and one table
// of tile shapes. create_pipelines must run before either pass, because encode_pass and
// decode_pass record nothing while g_pipes is empty. make_encode_op packs an entry's sizes into
// Params and defers encode_pass to the render worker, where the RAM buffer is made on first use.
constexpr const char* kPrelude = R"(struct Params {
    fmt: u32,
    width: u32,
    height: u32,
    srcWidth: u32,
    srcHeight: u32,
    byteSize: u32,
    byteOffset: u32,
    pad: u32,
};

// 0: 4 bits a texel in 8x8 tiles; 1: 8 bits in 8x4; 2: 16 bits in 4x4; 3: 32 bits in 4x4 (two halves).
fn fmt_kind(f: u32) -> u32 {
    switch f {
        case 0x00u, 0x20u, 0x30u: { return 0u; }
        case 0x01u, 0x02u, 0x22u, 0x27u, 0x28u, 0x29u, 0x2Au, 0x11u, 0x39u, 0x3Au: { return 1u; }
        case 0x03u, 0x04u, 0x05u, 0x23u, 0x2Bu, 0x2Cu, 0x13u, 0x3Cu: { return 2u; }
        default: { return 3u; }
    }
}

fn tile_w(kind: u32) -> u32 {
    return select(4u, 8u, kind <= 1u);
}

fn tile_h(kind: u32) -> u32 {
    return select(4u, 8u, kind == 0u);
}
)";

// Each invocation builds one whole 32-bit word, so no two write the same word. enc_byte works
// backwards from a byte offset to its texel: with 8 bits a texel and width 16, byte 40 is byte 8
// of tile 1, so texel (8, 1). Texels past the edge of a partial tile repeat the last column or
// row. 16-bit values put the high byte first, and 0x06 fills its 64-byte tiles with alpha and red
// pairs, then green and blue pairs.
constexpr const char* kEncode = R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@group(0) @binding(2) var<uniform> p: Params;

fn u8v(x: f32) -> u32 {
    return u32(clamp(round(x * 255.0), 0.0, 255.0));
}

fn u4v(x: f32) -> u32 {
    return u32(clamp(round(x * 15.0), 0.0, 15.0));
}

// The copy texture may be upscaled: each native texel reads the texel under its centre.
fn texel(x: u32, y: u32) -> vec4f {
    let cx = min(x, p.width - 1u);
    let cy = min(y, p.height - 1u);
    let sx = min(u32((f32(cx) + 0.5) * f32(p.srcWidth) / f32(p.width)), p.srcWidth - 1u);
    let sy = min(u32((f32(cy) + 0.5) * f32(p.srcHeight) / f32(p.height)), p.srcHeight - 1u);
    return textureLoad(src, vec2i(i32(sx), i32(sy)), 0);
}

fn enc_byte(off: u32) -> u32 {
    let kind = fmt_kind(p.fmt);
    let tw = tile_w(kind);
    let th = tile_h(kind);
    let tileBytes = select(32u, 64u, kind == 3u);
    let tilesPerRow = (p.width + tw - 1u) / tw;
    let tile = off / tileBytes;
    let r = off % tileBytes;
    let tx = (tile % tilesPerRow) * tw;
    let ty = (tile / tilesPerRow) * th;
    if (kind == 0u) {
        let t0 = 2u * r;
        let t1 = t0 + 1u;
        let a = texel(tx + t0 % tw, ty + t0 / tw);
        let b = texel(tx + t1 % tw, ty + t1 / tw);
        return (u4v(a.r) << 4u) | u4v(b.r);
    }
    if (kind == 1u) {
        let c = texel(tx + r % tw, ty + r / tw);
        if (p.fmt == 0x02u || p.fmt == 0x22u) {
            return (u4v(c.a) << 4u) | u4v(c.r);
        }
        return u8v(c.r);
    }
    let half = r / 32u;
    let t = (r % 32u) / 2u;
    let sel = r % 2u;
    let c = texel(tx + t % tw, ty + t / tw);
    switch p.fmt {
        case 0x04u: {
            let v = ((u8v(c.r) >> 3u) << 11u) | ((u8v(c.g) >> 2u) << 5u) | (u8v(c.b) >> 3u);
            return select(v & 0xffu, v >> 8u, sel == 0u);
        }
        case 0x05u: {
            let a = u8v(c.a);
            var v: u32;
            if (a >= 0xe0u) {
                v = 0x8000u | ((u8v(c.r) >> 3u) << 10u) | ((u8v(c.g) >> 3u) << 5u) | (u8v(c.b) >> 3u);
            } else {
                v = ((a >> 5u) << 12u) | ((u8v(c.r) >> 4u) << 8u) | ((u8v(c.g) >> 4u) << 4u) | (u8v(c.b) >> 4u);
            }
            return select(v & 0xffu, v >> 8u, sel == 0u);
        }
        case 0x06u, 0x16u, 0x26u: {
            if (half == 0u) {
                return select(u8v(c.r), u8v(c.a), sel == 0u);
            }
            return select(u8v(c.b), u8v(c.g), sel == 0u);
        }
        default: {
            return select(u8v(c.r), u8v(c.a), sel == 0u);
        }
    }
}

@compute @workgroup_size(64)
fn cs_main(@builtin(global_invocation_id) gid: vec3u) {
    let word = gid.x + gid.y * 65535u * 64u;
    if (word * 4u >= p.byteSize) {
        return;
    }
    let o = word * 4u;
    dst[word] = enc_byte(o) | (enc_byte(o + 1u) << 8u) | (enc_byte(o + 2u) << 16u) | (enc_byte(o + 3u) << 24u);
}
)";

// Each pixel finds its tile and its place inside it. For format 0x04 and width 16, pixel (5, 6) is
// texel 9 of tile 5, so its bytes start at 5 * 32 + 18 = 178. Narrow channels repeat their top
// bits in the low ones, so the largest value is exactly 1.0: five bits of 31 give 255. rd returns
// 0 from byteSize on, and byteSize counts from the start of the buffer, byteOffset included.
// Formats without a case of their own are read as 64-byte tiles.
constexpr const char* kDecode = R"(
@group(0) @binding(0) var<storage, read> mem: array<u32>;
@group(0) @binding(1) var<uniform> p: Params;

var<private> positions: array<vec2f, 3> = array(
    vec2f(-1.0, 1.0),
    vec2f(-1.0, -3.0),
    vec2f(3.0, 1.0),
);

@vertex fn vs_main(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4f {
    return vec4f(positions[vi], 0.0, 1.0);
}

fn rd(o: u32) -> u32 {
    let a = o + p.byteOffset;
    if (a >= p.byteSize) {
        return 0u;
    }
    return (mem[a / 4u] >> (8u * (a % 4u))) & 0xffu;
}

fn rd16(o: u32) -> u32 {
    return (rd(o) << 8u) | rd(o + 1u);
}

fn x4(v: u32) -> f32 {
    return f32(v * 17u) / 255.0;
}

fn x5(v: u32) -> f32 {
    return f32((v << 3u) | (v >> 2u)) / 255.0;
}

fn x6(v: u32) -> f32 {
    return f32((v << 2u) | (v >> 4u)) / 255.0;
}

fn x3(v: u32) -> f32 {
    return f32((v << 5u) | (v << 2u) | (v >> 1u)) / 255.0;
}

@fragment fn fs_main(@builtin(position) pos: vec4f) -> @location(0) vec4f {
    let x = u32(pos.x);
    let y = u32(pos.y);
    let kind = fmt_kind(p.fmt);
    let tw = tile_w(kind);
    let th = tile_h(kind);
    let tilesPerRow = (p.width + tw - 1u) / tw;
    let tile = (y / th) * tilesPerRow + x / tw;
    let t = (y % th) * tw + x % tw;
    switch p.fmt {
        case 0x00u: {
            let b = rd(tile * 32u + t / 2u);
            let i = x4(select(b & 0xfu, b >> 4u, t % 2u == 0u));
            return vec4f(i, i, i, i);
        }
        case 0x01u: {
            let i = f32(rd(tile * 32u + t)) / 255.0;
            return vec4f(i, i, i, i);
        }
        case 0x02u: {
            let b = rd(tile * 32u + t);
            let i = x4(b & 0xfu);
            return vec4f(i, i, i, x4(b >> 4u));
        }
        case 0x03u: {
            let o = tile * 32u + 2u * t;
            let i = f32(rd(o + 1u)) / 255.0;
            return vec4f(i, i, i, f32(rd(o)) / 255.0);
        }
        case 0x04u: {
            let v = rd16(tile * 32u + 2u * t);
            return vec4f(x5(v >> 11u), x6((v >> 5u) & 0x3fu), x5(v & 0x1fu), 1.0);
        }
        case 0x05u: {
            let v = rd16(tile * 32u + 2u * t);
            if ((v & 0x8000u) != 0u) {
                return vec4f(x5((v >> 10u) & 0x1fu), x5((v >> 5u) & 0x1fu), x5(v & 0x1fu), 1.0);
            }
            return vec4f(x4((v >> 8u) & 0xfu), x4((v >> 4u) & 0xfu), x4(v & 0xfu), x3((v >> 12u) & 7u));
        }
        default: {
            let o = tile * 64u + 2u * t;
            return vec4f(f32(rd(o + 1u)), f32(rd(o + 32u)), f32(rd(o + 33u)), f32(rd(o))) / 255.0;
        }
    }
}
)";

// The layouts are kept beside the pipelines because each pass builds its bind group from them.
struct Pipelines {
  webgpu::BindGroupLayout encode_layout;
  webgpu::ComputePipeline encode;
  webgpu::BindGroupLayout decode_layout;
  webgpu::RenderPipeline decode;
};
Pipelines g_pipes;

// A new buffer for each pass: copies recorded into one encoder run later, and each must still find
// its own values. The bind group keeps the buffer alive after the local handle goes.
webgpu::Buffer params_buffer(const Params& p) {
  return make_filled_buffer("EFB copy RAM params", &p, sizeof p, WGPUBufferUsage_Uniform);
}

} // namespace

std::string encode_shader_text() { return std::string(kPrelude) + kEncode; }
std::string decode_shader_text() { return std::string(kPrelude) + kDecode; }

// Can be called again, as the old pipelines are dropped first. The shader modules are only needed
// while their pipeline is created.
void create_pipelines() {
  release_pipelines();
  {
    const webgpu::ShaderModule module = make_wgsl_module("EFB copy RAM encode", encode_shader_text());
    // The shader reads with textureLoad and no sampler, so unfilterable formats are accepted as
    // sources.
    g_pipes.encode_layout =
        make_compute_layout("EFB copy RAM encode layout", WGPUTextureSampleType_UnfilterableFloat, false);
    g_pipes.encode = make_compute_pipeline("EFB copy RAM encode", module.get(), g_pipes.encode_layout.get(),
                                           "pipeline efb_ram_shaders:encode");
  }
  {
    const webgpu::ShaderModule module = make_wgsl_module("EFB copy RAM decode", decode_shader_text());
    WGPUBindGroupLayoutEntry e[2]{};
    e[0].binding = 0;
    e[0].visibility = WGPUShaderStage_Fragment;
    e[0].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
    e[1].binding = 1;
    e[1].visibility = WGPUShaderStage_Fragment;
    e[1].buffer.type = WGPUBufferBindingType_Uniform;
    g_pipes.decode_layout = make_bind_group_layout("EFB copy RAM decode layout", e, 2);
    // decode_pass can therefore draw only into single-sampled RGBA8Unorm views.
    g_pipes.decode = make_fullscreen_pipeline({"EFB copy RAM decode", module.get(), g_pipes.decode_layout.get(),
                                               WGPUTextureFormat_RGBA8Unorm, 1, "pipeline efb_ram_shaders:decode"});
  }
}

void release_pipelines() { g_pipes = Pipelines{}; }

// Adds one compute pass to the encoder. The destination needs Storage usage and at least
// align4(byte_size) bytes, and src_width and src_height must be the size of the source view.
void encode_pass(WGPUCommandEncoder encoder, WGPUTextureView source, WGPUBuffer destination, const Params& p) {
  if (!g_pipes.encode || source == nullptr || destination == nullptr || p.byte_size == 0) return;
  const webgpu::Buffer params = params_buffer(p);
  const uint32_t bytes = align4(p.byte_size);
  WGPUBindGroupEntry e[3]{};
  e[0].binding = 0;
  e[0].textureView = source;
  e[1].binding = 1;
  e[1].buffer = destination;
  // The shader sees an array of u32, so the binding covers whole words: a copy of 30 bytes binds
  // 32.
  e[1].size = bytes;
  e[2].binding = 2;
  e[2].buffer = params.get();
  e[2].size = sizeof(Params);
  WGPUBindGroupDescriptor bd{};
  bd.label = webgpu::sv("EFB copy encode bind group");
  bd.layout = g_pipes.encode_layout.get();
  bd.entryCount = 3;
  bd.entries = e;
  const webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
  WGPUComputePassDescriptor cd{};
  cd.label = webgpu::sv("EFB copy to RAM encode");
  cd.timestampWrites = webgpu::gpu_prof::pass_timestamps("EFB copy RAM encode");
  const webgpu::ComputePassEncoder pass(wgpuCommandEncoderBeginComputePass(encoder, &cd));
  wgpuComputePassEncoderSetPipeline(pass.get(), g_pipes.encode.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  // One workgroup writes 64 words, rounded up: 131072 bytes are 32768 words, so 512 groups.
  const uint32_t n = (bytes / 4 + 63) / 64;
  // WebGPU's default limit is 65535 groups per dimension, and 0xFFFE04 bytes, or 4194177 words, is
  // the first size that needs that many. From there on x stays at 65535, the row length that
  // cs_main multiplies gid.y by.
  const uint32_t x = bytes < 0xFFFE04u ? n : 65535;
  // 65536 groups give 131070 / 65535 = 2 rows. The surplus groups of the last row return at the
  // byteSize test.
  const uint32_t y = (n + 65534) / 65535;
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, y, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

// The target should be p.width by p.height texels, since the shader uses pixel positions directly
// as texel positions.
void decode_pass(WGPUCommandEncoder encoder, WGPUBuffer source, WGPUTextureView target, const Params& p) {
  if (!g_pipes.decode || source == nullptr || target == nullptr || p.byte_size == 0) return;
  const webgpu::Buffer params = params_buffer(p);
  WGPUBindGroupEntry e[2]{};
  e[0].binding = 0;
  e[0].buffer = source;
  // Bound from the start of the buffer: the shader adds byte_offset itself, so the offset need not
  // meet the alignment WebGPU asks of bindings.
  e[0].size = align4(p.byte_size);
  e[1].binding = 1;
  e[1].buffer = params.get();
  e[1].size = sizeof(Params);
  WGPUBindGroupDescriptor bd{};
  bd.label = webgpu::sv("EFB copy decode bind group");
  bd.layout = g_pipes.decode_layout.get();
  bd.entryCount = 2;
  bd.entries = e;
  const webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
  FullscreenPass pass{"EFB copy RAM decode", target};
  pass.pipeline = g_pipes.decode.get();
  pass.group = group.get();
  pass.timestamps = webgpu::gpu_prof::pass_timestamps("EFB copy RAM decode");
  draw_fullscreen_pass(encoder, pass);
}

EncodeOp make_encode_op(Entry& e) {
  // Set when the step is made, not when the GPU has run it, so the caller has to hand the returned
  // step to an encoder.
  e.encoded_serial = e.serial;
  ++state().stats.encodes;
  // width and height are the native size, while the source size comes from the texture, which may
  // be upscaled. e.texture must not be null.
  const Params p{e.format, e.width, e.height, e.texture->size.width, e.texture->size.height, e.byte_size, 0, 0};
  // Captures shared pointers and a copy of the parameters, not the Entry, which may move or leave
  // the live list before the step runs.
  return [texture = e.texture, buffer = e.buffer, p](WGPUCommandEncoder encoder, gfx::detail::FramePacket&) {
    encode_pass(encoder, texture->view.get(), buffer->get(), p);
  };
}

} // namespace easel::gfx::efb_ram
