// In-between frames of a cross-compiled game of turning, sliding quads: the replay of game frames
// k - 1 and k at alpha 0.5, drawn and read back, against the game's own drawing of time k - 0.5 in
// a reference run; across a camera cut the replay shows frame k unblended.
#include "easel/easel.h"
#include "easel/frame/render_worker.h"
#include "easel/vi.h"
#include "easel/window.h"
#include "port/stream_writer.h"
#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_boot.h"
#include "recomp/core/gx_seam.h"
#include "recomp/core/hle_vi.h"
#include "recomp/ctx.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/replay.h"

#include "fixtures.h"
#include "interp_game/game_run.h"
#include "support/own_folders.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;


constexpr int kDisplayFrames = 44;
constexpr int kCutFrame = 40; // the game's CUT_FRAME
// Display frames whose pictures the parent compares.
const std::vector<int> kCompared = {10, 20, 30, 39, kCutFrame, 42};

// "name = .section:0xADDR; // ... size:0xSIZE" of the game's symbol map.
bool symbol(const std::string& map, const std::string& name, uint32_t& address, uint32_t& size) {
    std::istringstream in(map);
    for (std::string line; std::getline(in, line);) {
        // Including the " = " makes the match cover the whole name, so gShift does not match a
        // longer name that begins with it.
        if (line.rfind(name + " = ", 0) != 0) continue;
        const size_t at = line.find(":0x"), sz = line.find("size:0x");
        if (at == std::string::npos) return false;
        // Skips the three characters of ":0x"; stoul then stops at the first character that is no
        // hex digit. A line with ".text:0x80003100; // size:0x1A0" gives 0x80003100 and 0x1A0.
        address = static_cast<uint32_t>(std::stoul(line.substr(at + 3), nullptr, 16));
        size = sz == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(line.substr(sz + 7), nullptr, 16));
        return true;
    }
    return false;
}

using interpgame::captureFrameEnd;

// One run (mode "live", "reference" or "interp"); keeps the compared display frames as PPM files.
int oneRun(const std::string& mode, const char* module, const char* dol, const char* mapPath, const fs::path& shots) {
    // Runs in a child process: the codes 1 to 4 tell which step failed, and the parent accepts
    // nothing but 0.
    if (!interpgame::openGame("Blend Game Test", shots, dol, module)) return 1;
    std::ifstream mapFile(mapPath);
    std::stringstream mapText;
    mapText << mapFile.rdbuf();
    uint32_t shift = 0, draw = 0, size = 0, unused = 0;
    if (!symbol(mapText.str(), "gShift", shift, unused) || !symbol(mapText.str(), "drawObject", draw, size)) {
        std::printf("symbols missing\n");
        return 4;
    }
    const bool interp = mode == "interp";
    if (interp) {
        // Just the interp run captures; live and reference show the game's own drawing. Hooks and
        // site range go in before the game starts.
        recomp::setGxHooks({&captureFrameEnd, nullptr});
        // Each quad's GX calls take their identity from its matrix id in r4.
        recomp::interp::addSiteRange({draw, draw + size, recomp::interp::kScopeObject, 4, 32, -1, 0});
    }
    recomp::frame::start(&recomp::bootGuest);
    for (int d = 1; d <= kDisplayFrames; d++) {
        for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) {
        }
        const bool keep = std::find(kCompared.begin(), kCompared.end(), d) != kCompared.end();
        const fs::path shot = shots / ("frame" + std::to_string(d) + ".ppm");
        if (keep) easel_request_screenshot(shot.c_str());
        // Must be set before the game runs the frame, since drawFrame reads it at its start. In
        // the reference run frame 20 is drawn at time 19.5.
        recomp::wrf32(shift, mode == "reference" ? 0.5f : 0.0f);
        if (!easel_begin_frame()) return 2;
        if (!recomp::frame::runLockstepFrame()) return 3;
        if (interp) {
            recomp::interp::TapeRef a, b;
            {
                // The lock covers just the copying of the two references, so the replay runs
                // without holding it.
                std::lock_guard<std::mutex> lock(recomp::interp::publishMutex());
                a = recomp::interp::publishedTapes().previousTape;
                b = recomp::interp::publishedTapes().newestTape;
            }
            if (b) {
                // Halfway between game frames 19 and 20 is time 19.5, the very time the reference
                // run draws in display frame 20.
                recomp::interp::replay(a.get(), *b, 0.5f, 0);
                if (keep) std::printf("shown %d tape %llu cut %d\n", d, static_cast<unsigned long long>(b->number), b->cut);
            }
        }
        easel_end_frame();
        easel::gfx::render_worker::wait_idle();
        if (keep && !fs::exists(shot)) {
            // A screenshot that is still missing is written by the next frame, so an extra one is
            // drawn without running the game, which keeps game and display frames in step.
            if (easel_begin_frame()) easel_end_frame();
            easel::gfx::render_worker::wait_idle();
        }
    }
    const recomp::interp::ReplayStats& s = recomp::interp::replayStats();
    std::printf("blended %u snapped %u cuts %u\n", s.blended, s.snapped, s.cutPresents);
    port::finishStreamLines(); // what the runtime logged, which its writer thread writes
    std::fflush(stdout);
    // The game's main loops for ever, so the process ends here without unwinding. _exit does not
    // flush stdio, hence the flush before it.
    _exit(0);
}

