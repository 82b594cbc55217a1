// A small HTTPS server on loopback for the updater's tests, with a CA and certificates made on the spot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updtest {

// A CA and a server certificate it signed, by default for 127.0.0.1 and localhost (PEM texts).
struct Pki {
    std::string caCert;
    std::string serverCert;
    std::string serverKey;
    // Makes a fresh CA named caName and its server certificate for the names (an OpenSSL alt-name list).
    static Pki make(const std::string& caName, const std::string& names = "IP:127.0.0.1,DNS:localhost");
    // Writes the CA certificate to a file (for the client to trust).
    void writeCa(const std::filesystem::path& path) const;
};

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // lower-case names
};

class Connection;

// What a handler uses to answer one request.
class Reply {
public:
    explicit Reply(Connection& c) : c_(c) {}
    // Status line and headers; "Connection: close" is added. Content-Length only when the caller gives it.
    bool head(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});
    bool body(const void* data, size_t size);
    bool body(const std::string& text) { return body(text.data(), text.size()); }
    // A whole answer with Content-Length.
    bool send(int status, const std::string& text, std::vector<std::pair<std::string, std::string>> headers = {});
    // Blocks until the client closes the connection or the server stops.
    void waitForClose();
    // Ends the connection without a TLS close (as a cut connection looks).
    void cut();

private:
    Connection& c_;
};

using Handler = std::function<void(const Request&, Reply&)>;

class HttpsServer {
public:
    HttpsServer(const Pki& pki, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string origin() const;
    // Requests answered so far, and the paths asked for, in order.
    int requestCount();
    std::vector<std::string> paths();

private:
    void acceptLoop();
    void serve(std::shared_ptr<Connection> c);

    Handler handler_;
    void* ctx_ = nullptr; // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<std::shared_ptr<Connection>> live_;
    std::vector<std::string> paths_;
};

} // namespace updtest
