// Parsing of the command line into the launch options.
#include "port/launch_options.h"

#include "port/file_io.h"
#include "port/log_line.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace port {

namespace {

// Ratios outside this range are no screen shape; they would make an absurd or overflowing window.
constexpr double kMinAspect = 0.1, kMaxAspect = 10.0;
// The largest width or height accepted for --window; parseSide also uses it to stop reading early.
constexpr uint32_t kMaxWindowSide = 16384;

// Options taken by other parts of the start (the setup window, the console) and accepted here.
bool isFlagOfOthers(const std::string& a) { return a == "--setup" || a == "--setup-auto" || a == "--console"; }
// These options take a value, so parseCommandLine counts them as known and steps over the word
// after them. Without that, a disc path starting with a dash would be refused as an unknown
// option.
bool isValueOptionOfOthers(const std::string& a) { return a == "--us-disc" || a == "--pal-disc" || a == "--jpn-disc"; }

// Decimal digits only, 1 to kMaxWindowSide.
bool parseSide(const char* begin, const char* end, uint32_t& out) {
    // An empty half, as in "x480" or "640x", has no digit to read.
    if (begin == end)
        return false;
    uint64_t v = 0;
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + uint64_t(*p - '0');
        // Checked after each digit, so v is at most 16384 before it is multiplied and cannot
        // overflow however long the text is. "16385" fails on its last digit.
        if (v > kMaxWindowSide)
            return false;
    }
    // Refuses "0" and "000"; leading zeros before another digit are fine, so "0640" gives 640.
    if (v == 0)
        return false;
    out = uint32_t(v);
    return true;
}

} // namespace

const char* usageText() {
    return "Usage: tamros-korvath [options]\n"
           "  --fullscreen                      start in fullscreen\n"
           "  --window <width>x<height>         window size in pixels\n"
           "  --aspect auto|<ratio>             aspect ratio of the view, as 16:9, 16/9, 16x9 or 1.78\n"
           "  --ws-backgrounds pillarbox|stretch|zoom\n"
           "                                    backgrounds of the widescreen view\n"
           "  --input <script>|@<file>          scripted controller input\n"
           "  --hidden-korvath <variant>        rules of the second quest (also --hidden-korvath-variant)\n"
           "  --disc <image>                    disc image to play\n"
           "  --setup, --setup-auto             open the first-run setup\n"
           "  --us-disc, --pal-disc, --jpn-disc <image>\n"
           "                                    disc images for the setup\n"
           "  --console                         keep the output on the terminal\n"
           "  --model-viewer <name>, --map-viewer <name>, --room-viewer <name>, --viewer-rest\n"
           "                                    developer viewers\n"
           "  -h, --help                        this text\n";
}

// Splits at the first "x" and gives both halves to parseSide. In "640x480x2" the second "x" falls
// into the height and is refused there as no digit.
bool parseWindowSize(const std::string& text, uint32_t& width, uint32_t& height) {
    const char* s = text.c_str();
    const char* x = std::strchr(s, 'x');
    if (!x)
        return false;
    uint32_t w, h;
    if (!parseSide(s, x, w) || !parseSide(x + 1, s + text.size(), h))
        return false;
    // Written only after both halves passed, so a refused text leaves the caller's earlier size as
    // it was.
    width = w;
    height = h;
    return true;
}

LaunchOptions& launchOptions() {
    static LaunchOptions options;
    return options;
}

// Reads one number, then optionally a separator and a second number. For "16:9" v is 16, reading
// stops at the colon, d is 9 and the ratio is about 1.78.
float parseAspect(const std::string& text) {
    if (text == "auto")
        return 0.0f;
    const char* s = text.c_str();
    char* end = nullptr;
    double v = std::strtod(s, &end);
    // end == s means that no number was found. The negated comparison also refuses NaN, for which
    // v > 0 is false.
    if (end == s || !(v > 0) || !std::isfinite(v))
        return -1.0f;
    double r = v;
    if (*end != '\0') {
        if (*end != '/' && *end != ':' && *end != 'x')
            return -1.0f;
        const char* second = end + 1;
        // end now moves past the second number; text left after it, as in "16:9:1", makes the
        // whole value invalid.
        double d = std::strtod(second, &end);
        if (end == second || !(d > 0) || !std::isfinite(d) || *end != '\0')
            return -1.0f;
        r = v / d;
    }
    // Also refuses what strtod gives for "inf", "1e400" or "1e-400", and ratios that are no screen.
    if (!(r >= kMinAspect && r <= kMaxAspect))
        return -1.0f;
    return float(r);
}

