// The viewer's per-frame driver, guest heap, selection loading and kind loaders on the stand-in game.
#include "viewer_fixtures.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace viewertest;
namespace v = recomp::viewer;
using recomp::Ctx;

class ViewerLoad : public ::testing::Test {
protected:
    void SetUp() override {
        g = &guest();
        reset(*g);
        // The hook is replaced by one that drops its callback, so a capture asked for during a
        // test never completes.
        v::extensions().requestCapture = [](std::string, recomp::s32, recomp::CaptureCallback) {};
        unsetenv("TK_DEV_VIEWER_FRAME");
    }
    // Only the viewer and the environment are put back here; recorded calls and guest memory stay
    // as they are until the next SetUp.
    void TearDown() override {
        v::testing::reset();
        unsetenv("TK_DEV_VIEWER_FRAME");
    }

    // Attachments, placement and key animation keep their defaults; a test that needs them sets
    // them on the returned entry before passing it to request().
    v::LoadEntry entry(v::ModelKind kind, Bytes model, std::string label) {
        v::LoadEntry e;
        e.kind = kind;
        e.model = std::move(model);
        e.label = std::move(label);
        return e;
    }
    // Replaces the whole request, so nothing set for an earlier load survives. Fields beyond
    // entries and label, such as the bounds, must therefore be set after this call.
    void request(std::vector<v::LoadEntry> entries, std::string label) {
        v::ViewerState& s = v::state();
        s.request = v::LoadRequest{};
        s.request.entries = std::move(entries);
        s.request.label = std::move(label);
        s.request.pending = true;
    }

    // Borrowed from guest()'s static instance, so the fixture never deletes it.
    tktest::FakeGuest* g = nullptr;
    Ctx c;
};

TEST_F(ViewerLoad, PlaybackAdvancesWrapsAndStops) {
    struct Case {
        bool loop;
        float start, speed;
        float frame;
        bool playing;
    } cases[] = {
        {false, 99.0f, 1.5f, 99.0f, false}, // 100.5 passes the end: the last frame, stopped
        {false, 97.0f, 1.5f, 98.5f, true},
        {true, 99.5f, 1.5f, 1.0f, true},
        {true, 3.0f, 1.0f, 4.0f, true},
    };
    for (const Case& k : cases) {
        // Without this reset the models would pile up from case to case, and the stop reached by
        // the first case would carry over into the next.
        v::testing::reset();
        v::ViewerState& s = v::state();
        v::setOpen(true);
        s.spin = false;
        s.loop = k.loop;
        s.animFrame = k.start;
        s.animSpeed = k.speed;
        s.animLength = 100;
        s.models.push_back(v::LoadedModel{}); // an "mdl" in its rest pose: nothing else is animated
        s.models.back().restPose = true;
        // One call advances playback by one step of animSpeed. In the third case 99.5 + 1.5 = 101,
        // which wraps past the length of 100 to frame 1.
        v::guestFrame(c);
        EXPECT_FLOAT_EQ(s.animFrame, k.frame) << k.start;
        EXPECT_EQ(s.playing, k.playing) << k.start;
    }
    v::ViewerState& s = v::state();
    s.loop = true;
    // A one-frame animation gives frame 0, not the remainder 0.5.
    EXPECT_FLOAT_EQ(v::wrapFrame(7.5f, 1), 0.0f);
    EXPECT_FLOAT_EQ(v::wrapFrame(12.5f, 10), 2.5f);
    s.loop = false;
    // Without looping the result is held at the last frame, length - 1, where the same input
    // wrapped to 2.5 above.
    EXPECT_FLOAT_EQ(v::wrapFrame(12.5f, 10), 9.0f);
}

