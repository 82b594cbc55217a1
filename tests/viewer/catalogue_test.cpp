// The viewer's animation picks, catalogue, rooms and furniture on a synthetic disc, camera modes,
// start-up options and the sweep's judging.
#include "viewer_fixtures.h"

#include "easel/dvd/dvd.h"
#include "recomp/core/file_providers.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/unused2/restored.h"
#include "support/captured_output.h"
#include "support/gcm_writer.h"
#include "support/hostile_rarc.h"
#include "support/peak_memory.h"
#include "support/shared_entries_disc.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

namespace {

using namespace viewertest;
namespace v = recomp::viewer;

std::string logOf(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

// Steps the catalogue as the window does, with steps of 200 ms, until it is complete: a scan whose files
// stop coming fails here after 10 s instead of hanging the test.
void scanWholeDisc() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!v::state().catalogueDone && std::chrono::steady_clock::now() < end) v::buildCatalogue(200);
    if (!v::state().catalogueDone)
        ADD_FAILURE() << "the catalogue was not complete after 10 s: " << v::state().scanPos << " of "
                      << v::state().discFiles.size() << " disc files taken";
}

// A "key" animation for a joint count and frame count.
Bytes keyAnim(u32 joints, u32 frames) {
    Bytes b(32, 0);
    put32(b, 0, joints);
    put16(b, 6, frames);
    return b;
}

// An "mdl" model whose material table holds `materials` records (texture slots below 2) and `textures` textures.
Bytes texturedModel(u32 joints, u32 materials, u32 textures) {
    Bytes b = mdlModel(joints, {{0, 0, 0}});
    put16(b, 36, textures);
    put16(b, 40, materials);
    const u32 table = static_cast<u32>(b.size());
    put32(b, 104, table);
    b.resize(table + 288 * materials, 0);
    for (u32 m = 0; m < materials; ++m) b[table + 288 * m + 7] = 2;
    return b;
}

// A "txp" of one entry naming a material, a slot and one texture index per frame.
Bytes txp(u32 material, u32 slot, std::vector<u32> indices) {
    Bytes b(24, 0);
    put16(b, 4, 1);
    put16(b, 6, static_cast<u32>(indices.size()));
    put16(b, 12 + 2, material);
    put16(b, 12 + 4, slot);
    put32(b, 12 + 8, 24);
    for (u32 i : indices) put16(b, b.size(), i);
    return b;
}

class ViewerCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        g = &guest();
        reset(*g);
    }
    void TearDown() override { v::testing::reset(); }

    // The members of an open file, sorted into models and animations as selectArchive does.
    void openMembers(std::vector<v::ArchiveMember> members) {
        v::ViewerState& s = v::state();
        s.archives = {{"/Objects/test.szp", {}, false}};
        s.archive = 0;
        s.members = std::move(members);
        for (size_t i = 0; i < s.members.size(); ++i) {
            if (auto k = v::detectModelKind(s.members[i].path, s.members[i].bytes)) {
                s.modelMembers.push_back(static_cast<recomp::s32>(i));
                s.modelKinds.push_back(*k);
            } else if (auto a = v::animKindOf(s.members[i]); a != v::AnimKind::None) {
                s.animMembers.push_back(static_cast<recomp::s32>(i));
                s.animKinds.push_back(a);
            }
        }
    }
    std::vector<std::string> paths(const std::vector<recomp::s32>& list) {
        std::vector<std::string> out;
        for (auto i : list) out.push_back(v::state().members[static_cast<size_t>(i)].path);
        return out;
    }
    tktest::FakeGuest* g = nullptr;
};

TEST_F(ViewerCatalogue, MaterialTestRefusals) {
    const Bytes model = texturedModel(1, 2, 4);
    Bytes zeroFrames = txp(0, 0, {});
    Bytes clk(12 + 32, 0);
    put16(clk, 4, 1);
    put16(clk, 6, 5);
    put16(clk, 14, 1);
    Bytes cut = txp(0, 0, {0, 1});
    cut.pop_back();
    Bytes twelve(12, 0);
    put16(twelve, 6, 3);
    struct Case {
        const char* name;
        v::AnimKind kind;
        Bytes anim;
        bool fits;
    } cases[] = {
        {"fits", v::AnimKind::Txp, txp(1, 1, {0, 3}), true},
        {"no frames", v::AnimKind::Txp, zeroFrames, false},
        {"texture index equal to the count", v::AnimKind::Txp, txp(0, 0, {4}), false},
        {"material beyond the count", v::AnimKind::Txp, txp(2, 0, {0}), false},
        {"slot beyond the material's bound", v::AnimKind::Txp, txp(0, 2, {0}), false},
        {"frame table past the end", v::AnimKind::Txp, cut, false},
        {"colour of a known material", v::AnimKind::Clk, clk, true},
        {"12 bytes, no entries", v::AnimKind::Txp, twelve, true},
    };
    for (const Case& k : cases) EXPECT_EQ(v::fitsMaterials(k.kind, k.anim, model), k.fits) << k.name;
    EXPECT_EQ(v::animKindFor("a.txp", Bytes(11, 0)), v::AnimKind::None);
    EXPECT_EQ(v::animKindFor("a.txp", Bytes(12, 0)), v::AnimKind::Txp);
}

