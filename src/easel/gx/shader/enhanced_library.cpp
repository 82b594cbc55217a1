// The enhanced-lighting WGSL functions of a GX shader: shadow-mask lookup, extra point lights, the share
// of the game's shadow darkening, the soft shadow-map filter and the flashlight beam.
#include "easel/gx/shader/emitters.h"

namespace easel::gfx {

// Emits the buffer reader that returns four consecutive words of abuf as one vec4f. The index
// counts 32-bit words, not bytes, so the vector after index i starts at i + 4. bitcast keeps the
// bit pattern, which means the words must already hold float bits; an integer stored there would
// come out as an unrelated number.
std::string enhanced_tile_library() {
  return R"(
fn enh_ldv(i: u32) -> vec4f {
    return vec4f(bitcast<f32>(abuf[i]), bitcast<f32>(abuf[i + 1u]), bitcast<f32>(abuf[i + 2u]), bitcast<f32>(abuf[i + 3u]));
})";
}

// Emits the functions that the fragment text calls by name. enh_mask reads the depth set in enh_fz
// and enh_dz, so both must be assigned before it or enh_extra_lights runs. It weighs a 4x4 block
// of texels by distance and by depth match, and returns 0 (lit) when the mask has no width or too
// little weight remains. Four slots share a word: slot 6 is in plane 1, bits 16 to 23, and the
// stored depths follow as plane 5. An extra light takes 24 words, and its falloff reaches zero at
// the radius; at half the radius it is 0.5625 / 3 = 0.1875.
std::string enhanced_library() {
  // enh_shadow first compares the centre and four probes; if they agree it returns 0 or 1 and
  // skips the filter loop. Keys run from 0 to 65535, and a tap counts as shadowed when the
  // receiver key exceeds it by more than 3 plus a slope term that grows with the tap's offset.
  // With bit 16 of enh_shadow_taps set, the mean blocker key first widens or narrows the radius.
  // enh_shadow_scale treats a negative lit value as unknown and applies full darkening; lit 0.8,
  // ambient 0.2, keep 1 and no extra light give 0.6 / 0.8 = 0.75 of it.
  return R"(
// Window depth of the fragment and its screen-space change, set first in fs_main.
var<private> enh_fz: f32;
var<private> enh_dz: f32;
fn enh_ld(i: u32) -> f32 {
    return bitcast<f32>(abuf[i]);
}
// Occlusion (0 lit, 1 shadowed) of mask slot `slot` at window position `frag`, from the texels that belong
// to this surface (by their stored depth).
fn enh_mask(frag: vec2f, slot: u32) -> f32 {
    let w = ubuf.enh_mask_dims & 0xFFFFu;
    let h = ubuf.enh_mask_dims >> 16u;
    if (w == 0u) { return 0.0; }
    let pitch = ubuf.enh_mask_pitch;
    let m = frag * ubuf.enh_mask_scale - 0.5;
    let base = floor(m) - 1.0;
    let plane = (slot >> 2u) * pitch * h;
    let depth_plane = 5u * pitch * h;
    let tol = enh_dz * (2.5 / max(ubuf.enh_mask_scale, 1e-3) + 1.0) + enh_fz * 0.004 + 1e-7;
    var acc = 0.0;
    var wsum = 0.0;
    for (var k = 0u; k < 16u; k++) {
        let c = base + vec2f(f32(k & 3u), f32(k >> 2u));
        let wt = max(2.0 - abs(c.x - m.x), 0.0) * max(2.0 - abs(c.y - m.y), 0.0);
        if (wt <= 0.0 || c.x < 0.0 || c.y < 0.0 || c.x >= f32(w) || c.y >= f32(h)) { continue; }
        let t = u32(c.y) * pitch + u32(c.x);
        let d = bitcast<f32>(mbuf[ubuf.enh_mask_base + depth_plane + t]);
        let wd = 1.0 - smoothstep(tol, 2.0 * tol, abs(d - enh_fz));
        if (wd <= 0.0) { continue; }
        let v = f32((mbuf[ubuf.enh_mask_base + plane + t] >> ((slot & 3u) * 8u)) & 0xFFu) / 255.0;
        acc += v * wt * wd;
        wsum += wt * wd;
    }
    if (wsum > 1e-4) { return acc / wsum; }
    return 0.0;
}
// Light added by the extra point lights at view-space position p with normal n.
fn enh_extra_lights(p: vec3f, n: vec3f, ghost: bool, frag: vec2f) -> vec3f {
    let count = min(ubuf.enh_light_count, 64u);
    let v = normalize(-p);
    var sum = vec3f(0.0);
    for (var i = 0u; i < count; i++) {
        let b = ubuf.enh_light_base + i * 24u;
        let d = vec3f(enh_ld(b), enh_ld(b + 1u), enh_ld(b + 2u)) - p;
        let radius = max(enh_ld(b + 3u), 1.0);
        let d2 = dot(d, d);
        if (d2 >= radius * radius) { continue; }
        let flags = abuf[b + 8u];
        if (ghost && (flags & 2u) == 0u) { continue; }
        let l = d * inverseSqrt(max(d2, 1e-6));
        let x2 = d2 / (radius * radius);
        var fall = (1.0 - x2) * (1.0 - x2) / (1.0 + 8.0 * x2);
        if ((flags & 16u) != 0u) {
            let q = -d - vec3f(enh_ld(b + 12u), enh_ld(b + 13u), enh_ld(b + 14u));
            var excess = vec3f(0.0);
            for (var a = 0u; a < 3u; a++) {
                let axis = vec3f(enh_ld(b + 15u + 3u * a), enh_ld(b + 16u + 3u * a), enh_ld(b + 17u + 3u * a));
                let al = max(length(axis), 1e-3);
                excess[a] = max(abs(dot(q, axis)) / al - al, 0.0);
            }
            fall *= 1.0 - smoothstep(0.0, 24.0, length(excess));
            if (fall <= 0.0) { continue; }
        }
        var ndl = dot(n, l);
        if (ghost) { ndl = ndl * 0.5 + 0.5; } else { ndl = max(ndl, 0.0); }
        if (ubuf.enh_material > 0.5 && !ghost) { ndl = clamp((dot(n, l) + 0.45) / 1.45, 0.0, 1.0) * 0.85; }
        var col = vec3f(enh_ld(b + 4u), enh_ld(b + 5u), enh_ld(b + 6u)) * enh_ld(b + 7u);
        if ((flags & 8u) != 0u) {
            let x = sqrt(x2);
            col *= vec3f(1.0, mix(1.2, 0.62, x), mix(1.5, 0.35, x));
        }
        let slot = abuf[b + 10u];
        if (slot < 16u) {
            let weight = (flags >> 8u) & 0xFFu;
            col *= 1.0 - enh_mask(frag, slot) * select(f32(weight) / 255.0, 1.0, weight == 0u);
        }
        sum += col * ndl * fall;
        if ((flags & 4u) != 0u && ubuf.enh_material < 0.5) {
            sum += col * fall * 0.35 * pow(max(dot(n, normalize(l + v)), 0.0), 24.0);
        }
    }
    return sum * ubuf.enh_extra_scale;
}
// The share of the game's shadow darkening that applies, given the lit and ambient parts of colour 0 and
// the extra light.
fn enh_shadow_scale(lit: f32, amb: f32, xl: f32) -> f32 {
    if (lit < 0.0 || lit + xl <= 1e-4) { return ubuf.enh_shadow_dark; }
    return ubuf.enh_shadow_dark * clamp((lit - min(amb, lit) * ubuf.enh_shadow_keep) / (lit + xl), 0.0, 1.0);
}
fn enh_ign(p: vec2f) -> f32 {
    return fract(52.9829189 * fract(dot(p, vec2f(0.06711056, 0.00583715))));
}
fn enh_key(t: vec4f, sr: u32, sg: u32) -> f32 {
    let v = round(clamp(t, vec4f(0.0), vec4f(1.0)) * 255.0);
    return v[sg] * 256.0 + v[sr];
}
fn enh_fetch_key(tex: texture_2d<f32>, uv: vec2f, off: vec2f, dims: vec2f, sr: u32, sg: u32) -> f32 {
    let p = clamp(floor(uv * dims + off), vec2f(0.0), dims - 1.0);
    return enh_key(textureLoad(tex, vec2i(p), 0), sr, sg);
}
fn enh_pick_key(tev: f32, analytic: f32) -> f32 {
    return select(tev, analytic, abs(analytic - tev) < 768.0);
}
fn enh_vogel(k: f32, n: f32, rot: f32) -> vec2f {
    let a = k * 2.39996323 + rot;
    return sqrt((k + 0.5) / n) * vec2f(cos(a), sin(a));
}
// Fraction of filter taps in shadow for receiver key `recv`.
fn enh_shadow(tex: texture_2d<f32>, uv: vec2f, recv: f32, sr: u32, sg: u32, frag: vec2f, slope: f32) -> f32 {
    let dims = vec2f(textureDimensions(tex));
    let rot = enh_ign(frag) * 6.2831853;
    let taps = max(ubuf.enh_shadow_taps & 0xFFFFu, 1u);
    let ntaps = f32(taps);
    let contact = (ubuf.enh_shadow_taps & 0x10000u) != 0u;
    var radius = ubuf.enh_shadow_radius * dims.x / 640.0;
    let sl = clamp(slope * 0.75, 0.0, 96.0);
    let centre = recv - 3.0 > enh_fetch_key(tex, uv, vec2f(0.0), dims, sr, sg);
    var agree = true;
    let probe = radius * select(1.0, 1.5, contact);
    for (var k = 0u; k < 4u; k++) {
        let a = rot + f32(k) * 1.5707963;
        let o = probe * vec2f(cos(a), sin(a));
        let s = recv - (3.0 + sl * length(o)) > enh_fetch_key(tex, uv, o, dims, sr, sg);
        agree = agree && (s == centre);
    }
    if (agree) { return select(0.0, 1.0, centre); }
    if (contact) {
        var blocker = 0.0;
        var found = 0.0;
        for (var k = 0u; k < taps; k++) {
            let o = enh_vogel(f32(k), ntaps, rot) * radius * 1.5;
            let key = enh_fetch_key(tex, uv, o, dims, sr, sg);
            if (recv - (3.0 + sl * length(o)) > key) {
                blocker += key;
                found += 1.0;
            }
        }
        if (found == 0.0) { return 0.0; }
        blocker = blocker / found;
        let pen = clamp((recv - blocker) / max(65535.0 - blocker, 256.0) * ubuf.enh_pcss * 0.35, 0.0, 1.0);
        radius = mix(max(radius * 0.3, 0.75), radius * 1.5, pen);
    }
    var shadowed = 0.0;
    for (var k = 0u; k < taps; k++) {
        let o = enh_vogel(f32(k), ntaps, rot) * radius;
        if (recv - (3.0 + sl * length(o)) > enh_fetch_key(tex, uv, o, dims, sr, sg)) { shadowed += 1.0; }
    }
    return shadowed / ntaps;
}
)" + enhanced_beam_wgsl();
}

