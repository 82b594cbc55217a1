// The module build: recompile, write, compile in parallel, link, install.
#include "setup/module_build.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "port/data_dirs.h"
#include "port/install_state.h"
#include "port/log_line.h"
#include "recompiler/recompiler.h"
#include "setup/embedded_texts.h"
#include "setup/module_flags.h"
#include "setup/module_key.h"
#include "setup/toolchain.h"

namespace setup {

namespace {

void report(const BuildProgress& p, const std::string& step, float fraction) {
    if (p.progress) p.progress(step, fraction);
}

bool cancelled(const BuildProgress& p) { return p.cancel && p.cancel->load(); }

// Writes one file of the build; a failure names the file and the reason (a pipe or a folder of that name
// is the file's matter, not its folder's).
bool writeChecked(const fs::path& path, std::string_view text, std::string& error) {
    std::string reason;
    if (writeTextFile(path, text, &reason)) return true;
    error = "Could not write " + port::displayPath(path) + ": " + reason;
    return false;
}

void runWorkers(CompileQueue& queue, unsigned count) {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; i++) {
        try {
            threads.emplace_back(compileWorker, std::ref(queue));
        } catch (const std::system_error&) {
            break; // the threads that did start share the queue
        }
    }
    if (threads.empty()) compileWorker(queue);
    for (std::thread& t : threads) t.join();
}

} // namespace

bool buildGameModule(const DiscImage& image, const BuildProgress& progress, std::string& error) {
    fs::path clang, lld;
    if (!findLlvmBin(clang, lld, error) || !shortenCompilerPath(clang, error) || !shortenCompilerPath(lld, error))
        return false;

    const char* gameId = port::gameIdName(image.release);
    port::detail::logLinef("[setup] building the %s game module with %s and %s", gameId,
                           port::displayPath(clang).c_str(), port::displayPath(lld).c_str());
    const auto start = std::chrono::steady_clock::now();
    const std::string key = computeModuleKey(image);

    const fs::path moduleFolder = moduleDir(image.release);
    const fs::path build = moduleFolder / "build";
    std::error_code ec;
    // A folder that cannot be emptied is no failure by itself: its files are written over, and a
    // write that fails says why.
    fs::remove_all(port::toLongPath(build), ec);
    for (const char* sub : {"src", "obj", "include/recomp"}) {
        // The folder's own error is the cause (a read-only or full disk); a write into it would only
        // say that it is missing.
        if (!fs::create_directories(port::toLongPath(build / sub), ec) && ec) {
            error = "Could not write to " + port::displayPath(build / sub) + ": " + ec.message();
            return false;
        }
    }

    report(progress, "Translating the game code", 0.0f);
    tkrc::Input in;
    in.dol = image.dol;
    in.version = gameId;
    in.symbols = std::string(embeddedSymbolMap(image.release));
    in.splits = std::string(embeddedSplits(image.release));
    in.versionMap = std::string(embeddedVersionMap(image.release));
    in.hooks = std::string(embeddedHooks());
    std::string summary;
    std::vector<fs::path> sources;
    {
        tkrc::Output out;
        std::string why;
        if (!tkrc::recompile(in, out, why)) {
            error = "Recompiling main.dol failed: " + why;
            return false;
        }
        in = {};
        for (const auto& [name, text] : out.files) {
            const fs::path path = build / "src" / name;
            if (!writeChecked(path, text, error)) return false;
            if (name.size() > 4 && name.ends_with(".cpp")) sources.push_back(path);
        }
        summary = std::move(out.summary);
    }

    if (!writeChecked(build / "include/recomp/ctx.h", embeddedCtxHeader(), error) ||
        !writeChecked(build / "include/recomp/module_abi.h", embeddedModuleAbiHeader(), error) ||
        !writeChecked(build / "src/module_rt.cpp", embeddedModuleRuntime(), error) ||
        !writeChecked(build / "recompiler.log", summary + "\n", error))
        return false;
    sources.push_back(build / "src/module_rt.cpp");

    if (cancelled(progress)) return false;

    std::sort(sources.begin(), sources.end(), biggerFileFirst);
    const unsigned workers = compileWorkerCount(testing::hardwareThreads(), sources.size());
    {
        CompileQueue queue;
        queue.sources = sources;
        queue.buildDir = build;
        queue.clang = clang;
        queue.progress = &progress;
        report(progress, "Compiling the game", 0.02f);
        runWorkers(queue, workers);
        if (cancelled(progress)) {
            error = "Cancelled.";
            return false;
        }
        if (!queue.firstError.empty()) {
            error = queue.firstError;
            return false;
        }
    }

    report(progress, "Linking the game module", 0.96f);
    const fs::path built = build / "module.so";
    std::vector<std::string> args(kLinkFlags.begin(), kLinkFlags.end());
    args.push_back("-o");
    args.push_back(port::displayPath(built));
    for (const fs::path& s : sources) args.push_back(port::displayPath(build / "obj" / (s.stem().string() + ".o")));
    ToolOutput linkOutput;
    const int code = runTool(lld, args, build / "link.log", progress.cancel, &linkOutput);
    if (code == kToolCancelled || cancelled(progress)) {
        error = "Cancelled.";
        return false;
    }
    if (code != 0) {
        error = toolFailure("Linking the game module", lld, code, linkOutput);
        return false;
    }

    // The digest is taken before the module leaves the build folder, so what
    // start-up later checks is what the linker wrote.
    const std::string digest = fileSha256(built);
    if (digest.empty()) {
        error = "Could not install the game module: " + port::displayPath(built) + " cannot be read";
        return false;
    }
    // rename replaces the old module in one step: there is always a whole module or none.
    fs::rename(port::toLongPath(built), port::toLongPath(moduleFolder / "module.so"), ec);
    if (ec) {
        error = "Could not install the game module: " + ec.message();
        return false;
    }
    if (!writeChecked(moduleFolder / "module.sha256", digest, error) ||
        !writeChecked(moduleFolder / "module.key", key, error) ||
        !writeChecked(moduleFolder / "recompiler.log", summary + "\n", error))
        return false;

    if (!std::getenv("TK_KEEP_BUILD")) fs::remove_all(port::toLongPath(build), ec);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    port::detail::logLinef("[setup] game module built in %.1f s (%u compile jobs)", seconds, workers);
    report(progress, "Done", 1.0f);
    return true;
}

} // namespace setup