TEST_F(ViewerCatalogue, PickRulesByKind) {
    // A lone "mdl" in its nested archive gets every fitting txp whatever its name; keys of its joint
    // count come own-archive first.
    openMembers({{"model/hero.arc/hero.mdl", texturedModel(3, 1, 2)},
                 {"model/hero.arc/eye.txp", txp(0, 0, {1})},
                 {"model/hero.arc/bad.txp", txp(0, 0, {2})},
                 {"model/other.arc/run.key", keyAnim(3, 10)},
                 {"model/hero.arc/walk.key", keyAnim(3, 10)},
                 {"model/hero.arc/jump.key", keyAnim(4, 10)}});
    v::state().model = 0;
    v::listAnimations();
    EXPECT_EQ(paths(v::state().choices.txp), (std::vector<std::string>{"model/hero.arc/eye.txp"}));
    EXPECT_EQ(paths(v::state().choices.key), (std::vector<std::string>{"model/hero.arc/walk.key", "model/other.arc/run.key"}));

    // A room model picks its stem's "_1" animation.
    v::testing::reset();
    openMembers({{"room12.bin", roomModel({{0, 0, 0}}, true)},
                 {"anm/room12_2.anm", Bytes(24, 0)},
                 {"anm/room12_1.anm", Bytes(24, 0)},
                 {"anm/other_1.anm", Bytes(24, 0)}});
    v::state().model = 0;
    v::listAnimations();
    EXPECT_EQ(paths(v::state().choices.room), (std::vector<std::string>{"anm/room12_2.anm", "anm/room12_1.anm"}));
    EXPECT_EQ(v::state().choices.roomPick, 1);

    // A lone "bmd" with no animation named after it ticks all, keeping only the first bck.
    v::testing::reset();
    auto anim = [](const char* tag) {
        Bytes b(32, 0);
        std::memcpy(b.data(), "QMD1", 4);
        std::memcpy(b.data() + 4, tag, 3);
        return b;
    };
    openMembers({{"a/boss.bmd", bmdModel(1, 4, 0, Bytes(12, 0))},
                 {"a/x.bck", anim("bck")},
                 {"a/y.bck", anim("bck")},
                 {"a/z.btk", anim("btk")},
                 {"b/w.brk", anim("brk")}});
    v::state().model = 0;
    v::listAnimations();
    EXPECT_EQ(paths(v::state().choices.bmd), (std::vector<std::string>{"a/x.bck", "a/y.bck", "a/z.btk"}));
    EXPECT_EQ(v::state().choices.ticked, (std::vector<bool>{true, false, true}));
}

TEST_F(ViewerCatalogue, FurnitureTableAndMatrix) {
    // dir_y 90 turns x into -z; a row without scale fields keeps scale 1.
    const v::Mat34 m = v::furnitureMatrix({10, 20, 30}, {0, 90, 0}, {1, 1, 1});
    const v::Mat34 expected = {0, 0, 1, 10, 0, 1, 0, 20, -1, 0, 0, 30};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(m[i], expected[i], 1e-6) << i;

    auto hash = [](std::string_view n) {
        u32 h = 0;
        for (unsigned char c : n) h = ((h << 8) | c) % 33554393u;
        return h;
    };
    const char* fields[] = {"dmd_name", "room_no", "pos_x", "pos_y", "pos_z", "dir_y"};
    Bytes t(16 + 12 * 6, 0);
    put32(t, 0, 3);
    put32(t, 4, 6);
    put32(t, 8, static_cast<u32>(t.size()));
    put32(t, 12, 64);
    for (int i = 0; i < 6; ++i) {
        put32(t, 16 + 12 * i, hash(fields[i]));
        put16(t, 16 + 12 * i + 8, i == 0 ? 0 : 32 + 4 * (i - 1));
    }
    const size_t data = t.size();
    t.resize(data + 3 * 64, 0);
    std::memcpy(t.data() + data, "lamp", 4);
    put32(t, data + 32, 2);
    putf(t, data + 36, 5.0f);
    putf(t, data + 48, 90.0f);
    std::memcpy(t.data() + data + 64, "(null)", 6);
    std::memcpy(t.data() + data + 128, "desk", 4);
    const auto rows = v::parseFurnitureTable(t);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "lamp");
    EXPECT_EQ(rows[0].room, 2);
    EXPECT_EQ(rows[0].position, (v::Vec3{5, 0, 0}));
    EXPECT_EQ(rows[0].direction, (v::Vec3{0, 90, 0}));
    EXPECT_EQ(rows[0].scale, (v::Vec3{1, 1, 1}));
    EXPECT_EQ(rows[1].name, "desk");
}

// A furniture table of `rows` declared rows of `rowSize` bytes whose data holds `dataRows` rows,
// each named "lamp" at offset 0 with its room number at `roomAt`.
Bytes furnitureRows(u32 rows, u32 rowSize, u32 dataRows, u32 roomAt) {
    auto hash = [](std::string_view n) {
        u32 h = 0;
        for (unsigned char c : n) h = ((h << 8) | c) % 33554393u;
        return h;
    };
    Bytes t(16 + 24, 0);
    put32(t, 0, rows);
    put32(t, 4, 2);
    put32(t, 8, 40);
    put32(t, 12, rowSize);
    put32(t, 16, hash("dmd_name"));
    put32(t, 28, hash("room_no"));
    put16(t, 28 + 8, roomAt);
    const size_t stride = std::max<u32>(rowSize, 1);
    t.resize(40 + stride * dataRows, 0);
    for (u32 r = 0; r < dataRows; ++r) std::memcpy(t.data() + 40 + stride * r, "lamp", std::min<size_t>(4, stride));
    return t;
}

