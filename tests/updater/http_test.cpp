// URL splitting and single requests against the loopback HTTPS server: redirects, headers, stops, time-outs, TLS.
#include "updater_fixture.h"

#include "port/update/http_get.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace updtest {
namespace {

namespace upd = port::update;

TEST(UpdaterUrl, Splitting) {
    // Rows with ok false leave the rest blank because only the refusal is compared. The accepted
    // ones show the normal form: scheme and host in lower case, the fragment dropped, a path that
    // starts with "/" even when the address has none ("?q=1" becomes "/?q=1"), and the scheme's
    // default port when none is given. Ports 0 and 65536 lie just outside the accepted range.
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        const char* path;
        int port;
    } cases[] = {
        {"HTTPS://Api.Example.COM/a/b?x=1#frag", true, "https", "api.example.com", "/a/b?x=1", 443},
        {"http://example.com", true, "http", "example.com", "/", 80},
        {"https://example.com?q=1", true, "https", "example.com", "/?q=1", 443},
        {"https://example.com#top", true, "https", "example.com", "/", 443},
        {"https://example.com:8443/x", true, "https", "example.com", "/x", 8443},
        {"https://[::1]:8443/x", true, "https", "[::1]:8443", "/x", 443},
        {"https://user@example.com/", false, "", "", "", 0},
        {"https://a:b@example.com/", false, "", "", "", 0},
        {"https://example.com:0/", false, "", "", "", 0},
        {"https://example.com:65536/", false, "", "", "", 0},
        {"https://:443/", false, "", "", "", 0},
        {"ftp://example.com/", false, "", "", "", 0},
        {"example.com/x", false, "", "", "", 0},
        {"a:", false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        upd::Url u;
        ASSERT_EQ(upd::parseUrl(c.url, u), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(u.scheme, c.scheme) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
    }
    // The host is lowered as in parseUrl, and text without a usable host gives "?" instead of an
    // error.
    EXPECT_EQ(upd::hostForLog("https://Files.Example/x"), "files.example");
    EXPECT_EQ(upd::hostForLog("/relative"), "?");
}

TEST(UpdaterUrl, ErrorTexts) {
    EXPECT_EQ(upd::networkErrorText(99999), "network error 99999");
    // A handshake the peer refused with an alert, or that failed for a reason of the system's.
    EXPECT_EQ(upd::handshakeFailureText(0, "OpenSSL/3.0.19: error:0A000410:SSL routines::sslv3 alert handshake failure "),
              "the secure connection could not be set up (OpenSSL/3.0.19: error:0A000410:SSL routines::sslv3 alert "
              "handshake failure)");
    // The first argument is the system's error code. With 0, as above, the TLS library's text is
    // quoted with its trailing space removed; with a code set, the wording blames the connection
    // and keeps only the reason, without "Recv failure".
    EXPECT_EQ(upd::handshakeFailureText(ETIMEDOUT, "Recv failure: Connection timed out"),
              "the connection failed during the secure handshake (Connection timed out)");
    EXPECT_EQ(upd::userAgent(), std::string("TamrosKorvathRecompiled/") + upd::programVersion() + " (updater)");
}

class HttpTest : public UpdaterTest {
protected:
    // One GET of path on the server; the body lands in body.
    bool get(const HttpsServer& server, const std::string& path, upd::HttpResponse& r, int overallMs = 0,
             std::function<bool(const char*, size_t)> cb = {}) {
        // Emptied before every request, so a check on body never sees bytes of an earlier answer.
        body.clear();
        // Returning true lets the transfer go on and false stops it. A test that passes its own
        // callback leaves body empty.
        if (!cb) cb = [&](const char* d, size_t n) {
                body.append(d, n);
                return true;
            };
        // 5000 ms is the time-out of the single phases. An overallMs of 0 sets no limit on the
        // whole transfer. The two header lines are what the first test looks for on the server's
        // side.
        return upd::httpGet(server.origin() + path, {"Accept: test/one", "X-Extra: two"}, 5000, overallMs, cb, r);
    }
    std::string body;
};

TEST_F(HttpTest, AnswersWithStatusHeadersAndBody) {
    Request seen;
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        seen = req;
        if (req.path == "/moved")
            reply.send(302, "see elsewhere", {{"Location", "https://elsewhere/x"}});
        else
            reply.send(200, "hello", {{"X-Twice", "first"}, {"x-twice", "second"}, {"X-Spaced", "   v"}});
    });
    useSite(server);

