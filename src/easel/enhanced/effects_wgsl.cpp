// The WGSL text of the enhanced renderer's full-screen effect passes: light-shadow masks, ambient
// occlusion, glow depth, bloom, the flashlight beam and the scene-end composite.
#include "easel/enhanced/effects.h"
#include "easel/gx/shader/shader_gen.h"

namespace easel::gfx::enhanced {
namespace {

// [SECTION] Resources, the full-screen vertex stage and the shared functions
constexpr const char* kCommon = R"(
struct Fx {
    size: vec4f,
    vp: vec4f,
    proj: vec4f,
    projz: vec4f,
    dr: vec4f,
    lpos: vec4f,
    ldir: vec4f,
    lcos: vec4f,
    ldist: vec4f,
    lcol: vec4f,
    bloom: vec4f,
    vol: vec4f,
    ao: vec4f,
    pp: vec4f,
    bloom2: vec4f,
    glowdepth: vec4f,
    xl: array<vec4f, 36>,
    beam: array<vec4f, 16>,
};
@group(0) @binding(0) var<uniform> fx: Fx;
@group(0) @binding(1) var samp: sampler;
@group(0) @binding(2) var t0: texture_2d<f32>;
@group(0) @binding(3) var t1: texture_2d<f32>;
@group(0) @binding(4) var t2: texture_2d<f32>;
@group(0) @binding(5) var tdepth: texture_2d<f32>;
@group(0) @binding(6) var tatlas: texture_depth_2d;
@group(0) @binding(7) var tcmp: sampler_comparison;
@group(0) @binding(8) var<storage, read> xrec: array<f32>;
@group(0) @binding(9) var tdepthold: texture_2d<f32>;
@group(0) @binding(10) var psamp: sampler;

struct VsOut {
    @builtin(position) pos: vec4f,
    @location(0) uv: vec2f,
};

@vertex
fn vs_main(@builtin(vertex_index) v: u32) -> VsOut {
    let p = vec2f(f32((v << 1u) & 2u), f32(v & 2u));
    var o: VsOut;
    o.pos = vec4f(2.0 * p.x - 1.0, 1.0 - 2.0 * p.y, 0.0, 1.0);
    o.uv = p;
    return o;
}

const PI = 3.14159265;
const HALF_PI = 1.5707963;

fn ign(p: vec2f) -> f32 {
    return fract(52.9829189 * fract(dot(p, vec2f(0.06711056, 0.00583715))));
}
fn luma(c: vec3f) -> f32 {
    return dot(c, vec3f(0.2126, 0.7152, 0.0722));
}
// View-space position of target pixel px at view depth z.
fn view_pos_z(px: vec2f, z: f32) -> vec3f {
    let ndc = vec2f((px.x - fx.vp.x) / fx.vp.z * 2.0 - 1.0, 1.0 - (px.y - fx.vp.y) / fx.vp.w * 2.0);
    let w = -z;
    let x = (ndc.x * w - fx.proj.z * z - fx.projz.z) / fx.proj.x;
    let y = (ndc.y * w - fx.proj.w * z - fx.projz.w) / fx.proj.y;
    return vec3f(x, y, z);
}
// View depth of a stored (reversed) depth inside the viewport's depth range.
fn view_z(d: f32) -> f32 {
    let dn = (d - fx.dr.x) / max(fx.dr.y - fx.dr.x, 1e-6);
    var den = dn - fx.projz.x;
    if (abs(den) < 1e-7) { den = 1e-7; }
    return fx.projz.y / den;
}
fn view_pos(px: vec2f, d: f32) -> vec3f {
    return view_pos_z(px, view_z(d));
}
fn load_depth(px: vec2i) -> f32 {
    let s = vec2i(textureDimensions(tdepth)) - vec2i(1);
    return textureLoad(tdepth, clamp(px, vec2i(0), s), 0).r;
}
// The flashlight's GX spot attenuation at p, without N.L.
fn flash_attn(p: vec3f) -> f32 {
    var l = fx.lpos.xyz - p;
    let dist = length(l);
    l = l / max(dist, 1e-4);
    let c = max(0.0, dot(l, fx.ldir.xyz));
    let angle = max(0.0, dot(fx.lcos.xyz, vec3f(1.0, c, c * c)));
    let distance = max(dot(fx.ldist.xyz, vec3f(1.0, dist, dist * dist)), 1e-4);
    return angle / distance;
}
fn bayer4(p: vec2f) -> f32 {
    var m = array<f32, 16>(0.0, 8.0, 2.0, 10.0, 12.0, 4.0, 14.0, 6.0, 3.0, 11.0, 1.0, 9.0, 15.0, 7.0, 13.0, 5.0);
    let x = u32(p.x) % 4u;
    let y = u32(p.y) % 4u;
    return (m[y * 4u + x] + 0.5) / 16.0;
}
fn oct_enc(n: vec3f) -> vec2f {
    var p = n.xy / (abs(n.x) + abs(n.y) + abs(n.z));
    if (n.z < 0.0) {
        p = (1.0 - abs(p.yx)) * select(vec2f(-1.0), vec2f(1.0), p >= vec2f(0.0));
    }
    return p;
}
fn oct_dec(e: vec2f) -> vec3f {
    var n = vec3f(e, 1.0 - abs(e.x) - abs(e.y));
    let t = clamp(-n.z, 0.0, 1.0);
    n.x += select(t, -t, n.x >= 0.0);
    n.y += select(t, -t, n.y >= 0.0);
    return normalize(n);
}
fn vogel(k: f32, n: f32, rot: f32) -> vec2f {
    let a = k * 2.39996323 + rot;
    return sqrt((k + 0.5) / n) * vec2f(cos(a), sin(a));
}
fn cube_face(d: vec3f) -> u32 {
    let a = abs(d);
    if (a.x >= a.y && a.x >= a.z) { return select(1u, 0u, d.x >= 0.0); }
    if (a.y >= a.z) { return select(3u, 2u, d.y >= 0.0); }
    return select(5u, 4u, d.z >= 0.0);
}
fn mask_view_pos(mp: vec2i) -> vec3f {
    return view_pos((vec2f(mp) + 0.5) * fx.pp.y, load_depth(mp));
}
// The surface normal from the depth of the neighbouring mask texels; `reliable` is false across depth jumps.
fn mask_normal(mp: vec2i, p: vec3f, reliable: ptr<function, bool>) -> vec3f {
    let pr = mask_view_pos(mp + vec2i(1, 0));
    let pl = mask_view_pos(mp - vec2i(1, 0));
    let pd = mask_view_pos(mp + vec2i(0, 1));
    let pu = mask_view_pos(mp - vec2i(0, 1));
    let sr = abs(pr.z - p.z);
    let sl = abs(p.z - pl.z);
    let sd = abs(pd.z - p.z);
    let su = abs(p.z - pu.z);
    let dx = select(p - pl, pr - p, sr < sl);
    let dy = select(p - pu, pd - p, sd < su);
    let jump = 4.0 + abs(p.z) * 0.02;
    *reliable = min(sr, sl) < jump && min(sd, su) < jump;
    var n = cross(dx, dy);
    if (dot(n, n) < 1e-12) {
        *reliable = false;
        return normalize(-p);
    }
    n = normalize(n);
    if (dot(n, p) > 0.0) { n = -n; }
    return n;
}
// Incremental flushes recompute only texels near 8 x 8 tiles whose depth changed (t1: the tile flags).
fn tiles_changed(mp: vec2i, r: i32) -> bool {
    if (fx.ao.z < 0.5) { return true; }
    let dims = vec2i(textureDimensions(t1)) - vec2i(1);
    let t = mp / 8;
    for (var y = -r; y <= r; y++) {
        for (var x = -r; x <= r; x++) {
            if (textureLoad(t1, clamp(t + vec2i(x, y), vec2i(0), dims), 0).r > 0.5) { return true; }
        }
    }
    return false;
}
fn mask_needed(mp: vec2i) -> bool {
    return tiles_changed(mp, 1);
}
)";

// [SECTION] Light shadows: tile flags, shadow-map mask, ray-marched mask
constexpr const char* kShadows = R"(
@fragment
fn fs_dirty(in: VsOut) -> @location(0) vec4f {
    let t = floor(in.pos.xy) * 8.0 + vec2f(1.0, 1.0);
    let dims = vec2f(textureDimensions(tdepth));
    for (var y = 0; y < 4; y++) {
        for (var x = 0; x < 4; x++) {
            let c = (t + 2.0 * vec2f(f32(x), f32(y))) / dims;
            let a = textureGather(0, tdepth, psamp, c);
            let b = textureGather(0, tdepthold, psamp, c);
            if (any(a != b)) { return vec4f(1.0); }
        }
    }
    return vec4f(0.0);
}

// Projects a view-space point with face record b into atlas pixels (xy) and reversed depth (z); w <= 0: behind.
fn face_project(b: u32, q: vec3f) -> vec4f {
    let h = vec4f(q, 1.0);
    let r0 = vec4f(xrec[b], xrec[b + 1u], xrec[b + 2u], xrec[b + 3u]);
    let r1 = vec4f(xrec[b + 4u], xrec[b + 5u], xrec[b + 6u], xrec[b + 7u]);
    let r2 = vec4f(xrec[b + 8u], xrec[b + 9u], xrec[b + 10u], xrec[b + 11u]);
    let r3 = vec4f(xrec[b + 12u], xrec[b + 13u], xrec[b + 14u], xrec[b + 15u]);
    let clip = vec4f(dot(r0, h), dot(r1, h), dot(r2, h), dot(r3, h));
    if (clip.w <= 1e-4) { return vec4f(0.0, 0.0, 0.0, -1.0); }
    let ndc = clip.xyz / clip.w;
    let atlas = fx.xl[32].xy;
    return vec4f((ndc.x * 0.5 + 0.5) * atlas.x, (0.5 - ndc.y * 0.5) * atlas.y, ndc.z, clip.w);
}

// Occlusion (0 lit, 1 shadowed) of view point p with normal n by shadowed light s.
fn cube_occlusion(s: u32, p: vec3f, n_in: vec3f, reliable: bool, mp: vec2f) -> f32 {
    let lp = fx.xl[s];
    let lq = fx.xl[16u + s];
    let to_l = lp.xyz - p;
    let dist = length(to_l);
    if (dist >= lp.w || dist <= lq.x) { return 0.0; }
    let l = to_l / dist;
    let n = select(l, n_in, reliable);
    let ndl = dot(n, l);
    if (ndl <= -0.05) { return 0.0; }
    let a = abs(to_l);
    let texel = 2.0 * max(a.x, max(a.y, a.z)) * lq.y / lq.z;
    let q = p + n * texel * (0.8 + 1.6 * (1.0 - clamp(ndl, 0.0, 1.0))) + l * texel * 0.6;
    let b = (s * 6u + cube_face(q - lp.xyz)) * 24u;
    let centre = face_project(b, q);
    if (centre.w <= 0.0) { return 0.0; }
    let tile = vec4f(xrec[b + 20u], xrec[b + 21u], xrec[b + 22u], xrec[b + 23u]);
    let lo = tile.xy + 1.0;
    let hi = tile.zw - 1.0;
    let atlas = fx.xl[32].xy;
    let taps = max(fx.xl[32].z, 4.0);
    let rot = ign(mp) * 6.2831853;
    let tu = normalize(select(cross(n, vec3f(0.0, 1.0, 0.0)), cross(n, vec3f(1.0, 0.0, 0.0)), abs(n.y) > 0.9));
    let tv = cross(n, tu);
    var radius = fx.xl[32].w * texel;
    let reversed = fx.xl[33].y > 0.5;
    let light_size = fx.xl[33].x;
    if (light_size > 0.0) {
        let search = clamp(1.5 * light_size, 2.0 * texel, 40.0 * texel);
        let ns = max(floor(taps / 2.0), 8.0);
        var blockers = 0.0;
        var sum = 0.0;
        for (var k = 0.0; k < ns; k += 1.0) {
            let o = vogel(k, ns, rot + 1.7) * search;
            let t = face_project(b, q + tu * o.x + tv * o.y);
            if (t.w <= 0.0) { continue; }
            let stored = textureLoad(tatlas, vec2i(clamp(t.xy, lo, hi)), 0);
            if (select((stored < t.z), (stored > t.z), reversed)) {
                blockers += 1.0;
                sum += select(lq.x / max(1.0 - stored, 1e-6), lq.x / max(stored, 1e-6), reversed);
            }
        }
        if (blockers == 0.0) { return 0.0; }
        if (blockers >= ns) { return 1.0; }
        let mean = sum / blockers;
        let penumbra = light_size * max(centre.w - mean, 0.0) / max(mean, 1.0);
        radius = clamp(radius + penumbra, texel, 24.0 * texel);
    }
    var lit = 0.0;
    for (var k = 0.0; k < taps; k += 1.0) {
        let o = vogel(k, taps, rot) * radius;
        let t = face_project(b, q + tu * o.x + tv * o.y);
        if (t.w <= 0.0) {
            lit += 1.0;
            continue;
        }
        lit += textureSampleCompareLevel(tatlas, tcmp, clamp(t.xy, lo, hi) / atlas, t.z);
    }
    return 1.0 - lit / taps;
}

struct CubeOut {
    @location(0) a: vec4f,
    @location(1) b: vec4f,
    @location(2) c: vec4f,
    @location(3) d: vec4f,
};

@fragment
fn fs_xlcube(in: VsOut) -> CubeOut {
    let mp = vec2i(floor(in.pos.xy));
    if (!mask_needed(mp)) { discard; }
    var o: CubeOut;
    o.a = vec4f(0.0);
    o.b = vec4f(0.0);
    o.c = vec4f(0.0);
    o.d = vec4f(0.0);
    let d0 = load_depth(mp);
    if (d0 <= 1e-7) { return o; }
    let p = view_pos((vec2f(mp) + 0.5) * fx.pp.y, d0);
    var reliable = false;
    let n = mask_normal(mp, p, &reliable);
    let count = min(u32(fx.pp.z), 16u);
    var last = 0u;
    for (var s = 0u; s < count; s++) {
        let occ = cube_occlusion(s, p, n, reliable, vec2f(mp));
        let c = s & 3u;
        switch (s >> 2u) {
            case 0u: { o.a[c] = occ; }
            case 1u: { o.b[c] = occ; }
            case 2u: { o.c[c] = occ; }
            default: { o.d[c] = occ; }
        }
        last = s;
    }
    if (fx.pp.w > 0.5 && count > 0u) {
        // Debug: stored and receiver distance along the face axis of the last light, and its face.
        let lp = fx.xl[last];
        let f = cube_face(p - lp.xyz);
        let b = (last * 6u + f) * 24u;
        let t = face_project(b, p);
        let stored = textureLoad(tatlas, vec2i(clamp(t.xy, vec2f(0.0), fx.xl[32].xy - 1.0)), 0);
        o.a = vec4f(fx.xl[16u + last].x / max(stored, 1e-6) / 1000.0, t.w / 1000.0, f32(f) / 5.0, 1.0);
    }
    return o;
}

@fragment
fn fs_xlshadow(in: VsOut) -> @location(0) vec4f {
    let mp = vec2i(floor(in.pos.xy));
    let d0 = load_depth(mp);
    if (fx.pp.w > 0.5 && fx.pp.w < 1.5) { return vec4f(fract(1000.0 * d0), fract(100.0 * d0), 10.0 * d0, 1.0); }
    if (d0 <= 1e-7) { return vec4f(0.0); }
    let p = view_pos((vec2f(mp) + 0.5) * fx.pp.y, d0);
    let steps = max(fx.pp.x, 4.0);
    let jitter = ign(vec2f(mp));
    if (fx.pp.w > 1.5) {
        return vec4f(-p.z / 3000.0, -fx.xl[0].z / 3000.0, length(fx.xl[0].xyz - p) / 3000.0, fx.pp.z / 4.0);
    }
    let dims = vec2f(textureDimensions(tdepth));
    var res = vec4f(0.0);
    let count = min(u32(fx.pp.z), 4u);
    for (var s = 0u; s < count; s++) {
        let lp = fx.xl[s];
        let to_l = lp.xyz - p;
        let dist = length(to_l);
        if (dist >= lp.w || dist < 1.0) { continue; }
        let dir = to_l / dist;
        let t0 = max(3.0, 0.02 * dist);
        let len = 0.92 * dist - t0;
        if (len <= 0.0) { continue; }
        var o = 0.0;
        for (var k = 0.0; k < steps; k += 1.0) {
            let t = t0 + (k + jitter) / steps * len;
            let q = p + dir * t;
            if (-q.z <= 1.0) { break; }
            let cx = (fx.proj.x * q.x + fx.proj.z * q.z + fx.projz.z) / -q.z;
            let cy = (fx.proj.y * q.y + fx.proj.w * q.z + fx.projz.w) / -q.z;
            let pix = vec2f(fx.vp.x + (cx / 2.0 + 0.5) * fx.vp.z, fx.vp.y + (0.5 - cy / 2.0) * fx.vp.w) / fx.pp.y;
            if (any(pix < vec2f(0.0)) || any(pix >= dims)) { break; }
            let front = view_z(textureLoad(tdepth, vec2i(pix), 0).r) - q.z;
            let bias = 2.0 + 0.01 * t;
            let occ1 = smoothstep(bias, bias + 10.0, front) * (1.0 - smoothstep(120.0, 160.0, front));
            o = max(o, occ1 * (1.0 - smoothstep(0.75, 1.0, t / (0.92 * dist))));
            if (o >= 0.999) { break; }
        }
        res[s] = o;
    }
    return res;
}
)";

