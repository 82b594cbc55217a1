// DSU packets: CRC-32, client requests, server datagram checks and the servers setting's entries.
#include "port/controls/dsu_packet.h"

#include <array>
#include <cstring>

namespace port {
namespace {

// Builds the client's requests, checks a server's datagrams and reads the servers setting. Both
// request builders go through buildDsuPacket, which writes the header little-endian and the CRC
// last. parseDsuDatagram tests signature, version and length, then CRC, and reads the server id,
// type and pad bytes only once they pass. splitDsuServers cuts the setting into entries,
// splitDsuEntry cuts an entry into host and port text, and parseDsuPort turns that text into a
// number. The CRC table, built on first use, is the only state kept between calls.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

} // namespace

uint32_t crc32Update(const uint8_t* data, size_t length) {
    // Entry i is the CRC remainder of the single byte i, so the loop below takes a byte per step
    // instead of a bit.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> buildDsuPacket(uint32_t clientId, uint32_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> p(20 + payload.size(), 0);
    std::memcpy(p.data(), "DSUC", 4);
    p[4] = kDsuVersion & 0xFF;
    p[5] = kDsuVersion >> 8;
    // The length field leaves out the first 16 header bytes but counts the 4-byte type: an 8-byte
    // payload makes a 28-byte packet with length 12.
    const auto length = static_cast<uint16_t>(p.size() - 16);
    p[6] = length & 0xFF;
    p[7] = length >> 8;
    put32(&p[12], clientId);
    put32(&p[16], type);
    if (!payload.empty()) std::memcpy(&p[20], payload.data(), payload.size());
    // Must stay the last write: the sum covers the whole packet while bytes 8 to 11 are still 0
    // from the vector's fill.
    put32(&p[8], crc32Update(p.data(), p.size()));
    return p;
}

std::vector<uint8_t> dsuInfoRequest(uint32_t clientId) {
    // A little-endian 32-bit count of 4, then the slot numbers 0 to 3 being asked about.
    const uint8_t payload[8] = {4, 0, 0, 0, 0, 1, 2, 3};
    return buildDsuPacket(clientId, kDsuControllerInfo, payload);
}

std::vector<uint8_t> dsuPadRequest(uint32_t clientId) {
    const uint8_t payload[8] = {};
    return buildDsuPacket(clientId, kDsuPadData, payload);
}

DsuDatagram parseDsuDatagram(std::span<const uint8_t> b) {
    DsuDatagram d;
    d.shownLength = b.size();
    if (b.size() < 20 || std::memcmp(b.data(), "DSUS", 4) != 0) {
        d.reject = DsuReject::NotDsus;
        return d;
    }
    const uint16_t version = le16(&b[4]);
    const size_t length = le16(&b[6]);
    // Bytes beyond the stated length are tolerated and ignored; a datagram shorter than stated is
    // refused, which keeps the copy below inside the buffer.
    if (version > kDsuVersion || b.size() < length + 16) {
        d.reject = DsuReject::VersionOrLength;
        return d;
    }
    // The CRC covers the packet as the length field gives it, with the CRC field read as 0.
    std::vector<uint8_t> copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(length + 16));
    std::memset(&copy[8], 0, 4);
    // A length below 4 leaves no room for the type field, so it is refused here too; length 3
    // would give 19 bytes.
    if (length + 16 < 20 || crc32Update(copy.data(), copy.size()) != le32(&b[8])) {
        d.reject = DsuReject::Crc;
        d.shownLength = length + 16;
        return d;
    }
    d.version = version;
    d.serverId = le32(&b[12]);
    d.type = le32(&b[16]);
    // Length 40 means 56 bytes, just enough for the last read at b[55]. Shorter pad data or a slot
    // above 3 is still an accepted datagram, only with hasPad false.
    if (d.type == kDsuPadData && length > 39 && b[20] <= 3) {
        DsuPadData& p = d.pad;
        p.slot = b[20];
        p.state = b[21];
        p.model = b[22];
        p.connection = b[23];
        p.battery = b[30];
        p.active = b[31];
        p.buttons1 = b[36];
        p.buttons2 = b[37];
        p.home = b[38];
        p.touch = b[39];
        p.leftX = b[40];
        p.leftY = b[41];
        p.rightX = b[42];
        p.rightY = b[43];
        p.r2 = b[54];
        p.l2 = b[55];
        d.hasPad = true;
    }
    return d;
}

const char* dsuRejectText(DsuReject reject) {
    switch (reject) {
    case DsuReject::NotDsus: return "not DSUS";
    case DsuReject::VersionOrLength: return "version or length";
    case DsuReject::Crc: return "CRC";
    default: return "";
    }
}

std::vector<std::string> splitDsuServers(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The limit counts kept entries, so blanks do not use it up: "a;;b" gives two. Anything after
    // the fourth is dropped.
    while (start <= text.size() && out.size() < 4) {
        size_t end = text.find_first_of(";,", start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = trim(text.substr(start, end - start));
        if (!entry.empty()) out.push_back(entry);
        start = end + 1;
    }
    return out;
}

void splitDsuEntry(const std::string& entry, std::string& host, std::string& port) {
    port = "26760";
    // "[::1]:26761" gives host "::1" and port "26761". Without a closing bracket the entry falls
    // through to the plain rules below.
    if (!entry.empty() && entry[0] == '[') {
        const size_t close = entry.find(']');
        if (close != std::string::npos) {
            host = entry.substr(1, close - 1);
            if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
            return;
        }
    }
    const size_t first = entry.find(':');
    const size_t last = entry.rfind(':');
    if (first == std::string::npos || first != last) {
        host = entry; // no port, or an IPv6 address without brackets
        return;
    }
    host = entry.substr(0, last);
    port = entry.substr(last + 1);
}

bool parseDsuPort(const std::string& text, uint16_t& port) {
    if (text.empty()) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
        // Checking after each digit keeps value at 655359 or less before the test, so a long run
        // of digits cannot wrap around. The caller's port is written only on success.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    port = uint16_t(value);
    return true;
}

const char* dsuModelName(uint8_t model) {
    return model == 1 ? "partial gyro" : model == 2 ? "full gyro" : "no gyro";
}

const char* dsuConnectionName(uint8_t connection) {
    return connection == 1 ? "USB" : connection == 2 ? "Bluetooth" : "network";
}

const char* dsuBatteryName(uint8_t battery) {
    switch (battery) {
    case 1: return "dying";
    case 2: return "low";
    case 3: return "medium";
    case 4: return "high";
    case 5: return "full";
    case 0xEE: return "charging";
    case 0xEF: return "charged";
    // An unlisted code gives an empty text, which the settings page takes as a sign to leave the
    // battery out.
    default: return "";
    }
}

} // namespace port
