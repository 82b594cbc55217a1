// The DSU network controller client: its settings section, the network thread that polls the
// servers (each name looked up on a thread of its own), and the SDL virtual gamepads that stand for
// the live pad slots.
#include "port/controls/dsu_client.h"

#include "port/controls/controls.h"
#include "port/settings/settings.h"

#include <SDL3/SDL.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace port {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// Datagrams taken per socket and wake: a flood cannot keep the thread (or the state lock) busy.
constexpr int kDatagramsPerWake = 32;
// Rejection and foreign-sender lines logged per server and second.
constexpr int kLogLinesPerSecond = 4;
// Addresses asked per server: a name may stand for many, and each costs a socket.
constexpr size_t kAddressesPerServer = 8;
// A failed lookup is tried again after 2 s, then twice as long each time up to 30 s.
constexpr int64_t kFirstRetry = 2 * kSecond;
constexpr int64_t kLastRetry = 30 * kSecond;
// Lookup threads at once: lookups that hang, left by changes of the setting, cannot pile up without end.
constexpr int kLookupThreads = 8;

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::atomic<int64_t (*)()> gClock{&steadyNow};
int64_t now() { return gClock.load()(); }

bool dsuLogOn() {
    static const bool on = [] {
        const char* v = std::getenv("TK_DSU_LOG");
        return v != nullptr && v[0] != '\0' && v[0] != '0';
    }();
    return on;
}

struct Config {
    std::mutex mutex;
    DsuConfig values;
    std::atomic<uint32_t> generation{1};
};
Config& config() {
    static auto* c = new Config();
    return *c;
}

struct Lookup;

// A socket connected to one address of the server's name.
struct Candidate {
    int socket = -1;
    sockaddr_storage address{};
};

struct Server {
    DsuServerView view;
    uint16_t port = 0;
    // Every address the name gave, until the server answers at one: then only that one.
    std::vector<Candidate> candidates;
    // The network thread's alone: the lookup under way, the failed tries in a row, the failure last logged.
    std::shared_ptr<Lookup> lookup;
    int failures = 0;
    std::string loggedError;
    int64_t lastRequest = 0;
    bool requested = false;
    int64_t logSecond = 0;
    int logLines = 0;
    DsuPadData slots[4];
};

struct State {
    std::mutex mutex;
    std::vector<Server> servers;
};
State& state() {
    static auto* s = new State();
    return *s;
}

struct Pad {
    SDL_JoystickID id = 0;
    SDL_Joystick* joystick = nullptr;
    std::string name;
    int layout = 0;
};
std::vector<Pad>& pads() { // guarded by the controls mutex (the sync's caller)
    static auto* p = new std::vector<Pad>();
    return *p;
}

std::atomic<bool> gThreadStarted{false};
std::atomic<DsuResolver> gResolver{&dsuSystemResolve};

void closeSockets(Server& s) {
    for (Candidate& c : s.candidates)
        if (c.socket >= 0) close(c.socket);
    s.candidates.clear();
}

bool rateLimitedLog(Server& s) {
    const int64_t t = now();
    if (t - s.logSecond >= kSecond) {
        s.logSecond = t;
        s.logLines = 0;
    }
    return s.logLines++ < kLogLinesPerSecond;
}

std::string addressText(const sockaddr_storage& from, unsigned* port = nullptr) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (from.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        if (port) *port = ntohs(a->sin_port);
    } else if (from.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        if (port) *port = ntohs(a->sin6_port);
    }
    return text;
}

