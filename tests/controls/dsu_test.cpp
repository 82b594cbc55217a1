// The DSU client against a DSU server on loopback written here from the protocol: requests, the five
// kinds of bad datagram, other senders, a pad slot as a virtual gamepad, and its timeout; entries that do
// not parse, a name with several addresses, a name whose lookup hangs, an edit of its port during the
// lookup, and a name whose lookup fails.
#include "port/controls/controls.h"
#include "port/controls/dsu_client.h"
#include "port/controls/dsu_packet.h"

#include "easel/input/gamepad.h"
#include "easel/input/input.h"

#include "wait_until.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>

namespace {

using namespace port;

TEST(DsuPacket, BuildAndCheck) {
    // The reflected IEEE polynomial: "123456789" gives the standard check value.
    const char* check = "123456789";
    EXPECT_EQ(crc32Update(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    const std::vector<uint8_t> info = dsuInfoRequest(0x11223344);
    ASSERT_EQ(info.size(), 28u);
    EXPECT_EQ(std::memcmp(info.data(), "DSUC", 4), 0);
    EXPECT_EQ(info[6], 12);
    EXPECT_EQ(info[20], 4);
    EXPECT_EQ(info[27], 3);
}

TEST(DsuPacket, ServersAndEntries) {
    EXPECT_EQ(splitDsuServers(" a:1 ; ;b:2,\tc:3 ,, d:4;e:5"),
              (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4"}));
    struct Case {
        const char* entry;
        const char* host;
        const char* port;
    } cases[] = {
        {"127.0.0.1:26761", "127.0.0.1", "26761"},
        {"192.168.1.5", "192.168.1.5", "26760"},
        {"[::1]:26762", "::1", "26762"},
        {"[::1]", "::1", "26760"},
        {"::1", "::1", "26760"},
        {"fe80::2:1", "fe80::2:1", "26760"},
    };
    for (const Case& c : cases) {
        std::string host, port;
        splitDsuEntry(c.entry, host, port);
        EXPECT_EQ(host, c.host) << c.entry;
        EXPECT_EQ(port, c.port) << c.entry;
    }
}

TEST(DsuPacket, Ports) {
    struct Case {
        const char* text;
        int port; // 0: refused
    } cases[] = {
        {"26760", 26760}, {"1", 1}, {"65535", 65535}, {"026760", 26760},
        {"65536", 0}, {"99999", 0}, {"0", 0}, {"4294967297", 0}, // 2^32 + 1 would wrap to 1
        {"", 0}, {"-1", 0}, {"+1", 0}, {" 1", 0}, {"1 ", 0}, {"0x10", 0}, {"26760a", 0}, {"nosuchservice", 0},
    };
    for (const Case& c : cases) {
        uint16_t port = 7;
        EXPECT_EQ(parseDsuPort(c.text, port), c.port != 0) << c.text;
        EXPECT_EQ(port, c.port != 0 ? c.port : 7) << c.text;
    }
}

/// A DSU server: answers on loopback from its own socket; `other` sends from a second socket.
struct Server {
    int fd = -1;
    int other = -1;
    uint16_t port = 0;
    sockaddr_in client{};
    bool haveClient = false;

    Server() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        other = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Server() {
        close(fd);
        close(other);
    }
    // Waits for one request and checks it is a valid client packet; its type.
    uint32_t request() {
        uint8_t buf[2048];
        socklen_t len = sizeof(client);
        const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n < 20) return 0;
        haveClient = true;
        uint8_t copy[2048];
        std::memcpy(copy, buf, static_cast<size_t>(n));
        std::memset(copy + 8, 0, 4);
        uint32_t crc = 0, type = 0;
        std::memcpy(&crc, buf + 8, 4);
        std::memcpy(&type, buf + 16, 4);
        if (std::memcmp(buf, "DSUC", 4) != 0 || crc32Update(copy, static_cast<size_t>(n)) != crc) return 0;
        return type;
    }
    void send(const std::vector<uint8_t>& bytes, bool fromOther = false) const {
        sendto(fromOther ? other : fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
               sizeof(client));
    }
    static std::vector<uint8_t> packet(uint32_t type, std::vector<uint8_t> payload, uint16_t version = 1001) {
        std::vector<uint8_t> p(20 + payload.size(), 0);
        std::memcpy(p.data(), "DSUS", 4);
        p[4] = version & 0xFF;
        p[5] = version >> 8;
        const uint16_t length = static_cast<uint16_t>(p.size() - 16);
        std::memcpy(&p[6], &length, 2);
        const uint32_t id = 0xABCD1234;
        std::memcpy(&p[12], &id, 4);
        std::memcpy(&p[16], &type, 4);
        std::copy(payload.begin(), payload.end(), p.begin() + 20);
        const uint32_t crc = crc32Update(p.data(), p.size());
        std::memcpy(&p[8], &crc, 4);
        return p;
    }
    static std::vector<uint8_t> padData(uint8_t slot, uint8_t state, uint8_t leftX, uint8_t leftY, uint8_t buttons2) {
        std::vector<uint8_t> payload(80 - 20, 0);
        payload[0] = slot;
        payload[1] = state;
        payload[11] = 1; // active
        payload[17] = buttons2;
        payload[20] = leftX;
        payload[21] = leftY;
        payload[22] = payload[23] = 128;
        return packet(kDsuPadData, payload);
    }
};

int64_t gDsuNow = 0;
int64_t dsuHandClock() { return gDsuNow; }

// 127.0.0.1 at a port, as a resolver gives it.
DsuAddress loopback4(uint16_t port) {
    DsuAddress a;
    auto* four = reinterpret_cast<sockaddr_in*>(&a.address);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    four->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
}

// What the game's frame does with the client: the pads of the live slots follow the network thread's view.
void syncPads() {
    std::lock_guard lock(controlsMutex());
    syncDsuClient();
}

TEST(DsuClient, LoopbackServerPadAppearsAndTimesOut) {
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    gDsuNow = 10'000'000'000;
    setDsuClock(&dsuHandClock);
    Server server;
    DsuConfig c;
    c.enabled = true;
    c.servers = "127.0.0.1:" + std::to_string(server.port);
    c.layout = 1;
    ASSERT_TRUE(setDsuConfig(c));
    EXPECT_FALSE(setDsuConfig(c)); // unchanged values store nothing
    syncPads(); // starts the network thread
    // The client asks for controller information and pad data, in that order.
    EXPECT_EQ(server.request(), kDsuControllerInfo);
    EXPECT_EQ(server.request(), kDsuPadData);
    ASSERT_TRUE(server.haveClient);

    // Five kinds of bad datagram, each counted once; a good one from another socket never arrives
    // (the connected socket filters it) and changes nothing.
    const std::vector<uint8_t> good = Server::padData(0, 2, 0, 0, 0x40);
    std::vector<uint8_t> dsuc = good;
    std::memcpy(dsuc.data(), "DSUC", 4);
    std::vector<uint8_t> newer = Server::packet(kDsuPadData, std::vector<uint8_t>(60, 0), 1002);
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    std::vector<uint8_t> badCrc = good;
    badCrc[40] ^= 1;
    for (const auto* bad : {&dsuc, &newer, &shorter, &badCrc}) server.send(*bad);
    server.send(std::vector<uint8_t>(good.begin(), good.begin() + 19));
    server.send(good, true);
    ASSERT_TRUE(tktest::waitUntil([] {
        const auto servers = dsuServers();
        return servers.size() == 1 && servers[0].rejected == 5;
    }));
    EXPECT_FALSE(dsuServers()[0].everAccepted);

    // Slot 4 (index 4) is ignored; slot 1 with a stick at byte 0 and Cross held becomes a gamepad.
    server.send(Server::padData(4, 2, 0, 0, 0));
    server.send(good);
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers()[0].slots[0].connected; }))
        << "rejected " << dsuServers()[0].rejected << " foreign " << dsuServers()[0].foreign << " accepted "
        << dsuServers()[0].everAccepted;
    const DsuServerView view = dsuServers()[0];
    EXPECT_EQ(view.serverId, 0xABCD1234u);
    EXPECT_EQ(view.protocol, 1001);
    EXPECT_EQ(view.rejected, 5u);
    syncPads();
    SDL_UpdateJoysticks();
    int count = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&count);
    ASSERT_EQ(count, 1);
    const SDL_JoystickID id = ids[0];
    SDL_free(ids);
    EXPECT_STREQ(SDL_GetJoystickNameForID(id), "DSU slot 1");
    EXPECT_EQ(SDL_GetJoystickVendorForID(id), 0x054C);
    SDL_Joystick* joy = SDL_OpenJoystick(id);
    ASSERT_NE(joy, nullptr);
    SDL_UpdateJoysticks();
    EXPECT_EQ(SDL_GetJoystickAxis(joy, 0), -32768);
    EXPECT_EQ(SDL_GetJoystickAxis(joy, 1), 32767);
    EXPECT_TRUE(SDL_GetJoystickButton(joy, 1)); // cross, PlayStation layout
    SDL_CloseJoystick(joy);

