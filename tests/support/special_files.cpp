// A pipe, a socket and a device where an image is expected, a watch of named pipes, and calls timed against
// blocking on them.
#include "special_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

namespace tktest {

std::vector<SpecialFile> makeSpecialFiles(const std::filesystem::path& dir) {
    const std::string pipe = (dir / "image pipe.iso").string();
    if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + pipe + ": " + std::strerror(errno));
    const std::string socketPath = (dir / "image socket.iso").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + socketPath);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // The socket's file stays after its descriptor is closed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("bind " + socketPath + ": " + std::strerror(error));
    return {{"a named pipe", pipe}, {"a socket", socketPath}, {"a character device", "/dev/null"}};
}

std::optional<std::chrono::duration<double>> timeUnblocked(const std::function<void()>& fn, const std::string& pipe,
                                                          std::chrono::milliseconds limit) {
    return timeUnblocked(fn, pipe.empty() ? std::vector<std::string>{} : std::vector<std::string>{pipe}, limit);
}

std::optional<std::chrono::duration<double>> timeUnblocked(const std::function<void()>& fn,
                                                          const std::vector<std::string>& pipes,
                                                          std::chrono::milliseconds limit) {
    std::promise<std::chrono::duration<double>> done;
    std::future<std::chrono::duration<double>> took = done.get_future();
    std::thread call([&] {
        const auto start = std::chrono::steady_clock::now();
        fn();
        done.set_value(std::chrono::steady_clock::now() - start);
    });
    if (took.wait_for(limit) == std::future_status::ready) {
        call.join();
        return took.get();
    }
    // Whatever the call waits for on the pipes is let go until it has returned, in case it had not reached
    // the pipe yet.
    {
        const PipeWatch release(pipes);
        took.wait();
    }
    call.join();
    return std::nullopt;
}

struct PipeWatch::Pipe {
    std::string path;
    bool known = false; // the path named a pipe at the start
    dev_t dev = 0;
    ino_t ino = 0;
    bool used = false;
    int draining = -1; // the read end, kept while a writer is on
};

PipeWatch::PipeWatch(const std::vector<std::string>& pipes) {
    for (const std::string& path : pipes) {
        Pipe p;
        p.path = path;
        struct stat st {};
        p.known = ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        p.dev = st.st_dev;
        p.ino = st.st_ino;
        pipes_.push_back(p);
    }
    if (!pipes_.empty()) std::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { run(); });
}

PipeWatch::~PipeWatch() {
    stop_ = true;
    thread_.join();
    for (Pipe& p : pipes_)
        if (p.draining >= 0) ::close(p.draining);
}

std::vector<std::string> PipeWatch::used() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Pipe& p : pipes_)
        if (p.used) out.push_back(p.path);
    return out;
}

void PipeWatch::run() {
    // The pipe's other end, opened without waiting, while the path still names that very pipe; -1 otherwise
    // (for a write end: no reader is on).
    const auto openSame = [](const Pipe& p, int flags) {
        struct stat st {};
        if (::lstat(p.path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_dev != p.dev || st.st_ino != p.ino)
            return -1;
        const int fd = ::open(p.path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino)) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // Takes what the writer has written so far; the read end is closed once no writer is left.
    const auto drain = [](Pipe& p) {
        char bytes[65536];
        ssize_t n;
        while ((n = ::read(p.draining, bytes, sizeof bytes)) > 0) {
        }
        if (n == 0 || errno != EAGAIN) {
            ::close(p.draining);
            p.draining = -1;
        }
    };
    while (!stop_) {
        for (Pipe& p : pipes_) {
            if (!p.known) continue;
            if (p.draining >= 0) {
                drain(p);
                continue;
            }
            // The kernel counts an opener waiting for the other end as on already. A reader: a write end
            // opens, and closing it shows the reader the end.
            bool on = false;
            if (const int w = openSame(p, O_WRONLY); w >= 0) {
                on = true;
                ::close(w);
            }
            // A writer: the read end finds bytes, or none yet (EAGAIN) where it would find the end without one.
            if (const int r = openSame(p, O_RDONLY); r >= 0) {
                char byte;
                const ssize_t n = ::read(r, &byte, 1);
                if (n > 0 || (n < 0 && errno == EAGAIN)) {
                    on = true;
                    p.draining = r;
                    drain(p);
                } else {
                    ::close(r);
                }
            }
            if (on) {
                std::lock_guard lock(mutex_);
                p.used = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace tktest