TEST_F(ViewerLoad, GuestAllocationCountsWholeBlocksAndLeavesTheContext) {
    v::ViewerState& s = v::state();
    c.r[3] = 0x1111;
    c.r[5] = 0x5555;
    const u32 a = v::guestAlloc(c, 100);
    EXPECT_NE(a, 0u);
    // 100 bytes are counted as four 32-byte blocks, 128 in all.
    EXPECT_EQ(s.heapBytesUsed, 128u);
    EXPECT_EQ(c.r[3], 0x1111u);
    EXPECT_EQ(c.r[5], 0x5555u);
    ASSERT_EQ(g->calls.size(), 1u);
    EXPECT_EQ(g->calls[0].ctx.r[4], 32u);
    EXPECT_EQ(g->calls[0].ctx.r[5], 0u) << "the game's current heap before the viewer heap exists";
    stub().heapLimit = 0;
    EXPECT_EQ(v::guestAlloc(c, 64), 0u);
    EXPECT_EQ(s.heapBytesUsed, 128u);
}

TEST_F(ViewerLoad, HeapsNotReadyConsumesTheRequest) {
    v::ViewerState& s = v::state();
    // Overwrites the root heap address that reset() stored, so this has to come before the frame
    // runs.
    recomp::wr32(kRootHeapWord, 0);
    request({entry(v::ModelKind::Mdl, mdlModel(1, {{0, 0, 0}}), "/a.szp:a.mdl")}, "/a.szp:a.mdl");
    v::setOpen(true);
    v::guestFrame(c);
    // The request is dropped even though nothing was loaded, so later frames do not try it again.
    EXPECT_FALSE(s.request.pending);
    EXPECT_EQ(s.shownStatus, "game heaps not ready");
    EXPECT_TRUE(s.models.empty());
    EXPECT_TRUE(callsAmong(*g, {fn(0x801CEB80), fn(0x801CF578)}).empty());
}

TEST_F(ViewerLoad, OneOfTwoFailedNamesTheFirstFailure) {
    v::ViewerState& s = v::state();
    // Makes the room loader write 0 instead of 2 into the object's first byte, which the viewer
    // must take as a failure of that entry alone; the mdl still loads.
    stub().roomLoads = false;
    request({entry(v::ModelKind::Mdl, mdlModel(2, {{0, 0, 0}}), "/m.szp:body.mdl"),
             entry(v::ModelKind::Bin, roomModel({{0, 0, 0}}, true), "/r.arc:room.bin")},
            "two");
    v::loadSelection(c);
    EXPECT_EQ(s.models.size(), 1u);
    EXPECT_EQ(s.statusText, "1 of 2 failed to load (first: /r.arc:room.bin)");
    EXPECT_EQ(s.shownStatus, s.statusText);
    EXPECT_EQ(s.detailText, "1 models");
    EXPECT_EQ(s.shortName, "two");
    EXPECT_EQ(s.animLength, 1u);
    // The heap was created once, then emptied before the entries.
    EXPECT_EQ(callsAmong(*g, {fn(0x801CEB80), fn(0x801CF578)}), (std::vector<std::string>{fn(0x801CEB80), fn(0x801CF578)}));
    EXPECT_EQ(g->calls[0].ctx.r[3], v::kHeapObject);
    // The parent passed in r6 is the value reset() wrote to the root heap word.
    EXPECT_EQ(g->calls[0].ctx.r[6], 0x80400000u);
}

TEST_F(ViewerLoad, TheWindowCannotTakeTheStateWhileTheGameFrameRuns) {
    // With interpolation forced on the game thread runs beside the main thread: the window's side
    // must find the state taken for the whole of a game frame's load.
    v::setOpen(true);
    request({entry(v::ModelKind::Mdl, mdlModel(1, {{0, 0, 0}}), "/m.szp:m.mdl")}, "/m.szp:m.mdl");
    // Static so that the captureless lambdas below can write it. The initializer runs only once
    // per process, hence the separate assignment for repeated runs.
    static bool takenDuringLoad = false;
    takenDuringLoad = false;
    // This body replaces the one installed by reset(), so it must also rewind the bump heap
    // itself.
    g->setBody(fn(0x801CF578), [](Ctx&) {
        stub().next = v::kHeapMemory;
        stub().used = 0;
        // The probe needs its own thread: on the thread that holds the lock, try_lock would be
        // undefined, or would succeed if the mutex were recursive. Waiting with get() keeps the
        // probe inside the frame's load, and a lock it does obtain is released at once.
        takenDuringLoad = !std::async(std::launch::async, [] {
                               const bool got = v::stateMutex().try_lock();
                               if (got) v::stateMutex().unlock();
                               return got;
                           }).get();
    });
    v::guestFrame(c);
    EXPECT_TRUE(takenDuringLoad);
    EXPECT_TRUE(v::stateMutex().try_lock()) << "and free again after the frame";
    v::stateMutex().unlock();
}