    // The server falls silent: 2 s after its last pad data the pad is gone.
    gDsuNow += 2'000'000'000;
    syncPads();
    SDL_UpdateJoysticks();
    SDL_free(SDL_GetJoysticks(&count));
    EXPECT_EQ(count, 1);
    gDsuNow += 1;
    syncPads();
    SDL_free(SDL_GetJoysticks(&count));
    EXPECT_EQ(count, 0);

    c.enabled = false;
    setDsuConfig(c);
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers().empty(); }));
    setDsuClock(nullptr);
    SDL_Quit();
}

// Applies the servers setting and waits until the network thread has opened every entry (or refused it).
std::vector<DsuServerView> applyServers(const std::string& servers) {
    DsuConfig c;
    c.enabled = true;
    c.servers = servers;
    setDsuConfig(c);
    syncPads();
    const std::vector<std::string> entries = splitDsuServers(servers);
    std::vector<DsuServerView> views;
    EXPECT_TRUE(tktest::waitUntil([&] {
        views = dsuServers();
        if (views.size() != entries.size()) return false;
        for (size_t i = 0; i < views.size(); ++i)
            if (views[i].entry != entries[i] || (views[i].error.empty() && views[i].addresses.empty())) return false;
        return true;
    }));
    return views;
}

void disableDsu() {
    DsuConfig c;
    c.enabled = false;
    setDsuConfig(c);
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers().empty(); }));
}