// Emits the two functions behind the flashlight footprint. enh_beam_cut solves x + y*c + z*c*c = 0
// for the cosine c, dropping to the linear case when z is nearly zero, which avoids a division by
// zero. With coefficients (-1, 2, 0) the cut is 0.5, a half angle of 60 degrees. Of two usable
// roots the larger cosine wins, which is the narrower cone. The result -2 lies outside the range
// of a cosine, so a caller can test for a cut with cut > -1.0 before it takes acos.
std::string enhanced_beam_wgsl() {
  // The text reads no uniforms or buffers, so it depends on nothing but its arguments. The profile
  // is about 1.72 on the axis, falls to about 0.07 at the cone edge (x = 1) and is exactly 0 from
  // x = 1.45 on, so some light spills past the nominal cone. The rings term is scaled by the
  // corona and therefore fades out with it near the edge.
  return R"(
// The cosine at which the spot polynomial reaches 0 inside (-1, 0.9999), or -2 when there is none.
fn enh_beam_cut(ca: vec3f) -> f32 {
    if (abs(ca.z) < 1e-6) {
        if (abs(ca.y) < 1e-6) { return -2.0; }
        let r = -ca.x / ca.y;
        return select(-2.0, r, r > -1.0 && r < 0.9999);
    }
    let disc = ca.y * ca.y - 4.0 * ca.z * ca.x;
    if (disc < 0.0) { return -2.0; }
    let sq = sqrt(disc);
    let r1 = (-ca.y + sq) / (2.0 * ca.z);
    let r2 = (-ca.y - sq) / (2.0 * ca.z);
    return max(select(-2.0, r1, r1 > -1.0 && r1 < 0.9999), select(-2.0, r2, r2 > -1.0 && r2 < 0.9999));
}
// Reflector profile over x = angle from the axis / the cone's half angle (1.72 on the axis).
fn enh_beam_profile(x: f32, rings: f32) -> f32 {
    if (x >= 1.45) { return 0.0; }
    let corona = 1.0 - smoothstep(0.62, 1.02, x);
    let dip = 1.0 - 0.2 * exp(-90.0 * (x - 0.48) * (x - 0.48));
    return (0.9 * exp(-9.0 * x * x) + 0.75 * corona * dip) * (1.0 + rings * 0.06 * sin(26.0 * x) * corona) +
        0.07 * (1.0 - smoothstep(0.9, 1.45, x));
})";
}

} // namespace easel::gfx
