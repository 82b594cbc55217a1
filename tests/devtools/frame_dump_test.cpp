// Frame captures and dumps from synthetic tiled buffers: the dumped frames and their pixels, the
// range variables and their malformed values, a downscaled capture whose callback still sees the
// whole frame, captures beyond the four buffers, screenshot frames, the presenter's dumps, the exit
// after the range, dumps and screenshots that cannot be written (an injected failure, a full device
// and a real full disk) or are never taken, screenshot folders of any length and the copies-to-RAM switch.
#include <optional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "easel/frame/screenshot_file.h"
#include "easel/textures/efb_ram.h"
#include "port/file_io.h"
#include "port/log_line.h"
#include "recomp/devtools/frame_dump.h"
#include "run_program.h"
#include "temp_dir.h"
#include "support/captured_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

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
    EXPECT_EQ(filesIn(tmp.path() / "dumps"), (std::vector<std::string>{"f00100.ppm", "f00105.ppm", "f00110.ppm"}));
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

TEST_F(FrameDumps, AnEveryOfZeroDumpsEachFrameOfTheRange) {
    const std::string spec = tmp.path().string() + ",10,12,0";
    setenv("TK_FRAME_DUMP", spec.c_str(), 1);
    tktest::captureStdout();
    framedump::frameEnd(1);
    EXPECT_EQ(tktest::capturedStdout(),
              "[efb] dumping guest frames 10..12 (every 1) to " + tmp.path().string() + "\n");
    for (u32 n = 8; n <= 14; n++) displayCopy(n, 0);
    EXPECT_EQ(filesIn(tmp.path()), (std::vector<std::string>{"f00010.ppm", "f00011.ppm", "f00012.ppm"}));
}

// A test that has the dumps it needs ends the range early with the file 'end' in their folder: the frame
// end that finds it is the range's last, and the end is said, as is the end of a range that ran whole.
TEST_F(FrameDumps, TheFileEndInTheirFolderEndsTheRangeAndTheEndIsSaid) {
    const fs::path dumps = tmp.path() / "dumps";
    fs::create_directories(dumps);
    setenv("TK_FRAME_DUMP", (dumps.string() + ",10,40,2").c_str(), 1);
    tktest::captureStdout();
    for (u32 n = 1; n <= 20; n++) {
        displayCopy(n, 0);
        if (n == 14) tktest::writeFile(dumps / "end", "");
        framedump::frameEnd(n);
    }
    std::string said = tktest::capturedStdout();
    EXPECT_NE(said.find("[efb] frame dumps end at guest frame 14 (the dump folder's file 'end' asks for it)\n"),
              std::string::npos) << said;
    fs::remove(dumps / "end");
    EXPECT_EQ(filesIn(dumps), (std::vector<std::string>{"f00010.ppm", "f00012.ppm", "f00014.ppm"}));

    recomp::testing::resetFrameDumps();
    setenv("TK_FRAME_DUMP", (dumps.string() + ",10,12,1").c_str(), 1);
    tktest::captureStdout();
    for (u32 n = 1; n <= 16; n++) framedump::frameEnd(n);
    said = tktest::capturedStdout();
    const std::string end = "[efb] frame dumps end at guest frame 12 (the range's last)\n";
    EXPECT_NE(said.find(end), std::string::npos) << said;
    EXPECT_EQ(said.find(end), said.rfind(end)) << "said once\n" << said;
}

