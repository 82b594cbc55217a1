// A program in place of the game for the end-to-end test: it runs the updater the way the menu would.
// With --check-only it runs the start-up check with the real environment and prints the outcome; with
// --no-exec-at-restart the installed program loses its exec mode just before the restart, which then fails.
#include "port/data_dirs.h"
#include "port/update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace upd = port::update;

namespace {

std::string option(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return {};
}

bool has(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

int finish(int code) {
    upd::Status s = upd::status();
    std::printf("state %d: %s\n", int(s.state), s.message.c_str());
    return code;
}

} // namespace

int main(int argc, char** argv) {
    port::setProgramArguments(argc, argv);
    upd::ReleaseSite site;
    site.apiHost = site.siteHost = "127.0.0.1";
    site.apiOrigin = site.siteOrigin = option(argc, argv, "--site");
    site.assetHosts[0] = "localhost";
    site.assetHosts[1] = "assets.invalid";
    site.owner = "owner";
    site.repository = "repo";
    site.oldRepository = "oldrepo";
    site.caFile = option(argc, argv, "--ca");
    upd::testing::setReleaseSite(site);
    const auto wait = std::chrono::seconds(120);

    if (has(argc, argv, "--check-only")) {
        upd::startupCheck();
        upd::testing::waitForJob(wait);
        return finish(0);
    }

    std::ofstream(option(argc, argv, "--pid")) << getpid() << "\n";
    upd::checkNow();
    upd::testing::waitForJob(wait);
    if (upd::status().state != upd::State::Available) return finish(2);
    upd::startDownload();
    upd::testing::waitForJob(wait);
    if (upd::status().state != upd::State::Ready) return finish(3);
    if (has(argc, argv, "--no-exec-at-restart")) {
        // The program's own path, which the install has filled with the new program by then.
        static std::string self(4096, '\0');
        self.resize(size_t(std::max<ssize_t>(0, readlink("/proc/self/exe", self.data(), self.size() - 1))));
        upd::testing::setBeforeRestart([] { chmod(self.c_str(), 0644); });
    }
    upd::installStagedUpdate(); // replaces this process when it works
    return finish(4);
}
