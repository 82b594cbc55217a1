// The updater's HTTP requests through libcurl (TLS peer and host verification always on) and URL splitting.
#include "port/update/http_get.h"

#include "port/program_version.h"
#include "port/update/updater.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace port::update {

namespace {

// httpGet splits the address, rebuilds it from its parts and blocks while libcurl runs the
// transfer. Three callbacks share one Transfer: onHeader fills the header map, onBody passes data
// to the caller, and onProgress watches the cancel flag. Redirects are not followed, so a 3xx
// answer comes back like any other and the caller judges its location header. The remaining
// functions split addresses and turn libcurl's codes, the system error and the message buffer into
// text for the player.
constexpr long kReadBufferBytes = 256 * 1024;

// Holds borrowed pointers for a single request and lives on httpGet's stack, which outlasts the
// transfer. `stopped` is needed because libcurl reports a deliberate stop as an error code, like a
// network failure.
struct Transfer {
    const BodyCallback* body = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    HttpResponse* response = nullptr;
    bool stopped = false; // the callback or the cancel flag ended the transfer
};

// libcurl passes one header line per call, without a terminating zero, and ends the transfer if
// the result differs from the byte count. The blank line that closes the headers has no colon and
// is skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Each response (an interim 100 included) starts over.
    if (line.compare(0, 5, "HTTP/") == 0) {
        t->response->headers.clear();
        return n;
    }
    // The first colon splits the line, as values such as addresses contain colons of their own.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string value = line.substr(colon + 1);
    size_t first = value.find_first_not_of(' ');
    value.erase(0, first == std::string::npos ? value.size() : first);
    // Names are stored in lower case because servers differ in how they write them. A repeated
    // header keeps its last value.
    t->response->headers[toLower(line.substr(0, colon))] = value;
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // For an empty block 0 is the full count, so this does not stop the transfer.
    if (n == 0) return 0;
    // Returning 0 for a block that has data makes libcurl end the transfer with an error.
    if (!(*t->body)(data, n)) {
        t->stopped = true;
        return 0;
    }
    return n;
}

// Called while the transfer waits as well, so a cancel acts even when the server sends nothing.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Without a flag the request cannot be cancelled from here. A result other than 0 makes
    // libcurl abort.
    if (t->cancel && t->cancel->load()) {
        t->stopped = true;
        return 1;
    }
    return 0;
}

// call_once makes other threads wait until libcurl is set up, so no request starts on a
// half-finished library.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::string toLower(std::string text) {
    // The cast matters: tolower is undefined for negative values, which bytes above 127 may be in
    // a plain char.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// `out` is cleared first and may be half filled when the result is false, so use it only after
// true. The path keeps the query but loses the fragment.
bool parseUrl(const std::string& text, Url& out) {
    out = Url{};
    size_t sep = text.find("://");
    if (text.size() <= 2 || sep == std::string::npos) return false;
    out.scheme = toLower(text.substr(0, sep));
    size_t authStart = sep + 3;
    size_t authEnd = text.find_first_of("/?#", authStart);
    std::string authority = text.substr(authStart, authEnd == std::string::npos ? std::string::npos : authEnd - authStart);
    // A name before "@" can look like the host while the request goes to the one behind it, so
    // such addresses are refused.
    if (authority.find('@') != std::string::npos) return false;

    out.path = authEnd == std::string::npos ? "/" : text.substr(authEnd);
    size_t hash = out.path.find('#');
    if (hash != std::string::npos) out.path.resize(hash);
    // An address whose query follows the host directly gets its slash here: "?a=1" becomes
    // "/?a=1".
    if (out.path.empty() || out.path[0] != '/') out.path.insert(0, "/");

    out.port = out.scheme == "https" ? 443 : 80;
    std::string host = authority;
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        // "host:8080" gives port 8080. A port without digits gives 0 and fails the range check at
        // the end.
        out.port = std::atoi(authority.c_str() + colon + 1);
        host = authority.substr(0, colon);
    }
    out.host = toLower(host);
    return (out.scheme == "http" || out.scheme == "https") && !out.host.empty() && out.port >= 1 && out.port <= 65535;
}

// The name must be given in lower case, as the map's keys are. A missing header and an empty one
// look the same to the caller.
std::string headerValue(const HttpResponse& response, const std::string& lowerName) {
    auto it = response.headers.find(lowerName);
    return it == response.headers.end() ? std::string() : it->second;
}

// Leaves out the path and query, since those of a redirect target may carry temporary access keys
// that do not belong in a log.
std::string hostForLog(const std::string& url) {
    Url u;
    return parseUrl(url, u) ? u.host : "?";
}

std::string userAgent() { return std::string("TamrosKorvathRecompiled/") + programVersion() + " (updater)"; }