std::string senderText(const sockaddr_storage& from) {
    unsigned port = 0;
    const std::string address = addressText(from, &port);
    return address + ":" + std::to_string(port);
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

// Splits the entry into host and port; false with the view's error when the port is no port.
bool parseEntry(Server& s) {
    std::string host, portText;
    splitDsuEntry(s.view.entry, host, portText);
    s.view.host = host;
    s.view.port = portText;
    if (!parseDsuPort(portText, s.port)) {
        s.view.error = portText.empty() ? std::string("no port after the ':' (a port is a number from 1 to 65535)")
                                        : "\"" + portText + "\" is not a port (a port is a number from 1 to 65535)";
        return false;
    }
    return true;
}

// The sockets of one answered lookup, opened before they join the server under the state lock.
struct Opened {
    std::vector<Candidate> candidates;
    std::vector<std::string> addresses;
    std::string error; // the last address's failure; kept only when none could be opened
};

// Opens a socket for each address a name gave.
Opened openAddresses(std::vector<DsuAddress> addresses) {
    Opened o;
    if (addresses.size() > kAddressesPerServer) addresses.resize(kAddressesPerServer);
    for (const DsuAddress& a : addresses) {
        const int family = a.address.ss_family;
        if ((family != AF_INET && family != AF_INET6) || a.length == 0 || a.length > sizeof(a.address)) continue;
        // Non-blocking: the requests go out under the state lock, which the main loop's sync takes too.
        const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            const int error = errno;
            o.error = "cannot open a UDP socket for " + addressText(a.address) + " (" + std::strerror(error) + ")";
            continue;
        }
        // Linux reports an ICMP port-unreachable as ECONNREFUSED on the next call; the receive and send
        // paths ignore it, which is what turning the reports off does elsewhere.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) {
            const int error = errno;
            close(fd);
            o.error = "cannot connect a UDP socket to " + addressText(a.address) + " (" + std::strerror(error) + ")";
            continue;
        }
        o.candidates.push_back({fd, a.address});
        o.addresses.push_back(addressText(a.address));
    }
    if (o.candidates.empty() && o.error.empty()) o.error = "cannot resolve the name: no IPv4 or IPv6 address";
    return o;
}

// A name's lookup, on a thread of its own: getaddrinfo cannot be cancelled, so a lookup the client no
// longer wants (the setting changed) is left to end alone, and the thread touches nothing but this record
// (shared with it) and the count of running lookups.
struct Lookup {
    std::string host;
    uint16_t port = 0;
    std::atomic<bool> done{false};
    // Written by the lookup's thread before done, read by the network thread after it.
    bool found = false;
    std::vector<DsuAddress> addresses;
    std::string why;
};

struct Lookups {
    std::atomic<int> running{0};
};
Lookups& lookups() { // never destroyed: a lookup still running at exit counts itself out here
    static auto* l = new Lookups();
    return *l;
}

void runLookup(std::shared_ptr<Lookup> l, DsuResolver resolve) {
    l->found = resolve(l->host, l->port, l->addresses, l->why) && !l->addresses.empty();
    if (!l->found && l->why.empty()) l->why = "no address";
    l->done.store(true, std::memory_order_release);
    lookups().running.fetch_sub(1);
}

// getaddrinfo's answer for the entry, at most kAddressesPerServer addresses; false with its reason.
bool resolveAddresses(const std::string& host, uint16_t port, int flags, std::vector<DsuAddress>& out,
                      std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
        error = rc != 0 ? gai_strerror(rc) : "no address";
        return false;
    }
    for (const addrinfo* a = result; a != nullptr && out.size() < kAddressesPerServer; a = a->ai_next) {
        if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        DsuAddress d;
        std::memcpy(&d.address, a->ai_addr, a->ai_addrlen);
        d.length = static_cast<socklen_t>(a->ai_addrlen);
        out.push_back(d);
    }
    freeaddrinfo(result);
    return true;
}

// A numeric address needs no lookup (and no thread): the default entry connects whatever names hang.
bool numericAddresses(const std::string& host, uint16_t port, std::vector<DsuAddress>& out) {
    std::string unused;
    return resolveAddresses(host, port, AI_NUMERICHOST, out, unused) && !out.empty();
}

void logOpenFailure(Server& s) {
    if (s.view.error == s.loggedError) return; // a retry that failed alike says nothing new
    s.loggedError = s.view.error;
    controlsLogf("[dsu] %s: %s", s.view.entry.c_str(), s.view.error.c_str());
}