// The file 'frames' in their folder, there when dumps begin, narrows the range to the frames it lists; one
// that is no list of frames is said, and the whole range is dumped.
TEST_F(FrameDumps, TheFileFramesInTheirFolderNarrowsTheRange) {
    const fs::path dumps = tmp.path() / "dumps";
    fs::create_directories(dumps);
    tktest::writeFile(dumps / "frames", "30 12\n 17\t50\n");
    setenv("TK_FRAME_DUMP", (dumps.string() + ",10,40,1").c_str(), 1);
    tktest::captureStdout();
    framedump::frameEnd(1);
    for (u32 n = 8; n <= 52; n++) displayCopy(n, 0);
    std::string said = tktest::capturedStdout();
    EXPECT_NE(said.find("[efb] of them only the 4 frames " + dumps.string() + "/frames lists\n"), std::string::npos) << said;
    fs::remove(dumps / "frames");
    EXPECT_EQ(filesIn(dumps), (std::vector<std::string>{"f00012.ppm", "f00017.ppm", "f00030.ppm"}));

    // A named pipe at the name is refused, never waited on; a list past 64 KiB is not read.
    const std::string pipe = "(a named pipe)", tooLong = "12 " + std::string(64 * 1024, ' ');
    for (const std::string& list : {std::string("12 x7"), std::string(), std::string("12 -3"), pipe, tooLong}) {
        SCOPED_TRACE(list.substr(0, 20));
        recomp::testing::resetFrameDumps();
        for (const std::string& f : filesIn(dumps)) fs::remove(dumps / f);
        // A writer at the pipe's other end gives a list to a reader that opens it, so a reader that waits on the
        // pipe dumps frames 12 and 13 and fails the test at once rather than hanging it.
        std::thread writer;
        if (list == pipe) {
            ASSERT_EQ(mkfifo((dumps / "frames").c_str(), 0600), 0);
            writer = std::thread([path = dumps / "frames"] {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) return;
                const ssize_t ignored = ::write(fd, "12 13\n", 6);
                (void)ignored;
                ::close(fd);
            });
        } else {
            tktest::writeFile(dumps / "frames", list);
        }
        setenv("TK_FRAME_DUMP", (dumps.string() + ",10,12,1").c_str(), 1);
        tktest::captureStdout();
        framedump::frameEnd(1);
        for (u32 n = 8; n <= 14; n++) displayCopy(n, 0);
        said = tktest::capturedStdout();
        if (writer.joinable()) {
            // A reader of our own lets a writer that nobody read go.
            const int fd = ::open((dumps / "frames").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            if (fd >= 0) ::close(fd);
        }
        EXPECT_NE(said.find("[efb] " + dumps.string() + "/frames ignored: "), std::string::npos) << said;
        fs::remove(dumps / "frames");
        EXPECT_EQ(filesIn(dumps), (std::vector<std::string>{"f00010.ppm", "f00011.ppm", "f00012.ppm"}));
    }
}