TEST_F(ViewerLoad, RestPoseAnimationAndJointScales) {
    const Bytes rest = v::makeRestPoseAnimation(1);
    ASSERT_EQ(rest.size(), 160u);
    Bytes expected(160, 0);
    put16(expected, 2, 1);
    put16(expected, 6, 1);
    for (size_t at : {12, 16, 20, 24, 28}) put32(expected, at, 32);
    EXPECT_EQ(rest, expected);
    // Ten joints give 10 * 36 + 96 = 456 bytes exactly. The same formula would give 132 for one
    // joint, but 160 is expected above, so small results are padded.
    EXPECT_EQ(v::makeRestPoseAnimation(10).size(), 10u * 36 + 96);

    // JNT1 with two joints: tiny scales become 1, 0.001 stays.
    Bytes b(32, 0);
    std::memcpy(b.data(), "QMD2bmd3", 8);
    Bytes chunk(16, 0);
    std::memcpy(chunk.data(), "JNT1", 4);
    put16(chunk, 8, 2);
    // The joint records start 16 bytes into the chunk and take 64 bytes each, with the three scale
    // floats at offsets 4, 8 and 12 of a record.
    put32(chunk, 12, 16);
    chunk.resize(16 + 128, 0);
    // The test is on magnitude, so a small negative scale is also replaced by 1; 0.001 itself lies
    // just outside the replaced range.
    putf(chunk, 16 + 4, -0.0005f);
    putf(chunk, 16 + 8, 0.001f);
    putf(chunk, 16 + 12, 2.0f);
    putf(chunk, 16 + 64 + 4, 0.0f);
    // The chunk size is written last, when the records are in place: 16 + 128 = 144.
    put32(chunk, 4, static_cast<u32>(chunk.size()));
    b.insert(b.end(), chunk.begin(), chunk.end());
    v::fixJointScales(b);
    // Reads a big-endian float back from the repaired bytes. Offsets below add the 32-byte file
    // header, the 16-byte chunk header and the field's place in its record.
    auto f = [&](size_t at) { return recomp::flt(u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3]); };
    EXPECT_EQ(f(32 + 16 + 4), 1.0f);
    EXPECT_EQ(f(32 + 16 + 8), 0.001f);
    EXPECT_EQ(f(32 + 16 + 12), 2.0f);
    EXPECT_EQ(f(32 + 16 + 64 + 4), 1.0f);
}

