// The doorway portal fix: the portal rectangle computed with the widened projection, and again from
// the near-plane-clipped doorway when the doorway straddles the camera's near plane.
#include "recomp/patches/portal_fix.h"

#include "port/settings/settings.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace recomp {

namespace {

// Recomputes the screen rectangle of a doorway around the game's own routine. hookPortal first
// scales two rows of the portal camera's matrix in guest memory, then runs the original, then lets
// portalNearPlaneFix overwrite the output when some but not all doorway corners are behind the
// near plane. That last step reads the same matrix, so the widening has to come before it. The
// on/off choice comes from an environment override or, without one, from the user's settings.
constexpr u32 kPortalCamera = 0x803A3C98;
constexpr u32 kMainCamera = 0x803A3820;
constexpr u32 kMatrix = 0x258;

// Outer empty: the environment was not read yet. Inner empty: it names no override, so the setting
// decides.
std::optional<std::optional<bool>> gOverride; // read at first use

bool fixOn() {
    if (!gOverride) gOverride = env::settingOverride(env::get("TK_PORTAL_FIX"));
    if (*gOverride) return **gOverride;
    return port::settings().enhancements.portal_clip_fix;
}

struct Vec2 {
    double x, y;
};

// The clamp comes before the cast because a double outside the 16-bit range has no defined
// conversion: 100.7 gives 100, 1e9 gives 30000.
s16 toRectWord(double v) { return static_cast<s16>(std::clamp(std::floor(v), -30000.0, 30000.0)); }

// Widens the portal camera's matrix rows 0 and 1 as the GX replacements widen the picture, while
// the main camera shows a full view (or a two-player half view).
void widenPortalMatrix(GuestWordGuard& words) {
    static const u32 main = VA(kMainCamera);
    static const u32 portal = VA(kPortalCamera);
    if (!main || !portal || !projectionWidened()) return;
    // The European release keeps both viewport fields 12 bytes further on.
    const bool eu = isEuropean();
    const u32 x = rd32(main + (eu ? 0x1F8 : 0x1EC));
    const u32 width = rd32(main + (eu ? 0x200 : 0x1F4));
    if (!((x == 0 && width >= 640) || isCoopHalfViewport(static_cast<float>(x), static_cast<float>(width)))) return;
    // Degrees to radians; 1 / tan(m / 2) is the projection's scale, 1.0 for 90 degrees. An angle
    // of 0 would divide by zero, so c stays 1 then.
    const double m = static_cast<double>(rdf(main + 0x90)) * 3.1415927 / 180.0;
    const float c = m > 0 ? horizontalFovScale(static_cast<float>(1.0 / std::tan(m / 2))) : 1.0f;
    const float d = widescreenFactor() * c;
    if (c == 1.0f && d == 1.0f) return;
    for (int col = 0; col < 4; col++) {
        const u32 r0 = portal + kMatrix + 4 * col, r1 = portal + kMatrix + 16 + 4 * col;
        words.setFloat(r0, rdf(r0) * d);
        words.setFloat(r1, rdf(r1) * c);
    }
}

} // namespace