TEST_F(FrameDumps, TheRangeVariablesRefuseMalformedValuesAndSayWhy) {
    struct Case {
        const char* text;
        int numbers;
        const char* why; // empty: a range
        u32 first, last, every, count;
    };
    const Case cases[] = {
        {"dumps,100,110,5", 3, "", 100, 110, 5, 1},
        {"dumps,7,7", 3, "", 7, 7, 1, 1},
        {"dumps, 3 , 9 ", 3, "", 3, 9, 1, 1},
        {"dumps,0,4294967295,0", 3, "", 0, 4294967295u, 1, 1},
        {"shots,10,40,10,2", 4, "", 10, 40, 10, 2},
        {"shots,10,40,10,0", 4, "", 10, 40, 10, 0},
        {",1,3", 3, "the folder before the first comma is empty", 0, 0, 0, 0},
        {"dumps,-1,5", 3, "\"-1\" is not a frame number (a whole number of 0 or more)", 0, 0, 0, 0},
        {"dumps,1,-5", 3, "\"-5\" is not a frame number (a whole number of 0 or more)", 0, 0, 0, 0},
        {"dumps,100,10", 3, "the last frame 10 comes before the first 100", 0, 0, 0, 0},
        {"dumps,100", 3, "it needs a first and a last frame after the folder", 0, 0, 0, 0},
        {"dumps", 3, "it needs a folder, a first and a last frame, separated by commas", 0, 0, 0, 0},
        {"dumps,1,5,2,1", 3, "it has more than 3 numbers", 0, 0, 0, 0},
        {"shots,1,5,2,1,1", 4, "it has more than 4 numbers", 0, 0, 0, 0},
        {"dumps,1,5,", 3, "\"\" is not a frame number (a whole number of 0 or more)", 0, 0, 0, 0},
        {"dumps,1,5x", 3, "\"5x\" is not a frame number (a whole number of 0 or more)", 0, 0, 0, 0},
        {"dumps,1,4294967296", 3, "\"4294967296\" is not a frame number (a whole number of 0 or more)", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FrameRange r;
        EXPECT_EQ(parseFrameRange(c.text, c.numbers, r), c.why) << c.text;
        EXPECT_EQ(r.active, *c.why == 0) << c.text;
        if (!r.active) continue;
        EXPECT_EQ(r.folder, std::string(c.text).substr(0, std::string(c.text).find(','))) << c.text;
        EXPECT_EQ(r.first, c.first) << c.text;
        EXPECT_EQ(r.last, c.last) << c.text;
        EXPECT_EQ(r.every, c.every) << c.text;
        EXPECT_EQ(r.count, c.count) << c.text;
    }
    FrameRange r;
    EXPECT_EQ(parseFrameRange(nullptr, 3, r), "");
    EXPECT_EQ(parseFrameRange("", 3, r), "");
    EXPECT_FALSE(r.active);

    // In the program: one line says why, nothing is dumped, and the exit after the range never comes
    // (the process reports what it saw on its error stream and ends with 3 itself).
    setenv("TK_FRAME_DUMP", "dumps,-1,5", 1);
    setenv("TK_SHOT", ",1,3", 1);
    setenv("TK_DUMP_EXIT", "1", 1);
    EXPECT_EXIT(
        {
            tktest::captureStdout();
            int buffers = 0;
            for (u32 n = 1; n <= 30; n++) {
                framedump::frameEnd(n);
                buffers += framedump::captureBufferFor(n) != nullptr;
            }
            const std::string out = tktest::capturedStdout();
            std::fprintf(stderr, "%sbuffers %d, screenshots %zu\n", out.c_str(), buffers, gShots.size());
            std::exit(3);
        },
        ::testing::ExitedWithCode(3),
        ::testing::Eq("[efb] TK_FRAME_DUMP=dumps,-1,5 ignored: \"-1\" is not a frame number (a whole number of 0 or "
                      "more); frame dumps stay off\n"
                      "[efb] TK_SHOT=,1,3 ignored: the folder before the first comma is empty; screenshots stay off\n"
                      "buffers 0, screenshots 0\n"));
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
    const fs::path dump = tmp.path() / "f00001_p000002_a0500.ppm";
    EXPECT_EQ(readPpm(dump).rgb.at(2), 3u);
    // Later readbacks of the same buffer (its next use before it is claimed again) leave the dump as
    // it was written.
    fillPicture(buf, 4);
    onCaptureReadback(buf, kCaptureBytes, 6, 640, 480, nullptr);
    EXPECT_EQ(readPpm(dump).rgb.at(2), 3u);
    // Claimed again, the slot's next readback is dumped under its new name.
    for (int i = 0; i < 63; i++) claimPresentDump("other" + std::to_string(i));
    ASSERT_EQ(claimPresentDump("f00002_p000003_a0000"), buf);
    onCaptureReadback(buf, kCaptureBytes, 6, 640, 480, nullptr);
    EXPECT_EQ(readPpm(tmp.path() / "f00002_p000003_a0000.ppm").rgb.at(2), 4u);
    EXPECT_EQ(readPpm(dump).rgb.at(2), 3u);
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

TEST_F(FrameDumps, ADumpThatCannotBeWrittenIsLoggedLostLeavesNothingAndFailsTheExit) {
    setenv("TK_FRAME_DUMP", (tmp.path().string() + ",5,6").c_str(), 1);
    setenv("TK_DUMP_EXIT", "1", 1);
    EXPECT_EXIT(
        {
            framedump::frameEnd(1);
            port::testing::injectSaveFault(port::testing::SaveFault::Write);
            displayCopy(5, 5);
            port::testing::injectSaveFault(port::testing::SaveFault::None);
            displayCopy(6, 6);
            for (const std::string& f : filesIn(tmp.path())) std::fprintf(stderr, "file %s\n", f.c_str());
            for (u32 n = 2; n <= 17; n++) framedump::frameEnd(n);
            std::exit(3);
        },
        ::testing::ExitedWithCode(1), "^file f00006.ppm\n$");
    // The log went to standard output: run the same steps again here to read it.
    recomp::testing::resetFrameDumps();
    fs::remove(tmp.path() / "f00006.ppm");
    tktest::captureStdout();
    framedump::frameEnd(1);
    port::testing::injectSaveFault(port::testing::SaveFault::Write);
    displayCopy(5, 5);
    port::testing::injectSaveFault(port::testing::SaveFault::None);
    const std::string out = tktest::capturedStdout();
    const std::string file = (tmp.path() / "f00005.ppm").string();
    EXPECT_NE(out.find("[efb] " + file + " was not written (921615 bytes lost): could not write " + file +
                       ".tmp: No space left on device\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Screenshots over a range, written by the renderer's writer (the sink stands for the render worker that
// takes each request): the one whose file cannot be written whole (a file size limit below it, as a full
// device would) is reported lost, leaves no file and fails the exit after the range; the others are whole.
TEST_F(FrameDumps, AScreenshotOnAFullDiskIsReportedLostAndFailsTheExit) {
    const fs::path folder = tmp.path() / "shots";
    fs::create_directories(folder);
    setenv("TK_SHOT", (folder.string() + ",1,3").c_str(), 1);
    setenv("TK_DUMP_EXIT", "1", 1);
    recomp::testing::setScreenshotSink([](const char* path) {
        const std::vector<u8> rgb(size_t{64} * 48 * 3, 0x5A);
        std::optional<tktest::FileSizeLimit> full;
        if (std::string(path).ends_with("s00002.ppm")) full.emplace(4096);
        easel::screenshot::write_ppm(path, 64, 48, rgb);
    });
    EXPECT_EXIT(
        {
            for (u32 n = 1; n <= 14; n++) framedump::frameEnd(n);
            std::exit(3);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"s00001.ppm", "s00003.ppm"}));
    // The log went to standard output: the same frames again here, up to the exit, to read it.
    for (const std::string& f : filesIn(folder)) fs::remove(folder / f);
    const std::string lost = (folder / "s00002.ppm").string();
    tktest::captureStdout();
    tktest::captureStderr();
    for (u32 n = 1; n <= 13; n++) framedump::frameEnd(n);
    const std::string out = tktest::capturedStdout() + tktest::capturedStderr();
    EXPECT_NE(out.find("Screenshot could not be written to " + lost + ": writing " + lost + ".tmp-"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("File too large (9229 bytes lost)"), std::string::npos) << out;
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"s00001.ppm", "s00003.ppm"}));
    EXPECT_EQ(readPpm(folder / "s00001.ppm").rgb.size(), size_t{64} * 48 * 3);
    EXPECT_EQ(readPpm(folder / "s00003.ppm").rgb.size(), size_t{64} * 48 * 3);
}

// Screenshots of a range that no frame ever takes (the renderer's own requests, nothing presenting): after
// waiting 5 s for them, the exit after the range says they were not written and fails.
TEST_F(FrameDumps, ScreenshotsStillWaitingAtTheExitAreSaidLostAndFailIt) {
    setenv("TK_SHOT", ((tmp.path() / "shots").string() + ",1,3").c_str(), 1);
    setenv("TK_DUMP_EXIT", "1", 1);
    recomp::testing::setScreenshotSink(nullptr);
    EXPECT_EXIT(
        {
            dup2(2, 1); // the log, on standard output, where the death test can read it
            for (u32 n = 1; n <= 14; n++) framedump::frameEnd(n);
            std::exit(3);
        },
        ::testing::ExitedWithCode(1),
        "3 screenshots still waiting for a frame after 5 s, not written(.|\n)*screenshot range done, but 3 files could "
        "not be written, exiting with an error");
}

// A folder longer than any fixed buffer: the screenshot's path is the folder and the file's name, whole.
TEST_F(FrameDumps, AScreenshotPathKeepsAFolderOfAnyLength) {
    std::string folder = "shots";
    while (folder.size() < 5000) folder += "/a-long-folder-name";
    setenv("TK_SHOT", (folder + ",7,7").c_str(), 1);
    for (u32 n = 1; n <= 8; n++) framedump::frameEnd(n);
    ASSERT_EQ(gShots.size(), 1u);
    EXPECT_TRUE(gShots[0] == folder + "/s00007.ppm")
        << gShots[0].size() << " characters, ending \"" << gShots[0].substr(gShots[0].size() - 24) << "\"";
}

#ifdef TK_FULL_DISK_RUN
TEST_F(FrameDumps, OnAFullDiskEachDumpIsReportedLostNothingIsKeptAndTheExitFails) {
    // The test runs itself again in a folder on a full disk, where it dumps frames 1 to 3 and lists
    // the folder before the exit after them.
    if (const char* disk = std::getenv("TK_TEST_FULL_DISK")) {
        // This run ends in the dump's own exit, which skips the fixture's clean-up: its folder, unused
        // here, goes first.
        std::error_code ec;
        fs::remove_all(tmp.path(), ec);
        setenv("TK_FRAME_DUMP", (std::string(disk) + ",1,3").c_str(), 1);
        setenv("TK_DUMP_EXIT", "1", 1);
        framedump::frameEnd(0);
        for (u32 n = 1; n <= 3; n++) displayCopy(n, static_cast<u8>(n));
        // In order with the dumps' lines, which go through the streams' writer.
        for (const std::string& f : filesIn(disk)) port::detail::streamLine("file " + f + "\n");
        for (u32 n = 1; n <= 14; n++) framedump::frameEnd(n);
        std::exit(3);
    }
    const fs::path folder = tmp.path() / "disk";
    fs::create_directories(folder);
    setenv("TK_TEST_FULL_DISK", folder.c_str(), 1);
    const tktest::ProgramResult r = tktest::runProgram(
        {TK_FULL_DISK_RUN, folder.string(), fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=FrameDumps.OnAFullDiskEachDumpIsReportedLostNothingIsKeptAndTheExitFails"});
    unsetenv("TK_TEST_FULL_DISK");
    if (r.exitCode == 77) GTEST_SKIP() << "no user namespace for a small full disk: " << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output;
    for (const char* name : {"f00001.ppm", "f00002.ppm", "f00003.ppm"}) {
        const std::string file = (folder / name).string();
        EXPECT_NE(r.output.find("[efb] " + file + " was not written (921615 bytes lost): could not write " + file +
                                ".tmp: No space left on device\n"),
                  std::string::npos)
            << r.output;
    }
    EXPECT_NE(r.output.find("file filler\n[efb] frame dumps end at guest frame 3 (the range's last)\n[efb] frame dump range "
                            "done, but 3 files could not be written, exiting with an error (TK_DUMP_EXIT)\n"),
              std::string::npos)
        << r.output;
}
#endif

TEST_F(FrameDumps, TheVariableOverridesTheCopiesToRamSetting) {
    easel::gfx::efb_ram::set_enabled(true);
    setenv("TK_EFB_RAM", "0", 1);
    tktest::captureStdout();
    framedump::frameEnd(1);
    framedump::frameEnd(2);
    const std::string out = tktest::capturedStdout();
    EXPECT_FALSE(easel::gfx::efb_ram::enabled());
    EXPECT_EQ(out, "[efb] copies to RAM off\n");
}

} // namespace
