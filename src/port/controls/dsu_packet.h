// The DSU ("cemuhook") UDP protocol as a client sees it: packet building, datagram checks, pad data
// and the servers setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace port {

constexpr uint16_t kDsuVersion = 1001;
constexpr uint32_t kDsuControllerInfo = 0x100001;
constexpr uint32_t kDsuPadData = 0x100002;

// CRC-32 of IEEE 802.3 (reflected, initial value and final complement 0xFFFFFFFF).
uint32_t crc32Update(const uint8_t* data, size_t length);
// "DSUC", version 1001, length, CRC, the client id, the message type and the payload.
std::vector<uint8_t> buildDsuPacket(uint32_t clientId, uint32_t type, std::span<const uint8_t> payload);
// The two requests a client sends every second: controller information, then pad data.
std::vector<uint8_t> dsuInfoRequest(uint32_t clientId);
std::vector<uint8_t> dsuPadRequest(uint32_t clientId);

// The fields of a server's pad data that the client reads.
struct DsuPadData {
    uint8_t slot = 0, state = 0, model = 0, connection = 0, battery = 0, active = 0;
    uint8_t buttons1 = 0, buttons2 = 0, home = 0, touch = 0;
    uint8_t leftX = 128, leftY = 128, rightX = 128, rightY = 128;
    uint8_t l2 = 0, r2 = 0;
};

enum class DsuReject { None, NotDsus, VersionOrLength, Crc };

struct DsuDatagram {
    DsuReject reject = DsuReject::None;
    size_t shownLength = 0; // the byte count a rejection reports
    uint16_t version = 0;
    uint32_t serverId = 0;
    uint32_t type = 0;
    bool hasPad = false; // pad data for a slot 0..3
    DsuPadData pad;
};

// Checks one datagram from the server and reads its header and pad data.
DsuDatagram parseDsuDatagram(std::span<const uint8_t> bytes);
const char* dsuRejectText(DsuReject reject);

// Up to four entries of the servers setting, separated by ';' or ',', trimmed, blanks skipped.
std::vector<std::string> splitDsuServers(const std::string& text);
// Host and port of an entry: the port after the last ':' (26760 without one). A bracketed host loses
// its brackets; an unbracketed IPv6 address (more than one ':') is all host.
void splitDsuEntry(const std::string& entry, std::string& host, std::string& port);
// The port of an entry as a number: decimal digits naming 1 to 65535; false for anything else.
bool parseDsuPort(const std::string& text, uint16_t& port);

// Texts of the settings page.
const char* dsuModelName(uint8_t model);
const char* dsuConnectionName(uint8_t connection);
const char* dsuBatteryName(uint8_t battery);

} // namespace port
