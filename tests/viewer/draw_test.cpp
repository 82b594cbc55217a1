// The viewer's camera, backdrop and model passes, the fit on synthetic pictures and screenshots.
#include "viewer_fixtures.h"

#include "port/data_dirs.h"
#include "recomp/core/gx_seam.h"
#include "support/saved_env.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <fstream>

namespace {

using namespace viewertest;
namespace v = recomp::viewer;
using recomp::Ctx;

// Everything the fixture's stubs write down in one test. The ext list holds one line of text per
// state change in call order, so whole pass sequences can be compared. The captures list keeps
// each request's path and downscale, and still counts requests after a test has cleared the
// callbacks. The pipe holds the raw bytes sent to the GX stream.
struct Recorded {
    std::vector<std::string> ext;
    std::vector<std::pair<std::string, recomp::s32>> captures;
    std::vector<recomp::CaptureCallback> callbacks;
    Bytes pipe;
};
// The stub lambdas capture nothing and reach the record through this one static. SetUp assigns a
// fresh Recorded to it, so nothing carries over from the test before.
Recorded& rec() {
    static Recorded r;
    return r;
}

// Swaps the viewer's extension table and the GX sink for recording stubs around each test. No
// picture arrives by itself: a test runs frames until a capture is requested, then calls deliver,
// holds the callbacks back or drops them.
class ViewerDraw : public ::testing::Test {
protected:
    void SetUp() override {
        g = &guest();
        reset(*g);
        rec() = Recorded{};
        v::Extensions& e = v::extensions();
        // Copied before the stubs overwrite the entries below; TearDown puts this copy back, so
        // the stubs don't outlast the test.
        saved = e;
        e.wireframe = [](u8 on, u32 colour) { rec().ext.push_back("wire " + std::to_string(on) + " " + std::to_string(colour)); };
        e.noCull = [](u8 on) { rec().ext.push_back("nocull " + std::to_string(on)); };
        // Only the first of the five values is recorded, cut to an integer: "bias 8" is the offset
        // in force and "bias 0" its removal.
        e.depthBias = [](float a, float, float, float, float) { rec().ext.push_back("bias " + std::to_string(int(a))); };
        e.untextured = [](recomp::s32 on) { rec().ext.push_back("untextured " + std::to_string(on)); };
        e.requestCapture = [](std::string path, recomp::s32 down, recomp::CaptureCallback cb) {
            rec().captures.push_back({path, down});
            // Kept, not run: the test decides whether the picture comes at once, too late or
            // never.
            rec().callbacks.push_back(std::move(cb));
        };
        recomp::setGxStreamSink([](const u8* b, u32 n) { rec().pipe.insert(rec().pipe.end(), b, b + n); });
    }
    void TearDown() override {
        v::extensions() = saved;
        recomp::setGxStreamSink(nullptr);
        v::testing::reset();
        // A test that named a data folder of its own leaves none for the tests after it.
        port::testing::resetDataLayout();
    }
    // A loaded model record without game objects: the passes only call the game with it.
    void loaded(v::ModelKind kind) {
        v::LoadedModel m;
        m.kind = kind;
        m.model = 0x82000000;
        v::state().models.push_back(m);
    }
    // Deliver the picture to every callback of the last request.
    void deliver(const Bytes& rgb, u32 w = 640, u32 h = 480) {
        // Moved out before the loop, so a request made from inside a callback goes to the emptied
        // list and waits for the next deliver instead of changing the list being walked.
        auto cbs = std::move(rec().callbacks);
        rec().callbacks.clear();
        for (auto& cb : cbs) {
            if (!cb) continue;
            const u8* p = rgb.data();
            cb(p, w, h);
        }
    }
    tktest::FakeGuest* g = nullptr;
    v::Extensions saved{};
    Ctx c;
};

// A 640x480 picture in the backdrop colour with a box of another colour.
Bytes picture(int x0, int y0, int x1, int y1) {
    // Both corners belong to the box: picture(0, 200, 30, 260) paints 31 by 61 pixels. Corners in
    // reverse order, as in picture(1, 1, 0, 0), match no pixel and leave plain backdrop. The
    // backdrop's floats are scaled by 255 and cut to bytes, so the background follows the viewer's
    // current setting.
    const auto& bd = v::state().backdrop;
    Bytes p(640 * 480 * 3);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1;
            for (int k = 0; k < 3; ++k) p[(y * 640 + x) * 3 + k] = in ? 200 : static_cast<u8>(bd[k] * 255.0f);
        }
    return p;
}

