// Prints the updater's download throughput and peak memory for two package sizes (memory must not grow with the
// size), the SHA-256 speed, and the time of a whole download job (transfer, digest, unpacking) on loopback.
#include "https_server.h"

#include "port/data_dirs.h"
#include "port/update/http_get.h"
#include "port/update/updater.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace upd = port::update;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Wall time on the monotonic clock, so waits on the network and disk count as well as CPU time.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Peak resident memory of the process so far, in MiB.
double peakMiB() {
    // ru_maxrss is in KiB on Linux, hence the division by 1024. It is a high-water mark that never
    // falls, so a figure printed later includes every earlier peak.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// Pseudo-random bytes, one reused buffer.
const std::string& noise() {
    // Built once on the first call. The fixed seed gives the same bytes in every run.
    static const std::string block = [] {
        std::string b(1 << 20, '\0');
        std::mt19937_64 rng(42);
        // Each step writes 8 bytes. The block's length of 1 MiB is a multiple of 8, so the last
        // copy ends exactly at its end.
        for (size_t i = 0; i < b.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&b[i], &v, 8);
        }
        return b;
    }();
    return block;
}

// Streams `size` bytes of the noise block, or the file at `path` when given.
void stream(updtest::Reply& reply, uint64_t size) {
    reply.head(200, {{"Content-Length", std::to_string(size)}});
    for (uint64_t sent = 0; sent < size;) {
        // The last piece may be shorter than the block: 1.5 MiB goes out as 1 MiB and then 0.5
        // MiB, which matches the Content-Length already sent.
        size_t n = size_t(std::min<uint64_t>(noise().size(), size - sent));
        if (!reply.body(noise().data(), n)) return;
        sent += n;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The argument is the large size in MiB; without one it is 1024, giving 1 GiB.
    const uint64_t small = 64ull << 20, large = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
    tktest::TempDir tmp("updater-bench");
    updtest::Pki pki = updtest::Pki::make("bench CA");
    pki.writeCa(tmp / "ca.pem");

    // Captured by reference and still empty here. It is set once the zip's path is known, before a
    // request for the package arrives.
    fs::path packageFile;
    updtest::HttpsServer server(pki, [&](const updtest::Request& req, updtest::Reply& reply) {
        // "/bytes/" is 7 characters, so the number starts at offset 7: "/bytes/67108864" streams
        // 64 MiB.
        if (req.path.rfind("/bytes/", 0) == 0) return stream(reply, std::strtoull(req.path.c_str() + 7, nullptr, 10));
        // The release package, streamed from its file.
        std::ifstream in(packageFile, std::ios::binary);
        uint64_t size = fs::file_size(packageFile);
        reply.head(200, {{"Content-Length", std::to_string(size)}});
        std::string buf(1 << 20, '\0');
        // The last short read fails yet leaves its bytes in gcount(). A 2.5 MiB file gives two
        // full reads, a failed one with 0.5 MiB that is still sent, then one with 0 bytes that
        // ends the loop.
        while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
            if (!reply.body(buf.data(), size_t(in.gcount()))) return;
    });
    upd::ReleaseSite site;
    site.apiHost = site.siteHost = "127.0.0.1";
    site.apiOrigin = site.siteOrigin = server.origin();
    site.assetHosts[0] = "localhost";
    site.owner = "owner";
    site.repository = "repo";
    site.caFile = (tmp / "ca.pem").string();
    upd::testing::setReleaseSite(site);
    // Makes the block now, so its cost stays out of the first download's time and its memory is in
    // the starting peak.
    noise();

    std::printf("updater benchmark (loopback HTTPS, TLS 1.2+ with the system's OpenSSL)\n");
    std::printf("peak memory before downloads: %.1f MiB\n", peakMiB());
    fs::path file = tmp / "download.bin";
    // Small before large: as the peak never falls, growth with the size shows only in this order.
    for (uint64_t size : {small, large}) {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        uint64_t got = 0;
        upd::HttpResponse r;
        auto t0 = Clock::now();
        bool ok = upd::httpGet(server.origin() + "/bytes/" + std::to_string(size), {}, 30000, 0,
                               [&](const char* d, size_t n) {
                                   got += n;
                                   return std::fwrite(d, 1, n, out) == n;
                               },
                               r);
        // Closed before the time is taken, so writing out the stream's last buffered bytes counts.
        std::fclose(out);
        double s = seconds(t0);
        std::printf("download %4llu MiB: %s, %.0f MB/s, peak memory %.1f MiB\n",
                    static_cast<unsigned long long>(size >> 20), ok && got == size ? "ok" : r.error.c_str(),
                    double(size) / 1e6 / s, peakMiB());
    }

    std::string digest;
    auto t0 = Clock::now();
    // The file holds the large download, as each round of the loop overwrote the one before.
    upd::sha256OfFile(file, digest);
    double s = seconds(t0);
    std::printf("sha256 of %llu MiB (file cached): %.0f MB/s\n", static_cast<unsigned long long>(large >> 20),
                double(large) / 1e6 / s);

    // A whole job: a stored zip of one large file, downloaded, verified and unpacked into a release folder.
    fs::path game = tmp / "game";
    // The same four paths go into the installed folder as "old" and into the release as "new".
    for (const char* f : {"tamros-korvath", "pipelines.bin", "llvm/bin/clang++", "llvm/bin/ld.lld"}) {
        tktest::writeFile(game / f, "old");
        tktest::writeFile(tmp / "src" / "TamrosKorvathRecompiled-2.0" / f, "new");
    }
    // Moves the large download into the release without copying it. The hash above must come
    // first, since the old path is gone afterwards.
    fs::rename(file, tmp / "src" / "TamrosKorvathRecompiled-2.0" / "data.bin");
    packageFile = tmp / "package.zip";
    // Runs inside src, so the paths in the zip start with the release folder's name.
    tktest::ProgramResult zip = tktest::runProgram({"/usr/bin/bsdtar", "--format", "zip", "--options",
                                                    "zip:compression=store", "-cf", packageFile.string(),
                                                    "TamrosKorvathRecompiled-2.0"},
                                                   tmp / "src");
    if (zip.exitCode != 0) {
        std::printf("could not make the package: %s\n", zip.output.c_str());
        return 1;
    }
    tktest::ProgramResult sum = tktest::runProgram({"/usr/bin/sha256sum", packageFile.string()});
    const char* asset = "TamrosKorvathRecompiled-2.0-linux-x64.zip";
    // The path does not start with "/bytes/", so the server answers it with the package.
    std::string link = server.origin() + "/owner/repo/releases/download/v2.0/" + asset;
    // Written after the zip exists, because the feed carries its size and digest. The digest is
    // the first 64 characters of the sha256sum output, ahead of the file name.
    tktest::writeFile(tmp / "feed.json", std::string(R"({"tag_name":"v2.0","assets":[{"name":")") + asset +
                                             R"(","size":)" + std::to_string(fs::file_size(packageFile)) +
                                             R"(,"browser_download_url":")" + link + R"(","digest":"sha256:)" +
                                             sum.output.substr(0, 64) + R"("}]})");
    // The program path, feed and running version are set before the check. Version 1.0 is older
    // than the feed's v2.0.
    upd::testing::setProgramPath(game / "tamros-korvath");
    upd::testing::setFeedOverride((tmp / "feed.json").string());
    upd::testing::setRunningVersion("1.0");
    std::fflush(stdout);
    upd::runUpdateCheck(true);
    // The timer restarts after the check, so only the job itself is timed.
    t0 = Clock::now();
    upd::startDownload();
    upd::testing::waitForJob(std::chrono::minutes(30));
    s = seconds(t0);
    // Read once the wait is over. Any state but Ready prints the status message and makes the exit
    // code 1.
    upd::Status st = upd::status();
    std::printf("whole download job, %.0f MiB package: %s in %.2f s (%.0f MB/s), peak memory %.1f MiB\n",
                double(fs::file_size(packageFile)) / 1048576.0, st.state == upd::State::Ready ? "staged" : st.message.c_str(),
                s, double(fs::file_size(packageFile)) / 1e6 / s, peakMiB());
    return st.state == upd::State::Ready ? 0 : 1;
}
