// Build step of the runtime tests: compiles guest test code into a game module with the module
// build's own compiler and linker flags. Usage: build_guest_module [--tsan] [--depfile FILE] OUT_DIR
// MODULE_NAME SOURCE... The folder of the first source is on the include path; --tsan instruments the
// module for ThreadSanitizer; --depfile writes FILE, in make's syntax, naming every file the module was
// compiled from (the sources and each header they include), so that the build step is run again when
// one changes.
#include "module_builder.h"
#include "temp_dir.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The prerequisites of a dependency file the compiler wrote ("target: a b \<newline> c"), with make's
// escapes undone.
std::vector<std::string> prerequisites(const std::string& text) {
    std::vector<std::string> out;
    size_t at = text.find(": ");
    if (at == std::string::npos) at = text.find(":\n");
    if (at == std::string::npos) return out;
    std::string word;
    for (size_t i = at + 1; i <= text.size(); i++) {
        const char ch = i < text.size() ? text[i] : '\n';
        if (ch == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '#' || text[i + 1] == '\\')) {
            word += text[++i];
        } else if (ch == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            i++;
        } else if (ch == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            word += text[++i];
        } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    return out;
}

std::string escaped(const std::string& path) {
    std::string out;
    for (char ch : path) {
        if (ch == ' ' || ch == '#' || ch == '\\') out += '\\';
        if (ch == '$') out += '$';
        out += ch;
    }
    return out;
}

bool inside(const fs::path& path, const fs::path& dir) {
    const fs::path rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// FILE for the module built in dir from sources: the sources and what their objects' dependency
// files name, but the copies the build made in dir (the carried headers, the sources), whose
// originals are named instead.
void writeDependencies(const fs::path& file, const fs::path& dir, const fs::path& module,
                       const std::vector<fs::path>& sources) {
    const fs::path root = fs::absolute(dir).lexically_normal();
    std::set<std::string> files;
    std::vector<std::string> stems = {"module_rt"};
    for (const fs::path& s : sources) {
        files.insert(fs::absolute(s).lexically_normal().string());
        if (s.extension() == ".cpp" || s.extension() == ".cc") stems.push_back(s.stem().string());
    }
    for (const std::string& stem : stems)
        for (const std::string& p : prerequisites(tktest::readFile(dir / "obj" / (stem + ".d")))) {
            const fs::path path = fs::absolute(p).lexically_normal();
            if (!inside(path, root)) files.insert(path.string());
        }
    std::string text = escaped(fs::absolute(module).lexically_normal().string()) + ":";
    for (const std::string& f : files) text += " \\\n  " + escaped(f);
    tktest::writeFile(file, text + "\n");
}

} // namespace

int main(int argc, char** argv) {
    tktest::ModuleBuildOptions options;
    const char* self = argv[0];
    fs::path depfile;
    for (;;) {
        if (argc > 1 && std::strcmp(argv[1], "--tsan") == 0) {
            options.threadSanitizer = true;
            argv++;
            argc--;
        } else if (argc > 2 && std::strcmp(argv[1], "--depfile") == 0) {
            depfile = argv[2];
            options.dependencyFiles = true;
            argv += 2;
            argc -= 2;
        } else {
            break;
        }
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [--tsan] [--depfile FILE] OUT_DIR MODULE_NAME SOURCE...\n", self);
        return 2;
    }
    std::vector<fs::path> sources(argv + 3, argv + argc);
    options.moduleName = argv[2];
    options.extraCompileFlags = {"-I" + sources.front().parent_path().string()};
    tktest::ModuleBuild b = tktest::buildGameModuleFromFiles(argv[1], sources, options);
    if (!b.ok) {
        std::fprintf(stderr, "%s\n", b.output.c_str());
        return 1;
    }
    if (!depfile.empty()) {
        try {
            writeDependencies(depfile, argv[1], b.path, sources);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: the dependency file %s: %s\n", self, depfile.c_str(), e.what());
            return 1;
        }
    }
    return 0;
}