// Puts an answered lookup's sockets in place, or the failure with the time of the next try.
void applyLookup(Server& s, bool found, std::vector<DsuAddress> addresses, const std::string& why) {
    Opened o;
    if (found) o = openAddresses(std::move(addresses));
    else o.error = "cannot resolve the name: " + why;
    {
        std::lock_guard lock(state().mutex);
        s.view.lookingUp = false;
        ++s.view.lookups;
        if (!o.candidates.empty()) {
            s.candidates = std::move(o.candidates);
            s.view.addresses = std::move(o.addresses);
            // One address that works is enough: a failure at another is no error of the server.
            s.view.error.clear();
            s.view.retryAt = 0;
        } else {
            s.view.error = o.error;
            s.failures = std::min(s.failures + 1, 16);
            s.view.retryAt = now() + std::min(kFirstRetry << (s.failures - 1), kLastRetry);
        }
    }
    if (s.candidates.empty()) {
        logOpenFailure(s);
        return;
    }
    s.loggedError.clear();
    std::string asked;
    for (const std::string& a : s.view.addresses) asked += (asked.empty() ? "" : ", ") + a;
    controlsLogf("[dsu] client for %s (%s port %s, asking %s)", s.view.entry.c_str(), s.view.host.c_str(),
                 s.view.port.c_str(), asked.c_str());
}

// Starts the lookup of a server whose name is due one. While every lookup thread is taken (threads
// stuck in lookups of older settings end alone), the server waits for one and stays "looking up".
void startLookup(Server& s) {
    std::vector<DsuAddress> numeric;
    if (numericAddresses(s.view.host, s.port, numeric)) {
        applyLookup(s, true, std::move(numeric), "");
        return;
    }
    if (lookups().running.load() >= kLookupThreads) return;
    auto l = std::make_shared<Lookup>();
    l->host = s.view.host;
    l->port = s.port;
    lookups().running.fetch_add(1);
    try {
        std::thread(&runLookup, l, gResolver.load()).detach();
    } catch (const std::system_error& e) {
        lookups().running.fetch_sub(1);
        applyLookup(s, false, {}, std::string("no thread for the lookup (") + e.what() + ")");
        return;
    }
    s.lookup = std::move(l);
}

// Takes the lookups that ended, and starts those that are due: each server's on its own, so a name
// whose lookup hangs holds no other server and no change of the setting.
void serviceLookups(std::vector<Server>& servers) {
    const int64_t t = now();
    for (Server& s : servers) {
        if (s.lookup && s.lookup->done.load(std::memory_order_acquire)) {
            const std::shared_ptr<Lookup> l = std::move(s.lookup);
            applyLookup(s, l->found, std::move(l->addresses), l->why);
        }
        if (s.lookup || !s.candidates.empty()) continue;
        if (!s.view.lookingUp && s.view.retryAt != 0 && t >= s.view.retryAt) {
            std::lock_guard lock(state().mutex);
            s.view.lookingUp = true;
            s.view.retryAt = 0;
        }
        if (s.view.lookingUp) startLookup(s);
    }
}

