// Widescreen: the target aspect and the widescreen factor (4/3 over the display aspect), the
// field-of-view scale, the culling-plane hook that widens what the game considers visible, and the
// scopes through which the HUD and 2D hooks tell the GX replacements where each 2D draw belongs.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// ---- Aspect, factor and projection ----

// The --aspect value when above 0, else the aspect table's entry for video.aspect (0: the window's).
float targetAspect();
// Tells the graphics layer 4:3 or widescreen for the target aspect, when that changed, and the fixed
// ratio it draws the picture at (main thread).
void applyAspectMode();
// Recomputes the factor, the FOV scale and the HUD widening (main thread, once per display frame).
void updateWidescreenFactor();
// The shadow-caster pass draws from the light's camera: the culling hook leaves the camera alone.
void suspendWidescreenProjection(bool on);
// Host replacement of the camera's culling-plane set-up "fn_80008D58".
void hookProjection(Ctx& c);

// The values themselves; the GX replacements read them through recomp::widescreenFactor() and the
// other queries of gx_hle.h, which tests may override.
namespace ws {
// 1 at 4:3, below 1 on a wider display.
float factor();
// The factor is below 0.9999 or the FOV scale is not 1.
bool projectionWidened();
// The factor by which a perspective projection of vertical scale x is widened for the FOV scale.
float horizontalFovScale(float x);
// video.fov_scale clamped to 0.5 .. 2.
float fovScale();
// video.hud_keep_4x3 is off.
bool hudWidening();
// --ws-backgrounds: 0 pillarbox, 1 stretch, 2 zoom.
int backgroundsMode();
// A two-player half view (x 0 or 320, width 320, each within 1) with two-player mode active.
bool isCoopHalfViewport(float x, float width);

// ---- HUD and 2D scopes ----

s32 hudAnchorTop();
s32 currentEdgeAnchor();
bool inEdgeAnchoredScope();
bool inFullWidthScope();
bool hudPassFlag();
// How far the display reaches beyond the 4:3 area on each side, in 640-unit coordinates, plus 2.
s32 edgeMargin();
} // namespace ws

// Scope operations of the HUD hooks (also used by the co-op HUD and mirror mode). Each push is
// popped on every way out of the hook that pushed it.
void pushHudScope(s32 offset);
void popHudScope();
void pushEdgeAnchor(s32 anchor); // -1 left, 0 centre, 1 right, 2 the side the draw lies on
void popEdgeAnchor();
void pushEdgeSuppress();
void popEdgeSuppress();
void beginFullWidthScope();
void endFullWidthScope();

// The HUD and 2D hooks.
void hookScannerScreen(Ctx& c);
void hookScannerNoise(Ctx& c);
void hookViewSetup(Ctx& c);
void hookEventPortrait(Ctx& c);
void hookPortraitTexturePass(Ctx& c);
void hookScannerMapScene(Ctx& c);
void hookRoomName(Ctx& c);
void hookHealthMeter(Ctx& c);
void hookIrisWipe(Ctx& c);
void hookScreenDraw(Ctx& c);
void hookPictureDraw(Ctx& c);
void hookFillBox(Ctx& c);

namespace testing {
// Replaces the render size asked in window mode (null: the graphics layer's).
void setRenderSizeSource(void (*source)(u32* width, u32* height));
// Back to start-up: factor 1, nothing applied, every scope closed, latches cleared.
void resetWidescreen();
} // namespace testing

} // namespace recomp