TEST_F(ViewerLoad, EachKindRunsTheGamesStepsInOrder) {
    v::ViewerState& s = v::state();
    // "mdl" in its rest pose.
    request({entry(v::ModelKind::Mdl, mdlModel(2, {{0, 0, 0}}), "/m.szp:m.mdl")}, "/m.szp:m.mdl");
    v::loadSelection(c);
    // The filter names each function once while the expected list repeats it per call, so both the
    // order and the number of calls are checked.
    EXPECT_EQ(callsAmong(*g, {fn(0x80061B40), fn(0x80061A24), "__ct__8S3DModelFll", fn(0x8005AA3C), "PSMTXIdentity",
                              fn(0x80058850)}),
              (std::vector<std::string>{fn(0x80061B40), fn(0x80061A24), "__ct__8S3DModelFll", fn(0x8005AA3C),
                                        "PSMTXIdentity", "PSMTXIdentity", fn(0x80058850)}));
    EXPECT_EQ(stub().currentHeapDuringCtor, v::kHeapObject);
    EXPECT_EQ(recomp::rd32(kCurrentHeapWord), 0u) << "the current heap is put back";
    ASSERT_EQ(s.models.size(), 1u);
    EXPECT_TRUE(s.models[0].restPose);
    EXPECT_EQ(s.detailText, "2 joints, bind pose");

    // "bin" placed with a room animation.
    g->calls.clear();
    v::LoadEntry room = entry(v::ModelKind::Bin, roomModel({{0, 0, 0}}, true), "/r.arc:lamp.bin");
    room.placed = true;
    room.attachments.push_back({v::AnimKind::Anm, "anm/lamp_1.anm", Bytes(24, 0)});
    room.attachments.push_back({v::AnimKind::Anm, "anm/lamp_2.anm", Bytes(24, 0)});
    request({room}, "room");
    v::loadSelection(c);
    EXPECT_EQ(callsAmong(*g, {fn(0x8001CF64), fn(0x8001D3F4), "PSMTXCopy", fn(0x8001D96C), fn(0x8001CFB4),
                              fn(0x8001E7EC), fn(0x8001E8EC), fn(0x8001E938), fn(0x8001DE1C), fn(0x8001DE90),
                              fn(0x8001E908)}),
              (std::vector<std::string>{fn(0x8001CF64), fn(0x8001D3F4), "PSMTXCopy", fn(0x8001D96C), fn(0x8001CFB4),
                                        fn(0x8001CFB4), fn(0x8001E7EC), fn(0x8001E8EC), fn(0x8001E938),
                                        fn(0x8001DE1C), fn(0x8001DE90), fn(0x8001E908)}));
    ASSERT_EQ(s.models.size(), 1u);
    EXPECT_EQ(s.models[0].animations.size(), 1u) << "only the first anm";
    EXPECT_EQ(s.animLength, 40u);
    EXPECT_NE(s.models[0].placement, 0u);

    // "bmd" with a bck and a btk: data loader, animation binding, model constructor with r6 = 0.
    g->calls.clear();
    v::LoadEntry bmd = entry(v::ModelKind::Bmd, bmdModel(1, 4, 0, Bytes(12, 0)), "/b.arc:b.bmd");
    bmd.attachments.push_back({v::AnimKind::Bck, "b.bck", Bytes(32, 1)});
    bmd.attachments.push_back({v::AnimKind::Bck, "c.bck", Bytes(32, 2)});
    bmd.attachments.push_back({v::AnimKind::Btk, "b.btk", Bytes(32, 3)});
    request({bmd}, "bmd");
    // Leaves garbage in r6, so the zero checked below can only come from the loader setting the
    // argument itself.
    c.r[6] = 0xDEADBEEF;
    v::loadSelection(c);
    EXPECT_EQ(callsAmong(*g, {fn(0x801C3CC0), fn(0x801C5574), fn(0x801CC844), fn(0x801C97AC), fn(0x801C6E54),
                              fn(0x801C71A4), fn(0x801BFF44)}),
              (std::vector<std::string>{fn(0x801C3CC0), fn(0x801C5574), fn(0x801CC844), fn(0x801C5574),
                                        fn(0x801C97AC), fn(0x801C6E54), fn(0x801C71A4), fn(0x801BFF44),
                                        fn(0x801BFF44)}));
    // The call list above already requires this constructor to run once, so the loop cannot pass
    // unnoticed by finding no call.
    for (const auto& call : g->calls)
        if (call.name == fn(0x801C71A4)) {
            EXPECT_EQ(call.ctx.r[5], 0x10000u);
            EXPECT_EQ(call.ctx.r[6], 0u) << "the constructor's fourth argument";
        }
    EXPECT_EQ(stub().currentHeapDuringBmd, v::kHeapObject);
    ASSERT_EQ(s.models.size(), 1u);
    // The second bck is ignored, leaving one bck and one btk; that is also why fn_801C5574 appears
    // twice in the expected calls.
    EXPECT_EQ(s.models[0].animations.size(), 2u);
    EXPECT_EQ(s.animLength, 30u);
    EXPECT_EQ(s.animSummary, "bck b 30f, btk b 30f");
}