// [SECTION] Ambient occlusion: horizon search, denoise, upsample to the mask; the post-process form
constexpr const char* kAmbientOcclusion = R"(
const AO_BIAS = 0.12;
const AO_THICK = 0.12;

fn ao_needed(mp: vec2i, r: i32) -> bool {
    return tiles_changed(mp, r);
}
fn ao_normal(nt: vec4f, mp: vec2i, p: vec3f) -> vec3f {
    let v = normalize(-p);
    var n: vec3f;
    if (nt.w > 0.5) {
        n = nt.xyz * 2.0 - 1.0;
        let l2 = dot(n, n);
        n = select(v, n * inverseSqrt(max(l2, 1e-12)), l2 > 1e-6);
        if (dot(n, v) < -0.25) { n = -n; }
    } else {
        var reliable = false;
        n = mask_normal(mp, p, &reliable);
    }
    let nv = dot(n, v);
    if (nv < 0.04) { n = normalize(n + v * (0.04 - nv)); }
    return n;
}
fn ao_horizon(mp: vec2i, p: vec3f, n: vec3f, v: vec3f, dir: vec2f, rpx: f32, jitter: f32, low: f32) -> f32 {
    let radius = fx.ao.y;
    let hb = n * (0.1 * radius + 0.004 * abs(p.z));
    let dims = vec2f(textureDimensions(tdepth));
    var h = low;
    for (var k = 0; k < 6; k++) {
        let t = (f32(k) + jitter) / 6.0;
        let off = max(t * t * rpx, f32(k + 1));
        let sp = vec2f(mp) + 0.5 + dir * off;
        if (any(sp < vec2f(0.0)) || any(sp >= dims)) { break; }
        let sd = textureLoad(tdepth, vec2i(sp), 0).r;
        if (sd <= 1e-7) { continue; }
        let q = view_pos((floor(sp) + 0.5) * fx.pp.y, sd);
        let dl = q - p - hb;
        let len = max(length(dl), 1e-4);
        let toward = dot(dl, v);
        let c = toward / len;
        let dist = sqrt(len * len + max(toward, 0.0) * max(toward, 0.0));
        let w = 1.0 - smoothstep(radius / 2.0, radius, dist);
        let shc = mix(low, c, w);
        if (shc > h) { h = shc; } else { h = mix(h, shc, AO_THICK); }
    }
    return h;
}
fn ao_arc(cn: f32, na: f32, h: f32) -> f32 {
    return (cn + 2.0 * h * sin(na) - cos(2.0 * h - na)) / 4.0;
}
fn ao_mask_texel(ap: vec2i) -> vec2i {
    let s = i32(fx.ao.w);
    return min(ap * s, vec2i(textureDimensions(tdepth)) - vec2i(1));
}