TEST_F(ViewerCatalogue, FurnitureTablesReadNoRowTwiceAndNoneBeyondTheirBytes) {
    struct Case {
        const char* name;
        Bytes table;
        size_t rows; // rows read
    } cases[] = {
        // A row size of 0 would read the first row three million times (or four billion).
        {"row size 0", furnitureRows(3000000, 0, 1, 0), 0},
        {"rows past the table", furnitureRows(0xFFFFFFFFu, 64, 3, 32), 3},
        {"room number outside its row", furnitureRows(2, 48, 2, 46), 0},
        {"rows that fit", furnitureRows(2, 48, 2, 32), 2},
    };
    for (const Case& k : cases) EXPECT_EQ(v::parseFurnitureTable(k.table).size(), k.rows) << k.name;

    // 4 MiB of 4-byte rows, each a named piece: every row read is charged, so the entries stay
    // within the work such a table may take.
    const Bytes tiny = furnitureRows(1u << 20, 4, 1u << 20, 0);
    std::vector<v::FurnitureEntry> rows;
    const std::string out = logOf([&] { rows = v::parseFurnitureTable(tiny); });
    EXPECT_GT(rows.size(), 0u);
    EXPECT_LE(rows.size() * sizeof(v::FurnitureEntry), recomp::rarc::workBudget(tiny.size()));
    EXPECT_NE(out.find("[viewer] furniture table: 1048576 rows ask for more than"), std::string::npos) << out;
}

TEST_F(ViewerCatalogue, CameraModeRoundTripKeepsTheView) {
    v::ViewerState& s = v::state();
    s.radius = 50;
    s.centre = {1, 2, 3};
    s.yaw = 0.7f;
    s.pitch = 1.49f;
    s.distance = 2.0f;
    v::setCameraMode(true);
    EXPECT_EQ(s.cameraMode, 1);
    EXPECT_FALSE(s.spin);
    // The fly camera looks at the centre along the same line.
    const v::CameraSetup fly = v::cameraSetup(s);
    const float d = 50 * 2.5f * 2.0f;
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(fly.eye[a] + d * fly.forward[a], s.centre[a], 1e-2) << a;
    v::setCameraMode(false);
    EXPECT_NEAR(s.yaw, 0.7f, 1e-6);
    EXPECT_NEAR(s.pitch, 1.49f, 1e-6);
    EXPECT_NEAR(s.distance, 2.0f, 1e-4);
    v::fitCamera();
    EXPECT_TRUE(s.fitRequested);
    EXPECT_EQ(s.distance, 1.0f);
}

TEST_F(ViewerCatalogue, StartOptions) {
    const char* vars[] = {"TK_DEV_VIEWER", "TK_DEV_VIEWER_MAP", "TK_DEV_VIEWER_SWEEP", "TK_DEV_VIEWER_TOGGLE",
                          "TK_DEV_VIEWER_CAM", "TK_DEV_VIEWER_NOTEX", "TK_DEV_VIEWER_GHOSTFX", "TK_DEV_VIEWER_BG",
                          "TK_DEV_VIEWER_FURNANIM", "TK_DEV_VIEWER_NOFIT"};
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        bool open, spin, textures, ghost, autoFit;
        float yaw, pitch, distance;
    } cases[] = {
        {{}, false, true, true, true, true, 0.6f, 0.25f, 1.0f},
        {{{"TK_DEV_VIEWER", "/a.szp"}, {"TK_DEV_VIEWER_CAM", "1.2"}}, true, false, true, true, true, 1.2f, 0.25f, 1.0f},
        {{{"TK_DEV_VIEWER_MAP", "6"}, {"TK_DEV_VIEWER_TOGGLE", "10"}}, false, true, true, true, true, 0.6f, 0.25f, 1.0f},
        {{{"TK_DEV_VIEWER_NOTEX", "0"}, {"TK_DEV_VIEWER_GHOSTFX", "0"}, {"TK_DEV_VIEWER_NOFIT", ""}}, false, true, false,
         false, false, 0.6f, 0.25f, 1.0f},
        {{{"TK_DEV_VIEWER_SWEEP", ""}, {"TK_DEV_VIEWER_GHOSTFX", "3"}, {"TK_DEV_VIEWER_CAM", "1,-0.5,3"}}, true, false,
         true, true, true, 1.0f, -0.5f, 3.0f},
    };
    for (const Case& k : cases) {
        for (const char* var : vars) unsetenv(var);
        for (auto [n, val] : k.env) setenv(n, val, 1);
        v::testing::reset();
        v::readStartOptions();
        const v::ViewerState& s = v::state();
        EXPECT_EQ(v::isOpen(), k.open);
        EXPECT_EQ(s.spin, k.spin);
        EXPECT_EQ(s.textures, k.textures);
        EXPECT_EQ(s.ghostEffects, k.ghost);
        EXPECT_EQ(s.ghostEffectsDefault, k.ghost);
        EXPECT_EQ(s.autoFit, k.autoFit);
        EXPECT_FLOAT_EQ(s.yaw, k.yaw);
        EXPECT_FLOAT_EQ(s.pitch, k.pitch);
        EXPECT_FLOAT_EQ(s.distance, k.distance);
    }
    setenv("TK_DEV_VIEWER_BG", "FF8000", 1);
    v::readStartOptions();
    EXPECT_EQ(v::state().backdrop, (std::array<float, 3>{1.0f, 128 / 255.0f, 0.0f}));
    for (const char* var : vars) unsetenv(var);
}

