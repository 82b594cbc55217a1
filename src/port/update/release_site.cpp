// Where the program's releases are published: the API host, the release site, its asset hosts, the repositories.
#include "port/update/updater.h"

#include <mutex>

namespace port::update {

namespace {

// Keeps one process-wide description of the release site behind a mutex. Readers take a copy
// through releaseSite, so a test can replace the site while another thread builds an address or
// checks a host.
ReleaseSite builtIn() {
    ReleaseSite s;
    s.apiHost = "api.github.com";
    s.apiOrigin = "https://api.github.com";
    s.siteHost = "github.com";
    s.siteOrigin = "https://github.com";
    s.assetHosts[0] = "objects.githubusercontent.com";
    s.assetHosts[1] = "release-assets.githubusercontent.com";
    s.owner = "korvath-recompiled";
    s.repository = "TamrosKorvathRecompiled";
    s.oldRepository = "TamrosKorvathPC";
    return s;
}

std::mutex g_siteMutex;
ReleaseSite g_site = builtIn();

} // namespace

ReleaseSite releaseSite() {
    std::lock_guard lock(g_siteMutex);
    return g_site;
}

std::string defaultFeedUrl() {
    // The reference keeps the returned copy alive, so all parts of the address come from the same
    // site.
    const ReleaseSite& s = releaseSite();
    return s.apiOrigin + "/repos/" + s.owner + "/" + s.repository + "/releases/latest";
}

bool isAllowedDownloadHost(const std::string& host) {
    const ReleaseSite& s = releaseSite();
    // Hosts must match exactly; subdomains are refused.
    return host == s.siteHost || host == s.assetHosts[0] || host == s.assetHosts[1];
}

namespace testing {

void setReleaseSite(const ReleaseSite& site) {
    std::lock_guard lock(g_siteMutex);
    // An empty apiHost restores the built-in site.
    g_site = site.apiHost.empty() ? builtIn() : site;
}

} // namespace testing

} // namespace port::update