    upd::HttpResponse r;
    ASSERT_TRUE(get(server, "/file?x=1#dropped", r)) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body, "hello");
    // Header names are matched without regard to case and the last of several wins. Spaces before
    // a value are dropped, and a missing header reads as an empty string, so it cannot be told
    // from an empty one.
    EXPECT_EQ(upd::headerValue(r, "x-twice"), "second");
    EXPECT_EQ(upd::headerValue(r, "x-spaced"), "v");
    EXPECT_EQ(upd::headerValue(r, "missing"), "");
    // The query is sent, but the fragment stays with the client.
    EXPECT_EQ(seen.path, "/file?x=1");
    EXPECT_EQ(seen.headers["user-agent"], upd::userAgent());
    EXPECT_EQ(seen.headers["accept"], "test/one");
    EXPECT_EQ(seen.headers["x-extra"], "two");

    // A redirect is an answer like any other: nothing is followed.
    ASSERT_TRUE(get(server, "/moved", r));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(upd::headerValue(r, "location"), "https://elsewhere/x");
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(HttpTest, StopsAndFailures) {
    // Three ways for a transfer to end early: "/stall" goes silent after 100 bytes, "/cut" breaks
    // off after 600 of 1000, and any other path answers in full, so that only the callback can
    // stop it.
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        if (req.path == "/stall") {
            reply.head(200, {{"Content-Length", "100000"}});
            reply.body(std::string(100, 'x'));
            reply.waitForClose();
        } else if (req.path == "/cut") {
            reply.head(200, {{"Content-Length", "1000"}});
            reply.body(std::string(600, 'x'));
            reply.cut();
        } else {
            reply.send(200, std::string(5000, 'y'));
        }
    });
    useSite(server);
    upd::HttpResponse r;

    int pieces = 0;
    // The callback refuses the first piece (1 > 1 is false). If it were called again after that,
    // pieces would be 2 and the check below would fail.
    EXPECT_FALSE(get(server, "/", r, 0, [&](const char*, size_t) { return ++pieces > 1; }));
    EXPECT_TRUE(r.aborted);
    // A stop asked for by the caller is told by aborted alone; the error text is kept for real
    // failures.
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(pieces, 1);

    // The overall limit ends a transfer that stalls, even while the phase time-out has not passed.
    EXPECT_FALSE(get(server, "/stall", r, 1000));
    EXPECT_EQ(r.error, "the connection timed out");
    // The same response object was used for the aborted request, so this also shows that httpGet
    // clears the flag of an earlier call.
    EXPECT_FALSE(r.aborted);

    EXPECT_FALSE(get(server, "/cut", r));
    EXPECT_EQ(r.error, "the connection was reset");
    // What came before the break has already reached the callback, so a failed request can leave
    // partial data with its caller.
    EXPECT_EQ(body.size(), 600u);

    // The user name makes the address unparsable, so the call ends before any transfer and the
    // null callback is not needed.
    EXPECT_FALSE(upd::httpGet("https://user@127.0.0.1/", {}, 1000, 0, nullptr, r));
    EXPECT_EQ(r.error, "bad URL");
    // One request each for "/", "/stall" and "/cut"; the bad address added none.
    EXPECT_EQ(server.requestCount(), 3);
}

TEST_F(HttpTest, RefusedConnection) {
    // A port that was just free: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // The port was left at 0 in bind, which lets the kernel choose a free one; this reads back
    // which. Closing the socket then leaves that port without a listener.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    upd::HttpResponse r;
    EXPECT_FALSE(upd::httpGet("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, 5000, 0,
                              [](const char*, size_t) { return true; }, r));
    EXPECT_EQ(r.error, "could not connect (offline or blocked?)");
    EXPECT_EQ(r.status, 0);
}