TEST_F(ViewerCatalogue, ASweepPictureThatNeverArrivesIsAFailure) {
    v::ViewerState& s = v::state();
    openMembers({{"hero.mdl", mdlModel(1, {{0, 0, 0}})}});
    s.archives[0].entries = {{"hero.mdl", v::ModelKind::Mdl}};
    s.sweepOn = true;
    s.sweepListBuilt = true;
    s.sweepList = {{0, 0}};
    s.sweepState = 3;
    s.sweepLabel = "mdl /Objects/test.szp:hero.mdl";
    s.frameCounter = 100;
    s.sweepCaptureFrame = 100;
    const std::string out = logOf([&] {
        v::sweepStep();
        EXPECT_EQ(s.sweepState, 3) << "still waiting";
        s.frameCounter = 160;
        v::sweepStep();
        EXPECT_EQ(s.sweepState, 3) << "still waiting 60 frames on";
        s.frameCounter = 161;
        v::sweepStep();
    });
    EXPECT_NE(out.find("FAIL  mdl /Objects/test.szp:hero.mdl"), std::string::npos) << out;
    EXPECT_NE(out.find("no picture captured"), std::string::npos) << out;
    EXPECT_EQ(s.sweepFailed, 1u);
}

// ---- On a synthetic disc.

class ViewerDisc : public ViewerCatalogue {
protected:
    void SetUp() override {
        ViewerCatalogue::SetUp();
        tktest::GcmOptions o;
        // The nested archive is stored as a Yaz0 member, as the game's are.
        recomp::rarc::Archive outer;
        recomp::rarc::addFile(outer, "model/hero.arc", recomp::rarc::encodeYaz0(archive({
                                                        {"hero.mdl", texturedModel(2, 1, 2)},
                                                        {"walk.key", keyAnim(2, 12)},
                                                        {"wait_long.key", keyAnim(2, 12)},
                                                        {"wait.key", keyAnim(2, 30)}})));
        Bytes room0 = archive({{"room.bin", roomModel({{0, 0, 0}, {100, 50, 100}}, true)},
                               {"lamp.bin", roomModel({{-1, -1, -1}, {1, 1, 1}}, true)},
                               {"anm/lamp_1.anm", Bytes(24, 0)}});
        o.files = {
            {"/Objects/hero.szp", recomp::rarc::encodeYaz0(recomp::rarc::write(outer))},
            {"/Objects/plain.mdl", mdlModel(1, {{0, 0, 0}})},
            {"/Objects/notes.txt", Bytes(40, 1)},
            {"/Objects/UPPER.BIN", roomModel({{0, 0, 0}}, true)},
            {"/CVS/skipped.mdl", mdlModel(1, {{0, 0, 0}})},
            {"/cvs/walked.mdl", mdlModel(1, {{0, 0, 0}})},
            {"/Map/map2.szp", recomp::rarc::encodeYaz0(archive({{"jmp/furnitureinfo", furnitureTable()}}))},
            {"/Map/map2/room0.arc", room0},
        };
        path = (dir.path() / "disc.iso").string();
        std::string error;
        ASSERT_TRUE(tktest::writeGcm(path, o, &error)) << error;
        ASSERT_TRUE(easel_dvd_open_image(path.c_str()));
        // The per-map room table: map 2 has one room.
        using recomp::wr32;
        wr32(0x802FF218 + 4 * 2, 0x80500000);
        recomp::wr8(0x80500000, 1);
        wr32(0x80500004, 0x80500010);
        wr32(0x80500010, 0x80500020);
        const char* room = "/Map/map2/room0.arc";
        for (size_t i = 0; i <= std::strlen(room); ++i) recomp::wr8(0x80500020 + static_cast<u32>(i), room[i]);
    }

    // Furniture of room 0: the lamp (turned a quarter) and a chair no file holds.
    static Bytes furnitureTable() {
        auto hash = [](std::string_view n) {
            u32 h = 0;
            for (unsigned char c : n) h = ((h << 8) | c) % 33554393u;
            return h;
        };
        const char* fields[] = {"dmd_name", "room_no", "dir_y"};
        Bytes t(16 + 36, 0);
        put32(t, 0, 2);
        put32(t, 4, 3);
        put32(t, 8, 52);
        put32(t, 12, 48);
        for (int i = 0; i < 3; ++i) {
            put32(t, 16 + 12 * i, hash(fields[i]));
            put16(t, 16 + 12 * i + 8, i == 0 ? 0 : 32 + 4 * (i - 1));
        }
        t.resize(52 + 96, 0);
        std::memcpy(t.data() + 52, "lamp", 4);
        putf(t, 52 + 36, 90.0f);
        std::memcpy(t.data() + 100, "chair", 5);
        return t;
    }

    tktest::TempDir dir{"viewer-disc"};
    std::string path;
};