@fragment
fn fs_aomask(in: VsOut) -> @location(0) vec4f {
    let ap = vec2i(floor(in.pos.xy));
    let mp = ao_mask_texel(ap);
    if (!ao_needed(mp, 4)) { discard; }
    let d = load_depth(mp);
    if (d <= 1e-7) { return vec4f(1.0, 0.0, 0.0, 0.0); }
    let p = view_pos((vec2f(mp) + 0.5) * fx.pp.y, d);
    let nt = textureLoad(t0, clamp(mp, vec2i(0), vec2i(textureDimensions(t0)) - vec2i(1)), 0);
    let n = ao_normal(nt, mp, p);
    let v = normalize(-p);
    let focal = fx.proj.y * 0.5 * fx.vp.w / fx.pp.y;
    let rpx = min(fx.ao.y * focal / max(-p.z, 1.0), 0.15 * f32(textureDimensions(tdepth).y));
    var vis = 1.0;
    if (rpx >= 2.0) {
        let noise = bayer4(vec2f(ap));
        let m = u32(floor(noise * 16.0));
        let jitter = (f32((7u * m + 5u) % 16u) + 0.5) / 16.0;
        // Slices spread evenly on the screen are not spread evenly around a view ray off the picture's
        // centre, so there the slices of an open surface add up to less than 1: visibility is the share
        // of the slices' open value that the horizons leave (equal to sum / 2 where n faces the eye).
        var sum = 0.0;
        var unoccluded = 0.0;
        for (var sl = 0; sl < 2; sl++) {
            let phi = (f32(sl) + noise) * HALF_PI;
            let dir = vec2f(cos(phi), sin(phi));
            let dv = vec3f(dir.x, -dir.y, 0.0);
            let ortho = normalize(dv - v * dot(dv, v));
            let axis = cross(ortho, v);
            let pn = n - axis * dot(n, axis);
            let pl = length(pn);
            if (pl < 1e-4) { continue; }
            let cn = clamp(dot(pn, v) / pl, -1.0, 1.0);
            let na = select(-1.0, 1.0, dot(pn, ortho) >= 0.0) * acos(cn);
            let hp = ao_horizon(mp, p, n, v, dir, rpx, jitter, cos(na + HALF_PI));
            let hm = ao_horizon(mp, p, n, v, -dir, rpx, jitter, cos(na - HALF_PI));
            let h_lo = max(-acos(clamp(hm, -1.0, 1.0)) - AO_BIAS, na - HALF_PI);
            let h_hi = min(acos(clamp(hp, -1.0, 1.0)) + AO_BIAS, na + HALF_PI);
            sum += pl * (ao_arc(cn, na, h_lo) + ao_arc(cn, na, h_hi));
            unoccluded += pl * (ao_arc(cn, na, na - HALF_PI) + ao_arc(cn, na, na + HALF_PI));
        }
        vis = select(1.0, sum / unoccluded, unoccluded > 1e-6);
    }
    return vec4f(vis, p.z, oct_enc(n));
}

