// The program's entry: the start-up steps that exist so far, then a short status.
#include "port/cpu_policy.h"
#include "port/crash_handlers.h"
#include "port/data_dirs.h"
#include "port/hang_watch.h"
#include "port/install_state.h"
#include "port/launch_options.h"
#include "port/mem_track.h"
#include "port/run_log.h"
#include "port/run_state.h"
#include "port/settings.h"
#include "port/update/updater.h"

#include <SDL3/SDL_messagebox.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#ifndef TK_PROGRAM_VERSION
// Runs the start-up steps in a fixed order: the command line is parsed first, then the folders are
// checked, the run logs opened, and the settings and install.ini read. Help ends with code 0, a
// refused command line with 2, and a step that cannot go on with 1 after startMessage has told the
// player. Steps that succeed report through status, on stdout and in the run log.
#define TK_PROGRAM_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kTitle = "Tamro's Korvath Recompiled";

// Flushes each line at once, so that it is already out if a later step crashes.
void status(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    port::writeRunLog(line);
}

// A start-up message on stderr, in the run log and, unless TK_BACKGROUND is set, in a box.
void startMessage(const std::string& text, bool error) {
    // The text goes to stderr and the run log before the box opens, because the box holds the
    // program until somebody closes it.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    port::writeRunLog(text);
    if (!std::getenv("TK_BACKGROUND"))
        SDL_ShowSimpleMessageBox(error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_WARNING, kTitle, text.c_str(), nullptr);
}

} // namespace

int main(int argc, char** argv) {
    port::setupConsole(argc, argv);
    port::installCrashHandlers();
    port::startHangWatchdog();
    port::setProgramArguments(argc, argv);
    // Help and refusal return before any folder is checked or run log set up. Usage that was asked
    // for goes to stdout, usage after a bad option to stderr.
    switch (port::parseCommandLine(argc, argv)) {
    case port::CommandLineAction::ShowHelp:
        std::fputs(port::usageText(), stdout);
        std::fflush(stdout);
        return 0;
    case port::CommandLineAction::Refuse:
        std::fputs(port::usageText(), stderr);
        std::fflush(stderr);
        return 2;
    case port::CommandLineAction::Start:
        break;
    }
    std::printf("Tamro's Korvath Recompiled %s\n", TK_PROGRAM_VERSION);
    std::fflush(stdout);

    std::string tooLong = port::checkGameFolderLength();
    // An empty string means the check passed.
    if (!tooLong.empty()) {
        startMessage(tooLong, true);
        return 1;
    }

    const port::DataLayout& layout = port::dataLayout();
    if (!layout.error.empty()) {
        startMessage(layout.error, true);
        return 1;
    }
    // Reached only when the data layout reported no error; its move message is held back until now
    // so that it goes out after the logs are set up.
    port::setupRunLogs();
    if (!layout.moveMessage.empty())
        port::writeRunLog("[data] " + layout.moveMessage);

    // A std::exception from any step in this block becomes a start message and exit code 1.
    try {
        port::loadSettings();
        port::decideRecovery(true);
        port::update::startOldFileCleanup();
        port::update::startupCheck();
        std::string warning = port::checkDataFolderLength();
        // Unlike the folder check above, this one only warns and the start goes on.
        if (!warning.empty())
            startMessage(warning, false);
        port::readInstallIni();
        port::setPhase("graphics initialization (device, render targets, anti-aliasing)");
        port::applyCpuPolicy();
        port::applyThreadPolicy(port::ThreadKind::Host);
        port::startMemoryTracking();
        port::setPhase("loading the game");

        status(std::string("[data] layout: ") + (layout.portable ? "portable" : "system"));
        status("[data] config folder: " + port::displayPath(port::configDir()));
        status("[data] data folder: " + port::displayPath(port::dataDir()));
        status("[data] cache folder: " + port::displayPath(port::cacheDir()));
        // When stdout is the log file itself, the run counts as having a log even if runLogFile
        // returns nothing.
        status(std::string("[data] run log: ") + (port::runLogFile() || port::runLogIsStdout() ? "last_run.log" : "none"));

        // settings.ini is written only when there is none yet; one that could not be used was reported by the
        // load and stays as the player left it.
        std::error_code ec;
        std::filesystem::path settingsFile = port::settingsPath();
        // symlink_status looks at the link and not its target, so a settings.ini link whose target
        // is missing counts as present and is not replaced by a new file.
        if (!port::settingsFileKept()) {
            if (std::filesystem::exists(std::filesystem::symlink_status(port::toLongPath(settingsFile), ec)))
                status("[settings] read " + port::displayPath(settingsFile));
            else if (port::saveSettings())
                status("[settings] created " + port::displayPath(settingsFile));
        }

        const port::InstallState& install = port::installState();
        status(std::string("[install] version to play: ") + port::regionName(install.base) + " (" +
               port::gameIdName(install.base) + ")");
        status("[install] discs: USA \"" + install.usDisc + "\", Europe \"" + install.palDisc + "\", Japan \"" +
               install.jpnDisc + "\"");

        // The disc given on the command line is the one to play.
        const std::string& disc = port::launchOptions().disc;
        if (!disc.empty()) {
            std::error_code ec;
            // The error_code form turns an unreadable path into false instead of an exception, so
            // the player gets the message that names the disc. A folder is refused as well.
            if (!std::filesystem::is_regular_file(port::toLongPath(disc), ec)) {
                startMessage("Could not open the disc image " + disc + " given with --disc: no such file.", true);
                return 1;
            }
            status("[setup] disc image from the command line: " + disc);
        }
    } catch (const std::exception& e) {
        startMessage(e.what(), true);
        return 1;
    }
    // Nothing runs the game yet: this start ends cleanly here.
    port::setPhase("shutdown (releasing graphics objects, writing caches)");
    port::markExited();
    // _Exit runs no destructors or exit handlers and need not flush streams, so the exit mark and
    // this flush have to come before it.
    std::fflush(stdout);
    std::_Exit(0);
}