bool refusingResolver(const std::string& host, uint16_t port, std::vector<DsuAddress>& out, std::string& error) {
    if (host == "nowhere.test") {
        error = "no such name";
        return false;
    }
    return dsuSystemResolve(host, port, out, error);
}

// An entry whose port is no number from 1 to 65535 is refused with its reason (once taken modulo 65536, a
// port of 99999 left the page waiting for a server that was never asked); a name the resolver does not
// know is said as such.
TEST(DsuClient, EntriesThatDoNotParseAreRefused) {
    setDsuResolver(&refusingResolver);
    const std::string range = " is not a port (a port is a number from 1 to 65535)";
    struct Case {
        const char* entry;
        std::string error;
    } cases[] = {
        {"127.0.0.1:99999", "\"99999\"" + range},
        {"127.0.0.1:65536", "\"65536\"" + range},
        {"127.0.0.1:0", "\"0\"" + range},
        {"127.0.0.1:nosuchservice", "\"nosuchservice\"" + range},
        {"[::1]:70000", "\"70000\"" + range},
        {"127.0.0.1:", "no port after the ':' (a port is a number from 1 to 65535)"},
        {"nowhere.test:26760", "cannot resolve the name: no such name"},
        {"127.0.0.1:65535", ""},
    };
    for (size_t first = 0; first < std::size(cases); first += 4) {
        std::string servers;
        for (size_t i = first; i < first + 4 && i < std::size(cases); ++i) servers += std::string(cases[i].entry) + ";";
        const std::vector<DsuServerView> views = applyServers(servers);
        for (size_t i = first; i < first + 4 && i < std::size(cases); ++i) {
            ASSERT_LT(i - first, views.size());
            const DsuServerView& v = views[i - first];
            EXPECT_EQ(v.entry, cases[i].entry);
            EXPECT_EQ(v.error, cases[i].error) << cases[i].entry;
            EXPECT_EQ(v.addresses, cases[i].error.empty() ? std::vector<std::string>{"127.0.0.1"}
                                                          : std::vector<std::string>{})
                << cases[i].entry;
        }
    }
    disableDsu();
    setDsuResolver(nullptr);
}

// "localhost" as many hosts files have it: ::1 first, then 127.0.0.1 (a fixed list in place of the
// resolver, as a test cannot change the hosts file).
uint16_t gSilentPort = 0, gServerPort = 0;
bool localhostResolver(const std::string& host, uint16_t, std::vector<DsuAddress>& out, std::string& error) {
    if (host != "localhost") return false;
    DsuAddress six;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&six.address);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(gSilentPort);
    six.length = sizeof(sockaddr_in6);
    out = {six, loopback4(gServerPort)};
    return true;
}

