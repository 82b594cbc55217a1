// One HTTPS GET with streamed body, per-phase time-outs and no automatic redirects; URL splitting.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace port::update {

struct Url {
    std::string scheme; // lower-case
    std::string host;   // lower-case
    std::string path;   // begins with "/", keeps the query, no fragment
    int port = 0;
};

struct HttpResponse {
    int status = 0;     // 0 until one was read
    std::string error;  // empty unless the request failed
    bool aborted = false; // the body callback (or the cancel flag) stopped the transfer
    bool timedOut = false; // the overall limit, or a stall of a whole phase, ended the transfer
    std::map<std::string, std::string> headers; // names lower-case; a repeated name keeps its last value
};

// Gets each piece of the body in order; false stops the transfer.
using BodyCallback = std::function<bool(const char* data, size_t size)>;

// True when the URL is usable: http or https, a host, a port from 1 to 65535, no user information.
bool parseUrl(const std::string& text, Url& out);

// One GET. True when the request went through and the whole body was read, whatever the status.
// phaseTimeoutMs bounds connecting and each stall of the transfer; overallLimitMs (0: none) the whole
// request. A set cancel flag stops the transfer even while no data arrives.
bool httpGet(const std::string& url, const std::vector<std::string>& headerLines, int phaseTimeoutMs,
             int overallLimitMs, const BodyCallback& body, HttpResponse& response,
             const std::atomic<bool>* cancel = nullptr);

// The header's value or an empty text.
std::string headerValue(const HttpResponse& response, const std::string& lowerName);
// The host of a URL for log lines, or "?".
std::string hostForLog(const std::string& url);
// "TamrosKorvathRecompiled/<program version> (updater)".
std::string userAgent();
// The readable text of a network failure (a libcurl result code).
std::string networkErrorText(unsigned long code);
// What ended a TLS handshake that failed without a certificate being refused (CURLE_SSL_CONNECT_ERROR): a
// reset, an answer that is no TLS, the peer's close, or else libcurl's detail. osError: CURLINFO_OS_ERRNO.
std::string handshakeFailureText(long osError, const std::string& detail);
// Every byte through tolower.
std::string toLower(std::string text);

} // namespace port::update
