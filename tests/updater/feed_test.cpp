// The release check against the loopback server: redirects, rate limits, size limit, allowed addresses, picking.
#include "updater_fixture.h"

#include <ctime>
#include <thread>

namespace updtest {
namespace {

namespace upd = port::update;
using upd::State;

constexpr const char* kFeedPath = "/repos/owner/repo/releases/latest";

// Each test starts a loopback server whose handler plays the release site, picks the address to
// ask with useFeed and compares the status that check() returns. The updater's status belongs to
// the process, so what one check found is still there in the next check of the same test.
class FeedTest : public UpdaterTest {
protected:
    // Runs a menu check on this thread and returns the resulting status.
    upd::Status check() {
        // The check runs to its end inside this call, so the status read on the next line is
        // already its outcome and no waiting for a job is needed.
        upd::runUpdateCheck(true);
        return upd::status();
    }
    void useFeed(const std::string& url) { upd::testing::setFeedOverride(url); }
};

TEST_F(FeedTest, RedirectsAreFollowedThreeTimes) {
    // Filled in only after the server is built, because its port is not known before. The handler
    // holds it by reference and runs only on a request, so it must be set before the first check.
    std::string origin;
    // "/hop/N" redirects N more times before the feed; "/relative" names a location without a host.
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        if (req.path == "/relative") return (void)reply.send(302, "", {{"Location", "/hop/0"}});
        // Skips the five characters of "/hop/", so "/hop/3" gives 3. Odd numbers answer 301 and
        // even ones 308, so one chain covers both codes: 3 sends 301, 2 sends 308, 1 sends 301,
        // and 0 serves the feed.
        int n = std::atoi(req.path.c_str() + 5);
        if (n > 0)
            reply.send(n % 2 ? 301 : 308, "", {{"Location", origin + "/hop/" + std::to_string(n - 1)}});
        else
            reply.send(200, R"({"tag_name":"v1.5.0"})");
    });
    origin = server.origin();
    useSite(server);

    useFeed(origin + "/hop/3");
    upd::Status s = check();
    EXPECT_EQ(s.state, State::Available) << s.message;
    EXPECT_EQ(s.release.tag, "v1.5.0");
    // Hops 3, 2, 1 and 0: three redirects and the feed itself.
    EXPECT_EQ(server.requestCount(), 4);

    useFeed(origin + "/hop/4");
    s = check();
    EXPECT_EQ(s.state, State::CheckFailed);
    EXPECT_EQ(s.message, "too many redirects");
    // The count runs on from the 4 above. Hops 4, 3, 2 and 1 were asked, and the redirect of hop
    // 1, the fourth, was not followed, so "/hop/0" got no request.
    EXPECT_EQ(server.requestCount(), 8);
    EXPECT_EQ(s.release.tag, "v1.5.0"); // a failed check keeps what the last one found

    // Locations are taken as given, not resolved against the previous address.
    useFeed(origin + "/relative");
    EXPECT_EQ(check().message, "bad update URL");
}

