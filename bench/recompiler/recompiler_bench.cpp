// Recompiler benchmark: recompile time and generated-source size for a large
// synthetic main.dol, and the parallel module build time at two job counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "recompiler/recompiler.h"
#include "support/module_builder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(TK_BENCH_DOL_DIR);
    tkrc::Input in;
    {
        std::ifstream f(dir / "synth.dol", std::ios::binary);
        in.dol.assign(std::istreambuf_iterator<char>(f), {});
    }
    in.symbols = tktest::readFile(dir / "synth.map");
    in.version = "GTKE52";
    uint64_t code = 0;
    for (int i = 0; i < 7; i++) {
        const uint8_t* p = in.dol.data() + 0x90 + 4 * i;
        code += uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    std::printf("main.dol: %.2f MiB (%.2f MiB of code), symbol map %.2f MiB\n", in.dol.size() / 1048576.0,
                code / 1048576.0, in.symbols.size() / 1048576.0);

    tkrc::Output out;
    double best = 1e9;
    for (int run = 0; run < 3; run++) {
        tkrc::Output o;
        std::string error;
        auto t0 = std::chrono::steady_clock::now();
        if (!tkrc::recompile(in, o, error)) {
            std::fprintf(stderr, "recompile failed: %s\n", error.c_str());
            return 1;
        }
        best = std::min(best, seconds(t0));
        out = std::move(o);
    }
    size_t bytes = 0, largest = 0;
    for (const auto& [name, text] : out.files) {
        bytes += text.size();
        if (name.starts_with("funcs_")) largest = std::max(largest, text.size());
    }
    std::printf("recompile: %.3f s (best of 3), %u functions\n", best, out.functions);
    std::printf("generated sources: %.2f MiB in %zu files, largest chunk %.2f MiB\n", bytes / 1048576.0,
                out.files.size(), largest / 1048576.0);
    std::printf("%s\n", out.summary.c_str());

    // The shared machine caps a helper at a few jobs; TK_BENCH_MAX_JOBS lowers "all cores".
    unsigned all = std::max(1u, std::thread::hardware_concurrency());
    if (const char* cap = std::getenv("TK_BENCH_MAX_JOBS")) all = std::min(all, unsigned(std::atoi(cap)));
    for (unsigned jobs : {2u, all}) {
        tktest::TempDir tmp("tk-rc-bench");
        std::vector<fs::path> sources;
        for (const auto& [name, text] : out.files) {
            tktest::writeFile(tmp / "src" / name, text);
            if (name.ends_with(".cpp")) sources.push_back(tmp / "src" / name);
        }
        tktest::ModuleBuildOptions options;
        options.jobs = jobs;
        auto t0 = std::chrono::steady_clock::now();
        tktest::ModuleBuild build = tktest::buildGameModuleFromFiles(tmp.path(), sources, options);
        double t = seconds(t0);
        if (!build.ok) {
            std::fprintf(stderr, "module build failed:\n%s\n", build.output.c_str());
            return 1;
        }
        std::printf("module build with %u jobs: %.1f s, module %.2f MiB\n", jobs, t,
                    fs::file_size(build.path) / 1048576.0);
    }
    return 0;
}
