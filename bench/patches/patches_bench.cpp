// Prints the cost of the hero appearance's joint hook per skinned-model draw of a 65-joint model
// (options off; on with matrices already changed; on with fresh matrices every draw), and the game
// frames per second of the program tests' game, built into a module, without and with fast-forward.
// Run: patches_bench [seconds per fast-forward phase]
#include "fixtures.h"
#include "port/settings/settings.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_boot.h"
#include "recomp/patches/hero_appearance.h"
#include "recomp/patches/hero_model.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace recomp;

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr u32 kInstance = 0x80700000, kModel = 0x80701000, kJoints = 0x80702000, kJointCount = 65;

HeroModelInfo gHero;

// The game's function under the hook: a translated body that returns at once.
void jointOriginal(Ctx&) {}
const FuncEntry kFuncs[] = {{0x80058850, &jointOriginal}};
const SymEntry kSyms[] = {{"fn_80058850", 0x80058850}};
const GameModule kModule = {kModuleAbiVersion, "GTKE52", kFuncs, 1, kSyms, 1, kFuncs, 1};
const HeroModelInfo& analysis(u32) { return gHero; }

void writeSkeleton() {
    for (u32 j = 0; j < kJointCount; j++)
        for (u32 r = 0; r < 3; r++) {
            for (u32 c = 0; c < 3; c++) wrf(kJoints + 48 * j + 16 * r + 4 * c, r == c ? 1.0f : 0.0f);
            wrf(kJoints + 48 * j + 16 * r + 12, r == 1 ? static_cast<float>(2 * j) : 0.0f);
        }
}

// Best of five rounds, in ns per hook call.
double hookCost(bool fresh) {
    constexpr int kDraws = 200'000;
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        Ctx c;
        const auto t0 = Clock::now();
        for (int i = 0; i < kDraws; i++) {
            if (fresh) wrf(kJoints + 12, static_cast<float>(i)); // the game's next set of matrices
            c.r[3] = kInstance;
            hookJointScale(c);
        }
        best = std::min(best, seconds(Clock::now() - t0) * 1e9 / kDraws);
    }
    return best;
}

void appearance() {
    g_mem = allocGuestMemory();
    setGameModule(&kModule);
    gHero.heroLike = true;
    gHero.jointCount = kJointCount;
    gHero.neck = 56;
    gHero.headRoot = 57;
    gHero.headJoints.assign(kJointCount, 0);
    for (u32 j = 56; j < kJointCount; j++) gHero.headJoints[j] = 1;
    recomp::testing::setHeroModelStandIn(&analysis);
    wr32(kInstance + 4, kModel);
    wr32(kInstance + 20, kJoints);
    wr16(kModel + 8, kJointCount);
    writeSkeleton();
    std::printf("appearance hook, options off: %.1f ns per draw\n", hookCost(false));
    port::settings().silly_tamro.head_scale = 2;
    std::printf("appearance hook, head scale on, matrices already changed: %.1f ns per draw\n", hookCost(false));
    std::printf("appearance hook, head scale on, fresh matrices every draw: %.1f ns per draw\n", hookCost(true));
    port::settings().silly_tamro.wobble = true;
    port::settings().silly_tamro.paper = true;
    std::printf("appearance hook, head, wobble and paper, fresh matrices every draw: %.1f ns per draw\n",
                hookCost(true));
    recomp::testing::setHeroModelStandIn(nullptr);
}

// Game frames per second over a phase of lockstep frames.
double framesPerSecond(double phase) {
    const u32 first = skip::frameCounter();
    const auto t0 = Clock::now();
    while (seconds(Clock::now() - t0) < phase) recomp::frame::runLockstepFrame();
    return (skip::frameCounter() - first) / seconds(Clock::now() - t0);
}

int fastForward(double phase) {
    mbtest::Sandbox box;
    mbtest::DiscGame game(TK_PROGRAM_GAME_DIR);
    std::string error, output;
    if (!game.prepare(box.root() / "game.iso", {}, error) || !game.build(error, output)) {
        std::printf("fast-forward: the game could not be built: %s\n%s", error.c_str(), output.c_str());
        return 1;
    }
    if (!mbtest::loadGame(game.dolPath, game.module(), error)) {
        std::printf("fast-forward: the game could not be loaded: %s\n", error.c_str());
        return 1;
    }
    recomp::frame::start(&recomp::bootGuest);
    for (int i = 0; i < 10; i++) recomp::frame::runLockstepFrame();
    const double normal = framesPerSecond(phase);
    requestFastForward(true);
    const double fast = framesPerSecond(phase);
    std::printf("game frames per second: %.1f normally, %.1f under fast-forward (factor %.0f)\n", normal, fast,
                skip::fastForwardFactor());
    std::fflush(stdout);
    std::_Exit(0); // the guest threads run on; nothing is torn down
}

} // namespace

int main(int argc, char** argv) {
    const double phase = argc > 1 ? std::atof(argv[1]) : 3.0;
    // The hook's own table and the game module each make the runtime's symbol index theirs: one process each.
    const pid_t child = fork();
    if (child == 0) {
        appearance();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return fastForward(phase > 0 ? phase : 3.0);
}
