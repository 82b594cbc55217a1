// The hero appearance's joint hook: head transform (scale about the neck, the wobble spring), body
// transform (scale about the feet, paper flattening), once per fresh set of joint matrices.
#include "recomp/patches/hero_appearance.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/patches/hero_model.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/tamro_looks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace recomp {

namespace {

// ---- 3-vectors and 3x4 affine matrices (rows of four, translation in column 3) ----

struct V3 {
    double x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double length(V3 a) { return std::sqrt(dot(a, a)); }

struct M34 {
    double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    V3 translation() const { return {m[0][3], m[1][3], m[2][3]}; }
};

// A·B: B first.
M34 mul(const M34& a, const M34& b) {
    M34 r;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 4; j++) {
            // The missing bottom row counts as 0 0 0 1, so a's own translation enters column 3
            // alone.
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] + (j == 3 ? a.m[i][3] : 0);
        }
    }
    return r;
}

// The 3x3 part of a about p: x -> a·(x - p) + p.
M34 about(const M34& a, V3 p) {
    M34 r = a;
    const double pp[3] = {p.x, p.y, p.z};
    // Column 3 becomes p - a·p, so p maps to itself and any translation a had is dropped. Scaling
    // by 2 about y = 10 gives 10 - 20 = -10: y = 10 stays at 10, while y = 15 goes to 20.
    for (int i = 0; i < 3; i++) r.m[i][3] = pp[i] - (a.m[i][0] * p.x + a.m[i][1] * p.y + a.m[i][2] * p.z);
    return r;
}

// identity + k·u·vᵀ in the 3x3 part.
M34 outer(V3 u, V3 v, double k) {
    M34 r;
    const double a[3] = {u.x, u.y, u.z}, b[3] = {v.x, v.y, v.z};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) r.m[i][j] += k * a[i] * b[j];
    return r;
}

// Right-handed rotation by angle about the unit axis k.
M34 rotation(V3 k, double angle) {
    // The axis must already have length 1, otherwise the result also scales and skews. Callers
    // divide by the length first.
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    M34 r;
    r.m[0][0] = t * k.x * k.x + c;
    r.m[0][1] = t * k.x * k.y - s * k.z;
    r.m[0][2] = t * k.x * k.z + s * k.y;
    r.m[1][0] = t * k.x * k.y + s * k.z;
    r.m[1][1] = t * k.y * k.y + c;
    r.m[1][2] = t * k.y * k.z - s * k.x;
    r.m[2][0] = t * k.x * k.z - s * k.y;
    r.m[2][1] = t * k.y * k.z + s * k.x;
    r.m[2][2] = t * k.z * k.z + c;
    return r;
}

M34 readMatrix(u32 at) {
    M34 r;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) r.m[i][j] = rdf(at + 16 * i + 4 * j);
    return r;
}
void writeMatrix(u32 at, const M34& a) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) wrf(at + 16 * i + 4 * j, static_cast<float>(a.m[i][j]));
}

// ---- State (guest threads only) ----

struct Fresh {
    // Kept per instance: the model and the hash of its joint matrices as they stood after the last
    // change. A match means the game has not rewritten them since.
    u32 model = 0;
    u64 hash = 0;
};
std::unordered_map<u32, Fresh> gFresh;

// One spring per instance. current and previous are the neck's last two positions, d is the head's
// offset from rest and v is that offset's change per frame.
struct WobbleState {
    u32 model = 0;
    u32 frame = 0xFFFFFFFF;
    bool initialised = false;
    V3 current, previous, d, v;
};
std::unordered_map<u32, WobbleState> gWobble;

// Written by the 65-joint model in applyHeroJoints and read by scaleCarriedModel, so the carried
// device flattens along the same axis as its carrier.
V3 gPaperAxis{0, 0, 1};
u32 (*gFrameSource)() = &frame::guestFrameCount;
std::vector<JointCallback> gCallbacks;

// The joint matrices of n joints lie in the plausible guest window as a whole.
bool jointsOk(u32 joints, u32 n) { return plausibleGuestPointer(joints) && plausibleRange(joints, u64{n} * 48); }

// The body transform's 3x3 part: paper flattening along the axis, then the body scale.
M34 bodyScale(const TamroLooks& l, const V3* axis) {
    M34 c;
    // Along the axis 1 - 0.94 = 0.06 of the thickness remains; directions across it keep their
    // size. Without a usable axis the flattening is skipped and only the scale applies.
    if (l.paper && axis) c = outer(*axis, *axis, -0.94);
    if (l.bodyScale != 1.0f)
        for (auto& row : c.m)
            for (int j = 0; j < 3; j++) row[j] *= l.bodyScale;
    return c;
}