void sendRequests(Server& s, uint32_t clientId) {
    for (const Candidate& c : s.candidates)
        for (const auto& packet : {dsuInfoRequest(clientId), dsuPadRequest(clientId)})
            (void)send(c.socket, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The server answered at this candidate: it alone is asked from now on.
void keepCandidate(Server& s, size_t kept) {
    if (s.candidates.size() < 2) return;
    const Candidate chosen = s.candidates[kept];
    for (size_t i = 0; i < s.candidates.size(); ++i)
        if (i != kept) close(s.candidates[i].socket);
    s.candidates.assign(1, chosen);
    s.view.addresses.assign(1, addressText(chosen.address));
    controlsLogf("[dsu] %s answers at %s", s.view.entry.c_str(), s.view.addresses[0].c_str());
}

// Takes one datagram from the server's address; false when it failed the checks.
bool handleDatagram(Server& s, const uint8_t* bytes, size_t n) {
    const DsuDatagram d = parseDsuDatagram({bytes, n});
    if (d.reject != DsuReject::None) {
        ++s.view.rejected;
        if (dsuLogOn() && rateLimitedLog(s))
            controlsLogf("[dsu] %s: rejected a %zu-byte datagram (%s)", s.view.entry.c_str(), d.shownLength,
                         dsuRejectText(d.reject));
        return false;
    }
    const int64_t t = now();
    s.view.protocol = d.version;
    s.view.serverId = d.serverId;
    s.view.lastAccepted = t;
    s.view.everAccepted = true;
    if (!d.hasPad) return true;
    DsuSlotView& slot = s.view.slots[d.pad.slot];
    if (d.pad.state == 2 && d.pad.active != 0) {
        const DsuPadData& old = s.slots[d.pad.slot];
        if (dsuLogOn() && (!slot.connected || old.buttons1 != d.pad.buttons1 || old.buttons2 != d.pad.buttons2 ||
                           old.home != d.pad.home)) {
            controlsLogf("[dsu] %s slot %d: buttons %02X %02X home %u, sticks %u,%u %u,%u, L2 %u R2 %u",
                         s.view.entry.c_str(), d.pad.slot + 1, d.pad.buttons1, d.pad.buttons2, d.pad.home, d.pad.leftX,
                         d.pad.leftY, d.pad.rightX, d.pad.rightY, d.pad.l2, d.pad.r2);
        }
        slot.connected = true;
        slot.lastPad = t;
        s.slots[d.pad.slot] = d.pad;
        slot.data = d.pad;
        if (t - slot.secondStart >= kSecond) {
            if (dsuLogOn())
                controlsLogf("[dsu] %s slot %d: %u packets/s (rejected %u, other senders %u)", s.view.entry.c_str(),
                             d.pad.slot + 1, slot.packetsCounted, s.view.rejected, s.view.foreign);
            slot.packetsPerSecond = slot.packetsCounted;
            slot.secondStart = t;
            slot.packetsCounted = 1;
        } else {
            ++slot.packetsCounted;
        }
    } else {
        slot.connected = false;
    }
    return true;
}

void dropForeign(Server& s, const sockaddr_storage& from) {
    ++s.view.foreign;
    if (dsuLogOn() && rateLimitedLog(s))
        controlsLogf("[dsu] %s: dropped a datagram from %s (not the server)", s.view.entry.c_str(),
                     senderText(from).c_str());
}

struct Received {
    size_t server;
    int socket; // the candidate's, which a candidate kept before it in the same wake may have closed
    sockaddr_storage from;
    std::vector<uint8_t> bytes;
};

void networkThread() {
    uint32_t clientId = std::random_device{}();
    uint32_t applied = 0;
    std::vector<uint8_t> buffer(2048);
    for (;;) {
        const uint32_t generation = config().generation.load();
        if (generation != applied) {
            DsuConfig copy;
            {
                std::lock_guard lock(config().mutex);
                copy = config().values;
            }
            // The new list is shown at once, each name looked up on its own; a lookup of the old list
            // that is still under way for the same host and port is taken over, not started twice.
            std::vector<Server> fresh;
            if (copy.enabled) {
                for (const std::string& entry : splitDsuServers(copy.servers)) {
                    Server s;
                    s.view.entry = entry;
                    if (parseEntry(s)) {
                        s.view.lookingUp = true;
                        for (Server& old : state().servers)
                            if (old.lookup && old.view.host == s.view.host && old.port == s.port) {
                                s.lookup = old.lookup;
                                break;
                            }
                    } else {
                        controlsLogf("[dsu] %s: %s", entry.c_str(), s.view.error.c_str());
                    }
                    fresh.push_back(std::move(s));
                }
            }
            {
                std::lock_guard lock(state().mutex);
                std::swap(state().servers, fresh);
            }
            for (Server& old : fresh) closeSockets(old);
            applied = generation;
            continue;
        }
        serviceLookups(state().servers); // only this thread changes the list, so it reads it unlocked
        std::vector<pollfd> fds;
        std::vector<size_t> owners;
        {
            std::lock_guard lock(state().mutex);
            const int64_t t = now();
            // At most 4 servers of kAddressesPerServer sockets each.
            for (size_t i = 0; i < state().servers.size(); ++i) {
                Server& s = state().servers[i];
                if (s.candidates.empty()) continue;
                if (!s.requested || t - s.lastRequest >= kSecond) {
                    sendRequests(s, clientId);
                    s.lastRequest = t;
                    s.requested = true;
                }
                for (const Candidate& c : s.candidates) {
                    fds.push_back({c.socket, POLLIN, 0});
                    owners.push_back(i);
                }
            }
        }
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        // Receive without the state lock: only this thread replaces the server list and its sockets.
        std::vector<Received> received;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLERR))) continue;
            for (int taken = 0; taken < kDatagramsPerWake; ++taken) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof(from);
                const ssize_t n =
                    recvfrom(fds[k].fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) {
                    if (errno == ECONNREFUSED) continue; // an ICMP unreachable from a server not yet up
                    break;
                }
                received.push_back(
                    {owners[k], fds[k].fd, from, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
            }
        }
        std::lock_guard lock(state().mutex);
        for (const Received& r : received) {
            if (r.server >= state().servers.size()) continue;
            Server& s = state().servers[r.server];
            const auto c = std::find_if(s.candidates.begin(), s.candidates.end(),
                                        [&](const Candidate& x) { return x.socket == r.socket; });
            if (c == s.candidates.end()) continue; // another address answered first
            if (!sameAddress(r.from, c->address)) dropForeign(s, r.from);
            else if (handleDatagram(s, r.bytes.data(), r.bytes.size()))
                keepCandidate(s, size_t(c - s.candidates.begin()));
        }
    }
}

