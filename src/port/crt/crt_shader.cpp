// The CRT filter's WGSL: the display copy, the NTSC encoder, transmission and TV decoder at four times
// the colour subcarrier, and the tube (scanline beams, phosphor mask, glow, curvature). The
// post-process chain puts its prelude (header block, sampler, vertex stage) in front.
#include "port/crt/crt_filter.h"

namespace port {

namespace {

// The struct must mirror the C++ Crt field by field: 15 vec4 rows (240 bytes) and seven kernels of
// nine rows (1008 bytes) make the asserted 1248. The kernels are arrays of vec4f because uniform
// arrays need a 16-byte stride, hence 36 floats for 33 taps; tap 5 is float 21, which kat finds in
// row 5, component 1. The C++ compiler sees only a string here, so a field moved on one side shows
// up as wrong values and not as an error.
constexpr char kCrtWgsl[] = R"(
struct Crt {
  beam: vec4f,
  shape: vec4f,
  mask: vec4f,
  glow: vec4f,
  conv_rg: vec4f,
  conv_b: vec4f,
  gamma: vec4f,
  dcopy: vec4f,
  dcopy2: vec4f,
  sig0: vec4f,
  sig1: vec4f,
  sig2: vec4f,
  sig3: vec4f,
  sig4: vec4f,
  sigr: vec4f,
  k_y: array<vec4f, 9>,
  k_ca: array<vec4f, 9>,
  k_cb: array<vec4f, 9>,
  k_sep: array<vec4f, 9>,
  k_trap: array<vec4f, 9>,
  k_dc: array<vec4f, 9>,
  k_dy: array<vec4f, 9>,
};
@group(0) @binding(1) var<uniform> crt: Crt;
@group(0) @binding(3) var tex0: texture_2d<f32>;
@group(0) @binding(4) var tex1: texture_2d<f32>;
@group(0) @binding(5) var tex2: texture_2d<f32>;

// ---- Shared helpers ----

// Kernel tap n (-16..16) is float n + 16 of its 36.
fn kat(i: i32) -> vec2i { return vec2i(i >> 2u, i & 3); }
fn tap_y(n: i32) -> f32 { let a = kat(n + 16); return crt.k_y[a.x][a.y]; }
fn tap_ca(n: i32) -> f32 { let a = kat(n + 16); return crt.k_ca[a.x][a.y]; }
fn tap_cb(n: i32) -> f32 { let a = kat(n + 16); return crt.k_cb[a.x][a.y]; }
fn tap_sep(n: i32) -> f32 { let a = kat(n + 16); return crt.k_sep[a.x][a.y]; }
fn tap_trap(n: i32) -> f32 { let a = kat(n + 16); return crt.k_trap[a.x][a.y]; }
fn tap_dc(n: i32) -> f32 { let a = kat(n + 16); return crt.k_dc[a.x][a.y]; }
fn tap_dy(n: i32) -> f32 { let a = kat(n + 16); return crt.k_dy[a.x][a.y]; }

fn rgb_to_yiq(c: vec3f) -> vec3f {
  return vec3f(0.299 * c.r + 0.587 * c.g + 0.114 * c.b,
               0.5959 * c.r - 0.2746 * c.g - 0.3213 * c.b,
               0.2115 * c.r - 0.5227 * c.g + 0.3112 * c.b);
}

fn yiq_to_rgb(c: vec3f) -> vec3f {
  return vec3f(c.x + 0.9563 * c.y + 0.6210 * c.z,
               c.x - 0.2721 * c.y - 0.6474 * c.z,
               c.x - 1.1070 * c.y + 1.7046 * c.z);
}

fn hash3(a: u32, b: u32, c: u32) -> u32 {
  var h = (a * 0x8da6b343u) ^ (b * 0xd8163841u) ^ (c * 0xcb1ab31fu);
  h ^= h >> 16u;
  h *= 0x7feb352du;
  h ^= h >> 15u;
  h *= 0x846ca68bu;
  h ^= h >> 16u;
  return h;
}

fn rnd(h: u32) -> f32 { return f32(h >> 8u) / 16777216.0; }

// Raises to a power; zero stays zero (pow of 0 is not defined everywhere).
fn encode_gamma(x: vec3f, e: f32) -> vec3f {
  return select(pow(max(x, vec3f(1e-20)), vec3f(e)), vec3f(0.0), x <= vec3f(0.0));
}

fn pixel(v: EaselPostFxVertex) -> vec2i { return vec2i(floor(v.position.xy)); }

// ---- Subcarrier phase, in quarter turns ----

fn carrier(x: i32, q: i32) -> vec2f {
  switch ((x + q) & 3) {
    case 0: { return vec2f(1.0, 0.0); }
    case 1: { return vec2f(0.0, 1.0); }
    case 2: { return vec2f(-1.0, 0.0); }
    default: { return vec2f(0.0, -1.0); }
  }
}

// 227.5 cycles per line and 262.5 lines per field: rows of one field alternate by half a turn, the
// two fields are a quarter turn apart, and the pattern repeats after four fields.
fn row_quarter(row: i32) -> i32 {
  let k = i32(crt.sig1.x);
  if (crt.sig1.z > 0.5) {
    let field = select(k - 1, k, (k & 1) == (row & 1));
    return (field + 2 * (row >> 1u)) & 3;
  }
  return (2 * row + 2 * k) & 3;
}

fn rot_quarter(iq: vec2f, q: i32) -> vec2f {
  switch (q & 3) {
    case 1: { return vec2f(-iq.y, iq.x); }
    case 2: { return vec2f(-iq.x, -iq.y); }
    case 3: { return vec2f(iq.y, -iq.x); }
    default: { return iq; }
  }
}

// Past the row's ends, the nearest sample with the same carrier phase.
fn fold4(x: i32, w: i32) -> i32 {
  if (x < 0) { return x + 4 * ((3 - x) / 4); }
  if (x >= w) { return x - 4 * ((x - w + 4) / 4); }
  return x;
}

// Samples per output texel of an area average: at most 4 across and 8 down.
fn area_n(out_size: vec2f) -> vec2i {
  let src = vec2f(textureDimensions(tex0));
  return vec2i(clamp(ceil(src / out_size * 0.5), vec2f(1.0), vec2f(4.0, 8.0)));
}

// ---- Display copy ----

fn dcopy_line(uv: vec2f, offset: f32, rows: i32, row_step: f32) -> vec3f {
  var sum = vec3f(0.0);
  for (var j = 0; j < rows; j++) {
    let y = uv.y + offset + (f32(j) - f32(rows - 1) * 0.5) * row_step;
    sum += textureSampleLevel(tex0, easel_linear, vec2f(uv.x, y), 0.0).rgb;
  }
  return sum / f32(rows);
}

@fragment
fn dcopy_filter(v: EaselPostFxVertex) -> @location(0) vec4f {
  let height = f32(textureDimensions(tex0).y);
  let dy = 1.0 / max(crt.dcopy2.y, 1.0);
  let rows = i32(clamp(round(dy * height), 1.0, 8.0));
  let row_step = 1.0 / height;
  let above = dcopy_line(v.uv, -dy, rows, row_step);
  let below = dcopy_line(v.uv, dy, rows, row_step);
  let here = textureSampleLevel(tex0, easel_linear, v.uv, 0.0).rgb;
  let c = clamp(above * crt.dcopy.x + here * crt.dcopy.y + below * crt.dcopy.z, vec3f(0.0), vec3f(1.0));
  return vec4f(encode_gamma(c, 1.0 / crt.dcopy2.x), 1.0);
}

// ---- NTSC encoder, transmission and TV ----

@fragment
fn ntsc_encode(v: EaselPostFxVertex) -> @location(0) vec4f {
  let out_size = easel_postfx.output_size;
  let n = area_n(out_size);
  let base = floor(v.position.xy) / out_size;
  var sum = vec3f(0.0);
  for (var j = 0; j < n.y; j++) {
    for (var i = 0; i < n.x; i++) {
      let uv = base + (vec2f(f32(i), f32(j)) + 0.5) / vec2f(n) / out_size;
      sum += textureSampleLevel(tex0, easel_linear, uv, 0.0).rgb;
    }
  }
  let c = clamp(sum / f32(n.x * n.y), vec3f(0.0), vec3f(1.0));
  return vec4f(rgb_to_yiq(c), 1.0);
}

// The encoder's band limits and the tuner's complex response on the I/Q pair (exact at 4 fsc).
fn enc_filter(x: i32, row: i32) -> vec3f {
  let w = i32(textureDimensions(tex0).x);
  let r = i32(crt.sigr.x);
  var acc = vec3f(0.0);
  for (var k = -r; k <= r; k++) {
    let t = textureLoad(tex0, vec2i(clamp(x - k, 0, w - 1), row), 0).xyz;
    acc.x += tap_y(k) * t.x;
    acc.y += tap_ca(k) * t.y - tap_cb(k) * t.z;
    acc.z += tap_ca(k) * t.z + tap_cb(k) * t.y;
  }
  return acc;
}

@fragment
fn ntsc_filter(v: EaselPostFxVertex) -> @location(0) vec4f {
  let p = pixel(v);
  let h = f32(textureDimensions(tex0).y);
  var s = enc_filter(p.x, p.y);
  if (crt.sig2.y > 0.0) {
    let d = i32(crt.sig2.z);
    let e = enc_filter(p.x - d, p.y);
    s += crt.sig2.y * vec3f(e.x, rot_quarter(e.yz, d));
  }
  s *= 1.0 - crt.sig3.x * (0.5 + 0.5 * sin(6.2831853 * (f32(p.y) / h + crt.sig3.y)));
  if (crt.sig3.z > 0.0) {
    s.x += crt.sig3.z * sin(6.2831853 * (0.113 * f32(p.x) + 0.31 * f32(p.y) + crt.sig3.w));
  }
  if (crt.sig2.x > 0.0) {
    let seed = u32(crt.sig1.w);
    let a = rnd(hash3(u32(p.x), u32(p.y), seed));
    let b = rnd(hash3(u32(p.x + 7919), u32(p.y), seed ^ 0x5bd1e995u));
    s.x += crt.sig2.x * (a + b - 1.0) * 2.449;
  }
  return vec4f(s, 1.0);
}

// Luma and the modulated chroma of one sample.
fn yc(x: i32, row: i32) -> vec2f {
  let xf = fold4(x, i32(textureDimensions(tex0).x));
  let t = textureLoad(tex0, vec2i(xf, row), 0).xyz;
  let cs = carrier(xf, row_quarter(row));
  return vec2f(t.x, t.y * cs.x + t.z * cs.y);
}

// Lines of one field carry their colour in opposite phase: differences keep the chroma.
fn comb(x: i32, row: i32) -> vec2f {
  let sep = i32(crt.sig1.y);
  let here = yc(x, row);
  if (sep == 0) { return here; }
  let h = i32(textureDimensions(tex0).y);
  let s = i32(crt.sig0.w);
  var up = row - s;
  var down = row + s;
  if (up < 0) { up = down; }
  if (down >= h) { down = up; }
  if (sep == 1) { return 0.5 * (here - yc(x, up)); }
  return 0.25 * (2.0 * here - yc(x, up) - yc(x, down));
}

@fragment
fn ntsc_separate(v: EaselPostFxVertex) -> @location(0) vec4f {
  let p = pixel(v);
  let here = yc(p.x, p.y);
  var luma = here.x;
  var chroma = here.y;
  if (crt.sig0.x > 1.5) {
    let r = i32(crt.sigr.y);
    var c = vec2f(0.0);
    var t = vec2f(0.0);
    for (var k = -r; k <= r; k++) {
      let m = comb(p.x - k, p.y);
      c += tap_sep(k) * m;
      t += tap_trap(k) * m;
    }
    let a = crt.sig0.y;
    luma = (here.x - t.x) + a * (here.y - t.y);
    chroma = c.y + a * c.x;
  }
  return vec4f(luma, 2.0 * chroma * carrier(p.x, row_quarter(p.y)), 1.0);
}

@fragment
fn ntsc_decode(v: EaselPostFxVertex) -> @location(0) vec4f {
  let p = pixel(v);
  let w = i32(textureDimensions(tex0).x);
  var y = 0.0;
  let ry = i32(crt.sigr.w);
  for (var k = -ry; k <= ry; k++) {
    y += tap_dy(k) * textureLoad(tex0, vec2i(fold4(p.x - k, w), p.y), 0).x;
  }
  var iq = vec2f(0.0);
  let rc = i32(crt.sigr.z);
  for (var k = -rc; k <= rc; k++) {
    iq += tap_dc(k) * textureLoad(tex0, vec2i(fold4(p.x - k, w), p.y), 0).yz;
  }
  y = crt.sig4.x + crt.sig4.y * y;
  iq *= crt.sig4.y * crt.sig0.z;
  return vec4f(clamp(yiq_to_rgb(vec3f(y, iq)), vec3f(0.0), vec3f(1.0)), 1.0);
}

// ---- The tube ----

@fragment
fn crt_linearize(v: EaselPostFxVertex) -> @location(0) vec4f {
  let out_size = easel_postfx.output_size;
  let n = area_n(out_size);
  var base = floor(v.position.xy) / out_size;
  if (crt.sig2.w > 0.0) {
    let row = u32(floor(v.position.y));
    let j = rnd(hash3(row, u32(crt.sig1.w), 0x68e31da4u)) - 0.5;
    let wobble = sin(0.045 * f32(row) + 0.37 * crt.sig1.w);
    let frame_width = 480.0 * easel_postfx.source_size.x / easel_postfx.source_size.y;
    base.x += crt.sig2.w * (1.2 * j + 0.3 * wobble) / frame_width;
  }
  var sum = vec3f(0.0);
  for (var j = 0; j < n.y; j++) {
    for (var i = 0; i < n.x; i++) {
      let uv = base + (vec2f(f32(i), f32(j)) + 0.5) / vec2f(n) / out_size;
      let c = textureSampleLevel(tex0, easel_linear, uv, 0.0).rgb;
      sum += pow(max(c, vec3f(0.000001)), vec3f(crt.gamma.x));
    }
  }
  return vec4f(sum / f32(n.x * n.y), 1.0);
}

@fragment
fn crt_hsoft(v: EaselPostFxVertex) -> @location(0) vec4f {
  let p = pixel(v);
  let sigma = crt.beam.w;
  if (sigma < 0.05) { return vec4f(textureLoad(tex0, p, 0).rgb, 1.0); }
  let w = i32(textureDimensions(tex0).x);
  let r = i32(clamp(ceil(2.5 * sigma), 1.0, 6.0));
  var sum = vec3f(0.0);
  var total = 0.0;
  for (var k = -r; k <= r; k++) {
    let weight = exp(-0.5 * f32(k * k) / (sigma * sigma));
    sum += weight * textureLoad(tex0, vec2i(clamp(p.x + k, 0, w - 1), p.y), 0).rgb;
    total += weight;
  }
  return vec4f(sum / total, 1.0);
}

fn blur(uv: vec2f, dir: vec2f) -> vec4f {
  var sum = vec3f(0.0);
  var total = 0.0;
  for (var k = -4; k <= 4; k++) {
    let weight = exp(-0.5 * f32(k * k) / (1.8 * 1.8));
    sum += weight * textureSampleLevel(tex0, easel_linear, uv + f32(k) * dir, 0.0).rgb;
    total += weight;
  }
  return vec4f(sum / total, 1.0);
}

@fragment
fn crt_blur_h(v: EaselPostFxVertex) -> @location(0) vec4f {
  return blur(v.uv, vec2f(1.0 / easel_postfx.output_size.x, 0.0));
}

@fragment
fn crt_blur_v(v: EaselPostFxVertex) -> @location(0) vec4f {
  return blur(v.uv, vec2f(0.0, 1.0 / easel_postfx.output_size.y));
}

// Gamma(1 + x) for 0 <= x <= 1 (Abramowitz and Stegun 6.1.36).
fn gamma1p(x: f32) -> f32 {
  return 1.0 + x * (-0.577191652 + x * (0.988205891 + x * (-0.897056937 + x * (0.918206857 +
         x * (-0.756704078 + x * (0.482199394 + x * (-0.193527818 + 0.035868343 * x)))))));
}

// The beam's profile exp(-0.5 |d/s|^e): wider and flatter with brightness, of unit area so the mean
// brightness stays, and box-filtered over the output pixel so thin scanlines do not alias.
fn beam_weight(d: f32, c: vec3f, box: f32) -> vec3f {
  let lc = log2(clamp(c, vec3f(0.00001), vec3f(1.0)));
  let s = mix(vec3f(crt.beam.x), vec3f(crt.beam.y), exp2(lc * crt.beam.z));
  let e = mix(vec3f(crt.shape.x), vec3f(crt.shape.y), exp2(lc * crt.shape.z));
  let s2 = s * s + box;
  let se = sqrt(s2);
  let pe = mix(e, vec3f(2.0), box / s2);
  let inv = 1.0 / pe;
  let norm = 2.0 * se * exp2(inv) * vec3f(gamma1p(inv.x), gamma1p(inv.y), gamma1p(inv.z));
  return exp(-0.5 * exp2(pe * log2(max(abs(d) / se, vec3f(0.000001))))) / norm;
}

// The scanlines around uv for a gun offset (game pixels across, lines down), every channel weighted
// by its own brightness.
fn scan(uv: vec2f, o: vec2f, box: f32) -> vec3f {
  let dims = textureDimensions(tex0);
  let lines = i32(dims.y);
  let interlaced = crt.mask.w > 0.5;
  let spacing = select(1, 2, interlaced);
  let field = select(0, i32(crt.sig4.z), interlaced);
  let yf = (uv.y * f32(lines) - 0.5 + o.y - f32(field)) / f32(spacing);
  let l0 = floor(yf);
  let d0 = yf - l0;
  let x = uv.x + o.x / f32(dims.x);
  let wide = crt.beam.y > 0.5;
  var col = vec3f(0.0);
  for (var k = select(0, -1, wide); k <= select(1, 2, wide); k++) {
    let row = (i32(l0) + k) * spacing + field;
    if (row < 0 || row >= lines) { continue; }
    let c = textureSampleLevel(tex0, easel_linear, vec2f(x, (f32(row) + 0.5) / f32(lines)), 0.0).rgb;
    col += c * beam_weight(d0 - f32(k), c, box);
  }
  return col;
}

// The fraction of [t0, t1] covered by [a, b) repeating every period.
fn coverage(t0: f32, t1: f32, a: f32, b: f32) -> f32 {
  let f0 = floor(t0) * (b - a) + clamp(fract(t0) - a, 0.0, b - a);
  let f1 = floor(t1) * (b - a) + clamp(fract(t1) - a, 0.0, b - a);
  return (f1 - f0) / (t1 - t0);
}

// Red, green and blue stripes box-filtered over the pixel, mean 1 per channel.
fn stripes(x: f32, t: f32) -> vec3f {
  let t0 = (x - 0.5) / t;
  let t1 = (x + 0.5) / t;
  let g = 0.03;
  let third = 1.0 / 3.0;
  return vec3f(coverage(t0, t1, g, third - g), coverage(t0, t1, third + g, 2.0 * third - g),
               coverage(t0, t1, 2.0 * third + g, 1.0 - g)) / (third - 2.0 * g);
}

// Rows of pitch h with a dark gap, mean 1.
fn mask_rows(y: f32, h: f32, gap: f32) -> f32 {
  return coverage((y - 0.5) / h, (y + 0.5) / h, gap * 0.5, 1.0 - gap * 0.5) / (1.0 - gap);
}

fn phosphor_mask(pos: vec2f) -> vec3f {
  let t = max(crt.mask.y, 1.0);
  let kind = i32(crt.mask.x + 0.5);
  if (kind == 0) { return stripes(pos.x, t); }
  if (kind == 1) {
    let column = floor(pos.x / t);
    let y = select(pos.y, pos.y + 0.5 * t, fract(column * 0.5) > 0.25);
    return stripes(pos.x, t) * mask_rows(y, t, 0.3);
  }
  if (kind == 2) {
    let h = 0.6 * t;
    let row = floor(pos.y / h);
    let x = select(pos.x, pos.x + 0.5 * t, fract(row * 0.5) > 0.25);
    return stripes(x, t) * mask_rows(pos.y, h, 0.35);
  }
  return vec3f(1.0);
}

fn mask_peak() -> f32 {
  let stripe = 1.0 / (1.0 / 3.0 - 0.06);
  switch (i32(crt.mask.x + 0.5)) {
    case 0: { return stripe; }
    case 1: { return stripe / 0.7; }
    case 2: { return stripe / 0.65; }
    default: { return 2.0; }
  }
}

@fragment
fn crt_final(v: EaselPostFxVertex) -> @location(0) vec4f {
  // Barrel distortion, scaled so that the nearer edge just touches the screen.
  let vp = easel_postfx.viewport;
  let uv0 = (v.position.xy - vp.xy) / vp.zw;
  let aspect = vp.z / vp.w;
  let k = crt.gamma.z;
  var q = 2.0 * uv0 - 1.0;
  let r2 = ((q.x * aspect) * (q.x * aspect) + q.y * q.y) / (aspect * aspect + 1.0);
  let edge = min(aspect * aspect, 1.0) / (aspect * aspect + 1.0);
  q *= (1.0 + k * r2) / (1.0 + k * edge);
  let uv = 0.5 * q + 0.5;

  // Rounded corners, in pixels.
  let half_size = 0.5 * vp.zw;
  let radius = crt.gamma.w * vp.w;
  let d = abs(q) * half_size - (half_size - radius);
  let dist = length(max(d, vec2f(0.0))) + min(max(d.x, d.y), 0.0) - radius;
  let inside = clamp(0.5 - dist, 0.0, 1.0);
  if (inside <= 0.0) { return vec4f(0.0, 0.0, 0.0, 1.0); }

  // Scanlines: the output pixel's height in line spacings grows towards the edges.
  let spacing = select(1.0, 2.0, crt.mask.w > 0.5);
  let lines = f32(textureDimensions(tex0).y);
  let fp = lines / (vp.w * spacing) * (1.0 + 3.0 * k * r2) / (1.0 + k * edge);
  let box = fp * fp / 12.0;
  var col: vec3f;
  if (crt.conv_b.z > 0.5) {
    col = vec3f(scan(uv, crt.conv_rg.xy, box).r, scan(uv, crt.conv_rg.zw, box).g, scan(uv, crt.conv_b.xy, box).b);
  } else {
    col = scan(uv, vec2f(0.0), box);
  }

  // Halation, then the mask: bright channels get less mask contrast so the brightest phosphor just
  // reaches full drive, and at least 0.35 of the strength always remains.
  col = mix(col, textureSampleLevel(tex1, easel_linear, uv, 0.0).rgb, crt.glow.x) * crt.glow.w;
  let m = phosphor_mask(v.position.xy);
  let limit = clamp((1.0 / max(col, vec3f(0.0001)) - 1.0) / (mask_peak() - 1.0), vec3f(0.0), vec3f(1.0));
  let strength = max(min(vec3f(crt.mask.z), limit), vec3f(0.35 * crt.mask.z));
  var x = col * mix(vec3f(1.0), m, strength);

  // Diffusion and bloom.
  let wide = textureSampleLevel(tex2, easel_linear, uv, 0.0).rgb * crt.glow.w;
  x = mix(x, wide, crt.glow.y) + crt.glow.z * wide * wide;
  return vec4f(encode_gamma(clamp(x, vec3f(0.0), vec3f(1.0)) * inside, 1.0 / crt.gamma.y), 1.0);
}
)";

} // namespace

// The text has static storage, so the pointer stays valid for the whole run and the caller must
// not free it. It does not compile alone: EaselPostFxVertex, easel_linear and easel_postfx are
// used but not declared in it, and the prelude has to supply them. Whoever builds the pass list
// must name the entry points exactly as they are spelled in the text, since a renamed function is
// not noticed by the C++ compiler.
const char* crtShaderSource() { return kCrtWgsl; }

} // namespace port