// The wobble spring of one instance, advanced once per game frame.
void runSpring(WobbleState& w, V3 neck, u32 frame) {
    // On first use, or when the neck jumps more than 120 units, the spring restarts at rest.
    // Otherwise a teleport would read as a huge acceleration and fling the head.
    if (!w.initialised || length(neck - w.current) > 120) {
        w.initialised = true;
        w.previous = w.current = neck;
        w.d = w.v = V3{};
        w.frame = frame;
        return;
    }
    // An instance can come through several times in one frame; stepping again would make the
    // wobble's speed depend on that.
    if (frame == w.frame) return;
    w.frame = frame;
    // The second difference of the neck position is its acceleration, so steady movement gives 0.
    // For neck x of 0, 0, 10 it is 10, which makes v and d -16: the head lags behind. If the neck
    // then stays at 10, a is -10, v becomes 4.8 and d returns to -11.2.
    const V3 a = neck - w.current * 2 + w.previous;
    w.previous = w.current;
    w.current = neck;
    // v is updated from the old d, and d then from the new v. This order keeps the oscillation
    // from gaining energy.
    w.v = w.v - w.d * 0.16 - w.v * 0.14 - a * 1.6;
    w.d = w.d + w.v;
    const double len = length(w.d);
    if (len > 80) w.d = w.d * (80 / len);
}

} // namespace