fn ao_denoise(ap: vec2i, lo: i32) -> vec4f {
    let mp = ao_mask_texel(ap);
    let r0 = textureLoad(t0, ap, 0);
    if (r0.g > -1e-3) { return r0; }
    let s = i32(fx.ao.w);
    let last = vec2i(textureDimensions(tdepth)) - vec2i(1);
    let pc = view_pos_z((vec2f(mp) + 0.5) * fx.pp.y, r0.g);
    let nc = oct_dec(r0.ba);
    let tol = 1.0 + 0.01 * abs(pc.z);
    let grid = vec2i(textureDimensions(t0)) - vec2i(1);
    var acc = 0.0;
    var ws = 0.0;
    for (var y = lo; y < lo + 4; y++) {
        for (var x = lo; x < lo + 4; x++) {
            let q = clamp(ap + vec2i(x, y), vec2i(0), grid);
            let r = textureLoad(t0, q, 0);
            if (r.g > -1e-3) { continue; }
            let pq = view_pos_z((vec2f(min(q * s, last)) + 0.5) * fx.pp.y, r.g);
            let w = (1.0 - smoothstep(tol, 3.0 * tol, abs(dot(nc, pq - pc)))) *
                smoothstep(0.55, 0.9, dot(nc, oct_dec(r.ba)));
            acc += w * r.r;
            ws += w;
        }
    }
    return vec4f(select(r0.r, acc / ws, ws > 1e-3), r0.gba);
}

@fragment
fn fs_aodenoise(in: VsOut) -> @location(0) vec4f {
    let ap = vec2i(floor(in.pos.xy));
    if (!ao_needed(ao_mask_texel(ap), 3)) { discard; }
    return ao_denoise(ap, -2);
}

@fragment
fn fs_aodenoise2(in: VsOut) -> @location(0) vec4f {
    let ap = vec2i(floor(in.pos.xy));
    if (!ao_needed(ao_mask_texel(ap), 2)) { discard; }
    return ao_denoise(ap, -1);
}

@fragment
fn fs_aoblur4(in: VsOut) -> @location(0) vec4f {
    let mp = vec2i(floor(in.pos.xy));
    if (!mask_needed(mp)) { discard; }
    let d = load_depth(mp);
    if (d <= 1e-7) { return vec4f(0.0); }
    let pc = view_pos((vec2f(mp) + 0.5) * fx.pp.y, d);
    let nt = textureLoad(t2, clamp(mp, vec2i(0), vec2i(textureDimensions(t2)) - vec2i(1)), 0);
    let nc = ao_normal(nt, mp, pc);
    let s = fx.ao.w;
    let a = vec2f(mp) / s;
    let base = floor(a);
    let f = a - base;
    let tol = 1.0 + 0.01 * abs(pc.z);
    let grid = vec2i(textureDimensions(t0)) - vec2i(1);
    let last = vec2i(textureDimensions(tdepth)) - vec2i(1);
    var best = 1e30;
    var fallback = 1.0;
    var acc = 0.0;
    var ws = 0.0;
    for (var j = 0; j < 2; j++) {
        for (var i = 0; i < 2; i++) {
            let q = clamp(vec2i(base) + vec2i(i, j), vec2i(0), grid);
            let r = textureLoad(t0, q, 0);
            if (r.g > -1e-3) { continue; }
            let pq = view_pos_z((vec2f(min(q * i32(s), last)) + 0.5) * fx.pp.y, r.g);
            let pd = abs(dot(nc, pq - pc));
            if (pd < best) {
                best = pd;
                fallback = r.r;
            }
            let bw = select(1.0 - f.x, f.x, i == 1) * select(1.0 - f.y, f.y, j == 1);
            let w = (bw + 0.001) * (1.0 - smoothstep(tol, 3.0 * tol, pd)) * smoothstep(0.55, 0.9, dot(nc, oct_dec(r.ba)));
            acc += w * r.r;
            ws += w;
        }
    }
    let vis = clamp(select(fallback, acc / ws, ws > 1e-4), 0.0, 1.0);
    return vec4f(1.0 - pow(vis, 1.0 + 2.0 * fx.ao.x), 0.0, 0.0, 0.0);
}

