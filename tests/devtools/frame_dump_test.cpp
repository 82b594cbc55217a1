// Frame captures and dumps from synthetic tiled buffers: the dumped frames and their pixels, a
// downscaled capture whose callback still sees the whole frame, captures beyond the four buffers,
// screenshot frames, the presenter's dumps, the exit after the range and the copies-to-RAM switch.
#include <gtest/gtest.h>

#include "easel/textures/efb_ram.h"
#include "recomp/frame_dump.h"
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace recomp;

// The GX RGBA8 tile layout of pixel (x, y) of a 640-wide picture.
void putPixel(u8* tiled, u32 x, u32 y, u8 r, u8 g, u8 b) {
    u8* tile = tiled + size_t{(y / 4) * (640 / 4) + x / 4} * 64;
    const u32 i = (y % 4) * 8 + (x % 4) * 2;
    tile[i] = 255;
    tile[i + 1] = r;
    tile[32 + i] = g;
    tile[33 + i] = b;
}

// R = x, G = y, B = tag (all mod 256).
void fillPicture(u8* tiled, u8 tag) {
    for (u32 y = 0; y < 480; y++)
        for (u32 x = 0; x < 640; x++) putPixel(tiled, x, y, static_cast<u8>(x), static_cast<u8>(y), tag);
}

struct Ppm {
    u32 width = 0, height = 0;
    std::vector<u8> rgb;
};
Ppm readPpm(const fs::path& path) {
    Ppm p;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> p.width >> p.height >> max;
    in.get();
    if (magic != "P6" || max != 255) return {};
    p.rgb.resize(size_t{p.width} * p.height * 3);
    in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
    if (!in) return {};
    return p;
}

std::vector<std::string> gShots;

class FrameDumps : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"TK_FRAME_DUMP", "TK_SHOT", "TK_DUMP_EXIT", "TK_EFB_RAM", "TK_COPY_LOG"}) unsetenv(v);
        recomp::testing::resetFrameDumps();
        gShots.clear();
        recomp::testing::setScreenshotSink([](const char* p) { gShots.emplace_back(p); });
    }
    void TearDown() override {
        for (const char* v : {"TK_FRAME_DUMP", "TK_SHOT", "TK_DUMP_EXIT", "TK_EFB_RAM", "TK_COPY_LOG"}) unsetenv(v);
        recomp::testing::resetFrameDumps();
        recomp::testing::setScreenshotSink(nullptr);
    }
    // One display copy of frame n: the buffer the GX replacement would fill, filled and read back.
    bool displayCopy(u32 n, u8 tag) {
        u8* buf = static_cast<u8*>(framedump::captureBufferFor(n));
        if (!buf) return false;
        fillPicture(buf, tag);
        onCaptureReadback(buf, kCaptureBytes, 6, 640, 480, nullptr);
        return true;
    }
    tktest::TempDir tmp{"tk-frame-dumps"};
};

TEST_F(FrameDumps, ARangeOfFramesIsDumpedWithItsPixels) {
    const std::string spec = (tmp.path() / "dumps").string() + ",100,110,5";
    fs::create_directories(tmp.path() / "dumps");
    setenv("TK_FRAME_DUMP", spec.c_str(), 1);
    framedump::frameEnd(1);
    std::vector<u32> captured;
    for (u32 n = 95; n <= 115; n++)
        if (displayCopy(n, static_cast<u8>(n))) captured.push_back(n);
    EXPECT_EQ(captured, (std::vector<u32>{100, 105, 110}));
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(tmp.path() / "dumps")) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"f00100.ppm", "f00105.ppm", "f00110.ppm"}));
    const Ppm p = readPpm(tmp.path() / "dumps" / "f00105.ppm");
    ASSERT_EQ(p.width, 640u);
    ASSERT_EQ(p.height, 480u);
    for (auto [x, y] : {std::pair{0u, 0u}, {5u, 3u}, {639u, 479u}, {300u, 257u}}) {
        const u8* px = &p.rgb[(size_t{y} * 640 + x) * 3];
        EXPECT_EQ(px[0], static_cast<u8>(x));
        EXPECT_EQ(px[1], static_cast<u8>(y));
        EXPECT_EQ(px[2], 105u);
    }

    // One number only: nothing is dumped.
    recomp::testing::resetFrameDumps();
    setenv("TK_FRAME_DUMP", "dumps,100", 1);
    framedump::frameEnd(1);
    EXPECT_EQ(framedump::captureBufferFor(100), nullptr);
    EXPECT_EQ(claimPresentDump("f00001_p000001_a0000"), nullptr);
}