TEST_F(ViewerDraw, CameraNearFarAndViewMatrix) {
    v::ViewerState& s = v::state();
    s.radius = 100;
    s.distance = 0.05f;
    v::CameraSetup cam = v::cameraSetup(s);
    // The orbit distance is 2.5 radii times the distance factor, here 2.5 * 100 * 0.05 = 12.5, and
    // the near plane expected is a thousandth of that.
    EXPECT_FLOAT_EQ(cam.nearZ, 0.0125f);
    EXPECT_FLOAT_EQ(cam.farZ, 450.0f);

    s.distance = 1;
    s.yaw = 0;
    s.pitch = 0;
    s.centre = {10, 20, 30};
    cam = v::cameraSetup(s);
    // With yaw and pitch 0 the rotation is the identity, so the last column is the eye negated.
    // The eye stands 250 units (2.5 radii of 100) in front of the centre's z of 30, at 280.
    const v::Mat34 translate = {1, 0, 0, -10, 0, 1, 0, -20, 0, 0, 1, -280};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(cam.view[i], translate[i], 1e-4) << i;

    // In this mode flyPos is the eye. The far side of a sphere of radius 100 around the origin is
    // then 50100 away, and the far plane must lie beyond it: 50100 * 1.5 = 75150.
    s.cameraMode = 1;
    s.flyPos = {50000, 0, 0};
    s.centre = {0, 0, 0};
    cam = v::cameraSetup(s);
    EXPECT_FLOAT_EQ(cam.farZ, (50000.0f + 100.0f) * 1.5f);
    EXPECT_FLOAT_EQ(cam.nearZ, 1.0f);
}

// A world point in the view matrix's space.
v::Vec3 inView(const v::Mat34& m, const v::Vec3& p) {
    // The matrix is three rows of four, with the translation in each row's last column.
    v::Vec3 out{};
    for (int r = 0; r < 3; ++r) out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
    return out;
}