@fragment
fn fs_ao(in: VsOut) -> @location(0) vec4f {
    let px = in.uv * fx.size.xy;
    let d = load_depth(vec2i(px));
    if (d <= fx.dr.x + 1e-7) { return vec4f(1.0); }
    let p = view_pos(px, d);
    let st = max(fx.size.x / 640.0, 1.0);
    let pr = view_pos(px + vec2f(st, 0.0), load_depth(vec2i(px + vec2f(st, 0.0))));
    let pl = view_pos(px - vec2f(st, 0.0), load_depth(vec2i(px - vec2f(st, 0.0))));
    let pd = view_pos(px + vec2f(0.0, st), load_depth(vec2i(px + vec2f(0.0, st))));
    let pu = view_pos(px - vec2f(0.0, st), load_depth(vec2i(px - vec2f(0.0, st))));
    let dx = select(p - pl, pr - p, abs(pr.z - p.z) < abs(p.z - pl.z));
    let dy = select(p - pu, pd - p, abs(pd.z - p.z) < abs(p.z - pu.z));
    var n = normalize(cross(dx, dy));
    if (dot(n, p) > 0.0) { n = -n; }
    let rot = ign(in.pos.xy) * 6.2831853;
    let aux = select(vec3f(0.0, 1.0, 0.0), vec3f(1.0, 0.0, 0.0), abs(n.y) > 0.9);
    let t = normalize(cross(aux, n));
    let b = cross(n, t);
    let radius = fx.ao.y;
    var occ = 0.0;
    for (var k = 0; k < 12; k++) {
        let fk = f32(k);
        let r = sqrt((fk + 0.5) / 12.0);
        let angle = 2.39996323 * fk + rot;
        let h = sqrt(max(1.0 - r * r, 0.0));
        let q = p + (t * cos(angle) * r + b * sin(angle) * r + n * h) * radius * (0.35 + 0.65 * fract(0.618 * fk + rot));
        if (-q.z <= 1.0) { continue; }
        let cx = (fx.proj.x * q.x + fx.proj.z * q.z + fx.projz.z) / -q.z;
        let cy = (fx.proj.y * q.y + fx.proj.w * q.z + fx.projz.w) / -q.z;
        let sp = vec2f(fx.vp.x + (cx / 2.0 + 0.5) * fx.vp.z, fx.vp.y + (0.5 - cy / 2.0) * fx.vp.w);
        let stored = view_z(load_depth(vec2i(sp)));
        let diff = stored - q.z;
        let bias = max(2.0, 0.06 * radius);
        if (diff > bias) {
            occ += smoothstep(bias, 4.0 * bias, diff) * smoothstep(0.0, 1.0, radius / max(abs(p.z - stored), 1e-3));
        }
    }
    let ao = pow(clamp(1.0 - occ / 12.0, 0.0, 1.0), 1.0 + 2.0 * fx.ao.x);
    return vec4f(ao, ao, ao, 1.0);
}

@fragment
fn fs_aoblur(in: VsOut) -> @location(0) vec4f {
    let z0 = view_z(load_depth(vec2i(in.uv * fx.size.xy)));
    var acc = 0.0;
    var ws = 0.0;
    for (var y = -2; y <= 2; y++) {
        for (var x = -2; x <= 2; x++) {
            let uv = in.uv + vec2f(f32(x), f32(y)) * fx.pp.xy;
            let z = view_z(load_depth(vec2i(uv * fx.size.xy)));
            let w = exp(-0.05 * abs(z - z0));
            acc += w * textureSampleLevel(t0, samp, uv, 0.0).r;
            ws += w;
        }
    }
    let v = acc / max(ws, 1e-4);
    return vec4f(v, v, v, 1.0);
}
)";

// [SECTION] Glow depth, bloom and the composite
constexpr const char* kBloom = R"(
@fragment
fn fs_glowdepth(in: VsOut) -> @builtin(frag_depth) f32 {
    let start = floor(in.pos.xy) * fx.glowdepth.xy;
    let n = vec2i(clamp(ceil(fx.glowdepth.xy), vec2f(1.0), vec2f(4.0)));
    let reversed = fx.glowdepth.z > 0.5;
    var d = select(0.0, 1.0, reversed);
    for (var y = 0; y < n.y; y++) {
        for (var x = 0; x < n.x; x++) {
            let v = load_depth(vec2i(start + vec2f(f32(x), f32(y)) + 0.5));
            d = select(max(d, v), min(d, v), reversed);
        }
    }
    let bias = fx.glowdepth.w;
    return select(1.0 - (1.0 - d) * (1.0 - bias), d * (1.0 - bias), reversed);
}

fn tap(uv: vec2f, ts: vec2f, x: f32, y: f32) -> vec3f {
    return textureSampleLevel(t0, samp, uv + ts * vec2f(x, y), 0.0).rgb;
}

// The 13-tap downsample's five 2x2 box averages: the inner box, then the four corner boxes.
fn box_groups(uv: vec2f, ts: vec2f) -> array<vec3f, 5> {
    let a = tap(uv, ts, -2.0, -2.0);
    let b = tap(uv, ts, 0.0, -2.0);
    let c = tap(uv, ts, 2.0, -2.0);
    let d = tap(uv, ts, -1.0, -1.0);
    let e = tap(uv, ts, 1.0, -1.0);
    let f = tap(uv, ts, -2.0, 0.0);
    let g = tap(uv, ts, 0.0, 0.0);
    let h = tap(uv, ts, 2.0, 0.0);
    let i = tap(uv, ts, -1.0, 1.0);
    let j = tap(uv, ts, 1.0, 1.0);
    let k = tap(uv, ts, -2.0, 2.0);
    let l = tap(uv, ts, 0.0, 2.0);
    let m = tap(uv, ts, 2.0, 2.0);
    return array<vec3f, 5>((d + e + i + j) / 4.0, (a + b + f + g) / 4.0, (b + c + g + h) / 4.0,
                           (f + g + k + l) / 4.0, (g + h + l + m) / 4.0);
}

@fragment
fn fs_bright(in: VsOut) -> @location(0) vec4f {
    let uv = in.uv;
    let q = box_groups(uv, fx.pp.xy);
    let g0 = q[0];
    let g1 = q[1];
    let g2 = q[2];
    let g3 = q[3];
    let g4 = q[4];
    let w0 = 0.5 / (1.0 + luma(g0));
    let w1 = 0.125 / (1.0 + luma(g1));
    let w2 = 0.125 / (1.0 + luma(g2));
    let w3 = 0.125 / (1.0 + luma(g3));
    let w4 = 0.125 / (1.0 + luma(g4));
    var col = (g0 * w0 + g1 * w1 + g2 * w2 + g3 * w3 + g4 * w4) / (w0 + w1 + w2 + w3 + w4);
    let br = max(col.r, max(col.g, col.b));
    let th = fx.bloom.y;
    let knee = max(fx.bloom.z, 1e-4);
    let soft_base = clamp(br - th + knee, 0.0, 2.0 * knee);
    let soft = soft_base * soft_base / (4.0 * knee);
    col = col * max(max(soft, br - th) / max(br, 1e-4), 0.0);
    if (fx.lpos.w > 0.5 && fx.bloom.w > 0.0) {
        let px = uv * fx.size.xy;
        let p = view_pos(px, load_depth(vec2i(px)));
        let lit = clamp(flash_attn(p) * luma(fx.lcol.rgb), 0.0, 1.0);
        col = col * (1.0 - fx.bloom.w * lit);
    }
    let gl = textureSampleLevel(t1, samp, uv, 0.0).rgb * fx.bloom2.y;
    col = col * fx.bloom2.x + gl / (1.0 + luma(gl));
    return vec4f(col, 1.0);
}