Sint16 stickX(uint8_t v) { return static_cast<Sint16>(v * 256 - 32768); }
Sint16 stickY(uint8_t v) { return static_cast<Sint16>(std::min(32768 - v * 256, 32767)); }
Sint16 trigger(uint8_t analog, bool bit) {
    const int v = analog == 0 && bit ? 255 : analog;
    return static_cast<Sint16>(v * 257 - 32768);
}

void applySlot(SDL_Joystick* joy, const DsuPadData& d, int layout) {
    if (joy == nullptr) return;
    const bool gc = layout == 0;
    const bool l2bit = d.buttons2 & 0x01, r2bit = d.buttons2 & 0x02;
    bool buttons[26] = {};
    buttons[0] = d.buttons2 & 0x20;             // circle
    buttons[gc ? 2 : 1] = d.buttons2 & 0x40;    // cross
    buttons[gc ? 1 : 2] = d.buttons2 & 0x10;    // triangle
    buttons[3] = d.buttons2 & 0x80;             // square
    buttons[4] = d.buttons1 & 0x01;             // share
    buttons[5] = d.home != 0;
    buttons[6] = d.buttons1 & 0x08;             // options
    buttons[7] = d.buttons1 & 0x02;             // L3
    buttons[gc ? 10 : 8] = d.buttons1 & 0x04;   // R3
    if (gc) {
        buttons[22] = (d.buttons2 & 0x04) || (l2bit && d.l2 == 0);
        buttons[23] = (d.buttons2 & 0x08) || (r2bit && d.r2 == 0);
    } else {
        buttons[9] = d.buttons2 & 0x04;
        buttons[10] = d.buttons2 & 0x08;
        buttons[20] = d.touch != 0;
    }
    buttons[11] = d.buttons1 & 0x10;
    buttons[12] = d.buttons1 & 0x40;
    buttons[13] = d.buttons1 & 0x80;
    buttons[14] = d.buttons1 & 0x20;
    for (int b = 0; b < 26; ++b) SDL_SetJoystickVirtualButton(joy, b, buttons[b]);
    SDL_SetJoystickVirtualAxis(joy, 0, stickX(d.leftX));
    SDL_SetJoystickVirtualAxis(joy, 1, stickY(d.leftY));
    SDL_SetJoystickVirtualAxis(joy, 2, stickX(d.rightX));
    SDL_SetJoystickVirtualAxis(joy, 3, stickY(d.rightY));
    SDL_SetJoystickVirtualAxis(joy, 4, trigger(d.l2, l2bit));
    SDL_SetJoystickVirtualAxis(joy, 5, trigger(d.r2, r2bit));
}

