// The program's entry: data folders, run logs, settings and install state, then a short status.
#include "port/data_dirs.h"
#include "port/install_state.h"
#include "port/run_log.h"
#include "port/settings.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

void status(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    port::writeRunLog(line);
}

void startError(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    port::writeRunLog(text);
}

} // namespace

int main(int argc, char** argv) {
    port::setupConsole(argc, argv);
    port::setProgramArguments(argc, argv);

    std::string tooLong = port::checkGameFolderLength();
    if (!tooLong.empty()) {
        startError(tooLong);
        return 1;
    }

    const port::DataLayout& layout = port::dataLayout();
    if (!layout.error.empty()) {
        startError(layout.error);
        return 1;
    }
    port::setupRunLogs();

    try {
        port::loadSettings();
        std::string warning = port::checkDataFolderLength();
        if (!warning.empty())
            startError(warning);
        port::readInstallIni();

        status(std::string("[data] layout: ") + (layout.portable ? "portable" : "system"));
        status("[data] config folder: " + port::displayPath(port::configDir()));
        status("[data] data folder: " + port::displayPath(port::dataDir()));
        status("[data] cache folder: " + port::displayPath(port::cacheDir()));
        status(std::string("[data] run log: ") + (port::runLogFile() ? "last_run.log" : "none"));

        bool hadSettings = std::filesystem::exists(port::toLongPath(port::settingsPath()));
        bool saved = port::saveSettings();
        status(std::string("[settings] ") + (hadSettings ? "loaded and saved " : "created ") +
               port::displayPath(port::settingsPath()) + (saved ? "" : " (save failed)"));

        const port::InstallState& install = port::installState();
        status(std::string("[install] version to play: ") + port::regionName(install.base) + " (" +
               port::gameIdName(install.base) + ")");
        status("[install] discs: USA \"" + install.usDisc + "\", Europe \"" + install.palDisc + "\", Japan \"" +
               install.jpnDisc + "\"");
    } catch (const std::exception& e) {
        startError(e.what());
        return 1;
    }
    return 0;
}