// Requests waiting at a socket, taken without waiting.
int pendingDatagrams(int fd) {
    int n = 0;
    uint8_t buf[2048];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
}

// A name with several addresses is asked at each until one answers, and then only there: a server on
// IPv4 alone answers a name whose first address is ::1, where nothing answers.
TEST(DsuClient, ANameWithSeveralAddressesIsAskedAtEachUntilOneAnswers) {
    gDsuNow = 50'000'000'000;
    setDsuClock(&dsuHandClock);
    Server server;
    // The ::1 side takes the requests and never answers, as a port nobody serves on IPv6.
    const int silent = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&six), sizeof six), 0) << std::strerror(errno);
    socklen_t len = sizeof six;
    getsockname(silent, reinterpret_cast<sockaddr*>(&six), &len);
    gSilentPort = ntohs(six.sin6_port);
    gServerPort = server.port;
    setDsuResolver(&localhostResolver);

    const std::vector<DsuServerView> views = applyServers("localhost:" + std::to_string(server.port));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].error, "");
    EXPECT_EQ(views[0].addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));
    ASSERT_EQ(server.request(), kDsuControllerInfo) << "the IPv4 address was not asked";
    ASSERT_EQ(server.request(), kDsuPadData);
    EXPECT_EQ(pendingDatagrams(silent), 2) << "::1 was not asked first";

    server.send(Server::padData(0, 2, 128, 128, 0));
    ASSERT_TRUE(tktest::waitUntil([] {
        const auto s = dsuServers();
        return s.size() == 1 && s[0].slots[0].connected;
    }));
    // Kept under the same lock as the answer that chose it.
    EXPECT_EQ(dsuServers()[0].addresses, std::vector<std::string>{"127.0.0.1"});

    // The next requests, a second on, go to the address that answered alone: ::1 would have been sent
    // them first.
    gDsuNow += 1'000'000'000;
    EXPECT_EQ(server.request(), kDsuControllerInfo);
    EXPECT_EQ(server.request(), kDsuPadData);
    EXPECT_EQ(pendingDatagrams(silent), 0);
    EXPECT_TRUE(dsuServers()[0].slots[0].connected);

    disableDsu();
    setDsuResolver(nullptr);
    setDsuClock(nullptr);
    close(silent);
}

// Lookups of names ending in ".test" wait until the test opens the gate, as a LAN name does while the
// DNS server times out, and then fail, or answer 127.0.0.1 at the port asked; any other name is the system's.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool answers = false;
    int calls = 0;
    int inside = 0;
    int most = 0; // lookups inside at once
};
Gate& gate() { // never destroyed: a lookup of a failed test may still wait in it at exit
    static auto* g = new Gate();
    return *g;
}

bool gatedResolver(const std::string& host, uint16_t port, std::vector<DsuAddress>& out, std::string& error) {
    if (!host.ends_with(".test")) return dsuSystemResolve(host, port, out, error);
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    ++g.calls;
    g.most = std::max(g.most, ++g.inside);
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return g.open; });
    --g.inside;
    g.changed.notify_all();
    if (g.answers) {
        out = {loopback4(port)};
        return true;
    }
    error = "no such name";
    return false;
}

template <typename F> auto atGate(F f) {
    std::lock_guard lock(gate().mutex);
    return f(gate());
}

// Shuts the gate for one test and opens it at the end whatever happened, waiting for the lookups inside.
struct ShutGate {
    ShutGate() {
        atGate([](Gate& g) {
            g.open = g.answers = false;
            g.calls = g.inside = g.most = 0;
        });
        setDsuResolver(&gatedResolver);
    }
    void open() {
        std::unique_lock lock(gate().mutex);
        gate().open = true;
        gate().changed.notify_all();
        EXPECT_TRUE(gate().changed.wait_for(lock, std::chrono::seconds(10), [] { return gate().inside == 0; }));
    }
    ~ShutGate() {
        open();
        setDsuResolver(nullptr);
    }
};

void setServers(const std::string& servers) {
    DsuConfig c;
    c.enabled = true;
    c.servers = servers;
    ASSERT_TRUE(setDsuConfig(c));
    syncPads();
}

int joystickCount() {
    int count = 0;
    SDL_free(SDL_GetJoysticks(&count));
    return count;
}