void ownMapping(SDL_JoystickID id, const std::string& name) {
    char* sdl = SDL_GetGamepadMappingForID(id);
    if (sdl == nullptr) return;
    const std::string text = sdl;
    SDL_free(sdl);
    const size_t first = text.find(',');
    const size_t second = first == std::string::npos ? std::string::npos : text.find(',', first + 1);
    if (second == std::string::npos) return;
    std::string rest = text.substr(second);
    if (const size_t crc = rest.find(",crc:"); crc != std::string::npos) {
        const size_t end = rest.find(',', crc + 1);
        rest.erase(crc, end == std::string::npos ? std::string::npos : end - crc);
    }
    char guid[33] = {};
    SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, sizeof(guid));
    std::string clean = name;
    std::replace(clean.begin(), clean.end(), ',', ' ');
    const std::string mine = std::string(guid) + "," + clean + rest;
    if (mine == text) return;
    if (SDL_AddGamepadMapping(mine.c_str()) < 0)
        controlsLogf("[dsu] %s: no own gamepad mapping (%s)", name.c_str(), SDL_GetError());
    else if (dsuLogOn())
        controlsLogf("[dsu] %s: mapping %s", name.c_str(), mine.c_str());
}

void attachPad(Pad& pad, const std::string& name, int layout) {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = 6;
    desc.nbuttons = 26;
    desc.button_mask = 0x3FFFFFF;
    desc.axis_mask = 0x3F;
    desc.vendor_id = layout == 1 ? 0x054C : 0x057E;
    desc.product_id = layout == 1 ? 0x09CC : 0x0337;
    desc.name = name.c_str();
    pad.name = name;
    pad.layout = layout;
    pad.id = SDL_AttachVirtualJoystick(&desc);
    std::string failure;
    if (pad.id != 0) {
        ownMapping(pad.id, name);
        pad.joystick = SDL_OpenJoystick(pad.id);
        if (pad.joystick != nullptr) {
            SDL_SetJoystickVirtualAxis(pad.joystick, 4, -32768);
            SDL_SetJoystickVirtualAxis(pad.joystick, 5, -32768);
        } else {
            failure = std::string(" (") + SDL_GetError() + ")";
        }
    } else {
        failure = std::string(" (") + SDL_GetError() + ")";
    }
    controlsLogf("[dsu] %s connected (virtual gamepad %u)%s", name.c_str(), pad.id, failure.c_str());
}

void detachPad(Pad& pad) {
    if (pad.joystick != nullptr) SDL_CloseJoystick(pad.joystick);
    if (pad.id != 0) SDL_DetachVirtualJoystick(pad.id);
    controlsLogf("[dsu] %s disconnected", pad.name.c_str());
    pad = Pad{};
}

void dsuConfigReset() {
    {
        std::lock_guard lock(config().mutex);
        config().values = DsuConfig{};
    }
    ++config().generation;
}

void dsuConfigParse(const std::string& section, const std::string& key, const std::string& value) {
    if (section != "controls.dsu") return;
    {
        std::lock_guard lock(config().mutex);
        DsuConfig& c = config().values;
        if (key == "enabled") c.enabled = value == "true" || value == "1";
        else if (key == "servers") c.servers = value;
        else if (key == "layout") c.layout = value == "playstation" ? 1 : 0;
    }
    ++config().generation;
}

