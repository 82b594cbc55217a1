// Parsing of the command line into the launch options.
#include "port/launch_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace port {

namespace {

// The whole file, or false when it cannot be opened or read.
bool readWholeFile(const char* path, std::string& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    std::string text;
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        text.append(block, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (ok)
        out = std::move(text);
    return ok;
}

} // namespace

LaunchOptions& launchOptions() {
    static LaunchOptions options;
    return options;
}

float parseAspect(const std::string& text) {
    if (text == "auto")
        return 0.0f;
    const char* s = text.c_str();
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || !(v > 0))
        return -1.0f;
    if (*end == '\0')
        return float(v);
    if (*end != '/' && *end != ':' && *end != 'x')
        return -1.0f;
    const char* second = end + 1;
    double d = std::strtod(second, &end);
    if (end == second || !(d > 0) || *end != '\0')
        return -1.0f;
    return float(v / d);
}

void parseCommandLine(int argc, char** argv) {
    LaunchOptions& o = launchOptions();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (arg == "--viewer-rest") {
            o.viewerRest = true;
            continue;
        }
        if (arg == "--fullscreen") {
            o.fullscreen = true;
            continue;
        }
        if (i + 1 >= argc)
            break;
        std::string v = argv[i + 1] ? argv[i + 1] : "";
        if (arg == "--disc") {
            o.disc = v;
        } else if (arg == "--model-viewer") {
            o.modelViewer = v;
        } else if (arg == "--map-viewer") {
            o.mapViewer = v;
            o.modelViewer = "(map)";
        } else if (arg == "--room-viewer") {
            o.roomViewer = v;
            o.modelViewer = "(room)";
        } else if (arg == "--hidden-korvath" || arg == "--hidden-korvath-variant") {
            o.hiddenKorvath = v;
        } else if (arg == "--input") {
            if (!v.empty() && v[0] == '@') {
                std::string text;
                if (readWholeFile(v.c_str() + 1, text)) {
                    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
                        text.pop_back();
                    o.inputScript = text;
                } else {
                    // The file name is no script: an unreadable file leaves no script at all.
                    std::fprintf(stderr, "--input: cannot read %s\n", v.c_str() + 1);
                    o.inputScript.clear();
                }
            } else {
                o.inputScript = v;
            }
        } else if (arg == "--aspect") {
            float r = parseAspect(v);
            if (r < 0)
                std::fprintf(stderr, "Ignoring --aspect %s (expected auto, 16:9 or a ratio)\n", v.c_str());
            else
                o.aspect = r;
        } else if (arg == "--ws-backgrounds") {
            if (v == "pillarbox")
                o.wsBackgrounds = kWsPillarbox;
            else if (v == "stretch")
                o.wsBackgrounds = kWsStretch;
            else if (v == "zoom")
                o.wsBackgrounds = kWsZoom;
            else
                std::fprintf(stderr, "Ignoring --ws-backgrounds %s (pillarbox, stretch or zoom)\n", v.c_str());
        } else if (arg == "--window") {
            unsigned w = 0, h = 0;
            if (std::sscanf(v.c_str(), "%ux%u", &w, &h) == 2 && w != 0 && h != 0) {
                o.windowWidth = w;
                o.windowHeight = h;
            } else {
                std::fprintf(stderr, "Ignoring --window %s (expected <width>x<height>)\n", v.c_str());
            }
        } else {
            continue; // unknown: the next argument is looked at on its own
        }
        ++i;
    }
    std::fflush(stderr);
}

} // namespace port
