// The command-line options of the program, read once at start.
#pragma once

#include <cstdint>
#include <string>

namespace port {

// Background mode of the widescreen view.
enum WsBackgrounds : int32_t { kWsPillarbox = 0, kWsStretch = 1, kWsZoom = 2 };

struct LaunchOptions {
    std::string disc;           // --disc: a disc image to play
    std::string modelViewer;    // --model-viewer; "(map)" or "(room)" after those viewers
    bool viewerRest = false;    // --viewer-rest
    std::string roomViewer;     // --room-viewer
    std::string mapViewer;      // --map-viewer
    std::string inputScript;    // --input: script text (read from the file after "@")
    float aspect = 0.0f;        // --aspect; 0 automatic
    int32_t wsBackgrounds = kWsPillarbox;
    uint32_t windowWidth = 0;   // --window
    uint32_t windowHeight = 0;
    bool fullscreen = false;    // --fullscreen
    std::string hiddenKorvath;  // --hidden-korvath / --hidden-korvath-variant
};

// What the command line asks the program to do.
enum class CommandLineAction { Start, ShowHelp, Refuse };

// The one record of the process.
LaunchOptions& launchOptions();
// Fills the record from argv; bad values are reported on stderr and ignored. "--help" or "-h" asks for the
// usage; an unknown option is reported on stderr and refuses the start.
CommandLineAction parseCommandLine(int argc, char** argv);
// The options, one per line.
const char* usageText();
// 0 for "auto", the ratio for "16:9", "16/9", "16x9" or "1.78" (between 0.1 and 10), -1 for anything else.
float parseAspect(const std::string& text);
// Width and height of "<width>x<height>", each 1 to 16384 decimal digits-only; false for anything else.
bool parseWindowSize(const std::string& text, uint32_t& width, uint32_t& height);

} // namespace port