TEST_F(ViewerDisc, CatalogueListsFirstThenScansAndSelectsTheWaitKey) {
    v::ViewerState& s = v::state();
    v::buildCatalogue(1e9);
    EXPECT_TRUE(s.discListed);
    EXPECT_EQ(s.scanPos, 0u) << "no file is scanned in the first call";
    EXPECT_TRUE(s.archives.empty());
    EXPECT_EQ(s.discFiles, (std::vector<std::string>{"/Map/map2.szp", "/Map/map2/room0.arc", "/Objects/UPPER.BIN",
                                                       "/Objects/hero.szp", "/Objects/plain.mdl", "/cvs/walked.mdl"}));
    std::string out = logOf([&] { scanWholeDisc(); });
    EXPECT_NE(out.find("[viewer] catalogue: 5 models in 4 of 6 disc files"), std::string::npos) << out;
    std::vector<std::string> files;
    for (const auto& a : s.archives) files.push_back(a.path);
    EXPECT_EQ(files, (std::vector<std::string>{"/Map/map2/room0.arc", "/Objects/hero.szp", "/Objects/plain.mdl",
                                               "/cvs/walked.mdl"}));

    // The hero's key candidates walk, wait_long and wait: the shortest stem with "wait".
    v::selectModel(1, std::nullopt, std::nullopt, -1);
    ASSERT_EQ(s.model, 0);
    ASSERT_GE(s.choices.keyPick, 0);
    EXPECT_EQ(s.members[static_cast<size_t>(s.choices.key[static_cast<size_t>(s.choices.keyPick)])].path,
              "model/hero.arc/wait.key");
    EXPECT_TRUE(s.request.pending);
    ASSERT_EQ(s.request.entries.size(), 1u);
    EXPECT_EQ(s.request.label, "/Objects/hero.szp:model/hero.arc/hero.mdl");
    EXPECT_EQ(s.request.entries[0].keyAnimation, keyAnim(2, 30));

    // "-" loads the bind pose.
    v::selectModel(1, std::string("-"), std::nullopt, -1);
    EXPECT_TRUE(s.request.entries[0].keyAnimation.empty());
    // A plain model file names itself by its file name.
    v::selectArchive(2);
    EXPECT_EQ(v::memberLabel(s.modelMembers[0]), "plain.mdl");
}

TEST_F(ViewerDisc, RoomsLoadWithFurnitureAndTheMissingCount) {
    v::ViewerState& s = v::state();
    s.furnitureAnims = true;
    v::loadRooms(2, -1);
    EXPECT_TRUE(s.request.pending);
    EXPECT_TRUE(s.request.roomLoad);
    EXPECT_EQ(s.request.label, "map 2 all rooms (1 furniture models not found)");
    ASSERT_EQ(s.request.entries.size(), 2u);
    EXPECT_EQ(s.request.entries[0].label, "/Map/map2/room0.arc:room.bin");
    const v::LoadEntry& lamp = s.request.entries[1];
    EXPECT_TRUE(lamp.placed);
    EXPECT_NEAR(lamp.placement[2], 1.0f, 1e-6);
    EXPECT_NEAR(lamp.placement[8], -1.0f, 1e-6);
    ASSERT_EQ(lamp.attachments.size(), 1u);
    EXPECT_EQ(lamp.attachments[0].path, "anm/lamp_1.anm");
    EXPECT_EQ(s.cameraMode, 1);
    EXPECT_FLOAT_EQ(s.pitch, -0.45f);
    EXPECT_EQ(s.request.boundsMax[0], 100.0f) << "furniture does not widen the bounds";

    s.furniture = false;
    v::loadRooms(2, 0);
    EXPECT_EQ(s.request.label, "map 2 room 0");
    EXPECT_EQ(s.request.entries.size(), 1u);
}

// Room pointers outside main memory (null, a low address) are no rooms: only room 0 is listed.
TEST_F(ViewerDisc, RoomPointersOutsideMainMemoryAreSkipped) {
    recomp::wr8(0x80500000, 3);
    recomp::wr32(0x80500014, 0);
    recomp::wr32(0x80500018, 0x00000040);
    v::buildRoomList(2);
    const v::ViewerState& s = v::state();
    ASSERT_EQ(s.rooms.size(), 1u);
    EXPECT_EQ(s.rooms[0].index, 0);
    EXPECT_EQ(s.rooms[0].path, "/Map/map2/room0.arc");
}

TEST_F(ViewerDisc, SweepJudgesAnEmptyPictureThroughItsRemediesToEmpty) {
    v::ViewerState& s = v::state();
    logOf([&] { scanWholeDisc(); });
    s.sweepOn = true;
    s.sweepFilter = "hero";
    std::vector<std::string> steps;
    // The game side: a load makes state 2; the wait ends in a measurement of an empty picture.
    auto gameFrames = [&] {
        for (int i = 0; i < 40 && s.sweepState != 0; ++i) {
            s.frameCounter.fetch_add(1);
            if (s.sweepState == 1) {
                s.sweepState = 2;
                s.sweepStartFrame = s.frameCounter.load();
                steps.push_back(s.choices.keyPick < 0 ? "load bind pose" : "load");
            } else if (s.sweepState == 2 &&
                       static_cast<recomp::s32>(s.frameCounter.load() - s.sweepStartFrame + 1) >= s.sweepFramesEach) {
                s.sweepState = 3;
                s.sweepResult.clear();
                s.sweepCoverage = 0;
                s.sweepResultReady = true;
                steps.push_back(s.backFaces ? "measure back faces" : "measure");
                return;
            }
        }
    };
    const std::string out = logOf([&] {
        for (int i = 0; i < 40 && (s.sweepOn || s.sweepState != 0); ++i) {
            v::sweepStep();
            gameFrames();
        }
    });
    const std::vector<std::string> expected = {"load",    "measure", "measure", "measure", "measure", "load bind pose",
                                               "measure", "measure", "measure", "measure", "measure back faces",
                                               "measure back faces", "measure back faces", "measure back faces"};
    EXPECT_EQ(steps, expected);
    // A model that never drew says that the remedies did not help, not that they made it draw.
    EXPECT_NE(out.find("EMPTY mdl /Objects/hero.szp:model/hero.arc/hero.mdl  coverage 0.00%  (; empty in its bind pose too; "
                       "empty with back faces too)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[viewer-sweep] 1 models to check, 8 frames each"), std::string::npos) << out;
    EXPECT_NE(out.find("[viewer-sweep] done: 0 ok, 1 empty, 0 failed"), std::string::npos) << out;
    EXPECT_FALSE(s.backFaces);
    EXPECT_EQ(v::sweepPicturePath("shots", 7, "bmd /a/b.szp:c.bmd"), "shots/0007bmd__a_b.szp_c.bmd.ppm");
    EXPECT_EQ(v::sweepPicturePath("", 7, "bmd /a/b.szp:c.bmd"), "");
}

