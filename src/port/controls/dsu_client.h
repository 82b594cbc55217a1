// The DSU client's settings, the live state of its servers and slots, and the clock of its timeouts.
#pragma once

#include "port/controls/dsu_packet.h"

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace port {

struct DsuConfig {
    bool enabled = false;
    std::string servers = "127.0.0.1:26760";
    int layout = 0; // 0 GameCube, 1 PlayStation
};

struct DsuSlotView {
    bool connected = false;
    int64_t lastPad = 0; // steady-clock nanoseconds of the last pad data
    DsuPadData data;
    uint32_t packetsCounted = 0;
    uint32_t packetsPerSecond = 0;
    int64_t secondStart = 0;
};

struct DsuServerView {
    std::string entry, host, port;
    std::string error; // why the entry is not asked, shown after it; empty while a socket is up
    bool lookingUp = false; // its name is being looked up (or waits for a lookup thread)
    int64_t retryAt = 0;    // dsuNow() of the next lookup after a failed one; 0 when none is due
    std::vector<std::string> addresses; // asked: each address of the name until one answers, then that one
    uint32_t lookups = 0; // lookups of the name that ended (with the rest of the view, so one copy tells which)
    bool everAccepted = false;
    int64_t lastAccepted = 0;
    uint32_t serverId = 0;
    uint16_t protocol = 0;
    uint32_t foreign = 0;  // datagrams from other senders
    uint32_t rejected = 0; // datagrams that failed the checks
    DsuSlotView slots[4];
};

DsuConfig dsuConfig();
// Stores the three values; false (and nothing stored) when they equal the stored ones.
bool setDsuConfig(const DsuConfig& values);
uint32_t dsuConfigGeneration();
// A copy of every configured server's state.
std::vector<DsuServerView> dsuServers();
// "DSU slot N" with one server, "DSU S slot N" with several.
std::string dsuPadName(size_t server, size_t serverCount, int slot);
// One address a server's name stands for.
struct DsuAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};
// The addresses of a host and port, in the order to ask them; false with the reason when there are none.
using DsuResolver = bool (*)(const std::string& host, uint16_t port, std::vector<DsuAddress>& out,
                             std::string& error);
// The system's resolver, which the client uses unless a test installs its own (null restores it).
bool dsuSystemResolve(const std::string& host, uint16_t port, std::vector<DsuAddress>& out, std::string& error);
void setDsuResolver(DsuResolver resolver);
// Lookup threads running, those the client no longer waits for included (at most 8).
int dsuLookupsRunning();
// The client's steady clock in nanoseconds; tests install their own.
void setDsuClock(int64_t (*clock)());
int64_t dsuNow();
// Detaches every virtual pad (tests only; the caller holds the controls mutex).
void resetDsuPads();

} // namespace port
