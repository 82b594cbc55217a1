// The loopback HTTPS server of the updater tests: OpenSSL, one thread and one request per connection.
#include "https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace updtest {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using CertPtr = std::unique_ptr<X509, void (*)(X509*)>;

// Each call makes a fresh P-256 key. The returned pointer owns it and frees it through
// EVP_PKEY_free, so no caller frees a key by hand.
KeyPtr newKey() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!k) throw std::runtime_error("key generation failed");
    return KeyPtr(k, EVP_PKEY_free);
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's key, "keyid:always" from the issuer's key identifier. For the CA, both arguments are
// the same certificate. X509_add_ext stores a copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The result has no issuer, extensions or signature yet. Pki::make adds them in that order, since
// the signature covers everything before it.
CertPtr newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
    CertPtr cert(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The start lies an hour back, so a clock that runs slightly behind does not see a certificate
    // from the future.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
}

std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, and the server constructor
    // reads it without a password callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
}

} // namespace

Pki Pki::make(const std::string& caName, const std::string& names) {
    KeyPtr caKey = newKey();
    CertPtr ca = newCert(caKey.get(), caName, 1);
    // Issuer and subject are the same name, which makes this a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // This must be on the CA before the server certificate is built, because "keyid:always" below
    // takes the identifier from it and fails without one.
    addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    X509_sign(ca.get(), caKey.get(), EVP_sha256());

    KeyPtr serverKey = newKey();
    CertPtr server = newCert(serverKey.get(), "127.0.0.1", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    addExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExt(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
    addExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    X509_sign(server.get(), caKey.get(), EVP_sha256());

    // Only the CA's certificate leaves this function. Its private key is freed on return, so
    // nothing more can be signed by this CA.
    return Pki{pemOf(ca.get()), pemOf(server.get()), pemOf(serverKey.get())};
}

void Pki::writeCa(const std::filesystem::path& path) const {
    std::ofstream(path, std::ios::binary) << caCert;
}

// State of one accepted socket, shared by its serve thread and, through live_, the destructor. The
// handler's Reply refers to it and is valid only during the handler call.
class Connection {
public:
    int fd = -1;
    SSL* ssl = nullptr;
    bool cut = false;
    std::atomic<bool>* stopping = nullptr;
};

bool Reply::head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    text += "Connection: close\r\n\r\n";
    return body(text);
}

bool Reply::body(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // SSL_write takes an int, so a write is capped at 1 MiB. A body of 2.5 MiB goes out as 1,
        // 1 and 0.5 MiB.
        int n = SSL_write(c_.ssl, p, int(std::min<size_t>(size, 1 << 20)));
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool Reply::send(int status, const std::string& text, std::vector<std::pair<std::string, std::string>> headers) {
    // The length is appended to the caller's headers, so they should not bring their own
    // Content-Length.
    headers.emplace_back("Content-Length", std::to_string(text.size()));
    return head(status, headers) && body(text);
}

void Reply::waitForClose() {
    char buf[4096];
    // What the client sends is thrown away. A read that blocks is ended by the destructor, which
    // sets the flag and then shuts the socket down, so SSL_read returns 0 or less.
    while (!c_.stopping->load() && SSL_read(c_.ssl, buf, sizeof buf) > 0) {
    }
}

// Only sets a mark. The socket closes once the handler has returned, and serve then skips the TLS
// close message.
void Reply::cut() { c_.cut = true; }

HttpsServer::HttpsServer(const Pki& pki, Handler handler) : handler_(std::move(handler)) {
    // A client that goes away mid-answer must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(pki.serverCert.data(), int(pki.serverCert.size()));
    BIO* keyBio = BIO_new_mem_buf(pki.serverKey.data(), int(pki.serverKey.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        throw std::runtime_error("server certificate could not be loaded");
    // The context holds its own references to the certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    ctx_ = ctx;

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one, so several
    // servers can run at once.
    addr.sin_port = 0;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 64) != 0)
        throw std::runtime_error("loopback listen failed");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop and its workers use listenFd_ and ctx_ without a lock.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpsServer::~HttpsServer() {
    // The flag is set before the shutdown, so when accept4 fails the loop sees a stop. Joining
    // that thread first ensures that no worker is added after the list is taken below.
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : live_) shutdown(c->fd, SHUT_RDWR);
        // The threads are moved out and joined after the lock is released: serve takes the same
        // mutex to finish, so joining under it would deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

int HttpsServer::requestCount() {
    std::lock_guard lock(mutex_);
    return int(paths_.size());
}

std::vector<std::string> HttpsServer::paths() {
    std::lock_guard lock(mutex_);
    return paths_;
}

void HttpsServer::acceptLoop() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        c->stopping = &stopping_;
        // Checking the flag, listing the connection and starting its thread happen under one lock,
        // so the destructor finds both the connection and its worker or neither.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        live_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
    }
}

void HttpsServer::serve(std::shared_ptr<Connection> c) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    c->ssl = ssl;
    SSL_set_fd(ssl, c->fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // The limit is checked between reads, so the head can grow to 65535 + 4096 = 69631 bytes
        // at most. Bytes after the blank line are not passed to the handler.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, size_t(n));
        }
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            Request req;
            size_t lineEnd = head.find("\r\n");
            std::string line = head.substr(0, lineEnd);
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the path
            // is the 2 characters from 4. With fewer than two spaces the path stays empty.
            size_t s1 = line.find(' '), s2 = line.rfind(' ');
            req.method = line.substr(0, s1);
            req.path = s1 != std::string::npos && s2 > s1 ? line.substr(s1 + 1, s2 - s1 - 1) : "";
            size_t pos = lineEnd + 2;
            // The last header's line break is the start of the blank line, so the search for it
            // always succeeds. A repeated header keeps its last value.
            while (pos < end) {
                size_t e = head.find("\r\n", pos);
                std::string h = head.substr(pos, e - pos);
                size_t colon = h.find(':');
                if (colon != std::string::npos) {
                    std::string name = h.substr(0, colon);
                    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                    size_t v = h.find_first_not_of(' ', colon + 1);
                    req.headers[name] = v == std::string::npos ? "" : h.substr(v);
                }
                pos = e + 2;
            }
            {
                // Recorded before the handler runs, so a handler already sees its own request
                // counted. The lock ends here, letting handlers of several connections run side by
                // side.
                std::lock_guard lock(mutex_);
                paths_.push_back(req.path);
            }
            Reply reply(*c);
            handler_(req, reply);
            if (!c->cut) SSL_shutdown(ssl);
        }
    }
    shutdown(c->fd, SHUT_RDWR);
    // Closing the descriptor and leaving live_ are one step under the lock. Otherwise the
    // destructor could shut down a number the system had already given to another socket.
    std::lock_guard lock(mutex_);
    SSL_free(ssl);
    close(c->fd);
    c->fd = -1;
    for (auto it = live_.begin(); it != live_.end(); ++it)
        if (*it == c) {
            live_.erase(it);
            break;
        }
}

} // namespace updtest