@fragment
fn fs_down(in: VsOut) -> @location(0) vec4f {
    let q = box_groups(in.uv, fx.pp.xy);
    let col = 0.5 * q[0] + 0.125 * (q[1] + q[2] + q[3] + q[4]);
    return vec4f(col, 1.0);
}

@fragment
fn fs_up(in: VsOut) -> @location(0) vec4f {
    let ts = fx.pp.xy * fx.pp.z;
    let uv = in.uv;
    var sum = tap(uv, ts, 0.0, 0.0) * 4.0;
    sum += (tap(uv, ts, -1.0, 0.0) + tap(uv, ts, 1.0, 0.0) + tap(uv, ts, 0.0, -1.0) + tap(uv, ts, 0.0, 1.0)) * 2.0;
    sum += tap(uv, ts, -1.0, -1.0) + tap(uv, ts, 1.0, -1.0) + tap(uv, ts, -1.0, 1.0) + tap(uv, ts, 1.0, 1.0);
    return vec4f(sum * fx.pp.w / 16.0, 1.0);
}

// Scattering and motes of the half-resolution beam at scene pixel px, taken from the texels whose surface
// distance matches this pixel's.
fn beam_upsample(px: vec2f) -> vec2f {
    let d = load_depth(vec2i(px));
    let z0 = select(min(-view_pos(px, d).z, 60000.0), 60000.0, d <= fx.dr.x + 1e-7);
    let size = vec2f(textureDimensions(t1));
    let last = vec2i(size) - vec2i(1);
    let f = px / fx.size.xy * size - 0.5;
    let base = floor(f);
    let w = f - base;
    var acc = vec2f(0.0);
    var ws = 0.0;
    for (var j = 0; j < 2; j++) {
        for (var i = 0; i < 2; i++) {
            let t = textureLoad(t1, clamp(vec2i(base) + vec2i(i, j), vec2i(0), last), 0);
            let bw = select(1.0 - w.x, w.x, i == 1) * select(1.0 - w.y, w.y, j == 1);
            let wt = bw * exp(-abs(min(t.b, 60000.0) - z0) / (0.03 * z0 + 4.0)) + 1e-4 * bw;
            acc += wt * t.rg;
            ws += wt;
        }
    }
    return acc / max(ws, 1e-6);
}

@fragment
fn fs_composite(in: VsOut) -> @location(0) vec4f {
    let m = u32(fx.dr.w);
    let px = in.pos.xy;
    if ((m & 16u) != 0u) {
        let d = load_depth(vec2i(px));
        return vec4f(fract(1000.0 * d), fract(100.0 * d), 10.0 * d, 0.0);
    }
    if ((m & 8u) != 0u) { return vec4f(textureSampleLevel(t0, samp, in.uv, 0.0).rgb, 0.0); }
    var add = vec3f(0.0);
    if ((m & 1u) != 0u) { add += textureSampleLevel(t0, samp, in.uv, 0.0).rgb * fx.bloom.x; }
    if ((m & 32u) != 0u) {
        let b = beam_upsample(px);
        let flare = fx.beam[7].w;
        var v = (b.x + b.y) * (1.0 + 2.5 * flare);
        if ((m & 128u) != 0u) { v = 20.0 * b.y; }
        let col = mix(fx.lcol.rgb, vec3f(1.0), clamp(0.25 * v + 0.4 * flare, 0.0, 0.6));
        if (fx.beam[12].z > 0.5) { return vec4f(clamp(vec3f(v / 2.0, v / 4.0 - 0.5, v / 8.0 - 1.0), vec3f(0.0), vec3f(1.0)), 0.0); }
        if ((m & 64u) != 0u) { return vec4f(col * (1.0 - exp(-v)), 0.0); }
        add += col * (1.0 - exp(-v));
    } else if ((m & 2u) != 0u) {
        add += textureSampleLevel(t1, samp, in.uv, 0.0).rgb;
    }
    let ao = select(1.0, textureSampleLevel(t2, samp, in.uv, 0.0).r, (m & 4u) != 0u);
    return vec4f(add, ao);
}
)";

// [SECTION] The flashlight beam: realistic single scattering with dust motes, its blur, the volumetric form
constexpr const char* kBeam = R"(
fn pcg3(c: vec3u) -> vec3u {
    var v = c * 1664525u + vec3u(1013904223u);
    v.x += v.y * v.z;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    v ^= v >> vec3u(16u);
    v.x += v.y * v.z;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    return v;
}
fn hash3(c: vec3i, period: i32) -> vec3f {
    return vec3f(pcg3(bitcast<vec3u>(c & vec3i(period - 1)))) / 4294967296.0;
}
fn pnoise(w: vec3f, cell: f32, period: i32) -> f32 {
    let g = w / cell;
    let i = floor(g);
    let f = g - i;
    let u = f * f * (3.0 - 2.0 * f);
    let c = vec3i(i);
    let x00 = mix(hash3(c, period).x, hash3(c + vec3i(1, 0, 0), period).x, u.x);
    let x10 = mix(hash3(c + vec3i(0, 1, 0), period).x, hash3(c + vec3i(1, 1, 0), period).x, u.x);
    let x01 = mix(hash3(c + vec3i(0, 0, 1), period).x, hash3(c + vec3i(1, 0, 1), period).x, u.x);
    let x11 = mix(hash3(c + vec3i(0, 1, 1), period).x, hash3(c + vec3i(1, 1, 1), period).x, u.x);
    return mix(mix(x00, x10, u.y), mix(x01, x11, u.y), u.z);
}
fn hg(c: f32, g: f32) -> f32 {
    let d = 1.0 + g * g - 2.0 * g * c;
    return (1.0 - g * g) / (d * sqrt(d));
}
// Visibility of p in the game's flashlight shadow map (2 x 2 bilinear test of its 16-bit depth keys).
fn beam_visibility(p: vec3f) -> f32 {
    if (fx.beam[5].x < 0.5) { return 1.0; }
    let h = vec4f(p, 1.0);
    let q = dot(fx.beam[2], h);
    if (q <= 1e-4) { return 1.0; }
    let uv = vec2f(dot(fx.beam[0], h), dot(fx.beam[1], h)) / q;
    if (any(uv < vec2f(0.0)) || any(uv > vec2f(1.0))) { return 1.0; }
    let rq = dot(fx.beam[4], h);
    if (abs(rq) < 1e-6) { return 1.0; }
    let recv = min(floor(clamp(dot(fx.beam[3], h) / rq, 0.0, 1.0) * 65536.0), 65535.0);
    let size = vec2f(fx.beam[5].w, fx.beam[12].x);
    let f = uv * size - 0.5;
    let b = floor(f);
    let w = f - b;
    let c = (b + 1.0) / size;
    let hi_channel = u32(fx.beam[5].z);
    let lo_channel = u32(fx.beam[5].y);
    var hi: vec4f;
    var lo: vec4f;
    switch (hi_channel) {
        case 0u: { hi = textureGather(0, t0, samp, c); }
        case 1u: { hi = textureGather(1, t0, samp, c); }
        case 2u: { hi = textureGather(2, t0, samp, c); }
        default: { hi = textureGather(3, t0, samp, c); }
    }
    switch (lo_channel) {
        case 0u: { lo = textureGather(0, t0, samp, c); }
        case 1u: { lo = textureGather(1, t0, samp, c); }
        case 2u: { lo = textureGather(2, t0, samp, c); }
        default: { lo = textureGather(3, t0, samp, c); }
    }
    let keys = round(hi * 255.0) * 256.0 + round(lo * 255.0);
    let lit = select(vec4f(1.0), vec4f(0.0), vec4f(recv - 48.0) > keys);
    // Gather order: x (0, 1), y (1, 1), z (1, 0), w (0, 0) relative to b.
    let top = mix(lit.w, lit.z, w.x);
    let bottom = mix(lit.x, lit.y, w.x);
    return mix(top, bottom, w.y);
}
fn beam_light(p: vec3f, axis: vec3f, thc: f32, density: f32) -> f32 {
    let v = p - fx.lpos.xyz;
    let r = length(v);
    let x = acos(clamp(dot(v, axis) / max(r, 1e-4), -1.0, 1.0)) / thc;
    let prof = enh_beam_profile(x, fx.beam[11].x);
    if (prof <= 0.0) { return 0.0; }
    let e = min((fx.beam[11].z + fx.beam[11].y) / (r * r + fx.beam[11].y), 4.0);
    return prof * e * exp(-r * (0.0007 + 0.15 * density)) * beam_visibility(p);
}
fn in_cone(p: vec3f, apex: vec3f, axis: vec3f, c: f32) -> bool {
    let d = p - apex;
    let along = dot(d, axis);
    return along > 0.0 && along >= c * length(d);
}