TEST_F(ViewerDraw, TheViewKeepsWorldUpUpAndTheCentreAhead) {
    v::ViewerState& s = v::state();
    s.radius = 10;
    s.centre = {5, -3, 2};
    for (int mode = 0; mode < 2; ++mode) {
        s.cameraMode = static_cast<u8>(mode);
        for (float yaw : {0.7f, -2.4f}) {
            // Both pitches stay short of a quarter turn (about 1.57), beyond which the camera
            // would be upside down and the checks on up[1] would not hold.
            for (float pitch : {0.4f, -1.1f}) {
                s.yaw = yaw;
                s.pitch = pitch;
                s.flyPos = {40, 20, -30};
                const v::CameraSetup cam = v::cameraSetup(s);
                const v::Mat34& m = cam.view;
                // The rows of the view matrix's rotation are the camera's axes in world space. The
                // camera looks along negative z, so the third row points backwards and the view
                // direction is its negative.
                const v::Vec3 side{m[0], m[1], m[2]}, up{m[4], m[5], m[6]}, back{m[8], m[9], m[10]};
                auto dot = [](const v::Vec3& a, const v::Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
                SCOPED_TRACE(testing::Message() << "mode " << mode << " yaw " << yaw << " pitch " << pitch);
                // An orthonormal, right-handed basis whose up is the side crossed with the view direction.
                EXPECT_NEAR(dot(up, up), 1.0f, 1e-5);
                EXPECT_NEAR(dot(up, side), 0.0f, 1e-5);
                EXPECT_NEAR(dot(up, back), 0.0f, 1e-5);
                // Side crossed with minus back, one component at a time. For side (1, 0, 0) and
                // back (0, 0, 1) this gives up (0, 1, 0); a mirrored basis would give the opposite
                // sign and still pass the dot products above.
                EXPECT_NEAR(up[0], side[1] * -back[2] - side[2] * -back[1], 1e-5);
                EXPECT_NEAR(up[1], side[2] * -back[0] - side[0] * -back[2], 1e-5);
                EXPECT_NEAR(up[2], side[0] * -back[1] - side[1] * -back[0], 1e-5);
                // What lies above the eye in the world lies above the middle of the picture.
                EXPECT_GT(up[1], 0.0f);
                const v::Vec3 eye = inView(m, cam.eye);
                const v::Vec3 above = inView(m, {cam.eye[0], cam.eye[1] + 1, cam.eye[2]});
                EXPECT_GT(above[1] - eye[1], 0.0f);
                // The flying eye is placed without regard to the centre, so only the orbit camera
                // can promise this.
                if (mode == 0) {
                    // The orbit centre lies straight ahead at the orbit distance.
                    const v::Vec3 c = inView(m, s.centre);
                    EXPECT_NEAR(c[0], 0.0f, 1e-3);
                    EXPECT_NEAR(c[1], 0.0f, 1e-3);
                    // Radius 10 at the distance factor the state starts with gives 25 units,
                    // negative because ahead is minus z.
                    EXPECT_NEAR(c[2], -25.0f, 1e-3);
                }
            }
        }
    }
}

TEST_F(ViewerDraw, BackdropIsTheRecordedGxListAndFourVertices) {
    v::setOpen(true);
    v::guestFrame(c);
    // The whole list is compared, so an added, missing or moved call fails here. The indexes below
    // depend on this order: 0 is the projection, 1 the viewport, 6 the channel control and 26
    // GXBegin.
    const std::vector<std::string> expected = {
        "GXSetProjection", "GXSetViewport", "GXSetScissor", "GXLoadPosMtxImm", "GXSetCurrentMtx", "GXSetNumChans",
        "GXSetChanCtrl", "GXSetChanMatColor", "GXSetNumTexGens", "GXSetNumTevStages", "GXSetNumIndStages",
        "GXSetTevDirect", "GXSetTevOrder", "GXSetTevOp", "GXSetBlendMode", "GXSetAlphaCompare", "GXSetZMode",
        "GXSetCullMode", "GXSetColorUpdate", "GXSetAlphaUpdate", "GXSetDstAlpha", "GXSetZCompLoc", "GXSetFog",
        "GXClearVtxDesc", "GXSetVtxDesc", "GXSetVtxAttrFmt", "GXBegin"};
    EXPECT_EQ(g->names(), expected) << "nothing loaded: only the backdrop";
    const auto& calls = g->calls;
    EXPECT_EQ(calls[0].ctx.r[3], 0x81810000u);
    EXPECT_EQ(calls[0].ctx.r[4], 1u);
    EXPECT_EQ(calls[1].ctx.f[3], 640.0);
    EXPECT_EQ(calls[1].ctx.ps1[4], 480.0);
    EXPECT_EQ(calls[6].ctx.r[9], 2u);
    EXPECT_EQ(calls[26].ctx.r[3], 0x80u);
    EXPECT_EQ(recomp::rd32(0x81810070), 0x30343CFFu);
    // The projection's x scale is 2 / 640, and the y scale 20 bytes further on is -2 / 480. Screen
    // pixels map onto the two-unit clip range, with y growing downwards from the top.
    EXPECT_FLOAT_EQ(recomp::rdf32(0x81810000), 0.003125f);
    EXPECT_FLOAT_EQ(recomp::rdf32(0x81810014), -0.0041666669f);
    // Twelve floats through the write-gather pipe.
    ASSERT_EQ(rec().pipe.size(), 48u);
    const float verts[12] = {0, 0, -0.999f, 640, 0, -0.999f, 640, 480, -0.999f, 0, 480, -0.999f};
    for (int i = 0; i < 12; ++i) {
        // The pipe carries big-endian words, so the first byte is the most significant. The size
        // assertion above keeps this loop, which reads up to byte 47, inside the buffer.
        const u32 w = u32(rec().pipe[4 * i]) << 24 | u32(rec().pipe[4 * i + 1]) << 16 | u32(rec().pipe[4 * i + 2]) << 8 |
                      rec().pipe[4 * i + 3];
        EXPECT_EQ(recomp::flt(w), verts[i]) << i;
    }
}

TEST_F(ViewerDraw, WireModesAndDisplayOptions) {
    v::ViewerState& s = v::state();
    loaded(v::ModelKind::Mdl);
    // Mode 0 draws the surfaces once, filled. Mode 1 draws them filled under a depth bias, then
    // again as lines with the bias removed, so the lines aren't hidden by the surface they lie on.
    // Mode 2 draws lines only. Each list ends with the options switched off again. The line colour
    // is recorded in decimal: 4292359167 is 0xFFD833FF.
    struct Case {
        int wire;
        bool textures;
        std::vector<std::string> ext;
        size_t surfacePasses; // draws of the model's surfaces (fn_80059C54)
    } cases[] = {
        {0, true, {"nocull 0", "untextured 0", "untextured 0", "nocull 0"}, 1},
        {1, false, {"nocull 0", "bias 8", "untextured 1", "untextured 0", "bias 0", "wire 1 4292359167", "untextured 1",
                    "untextured 0", "wire 0 4292359167", "nocull 0"}, 2},
        {2, true, {"nocull 0", "wire 1 4292359167", "untextured 0", "untextured 0", "wire 0 4292359167", "nocull 0"}, 1},
    };
    for (const Case& k : cases) {
        rec().ext.clear();
        g->calls.clear();
        s.wireMode = k.wire;
        s.textures = k.textures;
        v::drawModels(c);
        EXPECT_EQ(rec().ext, k.ext) << k.wire;
        EXPECT_EQ(callsAmong(*g, {fn(0x80059C54)}).size(), k.surfacePasses) << k.wire;
    }
    // The grey level is cut, not rounded: 0.45 * 255 = 114.75 becomes 114, which is 0x72. Values
    // outside 0 to 1 are clamped first, and the low byte stays 0xFF.
    EXPECT_EQ(v::greyColour(0.45f), 0x727272FFu);
    EXPECT_EQ(v::greyColour(0.8f), 0xCCCCCCFFu);
    EXPECT_EQ(v::greyColour(1.5f), 0xFFFFFFFFu);
    EXPECT_EQ(v::greyColour(-1.0f), 0x000000FFu);
}

TEST_F(ViewerDraw, FitMeasuresPicturesRetriesAndVoidsLateOnes) {
    v::ViewerState& s = v::state();
    loaded(v::ModelKind::Bmd);
    s.radius = 100;
    s.animLength = 1;
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // guestFrame isn't used here, so the counter that the fit's waits are measured by is
            // advanced by hand. The steps follow one frame's order: advance the fit, let it ask
            // for a capture after drawing, then send the request.
            s.frameCounter.fetch_add(1);
            v::fitFrameStep();
            v::fitAfterDraw();
            v::flushCaptures();
        }
    };
    // A small picture at the border: the radius keeps its value and doubles.
    v::startFit();
    EXPECT_FALSE(s.spin);
    frames(4);
    // State 3 means the capture has been requested and the fit is waiting for its picture.
    ASSERT_EQ(s.fitState, 3);
    ASSERT_EQ(rec().callbacks.size(), 1u);
    // The box touches x = 0, so the model may continue outside the picture and its visible size
    // can't set the radius.
    deliver(picture(0, 200, 30, 260));
    frames(1);
    EXPECT_FLOAT_EQ(s.radius, 200.0f);
    EXPECT_EQ(s.fitPass, 1);

    // Nothing seen in pass 0: three retries, then the fit ends unchanged.
    v::startFit();
    const float radius = s.radius;
    // Four rounds are the first try and its three retries. deliver empties the callback list, so
    // finding one in the next round proves that a new capture was requested.
    for (int attempt = 0; attempt < 4; ++attempt) {
        frames(20);
        ASSERT_FALSE(rec().callbacks.empty()) << attempt;
        deliver(picture(1, 1, 0, 0));
        frames(1);
    }
    EXPECT_EQ(s.fitState, 0);
    EXPECT_EQ(s.radius, radius);
    EXPECT_TRUE(s.playing) << "playback comes back";

    // A capture that arrives after the 30-frame wait is void.
    v::startFit();
    frames(4);
    // Taken out of the record so that they outlive the wait and stay apart from any request made
    // during the next 31 frames.
    auto late = std::move(rec().callbacks);
    rec().callbacks.clear();
    frames(31);
    // This box lies clear of the borders and would be measured if accepted, so finding nothing
    // afterwards shows that the picture was dropped.
    const Bytes small = picture(300, 200, 340, 260);
    for (auto& cb : late) {
        const u8* p = small.data();
        u32 w = 640, h = 480;
        cb(p, w, h);
    }
    std::lock_guard lock(s.fitMutex);
    EXPECT_FALSE(s.fitPicture.found);
}

