// A cross-compiled game that draws a moving, textured scene through its GX calls, built into a module
// and run twice on the graphics layer: once drawing live, once with every game frame captured into a
// tape that is replayed a frame later, after the game has rewritten the texels and vertices the frame
// drew with. Each replay must show the very pixels of the game's own frame.
#include "easel/easel.h"
#include "easel/frame/render_worker.h"
#include "easel/vi.h"
#include "easel/window.h"
#include "easel/gx/easel_gx.h"
#include "port/stream_writer.h"
#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_boot.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/gx_seam.h"
#include "recomp/core/hle_vi.h"
#include "recomp/interp/capture.h"

#include "fixtures.h"
#include "interp_game/game_run.h"
#include "support/own_folders.h"
#include "support/run_program.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;


// Display frames of a run; the capture run replays game frame d - 1 in display frame d.
constexpr int kDisplayFrames = 302;

std::string hashFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    if (bytes.size() < 640 * 480 * 3) return "none";
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
    return text;
}

using interpgame::captureFrameEnd;

// One run of the game (argv: mode "live" or "capture", module, main.dol, screenshot folder); prints
// "frame <game frame> <hash>" for each game frame shown, and the tapes made.
int oneRun(const std::string& mode, const char* module, const char* dol, const fs::path& shots) {
    if (!interpgame::openGame("Capture Game Test", shots, dol, module)) return 1;
    const bool capture = mode == "capture";
    if (capture) recomp::setGxHooks({&captureFrameEnd, nullptr});
    recomp::frame::start(&recomp::bootGuest);
    for (int d = 1; d <= kDisplayFrames; d++) {
        for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) {
        }
        const fs::path shot = shots / ("frame" + std::to_string(d) + ".ppm");
        easel_request_screenshot(shot.c_str());
        if (!easel_begin_frame()) return 2;
        if (!recomp::frame::runLockstepFrame()) return 3;
        int shown = d; // the game frame this display frame shows
        if (capture) {
            recomp::interp::TapeRef tape;
            {
                std::lock_guard<std::mutex> lock(recomp::interp::publishMutex());
                tape = recomp::interp::publishedTapes().previousTape;
            }
            shown = d - 1;
            if (tape) easel_gx_replay(tape->bytes.data(), static_cast<uint32_t>(tape->bytes.size()));
            else shown = 0;
        }
        easel_end_frame();
        easel::gfx::render_worker::wait_idle();
        if (!fs::exists(shot)) {
            if (easel_begin_frame()) easel_end_frame(); // a late screenshot is written by the next frame
            easel::gfx::render_worker::wait_idle();
        }
        if (shown >= 2) std::printf("frame %d %s\n", shown, hashFile(shot).c_str());
        fs::remove(shot);
    }
    if (capture) {
        std::lock_guard<std::mutex> lock(recomp::interp::publishMutex());
        std::printf("tapes %llu\n", static_cast<unsigned long long>(recomp::interp::publishedTapes().newestTape->number));
    }
    port::finishStreamLines(); // what the runtime logged, which its writer thread writes
    std::fflush(stdout);
    _exit(0);
}

std::map<int, std::string> frameHashes(const std::string& out) {
    std::map<int, std::string> hashes;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        int frame = 0;
        char hash[32] = {};
        if (std::sscanf(line.c_str(), "frame %d %31s", &frame, hash) == 2) hashes[frame] = hash;
    }
    return hashes;
}

TEST(CaptureGame, EveryReplayedTapeShowsTheGamesOwnFrame) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: cannot draw on the software driver";
    mbtest::Sandbox box;
    mbtest::DiscGame game(TK_CAPTURE_GAME_DIR);
    std::map<std::string, std::map<int, std::string>> runs;
    std::string tapes;
    for (const char* mode : {"live", "capture"}) {
        const fs::path shots = box.root() / mode;
        fs::create_directories(shots);
        const tktest::ProgramResult run = tktest::runProgram(
            {mbtest::selfPath(), "--run", mode, TK_CAPTURE_GAME_MODULE, game.dolPath.string(), shots.string()});
        ASSERT_EQ(run.exitCode, 0) << mode << "\n" << run.output;
        ASSERT_EQ(run.output.find("[interp] frame larger"), std::string::npos) << run.output;
        runs[mode] = frameHashes(run.output);
        if (std::string(mode) == "capture") tapes = run.output.substr(run.output.find("tapes "));
    }
    EXPECT_EQ(tapes.substr(0, tapes.find('\n')), "tapes 301") << "game frames 2 to 302, none dropped";
    const auto& live = runs["live"];
    const auto& replayed = runs["capture"];
    ASSERT_EQ(replayed.size(), 300u) << "game frames 2 to 301 replayed";
    int differing = 0;
    std::set<std::string> distinct;
    for (const auto& [frame, hash] : replayed) {
        ASSERT_TRUE(live.count(frame)) << frame;
        EXPECT_NE(hash, "none") << "game frame " << frame;
        distinct.insert(hash);
        if (live.at(frame) != hash && differing++ < 10) ADD_FAILURE() << "game frame " << frame << " differs";
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(distinct.size(), 250u) << "the scene moves from frame to frame";
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--run") return oneRun(argv[2], argv[3], argv[4], argv[5]);
    if (argc > 1 && std::string(argv[1]) == "--run") return 64; // never the tests again in a child
    return tktest::runTests(argc, argv);
}