@fragment
fn fs_beam(in: VsOut) -> @location(0) vec4f {
    let px = in.uv * fx.size.xy;
    let d = load_depth(vec2i(px));
    let empty = d <= fx.dr.x + 1e-7;
    let surf = view_pos(px, select(d, fx.dr.x + 2e-7, empty));
    let dir = surf / length(surf);
    let zout = min(select(-surf.z, 60000.0, empty), 60000.0);
    let miss = vec4f(0.0, 0.0, zout, 1.0);
    if (fx.lpos.w < 0.5) { return miss; }
    let axis = -normalize(fx.ldir.xyz);
    let thc = acos(clamp(fx.beam[7].x, -1.0, 0.9999));
    let spill = cos(min(1.45 * thc, 1.5));
    let L = fx.lpos.xyz;
    let range = fx.beam[6].w;
    let tmax = min(select(length(surf), 1e6, empty), length(L) + range);
    // The part of the ray inside the spill cone.
    let co = -L;
    let da = dot(dir, axis);
    let ca = dot(co, axis);
    let c2 = spill * spill;
    let qa = da * da - c2;
    let qb = 2.0 * (da * ca - c2 * dot(dir, co));
    let qc = ca * ca - c2 * dot(co, co);
    var roots = array<f32, 2>(-1.0, -1.0);
    var nroots = 0;
    if (abs(qa) <= 1e-7) {
        if (abs(qb) > 1e-7) {
            roots[0] = -qc / qb;
            nroots = 1;
        }
    } else {
        let disc = qb * qb - 4.0 * qa * qc;
        if (disc >= 0.0) {
            let sq = sqrt(disc);
            let r1 = (-qb - sq) / (2.0 * qa);
            let r2 = (-qb + sq) / (2.0 * qa);
            roots[0] = min(r1, r2);
            roots[1] = max(r1, r2);
            nroots = 2;
        }
    }
    var cuts = array<f32, 4>(0.0, tmax, tmax, tmax);
    var ncuts = 1;
    for (var i = 0; i < nroots; i++) {
        if (roots[i] > 0.0 && roots[i] < tmax) {
            cuts[ncuts] = roots[i];
            ncuts++;
        }
    }
    cuts[ncuts] = tmax;
    var t0 = -1.0;
    var t1 = -1.0;
    for (var i = 0; i < ncuts; i++) {
        let a = cuts[i];
        let b = cuts[i + 1];
        if (b <= a) { continue; }
        if (in_cone(dir * (0.5 * (a + b)), L, axis, spill)) {
            if (t0 < 0.0) { t0 = a; }
            t1 = b;
        }
    }
    if (t0 < 0.0) { return miss; }
    // The sphere of the march range around the lens.
    let bl = dot(dir, L);
    let sdisc = bl * bl - (dot(L, L) - range * range);
    if (sdisc <= 0.0) { return miss; }
    let ssq = sqrt(sdisc);
    t0 = max(t0, bl - ssq);
    t1 = min(t1, bl + ssq);
    if (t1 <= t0 || t0 < 0.0) { return miss; }
    let density = fx.beam[6].x;
    let dust = fx.beam[6].y;
    let steps = max(fx.beam[6].z, 4.0);
    let dt = (t1 - t0) / steps;
    let jitter = ign(floor(in.pos.xy));
    let anchored = fx.beam[7].y > 0.5;
    let time = fx.beam[7].z;
    let o = fx.beam[8].xyz;
    let ex = normalize(fx.beam[9].xyz - o);
    let ey0 = fx.beam[10].xyz - o;
    let ey = normalize(ey0 - ex * dot(ey0, ex));
    let ez = cross(ex, ey);
    let wc = vec3f(-dot(o, ex), -dot(o, ey), -dot(o, ez));
    let wd = vec3f(dot(dir, ex), dot(dir, ey), dot(dir, ez));
    var haze = array<f32, 9>(1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0);
    if (anchored) {
        for (var k = 0; k < 9; k++) {
            let t = t0 + (t1 - t0) * f32(k) / 8.0;
            let w = wc + wd * t + vec3f(6.0, 2.5, -4.0) * time;
            haze[k] = 0.4 + 1.2 * (0.7 * pnoise(w, 128.0, 8) + 0.3 * pnoise(w + vec3f(37.0), 64.0, 16));
        }
    }
    let thc_edge = thc;
    var acc = 0.0;
    for (var s = 0.0; s < steps; s += 1.0) {
        let u = (s + jitter) / steps;
        let t = t0 + u * (t1 - t0);
        let p = dir * t;
        let li = beam_light(p, axis, thc_edge, density);
        if (li <= 0.0) { continue; }
        let phase = 0.55 + 0.1 * hg(dot(normalize(L - p), dir), 0.35);
        let hi = min(8.0 * u, 7.999);
        let k = u32(floor(hi));
        let hz = mix(haze[k], haze[k + 1u], hi - f32(k));
        acc += li * phase * hz * exp(-0.04 * density * t);
    }
    let c = -dot(dir, axis);
    var along = 1.0;
    let sth = sin(thc);
    if (c > cos(thc) && sth > 1e-3) { along = min(sqrt(max(1.0 - c * c, 0.0) / (sth * sth) + 0.36), 1.0); }
    let scatter = acc * dt * density * along;
    var motes = 0.0;
    if (anchored && dust > 0.0) {
        let sb = dot(dir, L);
        let sd2 = sb * sb - (dot(L, L) - 900.0 * 900.0);
        if (sd2 > 0.0) {
            let t1m = min(t1, sb + sqrt(sd2));
            let C = 32.0;
            let start = wc + wd * t0;
            var cell = vec3i(floor(start / C));
            let stepv = vec3i(sign(wd));
            let inv = 1.0 / max(abs(wd), vec3f(1e-6));
            let next = (vec3f(cell) + max(vec3f(stepv), vec3f(0.0))) * C;
            var tb = t0 + abs(next - start) * inv;
            let dtb = C * inv;
            var t = t0;
            for (var it = 0.0; it < fx.beam[12].y; it += 1.0) {
                if (t > t1m) { break; }
                let h = hash3(cell, 32);
                if (h.x < 0.16 * dust) {
                    let r = hash3(cell + vec3i(7, 11, 13), 32);
                    let drift = 0.18 * C * vec3f(sin(time * (0.21 + 0.17 * r.x) + 6.2831853 * r.x),
                                                 sin(time * (0.13 + 0.11 * r.y) + 6.2831853 * r.y),
                                                 sin(time * (0.17 + 0.13 * r.z) + 6.2831853 * r.z));
                    let mw = (vec3f(cell) + 0.2 + 0.6 * r) * C + drift;
                    let mv = o + ex * mw.x + ey * mw.y + ez * mw.z;
                    let tm = dot(mv, dir);
                    if (tm > 1.0 && tm < tmax) {
                        let sigma = max(0.7, 0.55 * tm * fx.beam[11].w);
                        let off = mv - dir * tm;
                        let off2 = dot(off, off);
                        if (off2 < 9.0 * sigma * sigma) {
                            let li = beam_light(mv, axis, thc_edge, density);
                            if (li > 0.0) {
                                let twinkle = 0.3 + 0.7 * (0.5 + 0.5 * sin(time * (1.3 + 2.7 * h.y) + 18.0 * h.z));
                                motes += li * exp(-0.5 * off2 / (sigma * sigma)) * (0.49 / (sigma * sigma)) * twinkle *
                                    (0.25 + 0.75 * 0.15 * hg(dot(normalize(L - mv), dir), 0.6)) * exp(-0.04 * density * tm);
                            }
                        }
                    }
                }
                // Step across the nearest cell boundary.
                if (tb.x < tb.y && tb.x < tb.z) {
                    t = tb.x;
                    tb.x += dtb.x;
                    cell.x += stepv.x;
                } else if (tb.y < tb.z) {
                    t = tb.y;
                    tb.y += dtb.y;
                    cell.y += stepv.y;
                } else {
                    t = tb.z;
                    tb.z += dtb.z;
                    cell.z += stepv.z;
                }
            }
            motes *= 1.1 * dust;
        }
    }
    return vec4f(scatter, motes, zout, 1.0);
}

