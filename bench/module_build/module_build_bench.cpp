// Wall time of a whole module build (recompile, compile, link, install) of a
// large synthetic main.dol with 1, 2 and all workers.
// Usage: module_build_bench [worker counts...]   (default: 1 2 all)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "module_build/fixtures.h"
#include "setup/module_build.h"
#include "setup/module_key.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const fs::path dir = TK_BENCH_DOL_DIR;
    const std::string dolText = tktest::readFile(dir / "synth.dol");
    mbtest::Sandbox box;
    setup::testing::EmbeddedTextOverride texts;
    texts.symbolMap = tktest::readFile(dir / "synth.map");
    texts.hooks = "";
    // The override is handed over by address, so texts has to stay alive through every build
    // below.
    setup::testing::overrideEmbeddedTexts(&texts);
    setup::DiscImage image;
    mbtest::makeImage(image, std::vector<uint8_t>(dolText.begin(), dolText.end()), 0);

    std::vector<unsigned> counts;
    for (int i = 1; i < argc; i++) counts.push_back(unsigned(std::atoi(argv[i])));
    // On a machine with 8 hardware threads the default runs are 1, 2 and 8 workers.
    if (counts.empty()) counts = {1, 2, std::thread::hardware_concurrency()};
    std::printf("main.dol: %zu bytes\n", dolText.size());
    for (unsigned n : counts) {
        // The worker count is set before the clock starts, so only buildGameModule is timed.
        setup::testing::setHardwareThreads(n);
        setup::BuildProgress progress;
        std::string error;
        auto start = std::chrono::steady_clock::now();
        // The first failed build ends the run with exit code 1; the counts after it aren't tried.
        if (!setup::buildGameModule(image, progress, error)) {
            std::fprintf(stderr, "build failed: %s\n", error.c_str());
            return 1;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("workers %2u: %.1f s wall, module %ju bytes\n", n, s,
                    uintmax_t(fs::file_size(setup::modulePath(0))));
        // Flushed after each build, so a finished figure shows at once even when the output goes
        // to a pipe and the next build takes long.
        std::fflush(stdout);
    }
    return 0;
}