// A host file provider of the rebuilt-file kind serving two disc paths with bytes of the test's.
struct ServedFiles {
    static inline std::string paths[2];
    static inline Bytes bytes[2];
    static inline std::thread::id openedOn;
    static recomp::s32 open(const char* path) {
        openedOn = std::this_thread::get_id();
        for (int i = 0; i < 2; ++i)
            if (!paths[i].empty() && paths[i] == path) return 0x50000000 + i;
        return -1;
    }
    static inline u32 claimed = 0;        // a size the first file claims beyond its bytes; 0: its own
    static inline bool readsThrow = false; // reads fail as an allocation does when no memory is left
    static bool owns(recomp::s32 h) { return h == 0x50000000 || h == 0x50000001; }
    static u32 size(recomp::s32 h) {
        return (h & 1) == 0 && claimed != 0 ? claimed : static_cast<u32>(bytes[h & 1].size());
    }
    static recomp::s32 read(recomp::s32 h, void* dst, recomp::s32 length, recomp::s32 offset) {
        if (readsThrow) throw std::bad_alloc();
        return recomp::readServedBytes(bytes[h & 1].data(), bytes[h & 1].size(), dst, length, offset);
    }
    ServedFiles(std::string a, Bytes aBytes, std::string b = {}, Bytes bBytes = {}) {
        openedOn = {};
        claimed = 0;
        readsThrow = false;
        paths[0] = std::move(a), bytes[0] = std::move(aBytes);
        paths[1] = std::move(b), bytes[1] = std::move(bBytes);
        recomp::setHostFileProvider(recomp::ProviderKind::RebuiltFiles, {&open, &owns, &size, &read});
    }
    ~ServedFiles() {
        claimed = 0;
        readsThrow = false;
        recomp::unused2::installRebuiltFileProvider();
        paths[0].clear(), paths[1].clear();
        bytes[0].clear(), bytes[1].clear();
    }
};

TEST_F(ViewerDisc, DiscFilesAreReadAsTheGameLoadsThemThroughTheHostFileProviders) {
    v::ViewerState& s = v::state();
    // The served map 2 places only the lamp, unturned; the disc's places a lamp and a chair.
    Bytes table = furnitureTable();
    std::memset(table.data() + 100, 0, 5);
    putf(table, 52 + 36, 0.0f);
    const Bytes served = recomp::rarc::encodeYaz0(archive({{"jmp/furnitureinfo", table}}));
    ServedFiles provider("/Map/map2.szp", served);
    EXPECT_EQ(v::readDiscFile("/Map/map2.szp"), served);
    EXPECT_EQ(v::readDiscFile("/Objects/plain.mdl"), mdlModel(1, {{0, 0, 0}})) << "other files come from the disc";
    const auto rows = v::readFurniture(2);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "lamp");
    EXPECT_EQ(rows[0].direction[1], 0.0f);
    v::loadRooms(2, -1);
    EXPECT_EQ(s.request.label, "map 2 all rooms");
}

TEST_F(ViewerDisc, ARoomLoadHoldsNoMoreThanTheViewerHeap) {
    v::ViewerState& s = v::state();
    // Two hundred rows place one 1 MiB model: 200 MiB of copies for a heap of 32 MiB.
    Bytes big = roomModel({{0, 0, 0}, {1, 1, 1}}, true);
    big.resize(1u << 20, 0);
    Bytes table = furnitureTable();
    put32(table, 0, 200);
    table.resize(52 + 48 * 200, 0);
    for (int r = 0; r < 200; ++r) {
        std::memset(table.data() + 52 + 48 * r, 0, 32);
        std::memcpy(table.data() + 52 + 48 * r, "big", 3);
    }
    ServedFiles provider("/Map/map2.szp", recomp::rarc::encodeYaz0(archive({{"jmp/furnitureinfo", table}})),
                         "/Map/map2/room0.arc", archive({{"room.bin", roomModel({{0, 0, 0}}, true)}, {"big.bin", big}}));
    const std::string out = logOf([&] { v::loadRooms(2, -1); });
    size_t held = 0;
    for (const auto& e : s.request.entries) held += e.model.size();
    EXPECT_LE(held, v::kHeapSize);
    EXPECT_GE(s.request.entries.size(), 30u) << "what fits is loaded";
    // The room and 31 pieces fit the 32704 KiB.
    EXPECT_NE(out.find("[viewer] map 2: 169 models left out: more than the viewer heap holds"), std::string::npos) << out;
}