std::string networkErrorText(unsigned long code) {
    switch (CURLcode(code)) {
    case CURLE_OPERATION_TIMEDOUT:
        return "the connection timed out";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "could not resolve the server name (offline?)";
    case CURLE_COULDNT_CONNECT:
        return "could not connect (offline or blocked?)";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return "the connection was reset";
    case CURLE_SSL_CONNECT_ERROR: // no certificate was judged: handshakeFailureText says what happened
        return "the secure connection could not be set up";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "the secure connection failed (certificate)";
    default:
        // A code without a text of its own keeps its number: 23 gives "network error 23".
        return "network error " + std::to_string(code);
    }
}

// The order of the tests matters: the specific reasons come before the general system error, which
// would otherwise hide them.
std::string handshakeFailureText(long osError, const std::string& detail) {
    if (osError == ECONNRESET) return "the connection was reset during the secure handshake";
    // OpenSSL's reasons for a first answer that is no TLS record (an HTTP server's text, say).
    for (const char* notTls : {"wrong version number", "packet length too long", "record layer failure", "unknown protocol"})
        if (detail.find(notTls) != std::string::npos)
            return "the server did not answer in TLS (not a secure server at this address?)";
    if (osError != 0)
        return "the connection failed during the secure handshake (" + std::generic_category().message(int(osError)) + ")";
    // The end of the connection with no error of the system's (OpenSSL 3 says either).
    if (detail.find("SSL_ERROR_SYSCALL") != std::string::npos || detail.find("unexpected eof") != std::string::npos)
        return "the server closed the connection during the secure handshake";
    std::string said = detail;
    while (!said.empty() && (said.back() == ' ' || said.back() == '\n')) said.pop_back();
    // Without any detail the general sentence stands alone, with no empty brackets behind it.
    return said.empty() ? networkErrorText(CURLE_SSL_CONNECT_ERROR)
                        : networkErrorText(CURLE_SSL_CONNECT_ERROR) + " (" + said + ")";
}

// True means the transfer ran through, whatever the HTTP status, so the caller must check
// response.status too. False with `aborted` set and no error text means the callback or the cancel
// flag stopped it. An overallLimitMs of 0 sets no total limit. The body callback runs on the
// calling thread.
bool httpGet(const std::string& url, const std::vector<std::string>& headerLines, int phaseTimeoutMs,
             int overallLimitMs, const BodyCallback& body, HttpResponse& response, const std::atomic<bool>* cancel) {
    response = HttpResponse{};
    Url u;
    if (!parseUrl(url, u)) {
        response.error = "bad URL";
        return false;
    }
    globalInit();
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.error = networkErrorText(CURLE_FAILED_INIT);
        return false;
    }
    // The request goes to exactly the parts the caller's checks saw, whatever libcurl's parser would make of
    // the original text.
    std::string target = u.scheme + "://" + u.host + ":" + std::to_string(u.port) + u.path;
    Transfer transfer{&body, cancel, &response};
    curl_slist* headers = nullptr;
    for (const std::string& h : headerLines) headers = curl_slist_append(headers, h.c_str());
    const std::string agent = userAgent();
    const ReleaseSite site = releaseSite();

    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The caller has to see each redirect, or its host check would cover only the first address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which do not go together with requests on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBufferBytes);
    // Verification of the peer's certificate and name is never switched off.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!site.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, site.caFile.c_str());
        // With a certificate file of its own, the default certificate folder must not count as
        // well.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(phaseTimeoutMs));
    // A transfer that stalls for a whole phase ends like a time-out.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds, rounded up: 30000 ms gives 30, and 500 ms gives 1 instead of 0, which would
    // switch the stall check off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long((phaseTimeoutMs + 999) / 1000));
    if (overallLimitMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(overallLimitMs));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // libcurl does not call onProgress unless this is 0, and a cancel would then go unnoticed
    // while the server is silent.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    char detail[CURL_ERROR_SIZE] = {};
    // libcurl writes into this array during the transfer, so it must live until the handle is
    // cleaned up. It starts zeroed and reads as empty if nothing is written.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

    CURLcode rc = curl_easy_perform(curl);
    long osError = 0;
    // The system error and the status belong to the handle, so both are read before the cleanup.
    // The status stays 0 when no answer came.
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError) != CURLE_OK) osError = 0;
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) response.status = int(status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (rc == CURLE_OK) return true;
    // Tested before the code is turned into text, so a deliberate stop is not shown as a network
    // error.
    if (transfer.stopped) {
        response.aborted = true;
        return false;
    }
    response.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    response.error = rc == CURLE_SSL_CONNECT_ERROR ? handshakeFailureText(osError, detail) : networkErrorText(rc);
    return false;
}

} // namespace port::update
