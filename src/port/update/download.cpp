// The package download: refusals up front, the transfer with held redirects, size and SHA-256 checks, unpacking.
#include "port/update/http_get.h"
#include "port/update/unpack.h"
#include "port/update/update_internal.h"

#include "port/data_dirs.h"
#include "port/file_io.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace port::update {

using namespace detail;

namespace {

// startDownload checks whether this folder can be updated and hands downloadWorker to startWorker.
// The worker fetches the package into a ".part" file, checks its length and SHA-256, unpacks it in
// the work folder and tries the staged programs before it publishes the folder with State::Ready.
// Failures and cancels in the worker go through downloadFailed or downloadCancelled, which delete
// the work folder, set the state and end the job, so the worker has to return right after calling
// either. The updater's state is shared under its mutex; the cancel flag is atomic and polled
// between steps.
constexpr int kMaxRequests = 6; // the package URL and 5 redirects
// Handed to httpGet as the limit for connecting and for a stall, in milliseconds. It does not
// limit the whole download, which may take as long as data keeps coming.
constexpr int kDownloadPhaseMs = 30000;
// A path of exactly 243 characters still passes; startDownload refuses 244.
constexpr size_t kFolderPathLimit = 243;
// The package is hashed in pieces of 1 MiB, so memory use does not grow with its size.
constexpr size_t kHashChunk = 1048576;
// A release that lists no size is still stopped here: no package of this program comes near 1 GiB.
constexpr uint64_t kUnlistedSizeBound = 1ull << 30;
// Separate from the constant so that a test can set a small bound; atomic because the worker reads
// it without the mutex.
std::atomic<uint64_t> g_unlistedSizeBound{kUnlistedSizeBound};

// Emptied before each download and after a failure or cancel, so nothing that must last may be
// kept in it.
fs::path workFolder() { return installFolder() / "upd"; }

// A "." or ".." path segment (also percent-encoded): resolved, it would lead out of the repository's folder.
bool hasDotSegment(const std::string& url) {
    Url u;
    // An address that cannot be split counts as having such a segment, which makes isPackageUrl
    // refuse it.
    if (!parseUrl(url, u)) return true;
    // The query is cut off because its dots are no path segments, and lower case lets one search
    // find both "%2E" and "%2e".
    std::string path = toLower(u.path.substr(0, u.path.find('?')));
    size_t start = 1;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Each replacement shortens the segment, so the loop ends. ".%2e" and "%2e%2e" both become
        // ".." and are caught, while "a%2eb" becomes "a.b" and passes.
        for (size_t p; (p = segment.find("%2e")) != std::string::npos;) segment.replace(p, 3, ".");
        if (segment == "." || segment == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// Dot segments have to be ruled out first, since a path could begin with the right prefix and
// still climb out of it. The prefix is matched from the first character and ends in a slash, so a
// longer repository name does not match. Either of the site's two repository names will do.
bool isPackageUrl(const std::string& url) {
    if (hasDotSegment(url)) return false;
    const ReleaseSite site = releaseSite();
    for (const std::string& repo : {site.repository, site.oldRepository}) {
        std::string prefix = site.siteOrigin + "/" + site.owner + "/" + repo + "/releases/download/";
        if (url.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

void downloadWorker() {
    UpdaterState& u = updater();
    LatestRelease r;
    {
        // Copied once, so the release that passes the checks is the one downloaded, whatever
        // happens to the shared state meanwhile.
        std::lock_guard lock(u.mutex);
        r = u.latest;
    }
    if (r.assetName.empty() || r.downloadUrl.empty())
        return downloadFailed("This release has no package for this system.");
    // The tag and asset name must stand side by side in the address: tag v2 and asset game.zip
    // need "/v2/game.zip". This ties the address to the release that was offered, not just to the
    // repository.
    if (!isPackageUrl(r.downloadUrl) || r.downloadUrl.find("/" + r.tag + "/" + r.assetName) == std::string::npos)
        return downloadFailed("The package is not a download of this game's GitHub release; refused.");
    // Refused before anything is fetched, because there would be nothing to compare the finished
    // file with.
    if (r.sha256.empty())
        return downloadFailed("The release lists no SHA-256 for " + r.assetName +
                              ", so it cannot be verified; not installed. Use the download page.");

    const fs::path work = workFolder();
    // Leftovers of an earlier attempt must go, or findStagedRoot could come upon an old program.
    removeTree(work);
    removeTree(installFolder() / "update.tmp");
    std::error_code ec;
    fs::create_directories(work, ec);
    // The folder's existence decides, not the error code of its creation.
    if (!fs::is_directory(work, ec)) return downloadFailed("Could not create " + displayPath(work) + ".");
    log("downloading %s (%llu bytes) to %s", r.downloadUrl.c_str(), static_cast<unsigned long long>(r.size),
        displayPath(work).c_str());
    // Without a listed size the body is bounded all the same, or a wrong answer would fill the disk.
    const uint64_t bound = r.size != 0 ? r.size : g_unlistedSizeBound.load();
    if (r.size == 0)
        log("the release lists no size for %s: stopping at %llu bytes", r.assetName.c_str(),
            static_cast<unsigned long long>(bound));

    // The feed's asset name never becomes a local path.
    const fs::path partial = work / (std::string(kPackageFile) + ".part");
    const fs::path package = work / kPackageFile;
    std::string current = r.downloadUrl;
    // Redirects are followed here, one request per turn, so that each target is checked before it
    // is contacted. Turns 0 to 5 send a request; turn 6 gives up.
    for (int request = 0;; request++) {
        if (request >= kMaxRequests) return downloadFailed("Too many redirects.");
        Url url;
        bool parsed = parseUrl(current, url);
        // Applies to the first address as well as to redirects. Plain http is refused even for an
        // allowed host.
        if (!parsed || url.scheme != "https" || !isAllowedDownloadHost(url.host))
            return downloadFailed("The download was redirected to " + (parsed ? url.host : current) +
                                  ", which is not GitHub; refused.");

        // Opening with "wb" empties the file on each turn, so the body of a redirect answer never
        // ends up in front of the package. The file is closed by hand after the transfer because
        // the result of fclose matters.
        std::unique_ptr<FILE, int (*)(FILE*)> file(port::detail::openFile(partial, "wb"), std::fclose);
        if (!file) return downloadFailed("Could not write " + displayPath(partial) + ".");
        uint64_t count = 0;
        bool writeFailed = false, tooLarge = false;
        HttpResponse response;
        // The 0 sets no overall limit, as a large package on a slow line may rightly take long.
        // The callback returns false to stop the transfer, and the flags it sets tell the reason
        // afterwards.
        bool ok = httpGet(
            current, {"Accept: application/octet-stream"}, kDownloadPhaseMs, 0,
            [&](const char* data, size_t n) {
                if (u.cancel.load()) return false;
                // A body longer than the release lists (or the bound) is not the package: stop before it
                // fills the disk.
                if (n > bound - count) {
                    tooLarge = true;
                    return false;
                }
                if (std::fwrite(data, 1, n, file.get()) != n) {
                    writeFailed = true;
                    return false;
                }
                count += n;
                std::lock_guard lock(u.mutex);
                u.bytesDone = count;
                return true;
            },
            response, &u.cancel);
        // A full disk may show only when the last buffer is written out.
        if (std::fclose(file.release()) != 0) writeFailed = true;

        // The stops made here are sorted out before `ok` is looked at: httpGet returns false for
        // them without an error text, and they would be reported as a lost connection.
        if (u.cancel.load()) return downloadCancelled();
        if (writeFailed) return downloadFailed("Writing the download failed (disk full?).");
        if (tooLarge && r.size != 0)
            return downloadFailed("The download is larger than the release lists (more than " + std::to_string(r.size) +
                                  " bytes); it was deleted and nothing was installed.");
        if (tooLarge)
            return downloadFailed("The release lists no size for its package, and the download went past " +
                                  std::to_string(bound) + " bytes, more than any package of this program; it was " +
                                  "stopped and deleted, and nothing was installed.");
        if (response.status >= 300 && response.status <= 399) {
            std::string location = headerValue(response, "location");
            if (location.empty()) return downloadFailed("GitHub sent a redirect without a target.");
            log("redirect %d -> host %s", response.status, hostForLog(location).c_str());
            // The loop's next turn checks the new target; only an absolute https address on an
            // allowed host gets through.
            current = location;
            continue;
        }
        if (!ok)
            return downloadFailed("The download failed: " +
                                  (response.error.empty() ? std::string("connection lost") : response.error) + ".");
        if (response.status != 200)
            return downloadFailed("The download failed: HTTP " + std::to_string(response.status) + ".");
        log("downloaded %llu bytes", static_cast<unsigned long long>(count));
        // Longer bodies were stopped in the callback, so a difference at this point means the file
        // is too short.
        if (r.size != 0 && r.size != count)
            return downloadFailed("The download is incomplete (" + std::to_string(count) + " of " +
                                  std::to_string(r.size) + " bytes).");
        break;
    }

    setState(State::Verifying, "Checking the download...");
    std::string digest;
    // sha256OfFile returns false for a cancel as well as for a read error; the flag tells them
    // apart.
    if (!sha256OfFile(partial, digest))
        return u.cancel.load() ? downloadCancelled() : downloadFailed("Could not read the download.");
    log("sha256 %s, expected %s (from %s)", digest.c_str(), r.sha256.c_str(), r.sha256Source.c_str());
    // Compared as text, so the expected value has to be in lower-case hex like the digest.
    if (digest != r.sha256)
        return downloadFailed("The download does not match the SHA-256 the release lists (damaged or tampered "
                              "with); it was deleted and nothing was installed.");
    if (u.cancel.load()) return downloadCancelled();

    // The package gets its final name only after its digest has matched.
    fs::rename(partial, package, ec);
    if (ec) return downloadFailed("Could not rename the download: " + ec.message());

    setState(State::Unpacking, "Unpacking...");
    std::string error;
    unpackPackage(error, package, work, &u.cancel);
    if (error == kUnpackCancelled) return downloadCancelled();
    if (!error.empty()) return downloadFailed("The package could not be unpacked: " + error + ".");

    fs::remove(package, ec);
    // symlink_status does not follow links, so a link that points nowhere still counts as present.
    if (fs::exists(fs::symlink_status(package, ec)))
        return downloadFailed("Could not remove the unpacked download " + displayPath(package) + ".");

    fs::path root = findStagedRoot(work);
    if (root.empty()) {
        log("no %s found in %s", kProgramName, displayPath(work).c_str());
        return downloadFailed("The package does not contain the game program.");
    }
    for (const char* essential : kEssentialFiles) {
        fs::path p = root / essential;
        std::error_code e1, e2;
        // On failure file_size returns the largest value rather than 0, so its error code must be
        // tested too.
        if (!fs::is_regular_file(p, e1) || fs::file_size(p, e2) == 0 || e2)
            return downloadFailed(std::string("The package is missing ") + essential + ".");
    }
    // Before anything is moved: a program the restart cannot run would leave the player without one.
    if (std::string refused = readyProgramFiles(root); !refused.empty()) return downloadFailed(refused);
    // A program of this system may still not run here (a library missing or too old, a damaged file): the
    // install would replace the one that runs with it, or the compiler the next start builds the game with.
    const std::string refused = tryStagedPrograms(root, r.version, &u.cancel);
    // The marker for a cancel is itself a non-empty text, so it has to be tested before the
    // general refusal.
    if (refused == kTrialCancelled) return downloadCancelled();
    if (!refused.empty()) return downloadFailed(refused);

    log("staged %s in %s", r.tag.c_str(), displayPath(root).c_str());
    // The folder and the state change under one lock: whoever reads Ready under the mutex also
    // finds stagedRoot set.
    std::lock_guard lock(u.mutex);
    u.stagedRoot = root;
    u.state = State::Ready;
    u.message.clear();
    endJobLocked(u);
}

} // namespace

// Really writes a file, because permission bits alone do not reveal, for example, a read-only file
// system. A failed removal of the test file does not change the answer.
bool canWriteInstallFolder() {
    fs::path test = installFolder() / ".update-write-test";
    std::error_code written;
    const bool ok = port::detail::writeWholeFile(test, "x", written);
    if (ok) {
        std::error_code ec;
        fs::remove(test, ec);
    }
    return ok;
}

// Only raises the flag. The worker notices it at its next check, then cleans up and sets the state
// itself, so the job is still running when this returns.
void cancelDownload() { updater().cancel.exchange(true); }

// Writes 64 lower-case hex digits to `out`, and only on success. It watches the updater's cancel
// flag between chunks, so false can also mean a cancel.
bool sha256OfFile(const fs::path& path, std::string& out) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> file(port::detail::openFile(toLongPath(path), "rb"), std::fclose);
    if (!file) return false;
    std::vector<unsigned char> buffer(kHashChunk);
    const std::atomic<bool>& cancel = updater().cancel;
    for (;;) {
        if (cancel.load()) return false;
        size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return false;
        // A short read is either the end or an error, and ferror decides which. A file of exactly
        // 1 MiB needs a second read, which returns 0 bytes and ends the loop.
        if (n < buffer.size()) {
            if (std::ferror(file.get())) return false;
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32) return false;
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; i++) {
        // The high half of the byte comes first: 0xa7 becomes "a7".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    out = text;
    return true;
}

// The folder is deleted before the state changes, so a new attempt cannot start filling it during
// the removal, and outside the lock, so slow disk work does not hold up readers of the state.
void downloadFailed(const std::string& message) {
    log("download failed: %s", message.c_str());
    removeTree(workFolder());
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    u.state = State::Failed;
    u.message = message;
    endJobLocked(u);
}

// Goes back to Available rather than Failed: the release is still on offer, and startDownload
// accepts it again.
void downloadCancelled() {
    log("cancelled");
    removeTree(workFolder());
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    u.state = State::Available;
    u.message = "Download cancelled.";
    endJobLocked(u);
}

// A failed attempt may be repeated, but a busy updater or one without a known release is left
// alone. The mutex is released before the folder checks, which touch the disk.
void startDownload() {
    UpdaterState& u = updater();
    {
        std::lock_guard lock(u.mutex);
        if (u.busy || (u.state != State::Available && u.state != State::Failed) || u.latest.tag.empty()) return;
    }
    if (!isReleaseFolder()) {
        setState(State::Failed, "This copy is not a release folder (a build tree?); updates install only into a "
                                "folder unpacked from a release. Use the download page.");
        return;
    }
    const std::string folder = displayPath(installFolder());
    if (!canWriteInstallFolder()) {
        log("install folder %s is not writable", folder.c_str());
        std::lock_guard lock(u.mutex);
        u.inPlaceAllowed = false;
        u.state = State::Failed;
        u.message = "The game folder (" + folder +
                    ") cannot be written (e.g. a system folder). Download the new version from the release page and "
                    "unpack it yourself, or move the game to a folder you own.";
        return;
    }
    if (folder.size() > kFolderPathLimit) {
        log("install folder path too long for the updater (%zu characters, at most %zu)", folder.size(),
            kFolderPathLimit);
        std::lock_guard lock(u.mutex);
        u.inPlaceAllowed = false;
        u.state = State::Failed;
        u.message = "The game folder's path is too long for the updater (" + std::to_string(folder.size()) +
                    " characters, at most " + std::to_string(kFolderPathLimit) +
                    "). Move the game to a shorter folder (e.g. ~/Games/Tamro's Korvath Recompiled) and update from "
                    "there, or download the new version from the release page and unpack it yourself.";
        return;
    }
    {
        std::lock_guard lock(u.mutex);
        u.inPlaceAllowed = true;
        // Set before the worker starts, so a second call is turned away by the state check above.
        // bytesTotal is 0 when the release lists no size.
        u.state = State::Downloading;
        u.bytesDone = 0;
        u.bytesTotal = u.latest.size;
        u.message.clear();
    }
    startWorker(downloadWorker);
}

namespace testing {

// Passing 0 brings back the built-in bound.
void setUnlistedSizeBound(uint64_t bytes) { g_unlistedSizeBound.store(bytes != 0 ? bytes : kUnlistedSizeBound); }

} // namespace testing

} // namespace port::update