// A name whose lookup hangs holds neither another server's pads nor a change of the setting: the list
// is there at once, the name shows as being looked up, and its lookup is not started twice when the
// change keeps it.
TEST(DsuClient, ANameWhoseLookupHangsHoldsNoOtherServerNorAnEdit) {
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    gDsuNow = 70'000'000'000;
    setDsuClock(&dsuHandClock);
    Server first, second;
    ShutGate shut;

    setServers("slow.test:26760;127.0.0.1:" + std::to_string(first.port));
    ASSERT_TRUE(tktest::waitUntil([] { return atGate([](Gate& g) { return g.inside == 1; }); }));
    std::vector<DsuServerView> views = dsuServers();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_TRUE(views[0].lookingUp);
    EXPECT_EQ(views[0].error, "");
    ASSERT_EQ(first.request(), kDsuControllerInfo) << "the second server waits for the first one's name";
    ASSERT_EQ(first.request(), kDsuPadData);
    first.send(Server::padData(0, 2, 128, 128, 0));
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers()[1].slots[0].connected; }));
    syncPads();
    SDL_UpdateJoysticks();
    int count = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(SDL_GetJoystickNameForID(ids[0]), "DSU 2 slot 1");
    SDL_free(ids);

    // The player moves the second server while the name still hangs: the change is applied at once.
    setServers("slow.test:26760;127.0.0.1:" + std::to_string(second.port));
    EXPECT_EQ(second.request(), kDsuControllerInfo) << "the change waits for the hanging name";
    views = dsuServers();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_TRUE(views[0].lookingUp);
    // Decided before the requests went out; a second lookup would be counted though its thread had not begun.
    EXPECT_EQ(dsuLookupsRunning(), 1) << "the kept name was looked up twice";

    // The hanging lookup ends with a failure, which is shown with the time of the next try.
    shut.open();
    ASSERT_TRUE(tktest::waitUntil([] { return !dsuServers()[0].error.empty(); }));
    views = dsuServers();
    EXPECT_EQ(views[0].error, "cannot resolve the name: no such name");
    EXPECT_FALSE(views[0].lookingUp);
    EXPECT_EQ(views[0].retryAt, gDsuNow + 2'000'000'000);

    disableDsu();
    syncPads();
    EXPECT_EQ(joystickCount(), 0);
    setDsuClock(nullptr);
    SDL_Quit();
}

// A lookup is kept across an edit only for the same host and port: moving the entry to another port while
// its name is looked up asks the new port's server, where the old lookup's answer would ask the old one's
// and show its answer as "connected".
TEST(DsuClient, AnEditOfThePortDuringALookupAsksTheNewPort) {
    gDsuNow = 80'000'000'000;
    setDsuClock(&dsuHandClock);
    Server before, after;
    ShutGate shut;
    atGate([](Gate& g) { return g.answers = true; });
    setServers("pads.test:" + std::to_string(before.port));
    ASSERT_TRUE(tktest::waitUntil([] { return atGate([](Gate& g) { return g.inside == 1; }); }));
    const std::string moved = "pads.test:" + std::to_string(after.port);
    setServers(moved);
    ASSERT_TRUE(tktest::waitUntil([&] {
        const auto v = dsuServers();
        return v.size() == 1 && v[0].entry == moved;
    }));
    shut.open();
    // The old port's server would have been asked at once.
    pollfd asked[] = {{before.fd, POLLIN, 0}, {after.fd, POLLIN, 0}};
    ASSERT_GT(poll(asked, 2, 5000), 0) << "neither server was asked";
    ASSERT_FALSE(asked[0].revents & POLLIN) << "the old port's server was asked";
    ASSERT_EQ(after.request(), kDsuControllerInfo);
    ASSERT_EQ(after.request(), kDsuPadData);
    after.send(Server::padData(0, 2, 128, 128, 0));
    ASSERT_TRUE(tktest::waitUntil([] {
        const auto v = dsuServers();
        return v.size() == 1 && v[0].slots[0].connected;
    }));
    EXPECT_EQ(atGate([](Gate& g) { return g.calls; }), 2) << "the edit took over the old port's lookup";
    // Both lookups have ended, and the old port's was dropped: its server heard nothing.
    EXPECT_EQ(pendingDatagrams(before.fd), 0);
    disableDsu();
    setDsuClock(nullptr);
}