TEST_F(FrameDumps, ADownscaledCaptureStillHandsTheWholeFrameToItsCallback) {
    const fs::path out = tmp.path() / "small.ppm";
    u32 seenW = 0, seenH = 0;
    u8 seenPixel = 0;
    requestFrameCapture(out.string(), 4, [&](const u8*& rgb, u32& w, u32& h) {
        seenW = w;
        seenH = h;
        seenPixel = rgb[(size_t{1} * 640 + 7) * 3]; // R of (7, 1)
    });
    ASSERT_TRUE(displayCopy(12, 9));
    EXPECT_EQ(seenW, 640u);
    EXPECT_EQ(seenH, 480u);
    EXPECT_EQ(seenPixel, 7u);
    const Ppm p = readPpm(out);
    ASSERT_EQ(p.width, 160u);
    ASSERT_EQ(p.height, 120u);
    // Each 4 x 4 block averaged: R of block k is (4k + 4k+1 + 4k+2 + 4k+3) / 4 = 4k + 1.
    EXPECT_EQ(p.rgb[(size_t{2} * 160 + 10) * 3 + 0], 41u);
    EXPECT_EQ(p.rgb[(size_t{2} * 160 + 10) * 3 + 1], 9u);
    EXPECT_EQ(p.rgb[(size_t{2} * 160 + 10) * 3 + 2], 9u);
    EXPECT_EQ(framedump::captureBufferFor(13), nullptr) << "no request pending, no dump range";
}

TEST_F(FrameDumps, ALateReadbackIsNeverDeliveredToANewerRequest) {
    std::vector<int> calls;
    std::vector<u8> tags;
    for (int r = 0; r < 5; r++) {
        requestFrameCapture("", 1, [&, r](const u8*& rgb, u32&, u32&) {
            calls.push_back(r);
            tags.push_back(rgb[2]);
        });
        ASSERT_NE(framedump::captureBufferFor(static_cast<u32>(20 + r)), nullptr);
    }
    // Five copies in four buffers: the first request's buffer now carries the fifth. The readback
    // of the first copy arrives late and must not reach the fifth request.
    u8* first = recomp::testing::captureBuffer(0);
    fillPicture(first, 1);
    onCaptureReadback(first, kCaptureBytes, 6, 640, 480, nullptr);
    EXPECT_TRUE(calls.empty());
    u8* second = recomp::testing::captureBuffer(1);
    fillPicture(second, 2);
    onCaptureReadback(second, kCaptureBytes, 6, 640, 480, nullptr);
    fillPicture(first, 5);
    onCaptureReadback(first, kCaptureBytes, 6, 640, 480, nullptr);
    EXPECT_EQ(calls, (std::vector<int>{1, 4})) << "the first request was dropped without a call";
    EXPECT_EQ(tags, (std::vector<u8>{2, 5}));
}

TEST_F(FrameDumps, ScreenshotFramesAndThePresentersDumps) {
    setenv("TK_SHOT", "shots,10,40,10,2", 1);
    for (u32 n = 1; n <= 45; n++) framedump::frameEnd(n);
    EXPECT_EQ(gShots, (std::vector<std::string>{"shots/s00010.ppm", "shots/s00011.ppm", "shots/s00020.ppm",
                                                "shots/s00021.ppm", "shots/s00030.ppm", "shots/s00031.ppm",
                                                "shots/s00040.ppm"}));

    recomp::testing::resetFrameDumps();
    const std::string spec = tmp.path().string() + ",1,2";
    setenv("TK_FRAME_DUMP", spec.c_str(), 1);
    framedump::frameEnd(1);
    u8* buf = claimPresentDump("f00001_p000002_a0500");
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(framedumpLookup(buf));
    EXPECT_TRUE(framedumpLookup(reinterpret_cast<const void*>(0x1234)));
    fillPicture(buf, 3);
    onCaptureReadback(buf, kCaptureBytes, 6, 640, 480, nullptr);
    EXPECT_TRUE(framedumpLookup(buf));
    EXPECT_EQ(readPpm(tmp.path() / "f00001_p000002_a0500.ppm").width, 640u);
}

TEST_F(FrameDumps, TheProcessExitsTenFramesAfterTheDumpRange) {
    setenv("TK_FRAME_DUMP", (tmp.path().string() + ",5,20").c_str(), 1);
    setenv("TK_DUMP_EXIT", "1", 1);
    EXPECT_EXIT(
        {
            for (u32 n = 1; n <= 30; n++) framedump::frameEnd(n);
            std::fprintf(stderr, "alive at 30\n");
            framedump::frameEnd(31);
            std::fprintf(stderr, "alive at 31\n");
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "alive at 30\n$");
}

TEST_F(FrameDumps, TheVariableOverridesTheCopiesToRamSetting) {
    easel::gfx::efb_ram::set_enabled(true);
    setenv("TK_EFB_RAM", "0", 1);
    ::testing::internal::CaptureStdout();
    framedump::frameEnd(1);
    framedump::frameEnd(2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(easel::gfx::efb_ram::enabled());
    EXPECT_EQ(out, "[efb] copies to RAM off\n");
}

} // namespace
