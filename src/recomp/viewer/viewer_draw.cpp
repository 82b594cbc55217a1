// The viewer's camera, backdrop and model passes, drawn by the game's own functions through its GX calls.
#include "recomp/viewer/viewer.h"

#include "easel/gx/easel_gx.h"
#include "recomp/gx/gx_hle.h"

#include <algorithm>
#include <cmath>

namespace recomp::viewer {
namespace {

// Turns the viewer's state into a camera, then draws a backdrop and the loaded models by calling
// the game's own code. Matrices, colours and a light go into fixed guest addresses first, because
// the called functions take them by address. computeCamera has to run before the model passes,
// which read kProjection and kViewMatrix. drawModels chooses filled, ghost and wire passes, and
// these go through drawMdlModels to the room and Bmd models. Passes that borrow the game's globals
// save them, put the viewer's values in, draw, and write the old values back.
constexpr u32 kBackdropProjection = 0x81810000;
// The slots are packed: sixteen projection floats end at 0x40, and twelve matrix floats end at
// 0x70, where the colours begin. A longer array would overwrite its neighbour.
constexpr u32 kIdentityMatrix = 0x81810040;
constexpr u32 kBackdropColour = 0x81810070;
constexpr u32 kGhostColour = 0x81810074;
constexpr u32 kAmbientColour = 0x81810078;
constexpr u32 kHeadlightColour = 0x8181007C;
constexpr u32 kLight = 0x81810200;

void storeFloats(u32 at, std::span<const float> v) {
    for (size_t i = 0; i < v.size(); ++i) wrf32(at + 4 * static_cast<u32>(i), v[i]);
}

// Copies whole words from low to high addresses, so a length that is not a multiple of four is
// rounded up: 6 copies 8 bytes.
void copyGuest(u32 dst, u32 src, u32 n) {
    for (u32 i = 0; i < n; i += 4) wr32(dst + i, rd32(src + i));
}

void extWire(u8 e, u32 c) { easel_gx_set_option50(e, c); }
void extNoCull(u8 on) { easel_gx_set_option51(on); }
void extBias(float a, float b, float cc, float d, float e) { easel_gx_set_option1000(a, b, cc, d, e); }
void extUntextured(s32 on) { setGxViewerMode(on); }
void capture(std::string path, s32 downscale, CaptureCallback cb) { requestFrameCapture(std::move(path), downscale, std::move(cb)); }

struct RoomGlobals {
    u32 viewMatrix = 0, switchA = 0, switchB = 0, switchC = 0;
};
// The addresses are looked up on the first call and kept, so usData must be ready to answer by
// then.
const RoomGlobals& roomGlobals() {
    static const RoomGlobals g{usData(0x803A4168), usData(0x804D8230), usData(0x804D81B4), usData(0x804D81B6)};
    return g;
}

} // namespace

// Returns the table by reference, so an entry replaced here takes effect for the later draws and
// captures that call through it.
Extensions& extensions() {
    static Extensions e{extWire, extNoCull, extBias, extUntextured, capture};
    return e;
}

// Integer and float arguments travel in separate lists, so a call that takes floats alone, such as
// GXSetViewport, passes an empty first list.
void gx(Ctx& c, const char* name, std::initializer_list<u32> ints, std::initializer_list<float> floats) {
    callGame(c, gameFunction(name), ints, floats);
}

// Channels are truncated, so 0.5 becomes 127. They are masked rather than clamped, so callers must
// keep them within 0 to 1. With opaque set, rgba[3] is not read and three floats are enough.
u32 packColour(const float* rgba, bool opaque) {
    auto ch = [](float v) { return static_cast<u32>(static_cast<s32>(v * 255.0f)) & 0xFF; };
    return ch(rgba[0]) << 24 | ch(rgba[1]) << 16 | ch(rgba[2]) << 8 | (opaque ? 0xFFu : ch(rgba[3]));
}

// Unlike packColour this clamps: 0.5 gives 0x7F7F7FFF, and a level of 3 gives full white.
u32 greyColour(float level) {
    const u32 v = level > 1.0f ? 255u : static_cast<u32>(std::max(level, 0.0f) * 255.0f);
    return v << 24 | v << 16 | v << 8 | 0xFF;
}

// Mode 0 orbits the centre; other modes fly from flyPos. Both end in one forward vector, from
// which the view matrix is built the same way.
CameraSetup cameraSetup(const ViewerState& s) {
    CameraSetup cam;
    const float R = s.radius;
    Vec3 f{};
    if (s.cameraMode == 0) {
        // At distance 1 the eye stands 2.5 radii away; a radius of 100 gives 250.
        const float d = R * 2.5f * s.distance;
        for (int a = 0; a < 3; ++a) cam.eye[a] = s.centre[a];
        cam.eye[0] += d * std::sin(s.yaw) * std::cos(s.pitch);
        cam.eye[1] += d * std::sin(s.pitch);
        cam.eye[2] += d * std::cos(s.yaw) * std::cos(s.pitch);
        Vec3 v{s.centre[0] - cam.eye[0], s.centre[1] - cam.eye[1], s.centre[2] - cam.eye[2]};
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // An eye exactly on the centre gives a zero vector here instead of a division by zero.
        for (int a = 0; a < 3; ++a) f[a] = len > 0 ? v[a] / len : 0.0f;
        // With radius 100 and d 250 the near plane is min(5, 50), so 5. At d 125 the second term
        // is -75, and the floor of 0.001 d gives 0.125, which keeps the plane in front of the eye.
        cam.nearZ = std::max(0.001f * d, std::min(0.05f * R, d - 2.0f * R));
        cam.farZ = (d + R) * 4.0f;
    } else {
        cam.eye = s.flyPos;
        // Yaw 0 looks down -z as in orbit mode, but the signs differ: positive pitch looks up
        // here, while in orbit it lifts the eye and looks down.
        f = {std::cos(s.pitch) * std::sin(s.yaw), std::sin(s.pitch), -std::cos(s.yaw) * std::cos(s.pitch)};
        cam.nearZ = std::clamp(0.01f * R, 0.001f, 2.0f);
        Vec3 v{s.flyPos[0] - s.centre[0], s.flyPos[1] - s.centre[1], s.flyPos[2] - s.centre[2]};
        const float dist = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // Distance plus radius reaches the far side of the model's sphere, and the factor leaves
        // room beyond it.
        cam.farZ = std::max(20000.0f, (dist + R) * 1.5f);
    }
    cam.forward = f;
    // Looking straight up or down leaves no horizontal length, so the floor keeps the next
    // division finite.
    const float m = std::max(std::sqrt(f[0] * f[0] + f[2] * f[2]), 1e-6f);
    // The side vector has no y part, so the camera never rolls. Up is side cross forward; for
    // forward (0, 0, -1) they come out as (1, 0, 0) and (0, 1, 0).
    const Vec3 sd{-f[2] / m, 0.0f, f[0] / m};
    const Vec3 u{-sd[2] * f[1], sd[2] * f[0] - sd[0] * f[2], sd[0] * f[1]};
    auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    // The rows are side, up and negated forward, so points ahead get a negative z. The last column
    // moves the eye to the origin.
    cam.view = {sd[0], 0.0f,  sd[2], -dot(sd, cam.eye), u[0], u[1], u[2], -dot(u, cam.eye),
                -f[0], -f[1], -f[2], dot(f, cam.eye)};
    const float n = cam.nearZ, fa = cam.farZ;
    // 2.1445069 is the cotangent of 25 degrees, a 50 degree vertical view, and the x scale is
    // three quarters of it for 4:3. Depth over w runs from -1 at the near plane to 0 at the far
    // plane. The fit in refit uses the same scale, so the two must change together.
    cam.projection = {1.6083802f, 0, 0, 0, 0, 2.1445069f, 0, 0, 0, 0, -n / (fa - n), -fa * n / (fa - n), 0, 0, -1, 0};
    return cam;
}

void computeCamera() {
    const CameraSetup cam = cameraSetup(state());
    storeFloats(kProjection, cam.projection);
    storeFloats(kViewMatrix, cam.view);
}

void drawBackdrop(Ctx& c) {
    const ViewerState& s = state();
    // Maps x 0..640 to -1..1 and y 0..480 to 1..-1, so the quad is given in pixels from the top
    // left. The z row stays zero, which puts every corner at far depth whatever its z.
    std::array<float, 16> ortho{};
    ortho[0] = 0.003125f;
    ortho[3] = -1.0f;
    ortho[5] = -0.0041666669f;
    ortho[7] = 1.0f;
    ortho[15] = 1.0f;
    storeFloats(kBackdropProjection, ortho);
    storeFloats(kIdentityMatrix, kIdentity34);
    wr32(kBackdropColour, packColour(s.backdrop.data(), true));
    gx(c, "GXSetProjection", {kBackdropProjection, 1});
    gx(c, "GXSetViewport", {}, {0, 0, 640, 480, 0.0f, 1.0f});
    gx(c, "GXSetScissor", {0, 0, 640, 480});
    gx(c, "GXLoadPosMtxImm", {kIdentityMatrix, 0});
    gx(c, "GXSetCurrentMtx", {0});
    gx(c, "GXSetNumChans", {1});
    // Lighting is off and the colour comes from the material register, so the vertices need
    // positions alone.
    gx(c, "GXSetChanCtrl", {4, 0, 0, 0, 0, 0, 2});
    gx(c, "GXSetChanMatColor", {4, kBackdropColour});
    gx(c, "GXSetNumTexGens", {0});
    gx(c, "GXSetNumTevStages", {1});
    gx(c, "GXSetNumIndStages", {0});
    gx(c, "GXSetTevDirect", {0});
    gx(c, "GXSetTevOrder", {0, 0xFF, 0xFF, 4});
    gx(c, "GXSetTevOp", {0, 4});
    gx(c, "GXSetBlendMode", {0, 1, 0, 0});
    gx(c, "GXSetAlphaCompare", {7, 0, 0, 7, 0});
    // The comparison always passes and depth is written, so the quad also resets the depth buffer
    // to far for the models drawn after it.
    gx(c, "GXSetZMode", {1, 7, 1});
    gx(c, "GXSetCullMode", {0});
    gx(c, "GXSetColorUpdate", {1});
    gx(c, "GXSetAlphaUpdate", {0});
    gx(c, "GXSetDstAlpha", {0, 0});
    gx(c, "GXSetZCompLoc", {1});
    gx(c, "GXSetFog", {0, kBackdropColour}, {0.0f, 0.0f, 0.0f, 0.0f});
    gx(c, "GXClearVtxDesc");
    gx(c, "GXSetVtxDesc", {9, 1});
    gx(c, "GXSetVtxAttrFmt", {0, 9, 1, 4, 0});
    // Four vertices of three floats are promised here; the loop below must write exactly twelve
    // words, matching the vertex format set above.
    gx(c, "GXBegin", {0x80, 0, 4});
    // The write-gather pipe; the next GX call closes the draw.
    static constexpr float kQuad[4][3] = {{0, 0, -0.999f}, {640, 0, -0.999f}, {640, 480, -0.999f}, {0, 480, -0.999f}};
    for (const auto& v : kQuad)
        for (float x : v) wr32(0xCC008000, bits32(x));
}

// Needed after drawBackdrop, which leaves its pixel projection loaded, and again after the ghost
// layer's calls.
void setViewerProjection(Ctx& c) {
    gx(c, "GXSetProjection", {kProjection, 0});
    gx(c, "GXSetViewport", {}, {0, 0, 640, 480, 0.0f, 1.0f});
    gx(c, "GXSetScissor", {0, 0, 640, 480});
}

// Wire mode 0 draws filled models, 1 adds lines over them, and 2 draws lines alone. The ghost
// layer belongs to the filled pass.
void drawModels(Ctx& c) {
    ViewerState& s = state();
    Extensions& ext = extensions();
    ext.noCull(s.backFaces ? 1 : 0);
    const bool anyMdl = std::any_of(s.models.begin(), s.models.end(), [](const LoadedModel& m) { return m.kind == ModelKind::Mdl; });
    // Both buffers must exist, since their addresses are handed to the game; otherwise the models
    // are drawn plainly.
    const bool ghostLayer = s.ghostEffects && s.ghostModel && anyMdl && s.ghostHalfBuffer != 0 && s.ghostBuffer != 0;
    if (s.wireMode != 2) {
        // Offsets the filled surfaces' depth so that lines on the same surfaces can be told apart
        // from them.
        if (s.wireMode == 1) ext.depthBias(8.0f, 2.0f, 8.0f, 2.0f, 0.0f);
        if (ghostLayer) {
            // These two game words point at the viewer's buffers during the layer calls and get
            // their old values back before the room models are drawn.
            const u32 w0 = usData(0x804D86B8), w1 = usData(0x804D86BC);
            const u32 old0 = rd32(w0), old1 = rd32(w1);
            wr32(w0, s.ghostHalfBuffer);
            wr32(w1, s.ghostBuffer);
            callGame(c, usFunction(0x8005F518));
            gx(c, "GXSetAlphaUpdate", {1});
            callGame(c, usFunction(0x8005831C), {1});
            callGame(c, usFunction(0x8005832C), {1});
            drawMdlModels(c, true);
            callGame(c, usFunction(0x8005DF84));
            callGame(c, usFunction(0x8005831C), {1});
            callGame(c, usFunction(0x8005832C), {1});
            gx(c, "GXSetDstAlpha", {0, 0});
            callGame(c, usFunction(0x8005F498));
            callGame(c, usFunction(0x8005F5B0));
            callGame(c, usFunction(0x8005F280));
            gx(c, "GXSetAlphaUpdate", {0});
            wr32(w0, old0);
            wr32(w1, old1);
            // The ghost pass of drawMdlModels skips room and Bmd models, so they are drawn here,
            // after the layer is finished.
            setViewerProjection(c);
            drawRoomModels(c, 0);
            drawBmdModels(c);
            drawRoomModels(c, 1);
        } else {
            drawMdlModels(c, false);
        }
        if (s.wireMode == 1) ext.depthBias(0, 0, 0, 0, 0);
    }
    if (s.wireMode != 0) {
        const u32 colour = packColour(s.wireColour.data(), false);
        ext.wireframe(1, colour);
        drawMdlModels(c, false);
        ext.wireframe(0, colour);
    }
    ext.noCull(0);
}

void drawMdlModels(Ctx& c, bool ghostPass) {
    ViewerState& s = state();
    setViewerProjection(c);
    gx(c, "GXSetZMode", {1, 3, 1});
    extensions().untextured(s.textures ? 0 : 1);
    // The game's camera matrix is twelve words here. It is swapped for the viewer's during the Mdl
    // draws and restored before the room models.
    const u32 camera = usData(0x803A3820) + 0x18C;
    std::array<u32, 12> saved{};
    for (u32 i = 0; i < 12; ++i) saved[i] = rd32(camera + 4 * i);
    copyGuest(camera, kViewMatrix, 48);
    // Just the low byte of the result is kept, and it is passed back after the loop to restore the
    // setting.
    const u32 kept = callGame(c, usFunction(0x8005C2C0)) & 0xFF;
    callGame(c, usFunction(0x8005C2B8), {1});
    for (const LoadedModel& m : s.models)
        if (m.kind == ModelKind::Mdl) drawMdlModel(c, m, ghostPass);
    callGame(c, usFunction(0x8005C2B8), {kept});
    for (u32 i = 0; i < 12; ++i) wr32(camera + 4 * i, saved[i]);
    if (!ghostPass) {
        drawRoomModels(c, 0);
        drawBmdModels(c);
        drawRoomModels(c, 1);
    }
    extensions().untextured(0);
}

void drawMdlModel(Ctx& c, const LoadedModel& m, bool ghostPass) {
    const ViewerState& s = state();
    // Each of the eight texture coordinates takes its own input set through identity matrices, so
    // generators left by an earlier draw do not bend the textures.
    for (u32 i = 0; i < 8; ++i) gx(c, "GXSetTexCoordGen2", {i, 1, 4 + i, 60, 0, 125});
    callGame(c, usFunction(0x80059710), {m.model, kViewMatrix});
    if (ghostPass) {
        wr32(kGhostColour, packColour(s.ghostColour.data(), false));
        const u32 a = static_cast<u32>(std::clamp(s.ghostAlpha, 0.0f, 1.0f) * 255.0f);
        callGame(c, usFunction(0x8005DB10));
        callGame(c, usFunction(0x800581E8), {kGhostColour});
        gx(c, "GXSetDstAlpha", {1, a});
        callGame(c, usFunction(0x8005832C), {1});
        callGame(c, usFunction(0x80059C54), {m.model});
        // The colour and destination alpha are set again so the second draw does not depend on
        // what the first left behind.
        callGame(c, usFunction(0x800581E8), {kGhostColour});
        gx(c, "GXSetDstAlpha", {1, a});
        callGame(c, usFunction(0x8005832C), {1});
        callGame(c, usFunction(0x80059F6C), {m.model});
        gx(c, "GXSetDstAlpha", {1, 255});
        return;
    }
    // This word is zero for the plain draw and then restored. The ghost branch has returned by now
    // and does not touch it.
    const u32 word = usData(0x804D07C8);
    const u32 saved = rd32(word);
    wr32(word, 0);
    callGame(c, usFunction(0x80057F90), {0});
    callGame(c, usFunction(0x8005DB10));
    callGame(c, usFunction(0x8005832C), {1});
    callGame(c, usFunction(0x80059C54), {m.model});
    callGame(c, usFunction(0x8005832C), {0});
    callGame(c, usFunction(0x80059F6C), {m.model});
    wr32(word, saved);
}

// GX light positions are in view space, so a light at the origin sits at the eye and follows the
// camera. The attenuation values are constant, so brightness does not fall with distance.
void setRoomLighting(Ctx& c) {
    const ViewerState& s = state();
    wr32(kAmbientColour, greyColour(s.ambient));
    gx(c, "GXSetChanAmbColor", {4, kAmbientColour});
    wr32(kHeadlightColour, greyColour(s.headlight));
    gx(c, "GXInitLightPos", {kLight}, {0, 0, 0});
    gx(c, "GXInitLightColor", {kLight, kHeadlightColour});
    gx(c, "GXInitLightAttn", {kLight}, {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f});
    gx(c, "GXLoadLightObjImm", {kLight, 1});
}

// Pass 0 draws parts 0 and 1 of each room model and pass 1 draws part 2. Callers put the Bmd
// models between the passes, so part 2 is tested against their depth.
void drawRoomModels(Ctx& c, int pass) {
    const ViewerState& s = state();
    const RoomGlobals& g = roomGlobals();
    setRoomLighting(c);
    std::array<u32, 12> saved{};
    for (u32 i = 0; i < 12; ++i) saved[i] = rd32(g.viewMatrix + 4 * i);
    const u32 a = rd8(g.switchA), b = rd8(g.switchB), cc = rd8(g.switchC);
    copyGuest(g.viewMatrix, kViewMatrix, 48);
    wr8(g.switchA, 0);
    wr8(g.switchB, 1);
    wr8(g.switchC, 0);
    const u32 draw = usFunction(0x80015CF4);
    for (const LoadedModel& m : s.models) {
        if (m.kind != ModelKind::Bin) continue;
        // A model without an animator passes zero instead of reading through a null address.
        const u32 w = m.roomAnimator ? rd32(m.roomAnimator + 296) : 0;
        if (pass == 0) {
            callGame(c, draw, {m.model, w, 0, 0xFF});
            callGame(c, draw, {m.model, w, 1, 0xFF});
        } else {
            // Part 2 is depth tested but writes no depth, so it hides nothing drawn later; writing
            // is turned on again after each model.
            gx(c, "GXSetZMode", {1, 3, 0});
            callGame(c, draw, {m.model, w, 2, 0xFF});
            gx(c, "GXSetZMode", {1, 3, 1});
        }
    }
    for (u32 i = 0; i < 12; ++i) wr32(g.viewMatrix + 4 * i, saved[i]);
    wr8(g.switchA, a);
    wr8(g.switchB, b);
    wr8(g.switchC, cc);
}

void drawBmdModels(Ctx& c) {
    const ViewerState& s = state();
    static const u32 system = usData(0x804C8898);
    if (std::none_of(s.models.begin(), s.models.end(), [](const LoadedModel& m) { return m.kind == ModelKind::Bmd; }))
        return;
    // Twenty-one words cover offsets 0 to 83, which takes in the matrix at the start and the
    // fields changed at 68 to 80.
    std::array<u32, 21> saved{};
    for (u32 i = 0; i < 21; ++i) saved[i] = rd32(system + 4 * i);
    wr32(system + 80, 0xFFFFFFFFu);
    const u32 copy = usFunction(0x801B7338);
    for (const LoadedModel& m : s.models) {
        if (m.kind != ModelKind::Bmd) continue;
        // The placement and view matrices and both draw buffers must be in place before the model
        // calls that follow, and the buffers are drawn after those.
        callGame(c, copy, {m.placement, m.model + 28});
        callGame(c, copy, {kViewMatrix, system});
        wr32(system + 68, m.drawBufferA);
        wr32(system + 72, m.drawBufferB);
        callGame(c, usFunction(0x801C7814), {m.model});
        callGame(c, usFunction(0x801C79F0), {m.model});
        callGame(c, usFunction(0x801B5F2C), {system});
        callGame(c, usFunction(0x800AAF5C));
        wr32(system + 76, 3);
        callGame(c, usFunction(0x801C043C), {m.drawBufferA});
        wr32(system + 76, 4);
        callGame(c, usFunction(0x801C043C), {m.drawBufferB});
        callGame(c, usFunction(0x801C0050), {m.drawBufferA});
        callGame(c, usFunction(0x801C0050), {m.drawBufferB});
    }
    for (u32 i = 0; i < 21; ++i) wr32(system + 4 * i, saved[i]);
    gx(c, "GXSetCurrentMtx", {0});
}

} // namespace recomp::viewer