TEST_F(FeedTest, StatusAnswers) {
    // The reset time is printed as local time of day, so the zone is fixed before any check;
    // otherwise "22:13" below and the "00:00" at the end would depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t reset = 1700000000; // 22:13 UTC
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        if (req.path == "/reset")
            reply.send(403, "", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", std::to_string(reset)}});
        else if (req.path == "/retry")
            reply.send(403, "", {{"X-RateLimit-Remaining", "0"}, {"Retry-After", "60"}});
        else if (req.path == "/429")
            reply.send(429, "");
        else if (req.path == "/left")
            reply.send(403, "", {{"X-RateLimit-Remaining", "5"}});
        else if (req.path == "/404")
            reply.send(404, "");
        else if (req.path == "/big") {
            // Announces 5 MiB and offers it as 80 chunks of 64 KiB (80 * 65536 = 5242880), which
            // is past the 4 MiB limit. The loop ends early once body() returns false.
            reply.head(200, {{"Content-Length", std::to_string(5 << 20)}});
            std::string chunk(1 << 16, ' ');
            for (int i = 0; i < 80 && reply.body(chunk); i++) {
            }
        } else if (req.path == "/cut") {
            // Promises 1000 bytes and breaks off after 600; both numbers must show up in the
            // message.
            reply.head(200, {{"Content-Length", "1000"}});
            reply.body(std::string(600, ' '));
            reply.cut();
        } else if (req.path == "/garbage")
            reply.send(200, "{\"tag_name\":\"v9\"} trailing");
        else if (req.path == "/empty")
            reply.send(200, "[]");
        else if (req.path == "/draft")
            reply.send(200, R"({"tag_name":"v9","draft":true})");
    });
    useSite(server);
    // A 403 counts as the rate limit only when no requests remain: with 5 left it is a plain HTTP
    // error, while a 429 counts without any header. The hint follows the header sent, a clock time
    // for a reset, seconds for Retry-After. An empty list and a lone draft read the same as a 404,
    // and a valid object with text after it is refused as a whole.
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        {"/reset", "GitHub's limit for update checks from this network was reached; try again after 22:13."},
        {"/retry", "GitHub's limit for update checks from this network was reached; try again in 60 s."},
        {"/429", "GitHub's limit for update checks from this network was reached; try again."},
        {"/left", "GitHub answered HTTP 403."},
        {"/404", "No published release was found."},
        {"/big", "GitHub's answer was larger than 4 MiB, more than a release feed holds; it was not read."},
        {"/cut", "GitHub's answer was cut off after 600 of 1000 bytes."},
        {"/garbage", "GitHub's answer could not be read."},
        {"/empty", "No published release was found."},
        {"/draft", "No published release was found."},
    };
    for (const Case& c : cases) {
        useFeed(server.origin() + c.path);
        upd::Status s = check();
        EXPECT_EQ(s.state, State::CheckFailed) << c.path;
        EXPECT_EQ(s.message, c.message) << c.path;
    }
    EXPECT_EQ(upd::formatResetTime(0), "00:00");
}

// An answer that stalls, or that trickles past the whole limit, says which limit ended it.
TEST_F(FeedTest, AnswersPastATimeLimit) {
    // "/stall" sends headers and no body. The other path sends a byte about every 50 ms, so it
    // never looks stalled, yet its 100000 bytes would need over an hour and the overall limit must
    // end it.
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        reply.head(200, {{"Content-Length", "100000"}});
        if (req.path == "/stall") return reply.waitForClose();
        while (reply.body("x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    useSite(server);

    // Limits of a few seconds: connecting and the TLS handshake count against them too, on a loaded machine.
    upd::testing::setFeedTimeLimits(std::chrono::milliseconds(3000), std::chrono::milliseconds(120000));
    useFeed(server.origin() + "/stall");
    upd::Status s = check();
    EXPECT_EQ(s.state, State::CheckFailed);
    EXPECT_EQ(s.message, "GitHub's answer stalled: no data came for 3 s after 0 bytes; the check was stopped.");

    // The first value limits the silence between data, the second the whole answer. Here the
    // silence limit is far above the 50 ms gaps, so only the 3.5 s can end the check; above it was
    // the other way round.
    upd::testing::setFeedTimeLimits(std::chrono::milliseconds(20000), std::chrono::milliseconds(3500));
    useFeed(server.origin() + "/trickle");
    s = check();
    EXPECT_EQ(s.state, State::CheckFailed);
    // How many bytes arrive in 3.5 s differs from run to run, so only the text before and after
    // the number is compared.
    const std::string start = "GitHub's answer took longer than 3.5 s (", end = " bytes had come); the check was stopped.";
    // Has to stop the test on a short message: the subtraction below would wrap around and substr
    // would throw.
    ASSERT_GT(s.message.size(), start.size() + end.size()) << s.message;
    EXPECT_EQ(s.message.substr(0, start.size()), start) << s.message;
    EXPECT_EQ(s.message.substr(s.message.size() - end.size()), end) << s.message;
}

TEST_F(FeedTest, OnlyAllowedAddressesAreAsked) {
    Request seen;
    // Set after the server is built, like the origin in the redirect test; the handler needs it to
    // write a Location that leads back to this same server.
    int port = 0;
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        seen = req;
        if (req.path == kFeedPath)
            reply.send(302, "", {{"Location", "https://localhost:" + std::to_string(port) + "/elsewhere"}});
        else
            reply.send(200, R"({"tag_name":"v1.5.0"})");
    });
    port = server.port();
    useSite(server);

    // Without a test feed only the API host is asked, redirects included.
    useFeed("");
    upd::Status s = check();
    EXPECT_EQ(s.message, "refusing update feed https://localhost:" + std::to_string(server.port()) + "/elsewhere");
    // The redirect target is this very server under the name localhost, so a followed redirect
    // would show up as a second path here.
    EXPECT_EQ(server.paths(), std::vector<std::string>{kFeedPath});
    EXPECT_EQ(seen.headers["accept"], "application/vnd.github+json");
    EXPECT_EQ(seen.headers["x-github-api-version"], "2022-11-28");

    // With one, plain http only to loopback names; no connection is made otherwise.
    useFeed("http://example.invalid/feed");
    EXPECT_EQ(check().message, "refusing update feed http://example.invalid/feed");
    useFeed("https://user@127.0.0.1/feed");
    EXPECT_EQ(check().message, "bad update URL");
    // Still the one request from before: neither refused address led to a request.
    EXPECT_EQ(server.requestCount(), 1);
    useFeed("http://127.0.0.1:" + std::to_string(server.port()) + "/plain");
    s = check();
    // Plain http to a loopback address is allowed, so this one is really tried and fails at the
    // TLS server. Only the start of the message is fixed here, not the reason after it.
    EXPECT_EQ(s.message.rfind("Could not reach GitHub: ", 0), 0u) << s.message;
}