std::vector<uint8_t> readPixels(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    // The pixels are taken from the end, 640 * 480 * 3 = 921600 bytes, so the header's length does
    // not matter. A missing or short file gives an empty result.
    if (bytes.size() < 640 * 480 * 3) return {};
    return {bytes.end() - 640 * 480 * 3, bytes.end()};
}

// Pixels with some channel more than 24 apart.
size_t differingPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = 0;
    // The bytes are widened to int before the subtraction, so a negative difference does not wrap.
    // A gap of 24 still counts as equal, 25 does not.
    for (size_t i = 0; i + 2 < a.size() && i + 2 < b.size(); i += 3)
        if (std::abs(a[i] - b[i]) > 24 || std::abs(a[i + 1] - b[i + 1]) > 24 || std::abs(a[i + 2] - b[i + 2]) > 24) n++;
    return n;
}

TEST(BlendGame, InBetweenFramesMatchTheGamesOwnHalfSteps) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: cannot draw on the software driver";
    mbtest::Sandbox box;
    mbtest::DiscGame game(TK_BLEND_GAME_DIR);
    const fs::path mapPath = fs::path(TK_BLEND_GAME_DIR) / "game.map";
    std::string interpOut;
    for (const char* mode : {"live", "reference", "interp"}) {
        const fs::path shots = box.root() / mode;
        fs::create_directories(shots);
        // Each mode needs its own process, as oneRun ends with _exit. The seven arguments, program
        // path included, must match the count and order main expects.
        const tktest::ProgramResult run = tktest::runProgram({mbtest::selfPath(), "--run", mode, TK_BLEND_GAME_MODULE,
                                                               game.dolPath.string(), mapPath.string(), shots.string()});
        ASSERT_EQ(run.exitCode, 0) << mode << "\n" << run.output;
        if (std::string(mode) == "interp") interpOut = run.output;
    }
    // Tolerance: at most 0.1% of the picture (307 pixels) may differ by more than 24 in a channel
    // (edge pixels of the rasterised quads); half a frame of the quads' motion moves thousands.
    constexpr size_t kTolerance = 307;
    auto pixels = [&](const char* mode, int d) { return readPixels(box.root() / mode / ("frame" + std::to_string(d) + ".ppm")); };
    for (int d : kCompared) {
        SCOPED_TRACE("display frame " + std::to_string(d));
        const auto live = pixels("live", d), reference = pixels("reference", d), interp = pixels("interp", d);
        // An empty picture would have no pixels to compare and so count as a perfect match.
        ASSERT_FALSE(live.empty() || reference.empty() || interp.empty()) << interpOut;
        const size_t toHalf = differingPixels(interp, reference), toWhole = differingPixels(interp, live);
        const size_t halfFromWhole = differingPixels(reference, live);
        // Without this, a shift that had no effect would let the test pass on equal pictures; more
        // than 3070 pixels must change.
        EXPECT_GT(halfFromWhole, 10 * kTolerance) << "the half step must differ visibly from the whole frame";
        std::printf("display frame %d: %zu pixels from the half step, %zu from the whole frame (half to whole %zu)\n", d,
                    toHalf, toWhole, halfFromWhole);
        if (d == kCutFrame) {
            EXPECT_LE(toWhole, 0u) << "a camera cut shows the newer frame unblended";
            // Tapes begin with game frame 2, so game frame 40 is tape 39.
            EXPECT_NE(interpOut.find("shown 40 tape 39 cut 1"), std::string::npos) << interpOut;
        } else {
            EXPECT_LE(toHalf, kTolerance) << "the in-between frame is the game's own half step";
        }
    }
    EXPECT_NE(interpOut.find("cuts 1"), std::string::npos) << interpOut;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--run") return oneRun(argv[2], argv[3], argv[4], argv[5], argv[6]);
    // A child with the wrong argument count must not fall through to the tests, which would start
    // children again.
    if (argc > 1 && std::string(argv[1]) == "--run") return 64;
    return tktest::runTests(argc, argv);
}