TEST_F(ViewerDraw, AFitMovesTheFollowOffsetWhileFollowingAndTheCentreOtherwise) {
    v::ViewerState& s = v::state();
    loaded(v::ModelKind::Mdl);
    s.animLength = 1;
    auto fitOnce = [&](const Bytes& pic) {
        v::startFit();
        for (int i = 0; i < 4; ++i) {
            s.frameCounter.fetch_add(1);
            v::fitFrameStep();
            v::fitAfterDraw();
            v::flushCaptures();
        }
        deliver(pic);
        // One more frame is needed after the picture arrives: the callback only leaves its
        // measurement, and the next fit step applies it.
        s.frameCounter.fetch_add(1);
        v::fitFrameStep();
        v::fitAfterDraw();
    };
    // A picture right of and above the middle: the target moves to the camera's right and up.
    const Bytes rightUp = picture(420, 100, 460, 140);
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "following" : "not following");
        s.radius = 100;
        s.distance = 1;
        s.yaw = 0.6f;
        s.pitch = 0.25f;
        s.follow = follow;
        s.followOffset = {1, 2, 3};
        s.centre = {10, 20, 30};
        const v::Vec3 offset = s.followOffset, centre = s.centre;
        // Taken before the fit changes the target. The move has to be judged along the axes of the
        // camera that the picture was seen with.
        const v::CameraSetup cam = v::cameraSetup(s);
        fitOnce(rightUp);
        const v::Vec3& moved = follow ? s.followOffset : s.centre;
        const v::Vec3& kept = follow ? s.centre : s.followOffset;
        EXPECT_EQ(kept, follow ? centre : offset);
        const v::Vec3 from = follow ? offset : centre;
        const v::Vec3 d{moved[0] - from[0], moved[1] - from[1], moved[2] - from[2]};
        // The move projected onto the view matrix's first two rows, the camera's right and up.
        // Checking world axes instead would depend on the yaw and pitch chosen above.
        const float right = d[0] * cam.view[0] + d[1] * cam.view[1] + d[2] * cam.view[2];
        const float up = d[0] * cam.view[4] + d[1] * cam.view[5] + d[2] * cam.view[6];
        EXPECT_GT(right, 10.0f);
        EXPECT_GT(up, 10.0f);
    }
}