// Lookups that hang, left behind by changes of the setting, take at most 8 threads; an address that
// needs no lookup connects all the same, and a name waits for a thread until one is free.
TEST(DsuClient, LookupsThatHangTakeABoundedNumberOfThreads) {
    gDsuNow = 90'000'000'000;
    setDsuClock(&dsuHandClock);
    Server server;
    ShutGate shut;
    setServers("a.test;b.test;c.test;d.test");
    ASSERT_TRUE(tktest::waitUntil([] { return atGate([](Gate& g) { return g.inside == 4; }); }));
    setServers("e.test;f.test;g.test;h.test");
    ASSERT_TRUE(tktest::waitUntil([] { return atGate([](Gate& g) { return g.inside == 8; }); }));
    setServers("m.test;127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(server.request(), kDsuControllerInfo) << "a numeric address waited for a lookup thread";
    // m.test came before the address, so whether it got a thread was decided before the requests.
    EXPECT_EQ(dsuLookupsRunning(), 8);
    std::vector<DsuServerView> views = dsuServers();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_TRUE(views[0].lookingUp) << "waiting for a thread is being looked up for the player";
    // Once the hanging lookups end, the waiting name is looked up.
    shut.open();
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers()[0].error == "cannot resolve the name: no such name"; }));
    EXPECT_EQ(atGate([](Gate& g) { return g.calls; }), 9);
    EXPECT_EQ(atGate([](Gate& g) { return g.most; }), 8);
    // The threads left behind by the changes end once their lookups do.
    EXPECT_TRUE(tktest::waitUntil([] { return dsuLookupsRunning() == 0; })) << dsuLookupsRunning();
    disableDsu();
    setDsuClock(nullptr);
}

// A name whose lookup fails (a game started before the network is up) is looked up again, 2 s later,
// then twice as long each time up to 30 s, and connects once the lookup answers.
std::atomic<int> gLaterCalls{0}, gLaterFailures{0};
std::atomic<uint16_t> gLaterPort{0};
bool laterResolver(const std::string& host, uint16_t, std::vector<DsuAddress>& out, std::string& error) {
    if (host != "later.test") return false;
    if (gLaterCalls.fetch_add(1) < gLaterFailures.load()) {
        error = gai_strerror(EAI_AGAIN);
        return false;
    }
    out = {loopback4(gLaterPort.load())};
    return true;
}

TEST(DsuClient, ANameWhoseLookupFailedIsLookedUpAgainAndConnects) {
    gDsuNow = 110'000'000'000;
    setDsuClock(&dsuHandClock);
    Server server;
    const int64_t delays[] = {2, 4, 8, 16, 30, 30};
    gLaterCalls = 0;
    gLaterFailures = int(std::size(delays));
    gLaterPort = server.port;
    setDsuResolver(&laterResolver);
    setServers("later.test:" + std::to_string(server.port));
    const std::string why = std::string("cannot resolve the name: ") + gai_strerror(EAI_AGAIN);
    for (size_t i = 0; i < std::size(delays); ++i) {
        // Judged from one copy of the view, taken once its lookup count says the failure is in place: the
        // resolver's own count, read apart from the view, runs ahead of it while a lookup is under way.
        DsuServerView v;
        ASSERT_TRUE(tktest::waitUntil([&] {
            const auto views = dsuServers();
            if (views.size() != 1 || views[0].lookups != i + 1) return false;
            v = views[0];
            return true;
        })) << "lookup " << i + 1 << " of the name never came";
        EXPECT_FALSE(v.lookingUp);
        EXPECT_EQ(v.error, why);
        EXPECT_EQ(v.retryAt - gDsuNow, delays[i] * 1'000'000'000) << "after failure " << i + 1;
        // No lookup starts before the hand clock reaches the next try.
        EXPECT_EQ(gLaterCalls.load(), int(i + 1));
        gDsuNow = v.retryAt;
    }
    ASSERT_TRUE(tktest::waitUntil([] {
        const auto v = dsuServers();
        return v.size() == 1 && !v[0].addresses.empty();
    }));
    DsuServerView v = dsuServers()[0];
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.retryAt, 0);
    EXPECT_EQ(v.addresses, std::vector<std::string>{"127.0.0.1"});
    ASSERT_EQ(server.request(), kDsuControllerInfo);
    ASSERT_EQ(server.request(), kDsuPadData);
    server.send(Server::padData(0, 2, 128, 128, 0));
    ASSERT_TRUE(tktest::waitUntil([] { return dsuServers()[0].slots[0].connected; }));
    EXPECT_EQ(gLaterCalls.load(), int(std::size(delays)) + 1);

    disableDsu();
    setDsuResolver(nullptr);
    setDsuClock(nullptr);
}

} // namespace