// A loopback peer that is no TLS server: it takes the client's first bytes (its TLS hello) and answers as told.
class RawPeer {
public:
    enum class Answer { Reset, PlainText, Close };
    // If bind or listen fails, no thread is started and the port stays 0; the test then fails on
    // its checks rather than hanging. The thread starts last, when the socket is ready to accept.
    explicit RawPeer(Answer answer) : answer_(answer) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 4) != 0) return;
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawPeer() {
        // The order matters: shutdown wakes the thread blocked in accept4, join waits until it has
        // left serve(), and only then is the descriptor closed. Closing it first could leave the
        // thread asleep or let it use a number that was given out again.
        shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listen_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    int hellos() const { return hellos_.load(); }

private:
    void serve() {
        // Takes one connection after another, since a client may connect more than once, and ends
        // when accept4 fails after the shutdown in the destructor.
        for (;;) {
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // The answer comes after the hello, as a server's would.
            char hello[4096];
            pollfd p{c, POLLIN, 0};
            // The wait is limited to 10 s, so a silent client cannot hold the thread for good.
            // 0x16 is the record type of a TLS handshake, so only a real hello is counted.
            if (poll(&p, 1, 10000) == 1 && read(c, hello, sizeof hello) > 0 && hello[0] == 0x16) ++hellos_;
            if (answer_ == Answer::Reset) {
                // Lingering switched on with a time of zero makes close() send a reset instead of
                // the normal end of the connection.
                linger hard{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            } else if (answer_ == Answer::PlainText) {
                const std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                if (write(c, text.data(), text.size()) < 0) {}
            }
            // For Answer::Close this is the whole answer. The hello has been read by now, which
            // matters: on Linux, closing with unread bytes would send a reset and turn this case
            // into the other one.
            close(c);
        }
    }
    Answer answer_;
    int listen_ = -1;
    int port_ = 0;
    // Counted on the serving thread and read by the test while that thread still runs, hence
    // atomic.
    std::atomic<int> hellos_{0};
    std::thread thread_;
};

// A handshake that ends without a certificate in it is said as what happened, not as a certificate fault.
TEST_F(HttpTest, AHandshakeThatFailsWithoutACertificateSaysWhatHappened) {
    struct Case {
        const char* name;
        RawPeer::Answer answer;
        const char* error;
    } cases[] = {
        {"reset", RawPeer::Answer::Reset, "the connection was reset during the secure handshake"},
        {"not TLS", RawPeer::Answer::PlainText,
         "the server did not answer in TLS (not a secure server at this address?)"},
        {"closed", RawPeer::Answer::Close, "the server closed the connection during the secure handshake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh peer for each case; its destructor stops the thread at the end of the round.
        RawPeer peer(c.answer);
        upd::HttpResponse r;
        EXPECT_FALSE(upd::httpGet(peer.url(), {}, 5000, 0, [](const char*, size_t) { return true; }, r));
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, 0);
        // Shows that the connection was made and the failure came during the handshake. One or
        // more, because the client may have tried again.
        EXPECT_GE(peer.hellos(), 1) << "the client sent no TLS hello";
    }
}

TEST_F(HttpTest, CertificatesAreAlwaysVerified) {
    auto answer = [](const Request&, Reply& reply) { reply.send(200, "secret"); };
    // Signed by a CA the client was not given.
    HttpsServer stranger(Pki::make("unknown CA"), answer);
    // Signed by the trusted CA, but for another name.
    Pki otherName = Pki::make("name test CA", "DNS:not-this-host.example");
    // This CA is handed to the client further down, so the wrong name is then the only reason left
    // to refuse the server.
    otherName.writeCa(tmp / "name-ca.pem");
    HttpsServer misnamed(otherName, answer);

    useSite(stranger);
    upd::HttpResponse r;
    EXPECT_FALSE(get(stranger, "/", r));
    EXPECT_EQ(r.error, "the secure connection failed (certificate)");
    EXPECT_EQ(body, "");

    // Copies the current site and changes only the CA file, so the second request differs from the
    // first just in whom the client trusts.
    upd::ReleaseSite site = upd::releaseSite();
    site.caFile = (tmp / "name-ca.pem").string();
    upd::testing::setReleaseSite(site);
    EXPECT_FALSE(get(misnamed, "/", r));
    EXPECT_EQ(r.error, "the secure connection failed (certificate)");
    EXPECT_EQ(body, "");
    // Both were refused during the handshake, before any HTTP request was sent.
    EXPECT_EQ(stranger.requestCount() + misnamed.requestCount(), 0);
}

} // namespace
} // namespace updtest