void portalNearPlaneFix(Ctx& c, u32 doorway, u32 out, u32 clip) {
    if (!fixOn()) return;
    static const u32 roomVisible = guestSymbol("fn_8001B278");
    static const u32 corners = guestSymbol("fn_80018238");
    static const u32 portal = VA(kPortalCamera);
    if (!portal) return;
    // A nonzero low byte in the result keeps the game's rectangle.
    if ((callGuestSaved(c, roomVisible, {rd32(doorway + 4)}) & 0xFF) != 0) return;
    // Four corners of three floats, 48 bytes, allocated once and reused by later calls.
    static const u32 buffer = hleAlloc(48, 32);
    callGuestSaved(c, corners, {doorway, buffer});

    double M[4][4];
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < 4; k++) M[j][k] = rdf(portal + kMatrix + 16 * j + 4 * k);
    double clipped[4][4]; // cx, cy, cz, cw per corner
    int behind = 0;
    for (int i = 0; i < 4; i++) {
        const double p[3] = {rdf(buffer + 12 * i), rdf(buffer + 12 * i + 4), rdf(buffer + 12 * i + 8)};
        for (int j = 0; j < 4; j++) clipped[i][j] = M[j][0] * p[0] + M[j][1] * p[1] + M[j][2] * p[2] + M[j][3];
        // In clip space a point is behind the near plane when cz + cw is negative.
        behind += clipped[i][2] + clipped[i][3] < 0;
    }
    // With no corner behind there is nothing to clip, and with all four behind nothing is left to
    // project.
    if (behind == 0 || behind == 4) return;

    const s16 vx0 = static_cast<s16>(rd16(portal)), vy0 = static_cast<s16>(rd16(portal + 2));
    const s16 vx1 = static_cast<s16>(rd16(portal + 4)), vy1 = static_cast<s16>(rd16(portal + 6));
    const Vec2 g{static_cast<double>(vx0), static_cast<double>(vy0)};
    // Half the viewport's size: for x from 0 to 640, cx / w = 0 lands on 320. The y axis is
    // flipped, so cy / w = 1 is the top edge.
    const Vec2 e{(vx1 - vx0) * 0.5, (vy1 - vy0) * 0.5};
    Vec2 lo{1e30, 1e30}, hi{-1e30, -1e30};
    auto add = [&](double cx, double cy, double cw) {
        // Keeps the division finite when a point lies at the camera plane.
        const double w = std::max(cw, 0.000001);
        const Vec2 s{(cx / w + 1) * e.x + g.x, (1 - cy / w) * e.y + g.y};
        lo = {std::min(lo.x, s.x), std::min(lo.y, s.y)};
        hi = {std::max(hi.x, s.x), std::max(hi.y, s.y)};
    };
    for (int i = 0; i < 4; i++) {
        if (clipped[i][2] + clipped[i][3] >= 0) add(clipped[i][0], clipped[i][1], clipped[i][3]);
    }
    for (int i = 0; i < 4; i++) {
        // All six corner pairs are tried, so the corner order does not matter; a diagonal's
        // crossing lies inside the clipped outline and cannot enlarge the box.
        for (int k = i + 1; k < 4; k++) {
            const double oi = clipped[i][2] + clipped[i][3], ok = clipped[k][2] + clipped[k][3];
            if ((oi < 0) == (ok < 0)) continue;
            // Fraction of the way from i to k where cz + cw reaches 0: oi = -1 and ok = 3 give
            // 0.25. The signs differ here, so the divisor is not 0.
            const double t = oi / (oi - ok);
            const double w = clipped[i][3] + (clipped[k][3] - clipped[i][3]) * t;
            add(clipped[i][0] + (clipped[k][0] - clipped[i][0]) * t, clipped[i][1] + (clipped[k][1] - clipped[i][1]) * t, w);
        }
    }
    const s16 x0 = toRectWord(lo.x - 1), y0 = toRectWord(lo.y - 1), x1 = toRectWord(hi.x + 1), y1 = toRectWord(hi.y + 1);
    const s16 cx0 = static_cast<s16>(rd16(clip)), cy0 = static_cast<s16>(rd16(clip + 2));
    const s16 cx1 = static_cast<s16>(rd16(clip + 4)), cy1 = static_cast<s16>(rd16(clip + 6));
    // Stays all zero when the doorway and the clip rectangle share no area.
    s16 r[4] = {0, 0, 0, 0};
    if (cx1 >= x0 && cy1 >= y0 && x1 >= cx0 && y1 >= cy0) {
        const s16 a = std::max(x0, cx0), b = std::max(y0, cy0), cc = std::min(x1, cx1), d = std::min(y1, cy1);
        if (cc > a && d > b) {
            r[0] = a;
            r[1] = b;
            r[2] = cc;
            r[3] = d;
        }
    }
    for (int i = 0; i < 4; i++) wr16(out + 2 * i, static_cast<u16>(r[i]));
}

void hookPortal(Ctx& c) {
    // Read before the original runs, since a call may overwrite these argument registers.
    const u32 doorway = c.r[3], out = c.r[4], clip = c.r[5];
    GuestWordGuard words;
    widenPortalMatrix(words);
    callOriginal(c, "fn_8001333C");
    portalNearPlaneFix(c, doorway, out, clip);
}

HLE_AS(hookPortal, "fn_8001333C");

namespace testing {
void resetPortalFix() { gOverride.reset(); }
} // namespace testing

} // namespace recomp