TEST_F(ViewerDisc, TheCatalogueReadsAndDecodesItsFilesOffTheWindowsThread) {
    v::ViewerState& s = v::state();
    // A served file that holds two models where the disc's holds one.
    ServedFiles provider("/Objects/plain.mdl",
                         archive({{"a.mdl", mdlModel(1, {{0, 0, 0}})}, {"b.mdl", mdlModel(1, {{1, 1, 1}})}}));
    logOf([&] { scanWholeDisc(); });
    EXPECT_NE(ServedFiles::openedOn, std::thread::id{});
    EXPECT_NE(ServedFiles::openedOn, std::this_thread::get_id());
    const auto plain = std::find_if(s.archives.begin(), s.archives.end(), [](const auto& a) { return a.path == "/Objects/plain.mdl"; });
    ASSERT_NE(plain, s.archives.end());
    EXPECT_EQ(plain->entries.size(), 2u);
}

// An archive of `count` files that all share one "mdl" model's bytes and one name of `nameBytes` bytes,
// inside `folders` nested folders of that same name: a few hundred KB whose paths come to far more.
Bytes sharedNames(u32 count, u32 nameBytes, u32 folders) {
    Bytes a = tktest::rarcSharedNames(count, nameBytes, folders, 128);
    const Bytes model = mdlModel(1, {{0, 0, 0}});
    std::copy(model.begin(), model.begin() + 128, a.end() - 128);
    return a;
}

// Paths are charged to the file's budget like its bytes: members that share one long name, flat or
// under folders of that name, are kept only as far as the budget goes, and the scan goes on.
TEST_F(ViewerDisc, MemberNamesAndPathsAreChargedToTheFilesBudget) {
    struct Case {
        const char* name;
        u32 count, nameBytes, folders;
    };
    for (const Case& c : {Case{"4,000 files of one 16 KiB name", 4000, 16u << 10, 0},
                          Case{"400 files under 16 folders of that name", 400, 16u << 10, 16}}) {
        SCOPED_TRACE(c.name);
        v::testing::reset();
        v::ViewerState& s = v::state();
        const Bytes hostile = sharedNames(c.count, c.nameBytes, c.folders);
        ASSERT_LT(hostile.size(), 100u << 10);
        ServedFiles provider("/Objects/plain.mdl", hostile);
        const std::string out = logOf([&] { scanWholeDisc(); });
        EXPECT_NE(out.find("[viewer] /Objects/plain.mdl: decodes to more than 32 MiB; members left out: "),
                  std::string::npos)
            << out;
        const auto plain =
            std::find_if(s.archives.begin(), s.archives.end(), [](const auto& a) { return a.path == "/Objects/plain.mdl"; });
        ASSERT_NE(plain, s.archives.end());
        size_t named = 0;
        for (const auto& e : plain->entries) named += e.path.size();
        EXPECT_GT(plain->entries.size(), 0u) << "what fits is kept";
        EXPECT_LT(plain->entries.size(), c.count);
        EXPECT_LE(named, v::kFileDecodeBudget) << plain->entries.size() << " entries";
        EXPECT_TRUE(std::any_of(s.archives.begin(), s.archives.end(), [](const auto& a) { return a.path == "/Objects/hero.szp"; }))
            << "the other files are scanned";
    }
}

// Nothing leaves the scanner's thread: a file whose read fails as an allocation does is logged once and
// left out, and the catalogue carries on to the end.
TEST_F(ViewerDisc, AFileThatCannotBeScannedIsLoggedAndTheCatalogueCarriesOn) {
    ServedFiles provider("/Objects/plain.mdl", mdlModel(1, {{0, 0, 0}}));
    ServedFiles::readsThrow = true;
    const std::string out = logOf([&] { scanWholeDisc(); });
    EXPECT_NE(out.find("[viewer] /Objects/plain.mdl: not scanned: std::bad_alloc"), std::string::npos) << out;
    EXPECT_NE(out.find("[viewer] catalogue: 4 models in 3 of 6 disc files"), std::string::npos) << out;
}

// A provider's size is a claim: one of 2 GiB over a few bytes gives nothing, and nothing of that size is
// allocated.
TEST_F(ViewerDisc, AServedFilesClaimedSizeIsHeldToTheBudgetBeforeAllocating) {
    ServedFiles provider("/Objects/plain.mdl", mdlModel(1, {{0, 0, 0}}));
    ServedFiles::claimed = 0x7FFFFFC0u;
    Bytes bytes{1};
    const uint64_t grew = tktest::peakGrowth([&] { bytes = v::readDiscFile("/Objects/plain.mdl"); });
    EXPECT_TRUE(bytes.empty());
    EXPECT_LT(grew, uint64_t(4) << 20) << "the peak grew by " << grew << " bytes";
    ServedFiles::claimed = 0;
    EXPECT_EQ(v::readDiscFile("/Objects/plain.mdl"), mdlModel(1, {{0, 0, 0}}));
}

// The texts of one frame of the viewer's window (through Dear ImGui's log), on a context of its own.
std::string viewerWindowText() {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 960);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    recomp::viewer::setOpen(true);
    ImGui::NewFrame();
    ImGui::LogToBuffer();
    v::drawUi();
    const std::string text = GImGui->LogBuffer.c_str(); // LogFinish empties it
    ImGui::LogFinish();
    ImGui::Render();
    recomp::viewer::setOpen(false);
    ImGui::DestroyContext(ctx);
    return text;
}