TEST_F(FeedTest, UnknownCertificateAuthority) {
    HttpsServer server(Pki::make("unknown CA"), [](const Request&, Reply& reply) { reply.send(200, "{}"); });
    useSite(server);
    useFeed(server.origin() + "/feed");
    EXPECT_EQ(check().message, "Could not reach GitHub: the secure connection failed (certificate).");
}

TEST_F(FeedTest, PicksTheFirstOfTheHighestVersions) {
    // The prerelease 1.4.0 is passed over although it is the highest. "v1.3" and "v1.3.0" are
    // equal as versions, so the earlier entry wins; the sizes 7 and 8 tell which one was taken.
    HttpsServer server(testPki(), [](const Request&, Reply& reply) {
        reply.send(200, R"([{"tag_name":"v1.2.0"},
            {"tag_name":"v1.3.0","assets":[{"name":"TamrosKorvathRecompiled-1.3.0-linux-x64.zip","size":7}]},
            {"tag_name":"v1.4.0","prerelease":true},
            {"tag_name":"v1.3","assets":[{"name":"TamrosKorvathRecompiled-1.3-linux-x64.zip","size":8}]}])");
    });
    useSite(server);
    useFeed(server.origin() + "/feed");
    upd::Status s = check();
    EXPECT_EQ(s.state, State::Available);
    EXPECT_EQ(s.release.tag, "v1.3.0");
    EXPECT_EQ(s.release.size, 7u);
    EXPECT_EQ(s.message, "");
}

TEST_F(FeedTest, NewerReleaseWithoutAPackage) {
    // The only package is for Windows. The release still counts as available, but with an empty
    // asset name and a message that sends the player to the download page.
    tktest::writeFile(tmp / "feed.json", R"({"tag_name":"v2.0","assets":[{"name":"TamrosKorvathRecompiled-2.0-windows-x64.zip"}]})");
    useFeed("file://" + (tmp / "feed.json").string());
    upd::Status s = check();
    EXPECT_EQ(s.state, State::Available);
    EXPECT_EQ(s.release.assetName, "");
    EXPECT_EQ(s.message, "This release has no package for this system; use the download page.");

    useFeed((tmp / "missing.json").string());
    s = check();
    EXPECT_EQ(s.message, "could not read the test feed " + (tmp / "missing.json").string());
}

} // namespace
} // namespace updtest