TEST_F(ViewerDraw, ScreenshotNamesAndAPngReadBack) {
    struct Case {
        // A slash or space becomes an underscore, while letters, digits, dots, dashes and
        // underscores stay.
        std::string shortName, file;
    } cases[] = {
        {"room/lamp 01", "viewer_room_lamp_01_20260101-120000.png"},
        {std::string(100, 'a') + "", "viewer_" + std::string(80, 'a') + "_20260101-120000.png"},
        {"a-b.c_d", "viewer_a-b.c_d_20260101-120000.png"},
    };
    for (const Case& k : cases) EXPECT_EQ(v::screenshotFileName(k.shortName, "20260101-120000"), k.file);
    // A name of 100 characters is cut to 80 by keeping the first 64 and the last 16. Three
    // different letters show that the middle 20 go, which the row of one repeated letter above
    // can't tell.
    std::string longName = std::string(64, 'x') + std::string(20, 'm') + std::string(16, 'y');
    EXPECT_EQ(v::screenshotFileName(longName, "t"), "viewer_" + std::string(64, 'x') + std::string(16, 'y') + "_t.png");

    tktest::TempDir dir("viewer-png");
    const std::string path = (dir / "shot.png").string();
    Bytes rgb(4 * 3 * 3);
    // The largest value is 35 * 7 = 245, so no byte wraps and all 36 differ. Swapped channels,
    // pixels or rows would show up in the comparison.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<u8>(i * 7);
    std::string error;
    ASSERT_TRUE(v::writePng(path, rgb.data(), 4, 3, error)) << error;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
    // Set between the two read calls: the first has filled in the size from the header, and the
    // buffer size and the conversion done by the second both depend on this format.
    img.format = PNG_FORMAT_RGB;
    Bytes back(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(img.width, 4u);
    EXPECT_EQ(img.height, 3u);
    EXPECT_EQ(back, rgb);
    // Its folder would have to be made inside a file.
    EXPECT_FALSE(v::writePng((dir / "shot.png" / "x.png").string(), rgb.data(), 4, 3, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// A screenshot goes through a temporary file made new: one that replaces an earlier file of its name says
// so where screenshots are announced, a link there is replaced (not written through), and a pipe there is
// refused at once with its reason.
TEST_F(ViewerDraw, AScreenshotOverAnEarlierFileSaysSoAndAPipeIsRefused) {
    v::ViewerState& s = v::state();
    tktest::TempDir dir("viewer-over");
    const std::string earlier = (dir / "earlier.png").string(), linked = (dir / "linked.png").string(),
                      pipe = (dir / "pipe.png").string(), victim = (dir / "victim.txt").string();
    tktest::writeFile(earlier, "an earlier picture");
    tktest::writeFile(victim, "keep");
    std::filesystem::create_symlink(victim, linked);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Bytes rgb(4 * 3 * 3, 0x80);
    struct Case {
        std::string path, status;
    } cases[] = {
        {earlier, "Saved earlier.png (replaced an earlier file of that name)"},
        {linked, "Saved linked.png (replaced an earlier file of that name)"},
        {pipe, "Screenshot failed: cannot open " + pipe + ": " + pipe + " is a named pipe, not a regular file"},
        {(dir / "new.png").string(), "Saved new.png"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        {
            std::lock_guard lock(s.statusMutex);
            // The save reports its outcome for a screenshot that is listed as pending, so the
            // entry goes in first. The lock ends with this block and isn't held during the save.
            s.shots.push_back({k.path, 1, 1});
        }
        // Opening a named pipe can block until another process opens its other end. The time limit
        // turns such a hang into an empty result and a failed assertion instead of a stuck test
        // run.
        const auto took = tktest::timeUnblocked([&] { v::saveScreenshot(k.path, rgb.data(), 4, 3); }, pipe,
                                                std::chrono::seconds(5));
        ASSERT_TRUE(took.has_value()) << "the save waited on the pipe";
        std::lock_guard lock(s.statusMutex);
        EXPECT_EQ(s.screenshotStatus, k.status);
    }
    EXPECT_EQ(tktest::readFile(victim), "keep") << "not written through the link";
    EXPECT_FALSE(std::filesystem::is_symlink(linked));
    EXPECT_TRUE(std::filesystem::is_fifo(pipe));
}

TEST_F(ViewerDraw, AScreenshotStagedWithAFitCaptureIsSaved) {
    v::ViewerState& s = v::state();
    tktest::TempDir dir("viewer-shot");
    // Declared after the folder, so it is destroyed first: the environment is restored before the
    // folder it points to is removed.
    const tktest::SavedEnv env{"TK_PORTABLE", "XDG_DATA_HOME"};
    setenv("TK_PORTABLE", "0", 1);
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // The data folder has to be worked out again after the variables change, or the screenshot
    // could go to a layout resolved earlier.
    port::testing::resetDataLayout();
    v::setOpen(true);
    s.spin = false;
    loaded(v::ModelKind::Bmd);
    s.shortName = "shot";
    v::startFit();
    s.frameCounter = 0;
    for (int i = 0; i < 3; ++i) v::guestFrame(c);
    // One frame short of the fit's capture, so a screenshot requested now is staged in the same
    // frame as that capture.
    ASSERT_EQ(s.fitState, 1);
    v::requestScreenshot();
    {
        std::lock_guard lock(s.statusMutex);
        EXPECT_EQ(s.screenshotStatus, "Saving...");
        ASSERT_EQ(s.shots.size(), 1u);
    }
    // Read while the entry is still pending, before the picture is delivered and the shot is
    // finished.
    const std::string path = s.shots[0].path;
    v::guestFrame(c);
    ASSERT_EQ(s.fitState, 3) << "the fit captured in this frame";
    ASSERT_EQ(rec().captures.size(), 1u) << "one request carries both";
    deliver(picture(100, 100, 200, 200));
    std::lock_guard lock(s.statusMutex);
    // rfind with position 0 tests the start of the text only, since the rest of the file name
    // holds the time.
    EXPECT_EQ(s.screenshotStatus.rfind("Saved viewer_shot_", 0), 0u) << s.screenshotStatus;
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(path.rfind(dir.path().string(), 0), 0u) << path;
    std::lock_guard fit(s.fitMutex);
    EXPECT_TRUE(s.fitPicture.found) << "the fit measured the same picture";
}

TEST_F(ViewerDraw, AScreenshotWhosePictureNeverComesFails) {
    v::ViewerState& s = v::state();
    v::setOpen(true);
    v::requestScreenshot();
    // Every staging's request is lost (another request replaced it before a display copy).
    for (int i = 0; i < 120; ++i) {
        v::guestFrame(c);
        // Dropping the callback leaves the request unanswered, while the captures list still
        // counts it. The 120 frames leave room for all three waits to run out.
        rec().callbacks.clear();
    }
    std::lock_guard lock(s.statusMutex);
    EXPECT_EQ(s.screenshotStatus, "Screenshot failed: the frame was not captured");
    EXPECT_TRUE(s.shots.empty());
    EXPECT_EQ(rec().captures.size(), 3u) << "staged three times";
}

} // namespace
