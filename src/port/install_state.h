// Installed disc images, the release to play and the running release; install.ini.
#pragma once

#include <cstdint>
#include <string>

namespace port {

// The one install-state record of the process.
struct InstallState {
    std::string usDisc;                 // disc image of the USA release (UTF-8)
    std::string palDisc;                // disc image of the European release
    std::string jpnDisc;                // disc image of the Japanese release
    int32_t base = 0;                   // release chosen to play: 0 USA, 1 Europe, 2 Japan
    bool usInstalled = false;
    bool palInstalled = false;
    bool jpnInstalled = false;
    bool hiddenKorvathOverlays = false; // cross-release Hidden Korvath data present
    int32_t runningRelease = 0;         // release running in this process; fixed once setup ends
    std::string probableCause;          // hint appended to fatal error messages; may be empty
};

// The process-wide record; no lock (writers run on the main thread).
InstallState& installState();

// Reads install.ini into the record and resolves moved disc images (portable mode).
void readInstallIni();
// Why the last readInstallIni could not use an existing install.ini, as the setup window says it; empty
// when it could (or there was none).
const std::string& installIniNotice();
// Writes install.ini through a temporary file; false (with a log line) when it could not be written.
bool writeInstallIni();
// Portable mode: replaces a missing disc path with the first candidate that exists.
void resolveDiscPath(std::string& disc, const std::string& rel);
// The disc path relative to the program folder with "/" separators; empty when there is none.
std::string relativeDiscPath(const std::string& disc);

// "GTKE52", "GTKP52", "GTKJ52" (USA for any other value).
const char* gameIdName(int release);
// "USA", "PAL", "JPN" as install.ini stores them.
const char* regionShortName(int release);
// "USA", "Europe", "Japan".
const char* regionName(int release);

// Text of an availability code, or null for 0 and unknown codes.
const char* availabilityMessage(int code);
// Codes 3 to 6 make an option unavailable.
bool isUnavailable(int code);
int europeFeatureAvailability();
int europeanHiddenKorvathAvailability();
int usaHiddenKorvathAvailability();
int mirrorWorldAvailability();

} // namespace port