// Walks the arguments once: flags end their turn with continue, options with a value fall through
// to the extra step at the bottom. The first help or unknown option decides the result, so options
// before it are already stored and those after it are not read. A repeated option replaces the
// earlier value.
CommandLineAction parseCommandLine(int argc, char** argv) {
    LaunchOptions& o = launchOptions();
    for (int i = 1; i < argc; ++i) {
        // A null entry becomes an empty word, because a std::string cannot be built from a null
        // pointer.
        std::string arg = argv[i] ? argv[i] : "";
        if (arg == "--help" || arg == "-h")
            return CommandLineAction::ShowHelp;
        if (isFlagOfOthers(arg))
            continue;
        if (arg == "--viewer-rest") {
            o.viewerRest = true;
            continue;
        }
        if (arg == "--fullscreen") {
            o.fullscreen = true;
            continue;
        }
        // Options start with a dash; other words are skipped.
        bool known = arg == "--disc" || arg == "--model-viewer" || arg == "--map-viewer" || arg == "--room-viewer" ||
                     arg == "--hidden-korvath" || arg == "--hidden-korvath-variant" || arg == "--input" ||
                     arg == "--aspect" || arg == "--ws-backgrounds" || arg == "--window" || isValueOptionOfOthers(arg);
        // The length test lets a lone "-" pass as an ordinary word, which is skipped.
        if (!known && arg.size() > 1 && arg[0] == '-') {
            detail::logLine("Unknown option " + arg, true);
            return CommandLineAction::Refuse;
        }
        if (!known)
            continue;
        // An option that needs a value but is the last word ends the loop without a message and
        // changes nothing.
        if (i + 1 >= argc)
            break;
        std::string v = argv[i + 1] ? argv[i + 1] : "";
        if (arg == "--disc") {
            o.disc = v;
        } else if (arg == "--model-viewer") {
            o.modelViewer = v;
        } else if (arg == "--map-viewer") {
            o.mapViewer = v;
            // The marker in modelViewer shows which viewer was asked for, so the last viewer
            // option on the command line decides it.
            o.modelViewer = "(map)";
        } else if (arg == "--room-viewer") {
            o.roomViewer = v;
            o.modelViewer = "(room)";
        } else if (arg == "--hidden-korvath" || arg == "--hidden-korvath-variant") {
            o.hiddenKorvath = v;
        } else if (arg == "--input") {
            if (!v.empty() && v[0] == '@') {
                std::string text;
                std::error_code ec;
                if (detail::readWholeFile(v.c_str() + 1, text, ec)) {
                    // Trims line ends and spaces from the end only; those inside the script stay.
                    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
                        text.pop_back();
                    o.inputScript = text;
                } else {
                    // The file name is no script: an unreadable file leaves no script at all.
                    detail::logLine("--input: cannot read " + v.substr(1), true);
                    o.inputScript.clear();
                }
            } else {
                o.inputScript = v;
            }
        } else if (arg == "--aspect") {
            float r = parseAspect(v);
            // Failure is the only negative result; 0 from "auto" passes and is stored as
            // automatic.
            if (r < 0)
                detail::logLine("Ignoring --aspect " + v + " (expected auto, 16:9 or a ratio)", true);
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
                detail::logLine("Ignoring --ws-backgrounds " + v + " (pillarbox, stretch or zoom)", true);
        } else if (arg == "--window") {
            if (!parseWindowSize(v, o.windowWidth, o.windowHeight)) {
                detail::logLine("Ignoring --window " + v + " (expected <width>x<height>)", true);
            }
        }
        // Steps over the value just used. The setup's disc options match no branch above but still
        // get here, so their paths are not read as options.
        ++i;
    }
    return CommandLineAction::Start;
}

} // namespace port
