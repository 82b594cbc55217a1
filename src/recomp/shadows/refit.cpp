// The hero-shadow light camera refit: a frustum that covers the game's own light frustum and four
// slices of the player's view (clamped to the current room), with angles and distances snapped to
// coarse geometric steps so that they change rarely.
#include "recomp/shadows/shadows.h"

#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/patches/patch_guest.h"

#include <algorithm>
#include <cmath>

namespace recomp {

namespace {

// Refits a light camera read from guest memory to one symmetric frustum that keeps the light's own
// eye and direction. The corners of the game's light frustum and of four view slices go into one
// point list, and only the view part is pulled into the room. Each point is then projected on the
// light's axes, and the widest tangents and the depth range are rounded and written to the result.
// A false return leaves the result untouched.
Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 scale(const Vec3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 cross(const Vec3& a, const Vec3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 normalise(const Vec3& a) {
    const float l = length(a);
    return l <= 0.000001f ? Vec3{0, 0, -1} : scale(a, 1.0f / l);
}

constexpr float kDegToRad = 0.017453292f;

} // namespace

Vec3 readGuestVec3(u32 a) { return {rdf(a), rdf(a + 4), rdf(a + 8)}; }

void frustumBasis(const Vec3& dir, const Vec3& upHint, Vec3& right, Vec3& up) {
    Vec3 c = cross(dir, upHint);
    // A direction parallel to the hint, such as straight down with a hint of (0,1,0), has no
    // usable cross product, so the z axis stands in.
    if (length(c) < 0.0001f) c = cross(dir, Vec3{0, 0, 1});
    right = normalise(c);
    up = cross(right, dir);
}

void frustumCorners(const Vec3& apex, const Vec3& dir, const Vec3& upHint, float tanHalf, float aspect, float nearZ,
                    float farZ, Vec3 out[8]) {
    Vec3 right, up;
    frustumBasis(dir, upHint, right, up);
    int k = 0;
    // Within each plane sx changes fastest: low left, low right, high left, high right. With
    // tanHalf 0.5, aspect 2 and d 100, the corners lie 50 up or down and 100 sideways.
    for (float d : {nearZ, farZ}) {
        const Vec3 centre = add(apex, scale(dir, d));
        const float h = tanHalf * d;
        for (float sy : {-1.0f, 1.0f})
            for (float sx : {-1.0f, 1.0f}) out[k++] = add(add(centre, scale(right, sx * h * aspect)), scale(up, sy * h));
    }
}

bool refitShadowCamera(u32 cam, float lightAspect, float viewAspect, ShadowRefit& result) {
    const Vec3 E = readGuestVec3(cam + 36), T = readGuestVec3(cam + 48), U = readGuestVec3(cam + 24);
    const Vec3 Ve = readGuestVec3(cam), Vt = readGuestVec3(cam + 12);
    const float phi = rdf(cam + 160), nG = rdf(cam + 164), fG = rdf(cam + 168), psi = rdf(cam + 144);
    const Vec3 F = normalise(sub(T, E));
    const float tau = std::tan(phi * kDegToRad / 2);
    const Vec3 D = sub(Vt, Ve);
    const float d = length(D);
    const float psiR = psi * kDegToRad;
    // The tests are negated so that a NaN read from the guest fails them too. Keeping psiR below 3
    // radians, just short of pi, keeps its half-angle tangent positive and finite.
    if (!(fG > 1.01f * nG) || !(tau > 0) || !(psiR > 0 && psiR < 3) || !(d > 1)) return false;

    Vec3 pts[40];
    frustumCorners(E, F, U, tau, lightAspect, nG, fG, pts);
    const Vec3 Vd = normalise(D);
    const float tv = std::tan(psiR / 2);
    // Multiples of the eye-to-target distance: with d 400 the first slice runs from 100 to 200 and
    // the last from 1200 to 1600.
    const float slices[4][2] = {{0.25f, 0.5f}, {0.75f, 1.0f}, {1.5f, 2.0f}, {3.0f, 4.0f}};
    for (int s = 0; s < 4; s++)
        frustumCorners(Ve, Vd, Vec3{0, 1, 0}, tv, viewAspect, slices[s][0] * d, slices[s][1] * d, pts + 8 + 8 * s);

    // Room clamp of the view slices: a room-bounds word outside cached MEM1 is no table.
    const u32 boundsWord = rd32(lighting::addr(lighting::kRoomBoundsWord));
    const u32 roomWord = rd32(lighting::addr(lighting::kRoomState) + 12);
    if (inMem1(boundsWord) && static_cast<s32>(roomWord) >= 0) {
        // The top byte picks a 48-byte entry, so 0x05000000 reads at offset 240.
        const u32 e = boundsWord + (roomWord >> 24) * 48;
        float lo[3], hi[3];
        bool ok = (roomWord >> 24) < 80;
        for (int a = 0; a < 3 && ok; a++) {
            lo[a] = static_cast<float>(static_cast<s32>(rd32(e + 8 + 4 * a)));
            hi[a] = static_cast<float>(static_cast<s32>(rd32(e + 20 + 4 * a)));
            ok = lo[a] < hi[a];
        }
        // A failed axis ends the loop early and leaves later bounds unset; the leading ok keeps
        // them from being read.
        ok = ok && hi[0] - lo[0] < 20000 && hi[2] - lo[2] < 20000;
        if (ok)
            for (int i = 8; i < 40; i++) {
                pts[i].x = std::clamp(pts[i].x, lo[0] - 50, hi[0] + 50);
                pts[i].y = std::clamp(pts[i].y, lo[1] - 50, hi[1] + 50);
                pts[i].z = std::clamp(pts[i].z, lo[2] - 50, hi[2] + 50);
            }
    }

    Vec3 R, Up;
    frustumBasis(F, U, R, Up);
    const float m = std::max(0.25f * nG, 10.0f);
    float nearest = 1e30f, farthest = 0, sx = 0, sy = 0;
    for (const Vec3& P : pts) {
        const Vec3 r = sub(P, E);
        const float depth = dot(r, F);
        // Points behind the eye or very near it would make the ratios below negative or huge.
        if (depth < m) continue;
        nearest = std::min(nearest, depth);
        farthest = std::max(farthest, depth);
        sx = std::max(sx, std::fabs(dot(r, R)) / depth);
        sy = std::max(sy, std::fabs(dot(r, Up)) / depth);
    }
    if (!(sx >= 0.001f) || !(sy >= 0.001f)) return false;

    constexpr float kLn106 = 0.058268853f, kLn11 = 0.095310204f, kTan75 = 3.7320504f;
    // Adds 2% and rounds up to a power of 1.06: 0.5 becomes 0.51, then 1.06^-11, about 0.527.
    // Small changes of sx mostly land on the same step.
    const float tx = std::min(std::pow(1.06f, std::ceil(std::log(1.02f * sx) / kLn106)), kTan75);
    const float ty = std::min(std::pow(1.06f, std::ceil(std::log(1.02f * sy) / kLn106)), kTan75);
    result.fov = 2 * std::atan(ty) / kDegToRad;
    result.aspect = std::clamp(tx / ty, 0.1f, 10.0f);
    float k = 0.9f * nearest;
    // Rounding up the reciprocal rounds k down: nearest 100 gives 90, then 1.1^47, about 88.2.
    if (k > 1) k = 1 / std::pow(1.1f, std::ceil(std::log(1 / k) / kLn11));
    result.nearZ = std::min(std::max({k, 10.0f, 0.25f * nG}), nG);
    const float g = std::pow(1.1f, std::ceil(std::log(1.05f * farthest) / kLn11));
    result.farZ = std::max(g, fG);
    return true;
}

} // namespace recomp