// A throw from the scanner's hand-over (no memory left for its queue, here injected at the third file)
// ends the scan: the catalogue is complete with the files handed over before it and says which were not
// scanned, instead of the window waiting for files that never come.
TEST_F(ViewerDisc, AThrowFromTheScannersHandOverStillCompletesTheCatalogue) {
    v::ViewerState& s = v::state();
    v::testing::failCatalogueHandOver(2);
    const std::string out = logOf([&] { scanWholeDisc(); });
    EXPECT_NE(out.find("[viewer] catalogue scan stopped (std::bad_alloc): the 4 disc files from /Objects/UPPER.BIN "
                       "on are not scanned"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[viewer] catalogue: 2 models in 1 of 6 disc files"), std::string::npos) << out;
    ASSERT_EQ(s.archives.size(), 1u);
    EXPECT_EQ(s.archives[0].path, "/Map/map2/room0.arc");
    // The window says it too, not only the log.
    const std::string window = viewerWindowText();
    EXPECT_NE(window.find("2 models in 1 files"), std::string::npos) << window;
    EXPECT_NE(window.find("The disc scan stopped (std::bad_alloc), and 4 disc files were not scanned."),
              std::string::npos)
        << window;
}

// A file that decodes past its budget lists only some of its models: the window says so beside its counts,
// as it says the whole disc's cut, not only the log.
TEST_F(ViewerDisc, AFileCutByItsDecodeBudgetIsSaidInTheWindow) {
    ServedFiles provider("/Objects/plain.mdl", sharedNames(4000, 16u << 10, 0));
    const std::string out = logOf([&] { scanWholeDisc(); });
    const std::string logged = "[viewer] /Objects/plain.mdl: decodes to more than 32 MiB; members left out: ";
    const size_t at = out.find(logged);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string count = out.substr(at + logged.size(), out.find('\n', at) - at - logged.size());
    const std::string window = viewerWindowText();
    EXPECT_NE(window.find(" models in "), std::string::npos) << window;
    EXPECT_NE(window.find("/Objects/plain.mdl decodes to more than 32 MiB: " + count + " members are left out."),
              std::string::npos)
        << window;
    EXPECT_EQ(window.find("not scanned"), std::string::npos) << "the rest of the disc was scanned\n" << window;
}

// A disc scanned to its end says nothing more than its counts.
TEST_F(ViewerDisc, AWholeCatalogueSaysNoCut) {
    logOf([&] { scanWholeDisc(); });
    const std::string window = viewerWindowText();
    EXPECT_NE(window.find(" models in "), std::string::npos) << window;
    EXPECT_EQ(window.find("not scanned"), std::string::npos) << window;
}

// The sum of what the catalogue holds, as its budget counts it.
size_t catalogueHeld() {
    size_t held = 0;
    for (const v::CatalogueArchive& a : v::state().archives) {
        held += v::catalogueCost(a.path);
        for (const v::CatalogueEntry& e : a.entries) held += v::catalogueCost(e);
    }
    return held;
}

// A 2 MiB disc whose table points eight entries at one archive (96 KB) of 4,000 models named by one
// 16 KiB name: each file keeps some 11 MB of names within its own decode budget, the eight would keep
// 87 MB. The catalogue holds no more than its budget for the whole disc, fills it, says once where, and
// completes.
TEST_F(ViewerCatalogue, TheCatalogueHoldsNoMoreThanItsBudgetForTheWholeDisc) {
    tktest::TempDir dir{"viewer-shared"};
    const std::string image = (dir.path() / "disc.iso").string();
    std::string error;
    ASSERT_TRUE(tktest::writeSharedEntriesDisc(image, sharedNames(4000, 16u << 10, 0), 8, error)) << error;
    ASSERT_TRUE(easel_dvd_open_image(image.c_str()));
    const v::ViewerState& s = v::state();
    std::string out;
    const uint64_t grew = tktest::peakGrowth([&] { out = logOf([&] { scanWholeDisc(); }); });
    easel_dvd_close_image();
    const size_t held = catalogueHeld();
    EXPECT_LE(held, v::kCatalogueBudget) << s.archives.size() << " files with " << s.modelCount << " models kept";
    EXPECT_GT(held, v::kCatalogueBudget - (17u << 10)) << "what fits is kept";
    const std::string full = "[viewer] catalogue: the model list is full (16 MiB): /Copies/c0001.arc lists ";
    const size_t at = out.find(full);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(full, at + 1), std::string::npos) << "said once";
    EXPECT_NE(out.find("models, and the 7 disc files after it are not scanned"), std::string::npos) << out;
    EXPECT_NE(out.find("models in 2 of 9 disc files"), std::string::npos) << out;
    EXPECT_LT(grew, uint64_t(100) << 20) << "the peak grew by " << grew << " bytes";
    // The window says that its list is the disc's only in part, and how much is missing.
    const std::string window = viewerWindowText();
    const size_t lists = out.find("lists ", at);
    const std::string counts = out.substr(lists, out.find(" models", lists) - lists); // "lists N of its M"
    EXPECT_NE(window.find("The model list is full (16 MiB): /Copies/c0001.arc " + counts +
                          " models, and 7 disc files were not scanned."),
              std::string::npos)
        << window;
}

} // namespace