@fragment
fn fs_beamblur(in: VsOut) -> @location(0) vec4f {
    let c0 = vec2i(floor(in.pos.xy));
    let last = vec2i(textureDimensions(t0)) - vec2i(1);
    let centre = textureLoad(t0, c0, 0);
    let tol = 0.03 * centre.b + 4.0;
    var acc = 0.0;
    var ws = 0.0;
    for (var k = -4; k <= 4; k++) {
        let c = clamp(c0 + vec2i(fx.pp.xy) * k, vec2i(0), last);
        let t = textureLoad(t0, c, 0);
        let w = exp(-f32(k * k) / 8.0) * exp(-abs(t.b - centre.b) / tol);
        acc += w * t.r;
        ws += w;
    }
    return vec4f(acc / max(ws, 1e-5), centre.g, centre.b, 1.0);
}

fn vhash(p: vec3f) -> f32 {
    return fract(sin(dot(p, vec3f(127.1, 311.7, 74.7))) * 43758.5453);
}
fn vnoise(p: vec3f) -> f32 {
    let i = floor(p);
    let f = p - i;
    let u = f * f * (3.0 - 2.0 * f);
    let x00 = mix(vhash(i), vhash(i + vec3f(1.0, 0.0, 0.0)), u.x);
    let x10 = mix(vhash(i + vec3f(0.0, 1.0, 0.0)), vhash(i + vec3f(1.0, 1.0, 0.0)), u.x);
    let x01 = mix(vhash(i + vec3f(0.0, 0.0, 1.0)), vhash(i + vec3f(1.0, 0.0, 1.0)), u.x);
    let x11 = mix(vhash(i + vec3f(0.0, 1.0, 1.0)), vhash(i + vec3f(1.0, 1.0, 1.0)), u.x);
    return mix(mix(x00, x10, u.y), mix(x01, x11, u.y), u.z);
}

@fragment
fn fs_vol(in: VsOut) -> @location(0) vec4f {
    if (fx.lpos.w < 0.5) { return vec4f(0.0); }
    let px = in.uv * fx.size.xy;
    let surf = view_pos(px, load_depth(vec2i(px)));
    let dist = min(length(surf), fx.vol.z);
    let dir = surf / length(surf);
    let steps = max(fx.vol.y, 4.0);
    let ds = dist / steps;
    var t = ds * ign(in.pos.xy + vec2f(5.588238, 3.1) * fx.dr.z);
    let r0 = 320.0;
    var acc = 0.0;
    for (var s = 0.0; s < steps; s += 1.0) {
        let p = dir * t;
        let lv = fx.lpos.xyz - p;
        let phase = 0.6 + 0.4 * max(-dot(dir, normalize(lv)), 0.0);
        let dq = 0.045 * p + vec3f(0.0, 0.35, 0.2) * fx.vol.w;
        let dust = 0.4 + 2.4 * vnoise(dq) * vnoise(2.7 * dq + vec3f(17.0));
        acc += min(flash_attn(p), 1.0) * phase * dust / (1.0 + dot(lv, lv) / (r0 * r0));
        t += ds;
    }
    let v = acc * ds / (PI * r0) * fx.vol.x * 0.45;
    return vec4f(fx.lcol.rgb * (1.0 - exp(-v)), 1.0);
}
)";

} // namespace

// Joins the five parts above and the shared beam functions into one module. The parts depend on
// each other: the passes use the Fx block, the bindings and the helpers of kCommon, and beam_light
// calls enh_beam_profile, which comes from enhanced_beam_wgsl(). Since it is one module, function
// and constant names must be unique across the parts, and an error in one part costs all the
// pipelines. The entry points are looked up by name from effects.cpp, so renaming one here means
// renaming it there.
const std::string& effects_wgsl() {
  // Assembled on the first call and kept, with C++ guarding the initialisation against concurrent
  // first calls. The leading std::string is needed because two plain character pointers cannot be
  // added. WGSL accepts module-level declarations in any order, so the order of the parts is for
  // the reader and not for the compiler.
  static const std::string text =
      std::string(kCommon) + kShadows + kAmbientOcclusion + kBloom + kBeam + enhanced_beam_wgsl() + "\n";
  // The reference stays valid until the process ends. create_effect_pipelines relies on this when
  // it gives the device a pointer into the text, and a rebuild after release_gpu_objects uses the
  // same string again.
  return text;
}

} // namespace easel::gfx::enhanced
