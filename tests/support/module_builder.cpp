// Builds game modules for tests with clang and lld, as the module build does.
#include "module_builder.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "run_program.h"
#include "setup/module_flags.h"
#include "temp_dir.h"

namespace tktest {

namespace fs = std::filesystem;

// The program's own lists, so tests build modules exactly as players do.
const std::vector<std::string>& moduleCompileFlags() { return setup::kClangFlags; }
const std::vector<std::string>& moduleLinkFlags() { return setup::kLinkFlags; }

fs::path clangPath() { return TK_CLANG; }
fs::path lldPath() { return TK_LLD; }

// Read from the source tree when called, so a build takes the text as it is at that moment.
std::string carriedText(const std::string& name) { return readFile(fs::path(TK_SOURCE_DIR) / "src/recomp" / name); }

namespace {

// Headers (funcs.h) sit beside the sources and are only included.
bool isCompiled(const std::string& name) {
    return name.size() > 4 && (name.ends_with(".cpp") || name.ends_with(".cc"));
}

// Joined with single spaces and no quoting, for people to read in a failure message; runProgram
// gets the argument vector itself.
std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
}

// The shared second half of both public builders: lays out the carried files, compiles the sources
// in parallel, then links the objects. It expects the sources to be on disk already, and takes the
// list by value because it may append module_rt.cpp.
ModuleBuild buildFrom(const fs::path& dir, std::vector<fs::path> sources, const ModuleBuildOptions& options) {
    ModuleBuild result;
    fs::create_directories(dir / "include/recomp");
    fs::create_directories(dir / "obj");
    auto text = [&](const std::string& name) {
        auto it = options.textOverrides.find(name);
        return it != options.textOverrides.end() ? it->second : carriedText(name);
    };
    // Both headers must be in place before a compiler starts, since each compile gets dir/include
    // as an include folder.
    writeFile(dir / "include/recomp/ctx.h", text("ctx.h"));
    writeFile(dir / "include/recomp/module_abi.h", text("module_abi.h"));
    if (options.withRuntimeSupport) {
        writeFile(dir / "src/module_rt.cpp", text("module_rt.cpp"));
        sources.push_back(dir / "src/module_rt.cpp");
    }

    // One slot per source, sized before the threads start: each worker writes only the elements of
    // the index it drew, so no lock is needed and no vector reallocates under another thread.
    std::vector<fs::path> objects(sources.size());
    std::vector<ProgramResult> results(sources.size());
    std::vector<std::vector<std::string>> commands(sources.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // The atomic increment gives each index to one worker. With 3 sources and 2 workers, 0, 1
        // and 2 are compiled once each, and the workers stop on drawing 3 and 4.
        for (size_t i; (i = next++) < sources.size();) {
            // Objects are named by stem alone, so stems must differ within a build: a1.cpp and
            // a1.cc would both become obj/a1.o.
            objects[i] = dir / "obj" / (sources[i].stem().string() + ".o");
            std::vector<std::string> argv = {clangPath().string()};
            argv.insert(argv.end(), moduleCompileFlags().begin(), moduleCompileFlags().end());
            argv.insert(argv.end(), options.extraCompileFlags.begin(), options.extraCompileFlags.end());
            if (options.threadSanitizer) argv.push_back("-fsanitize=thread");
            if (options.dependencyFiles)
                argv.insert(argv.end(), {"-MD", "-MF", (dir / "obj" / (sources[i].stem().string() + ".d")).string()});
            argv.insert(argv.end(), {"-I" + (dir / "include").string(), "-c", sources[i].string(), "-o",
                                     objects[i].string()});
            commands[i] = argv;
            results[i] = runProgram(argv);
        }
    };
    // Zero jobs counts as one, as without a thread nothing would be compiled.
    unsigned jobs = options.jobs ? options.jobs : 1;
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < jobs && j < sources.size(); j++) threads.emplace_back(worker);
    // The results may be read only after every worker has ended.
    for (auto& t : threads) t.join();
    // Checked in source order, so the first failing source in the list is reported, whichever
    // compiler finished first. The other sources have been compiled by then too.
    for (size_t i = 0; i < sources.size(); i++) {
        if (results[i].exitCode != 0) {
            result.output = commandLine(commands[i]) + "\n" + results[i].output;
            return result;
        }
    }

    fs::path out = dir / options.moduleName;
    std::vector<std::string> argv = {lldPath().string()};
    for (const std::string& f : moduleLinkFlags())
        if (!options.threadSanitizer || (f != "--no-undefined" && f != "-nostdlib")) argv.push_back(f);
    // Objects go in by source order, not by the order they were finished, so the link line is the
    // same on each run.
    for (const auto& o : objects) argv.push_back(o.string());
    argv.insert(argv.end(), {"-o", out.string()});
    ProgramResult link = runProgram(argv);
    if (link.exitCode != 0) {
        result.output = commandLine(argv) + "\n" + link.output;
        return result;
    }
    result.ok = true;
    result.path = out;
    return result;
}

} // namespace

std::vector<ModuleSource> moduleSources(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ModuleSource> out;
    for (const auto& [name, text] : files) out.push_back({name, text});
    return out;
}

ModuleBuild buildGameModule(const fs::path& dir, const std::vector<ModuleSource>& sources,
                            const ModuleBuildOptions& options) {
    std::vector<fs::path> paths;
    for (const auto& s : sources) {
        // Headers are written as well, so a quoted include finds them beside the sources.
        writeFile(dir / "src" / s.name, s.text);
        if (isCompiled(s.name)) paths.push_back(dir / "src" / s.name);
    }
    return buildFrom(dir, paths, options);
}

ModuleBuild buildGameModuleFromFiles(const fs::path& dir, const std::vector<fs::path>& sources,
                                     const ModuleBuildOptions& options) {
    std::vector<fs::path> paths;
    fs::create_directories(dir / "src");
    for (const auto& s : sources) {
        // Only the file name is kept, so sources from different folders need different names.
        fs::path target = dir / "src" / s.filename();
        // A source already in dir/src is left alone, because copy_file reports an error when both
        // paths are the same file.
        if (fs::absolute(s) != fs::absolute(target)) fs::copy_file(s, target, fs::copy_options::overwrite_existing);
        if (isCompiled(target.filename().string())) paths.push_back(target);
    }
    return buildFrom(dir, paths, options);
}

} // namespace tktest