void dsuConfigWrite(std::ostream& out) {
    const DsuConfig c = dsuConfig();
    out << "[controls.dsu]\n";
    out << "enabled=" << (c.enabled ? "true" : "false") << '\n';
    out << "servers=" << cleanSettingsText(c.servers) << '\n';
    out << "layout=" << (c.layout == 1 ? "playstation" : "gamecube") << '\n';
}

struct Registration {
    Registration() { registerSettingsSection({&dsuConfigReset, &dsuConfigParse, &dsuConfigWrite}); }
} gRegistration;

} // namespace

DsuConfig dsuConfig() {
    std::lock_guard lock(config().mutex);
    return config().values;
}

uint32_t dsuConfigGeneration() { return config().generation.load(); }

bool setDsuConfig(const DsuConfig& values) {
    {
        std::lock_guard lock(config().mutex);
        DsuConfig& c = config().values;
        if (c.enabled == values.enabled && c.servers == values.servers && c.layout == values.layout) return false;
        c = values;
    }
    ++config().generation;
    return true;
}

std::vector<DsuServerView> dsuServers() {
    std::lock_guard lock(state().mutex);
    std::vector<DsuServerView> out;
    for (const Server& s : state().servers) out.push_back(s.view);
    return out;
}

std::string dsuPadName(size_t server, size_t serverCount, int slot) {
    if (serverCount <= 1) return "DSU slot " + std::to_string(slot + 1);
    return "DSU " + std::to_string(server + 1) + " slot " + std::to_string(slot + 1);
}

bool dsuSystemResolve(const std::string& host, uint16_t port, std::vector<DsuAddress>& out, std::string& error) {
    return resolveAddresses(host, port, 0, out, error);
}

void setDsuResolver(DsuResolver resolver) { gResolver.store(resolver ? resolver : &dsuSystemResolve); }

int dsuLookupsRunning() { return lookups().running.load(); }

int64_t dsuNow() { return now(); }

void setDsuClock(int64_t (*clock)()) { gClock.store(clock ? clock : &steadyNow); }

void syncDsuClient() {
    const DsuConfig c = dsuConfig();
    if (c.enabled && !gThreadStarted.exchange(true)) std::thread(&networkThread).detach();

    struct Live {
        std::string name;
        DsuPadData data;
    };
    std::vector<Live> live;
    {
        std::lock_guard lock(state().mutex);
        const int64_t t = now();
        const size_t count = state().servers.size();
        for (size_t i = 0; i < count; ++i) {
            const Server& s = state().servers[i];
            for (int slot = 0; slot < 4; ++slot) {
                const DsuSlotView& v = s.view.slots[slot];
                if (v.connected && t - v.lastPad <= 2 * kSecond) live.push_back({dsuPadName(i, count, slot), v.data});
            }
        }
    }
    // SDL calls happen outside the state lock, so the network thread never waits for them.
    std::vector<Pad>& list = pads();
    for (const Live& l : live) {
        auto it = std::find_if(list.begin(), list.end(), [&](const Pad& p) { return p.name == l.name; });
        if (it != list.end() && it->layout != c.layout) {
            detachPad(*it);
            list.erase(it);
            it = list.end();
        }
        if (it == list.end()) {
            list.emplace_back();
            attachPad(list.back(), l.name, c.layout);
            it = list.end() - 1;
        }
        applySlot(it->joystick, l.data, c.layout);
    }
    for (auto it = list.begin(); it != list.end();) {
        const bool alive = std::any_of(live.begin(), live.end(), [&](const Live& l) { return l.name == it->name; });
        if (alive) {
            ++it;
        } else {
            detachPad(*it);
            it = list.erase(it);
        }
    }
}

void resetDsuPads() {
    for (Pad& p : pads()) detachPad(p);
    pads().clear();
}

} // namespace port
