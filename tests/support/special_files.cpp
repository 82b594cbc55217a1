// A pipe, a socket and a device where an image is expected, and calls timed against blocking on them.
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
    // A reader blocked in open() goes on once a writer comes, one blocked in read() sees the end; a writer
    // blocked in open() goes on once a reader comes, and what it writes is drained (or fails, without the
    // signal that would end the test program). Both come again until the call has returned, in case it had
    // not reached the pipe yet.
    if (!pipes.empty()) std::signal(SIGPIPE, SIG_IGN);
    while (took.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && !pipes.empty()) {
        for (const std::string& pipe : pipes) {
            const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            if (reader >= 0) {
                char drain[4096];
                while (::read(reader, drain, sizeof drain) > 0) {
                }
                ::close(reader);
            }
        }
    }
    call.join();
    return std::nullopt;
}

} // namespace tktest