TEST_F(ViewerLoad, AnAnimatedModelThatTravelsIsFollowed) {
    v::ViewerState& s = v::state();
    // Two joints with an inverse-bind array; the stand-in moves every joint by 10 per frame.
    Bytes model = mdlModel(2, {{-1, -1, -1}, {1, 1, 1}});
    // Taken before the resize, so it is the offset of the appended array: two 3x4 matrices of 48
    // bytes, with ones at elements 0, 5 and 10.
    const u32 invBindAt = static_cast<u32>(model.size());
    model.resize(model.size() + 96, 0);
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 12; ++i) putf(model, invBindAt + 48 * j + 4 * i, (i % 5 == 0) ? 1.0f : 0.0f);
    Bytes key(32, 0);
    put32(key, 0, 2);
    put16(key, 6, 50);
    struct Case {
        float travel;
        bool follow;
        bool nanJoint; // joint 1's inverse-bind matrix holds a NaN
    } cases[] = {{10.0f, true, false}, {0.01f, false, false}, {10.0f, true, true}};
    // By frame 49 a joint has moved 490 units along x at a travel of 10, but only 0.49 at 0.01,
    // against a model two units wide. Only the first counts as travelling.
    for (const Case& k : cases) {
        g->calls.clear();
        stub().travelPerFrame = k.travel;
        // Element 3 of joint 1's matrix, its x translation. It is written in every case, since the
        // model bytes are shared between them.
        putf(model, invBindAt + 48 + 12, k.nanJoint ? NAN : 0.0f);
        v::LoadEntry e = entry(v::ModelKind::Mdl, model, "/m.szp:m.mdl");
        e.keyAnimation = key;
        request({e}, "/m.szp:m.mdl");
        // The bounds are filled in after request(), which has just replaced the whole request.
        const v::Bounds b = v::modelBounds(v::ModelKind::Mdl, model);
        s.request.boundsMin = {b.minX, b.minY, b.minZ};
        s.request.boundsMax = {b.maxX, b.maxY, b.maxZ};
        // The copy's word at 56 names its inverse-bind array (the game's loader would set it).
        g->setBody(fn(0x80061B40), [invBindAt](Ctx& cc) { recomp::wr32(cc.r[3] + 56, cc.r[3] + invBindAt); });
        v::loadSelection(c);
        EXPECT_EQ(s.follow, k.follow) << k.travel;
        // A joint that cannot be placed is left out of the bind centroid: the follow offset, and
        // with it the camera, stays a number.
        for (int a = 0; a < 3; ++a) EXPECT_TRUE(std::isfinite(s.followOffset[a])) << k.nanJoint << a;
        EXPECT_EQ(s.animLength, 50u);
        EXPECT_EQ(s.animSummary, "key 50f");
        // At most 24 samples of the animation, and frame 0 again at the end.
        size_t sets = 0;
        // Counts the calls that set the animation frame. The 50-frame key would need 50 if every
        // frame were sampled; the expected total is 26.
        for (const auto& call : g->calls) sets += call.name == fn(0x8005AA34);
        EXPECT_EQ(sets, 1u + 24u + 1u);
        if (k.nanJoint) {
            v::setOpen(true);
            // A full frame runs before the camera is built, so a NaN that entered the follow state
            // during playback would also reach the eye position.
            v::guestFrame(c);
            const v::CameraSetup cam = v::cameraSetup(s);
            for (int a = 0; a < 3; ++a) EXPECT_TRUE(std::isfinite(cam.eye[a])) << a;
            v::setOpen(false);
        }
    }
}

} // namespace