u64 jointMatrixHash(u32 joints, u32 count) {
    u64 h = 0xCBF29CE484222325ull;
    // With a count of 0 the guest address is never translated and the start value comes back. Each
    // matrix is 48 bytes, hence six words per joint.
    const u8* p = count ? hostp(joints) : nullptr;
    for (u32 i = 0; i < count * 6; i++) {
        u64 w;
        std::memcpy(&w, p + 8 * i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    return h;
}

Vec3f paperAxis() {
    return {static_cast<float>(gPaperAxis.x), static_cast<float>(gPaperAxis.y), static_cast<float>(gPaperAxis.z)};
}

void registerJointCallback(JointCallback callback) {
    if (callback) gCallbacks.push_back(callback);
}

void scaleCarriedModel(u32 joints, u32 count) {
    const TamroLooks l = tamroLooks();
    if ((l.bodyScale == 1.0f && !l.paper) || count == 0 || !jointsOk(joints, count)) return;
    // The pivot is read before the loop overwrites the root matrix. All joints get the same B, so
    // the device keeps its shape apart from the scale and flattening.
    const M34 B = about(bodyScale(l, &gPaperAxis), readMatrix(joints).translation());
    for (u32 i = 0; i < count; i++) writeMatrix(joints + 48 * i, mul(B, readMatrix(joints + 48 * i)));
}

void applyHeroJoints(u32 instance) {
    if (!plausibleRange(instance, 24)) return;
    const u32 model = rd32(instance + 4), joints = rd32(instance + 20);
    if (!plausibleRange(model, 12) || !plausibleGuestPointer(joints)) return;
    const HeroModelInfo& info = analyseHeroModel(model);
    if (info.carried) {
        scaleCarriedModel(joints, info.jointCount);
        return;
    }
    if (!info.heroLike) return;
    const u32 n = info.jointCount;
    if (n == 0 || n > 512 || !jointsOk(joints, n)) return;
    const TamroLooks l = tamroLooks();

    // Clearing must come before the reference below is taken, as it would leave that reference
    // dangling. Springs lost here simply restart at rest.
    if (gWobble.size() > 256) gWobble.clear();
    WobbleState& w = gWobble[instance];
    // An instance address can be reused for another model, whose neck has nothing to do with the
    // old spring.
    if (w.model != model) {
        w = WobbleState{};
        w.model = model;
    }
    // The whole pose is copied first, so the pivots and axes below come from the unchanged
    // matrices.
    std::vector<M34> m(n);
    for (u32 i = 0; i < n; i++) m[i] = readMatrix(joints + 48 * i);

    bool hasHead = false;
    M34 H;
    if (info.neck >= 0 && static_cast<u32>(info.neck) < n) {
        const V3 neck = m[info.neck].translation();
        const u32 headRoot = info.headRoot >= 0 && static_cast<u32>(info.headRoot) < n ? info.headRoot : info.neck;
        // W points from the neck to the head's root joint. If both are the same joint or nearly
        // coincide, +Y stands in, which avoids dividing by zero.
        V3 W = m[headRoot].translation() - neck;
        const double wl = length(W);
        W = wl > 0.001 ? W * (1 / wl) : V3{0, 1, 0};
        M34 S0;
        if (l.headScale != 1.0f)
            for (int i = 0; i < 3; i++) S0.m[i][i] = l.headScale;
        M34 M = S0;
        if (l.wobble) {
            runSpring(w, neck, gFrameSource());
            const double t = dot(w.d, W);
            // The part of the offset along W stretches or squashes the head. At strength 1, t =
            // -16 gives 1 - 0.192 = 0.808; beyond 25 either way the limit of 0.3 holds.
            const double s = 1 + std::clamp(0.012 * l.wobbleStrength * t, -0.3, 0.3);
            M34 S = outer(W, W, s - 1);
            // The rest of the offset lies across W and tilts the head towards it, since cross(W,
            // p) is the axis that turns W to p. At strength 1, an offset of 10 tilts by 0.22
            // radians, and 0.75 is the most.
            const V3 p = w.d - W * t;
            const double pl = length(p);
            if (pl > 0.001) {
                const V3 k = cross(W, p * (1 / pl));
                const double kl = length(k);
                if (kl > 1e-4) S = mul(rotation(k * (1 / kl), std::min(0.75, 0.022 * l.wobbleStrength * pl)), S);
            }
            // Head size applies first, then the stretch, then the tilt. All of it is taken about
            // the neck below, so the neck joint itself does not move.
            M = mul(S, S0);
            hasHead = true;
        } else {
            hasHead = l.headScale != 1.0f;
        }
        H = about(M, neck);
    }

    bool hasBody = false;
    M34 B;
    if (l.bodyScale != 1.0f || l.paper) {
        // The third column of the root joint's matrix is its local Z axis, used as the facing
        // direction.
        V3 a{m[0].m[0][2], m[0].m[1][2], m[0].m[2][2]};
        const double al = length(a);
        const bool axis = al > 1e-4;
        if (axis) {
            a = a * (1 / al);
            if (n == 65) gPaperAxis = a;
        }
        B = about(bodyScale(l, axis ? &a : nullptr), m[0].translation());
        hasBody = true;
    }
    if (!hasHead && !hasBody) return;
    for (u32 i = 0; i < n; i++) {
        const bool head = hasHead && i < info.headJoints.size() && info.headJoints[i];
        // The head change comes before the body change, so the body scale and flattening carry the
        // altered head along. Without a body change B is still the identity, and the product is
        // the head change alone.
        if (head) writeMatrix(joints + 48 * i, mul(B, mul(H, m[i])));
        else if (hasBody) writeMatrix(joints + 48 * i, mul(B, m[i]));
    }
}

void hookJointScale(Ctx& c) {
    const bool active = jointOptionsActive();
    // With no option active and no callback registered, or with the viewer open, the matrices are
    // neither hashed nor changed.
    if ((!active && gCallbacks.empty()) || viewer::isOpen()) {
        callOriginal(c, "fn_80058850");
        return;
    }
    const u32 instance = c.r[3];
    u32 model = 0, joints = 0;
    if (plausibleRange(instance, 24)) {
        model = rd32(instance + 4);
        joints = rd32(instance + 20);
    }
    const u32 n = plausibleRange(model, 12) ? rd16(model + 8) : 0;
    if (n >= 1 && n <= 512 && jointsOk(joints, n)) {
        if (gFresh.size() > 1024) gFresh.clear();
        Fresh& entry = gFresh[instance];
        // Without this check, a second call on the same matrices would apply the change again: a
        // scale of 1.5 would become 2.25.
        if (entry.model != model || jointMatrixHash(joints, n) != entry.hash) {
            if (active) applyHeroJoints(instance);
            for (JointCallback cb : gCallbacks) cb(c, instance, model, joints, n);
            entry.model = model;
            // Hashed last because the callbacks may change the matrices too. A hash taken earlier
            // would make the altered set look fresh on the next call.
            entry.hash = jointMatrixHash(joints, n);
        }
    }
    callOriginal(c, "fn_80058850");
}

HLE_AS(hookJointScale, "fn_80058850");

namespace testing {
void resetHeroAppearance() {
    gFresh.clear();
    gWobble.clear();
    gCallbacks.clear();
    gPaperAxis = {0, 0, 1};
    gFrameSource = &frame::guestFrameCount;
}
void setAppearanceFrameSource(u32 (*source)()) { gFrameSource = source ? source : &frame::guestFrameCount; }
} // namespace testing

} // namespace recomp
