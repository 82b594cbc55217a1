// Leftover room visits and the room host file provider.
#include "recomp/patches/room_swap.h"

#include "recomp/archives/rarc.h"
#include "recomp/core/file_providers.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/warp_seam.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace recomp {

namespace {

// Runs one visit at a time to a row of a fixed table. visitRoom queues the warp and arms the start
// position; when the game opens the row's target path, openRoomSource builds the replaced archive
// in memory and hands out a handle for it. While the map starts up, the two hooks swap the start
// position into the game's own table lookup, and roomVisitFrame then watches the hero and ends the
// visit once he leaves. The current row and two flags are atomics, the rest sits behind the
// provider's mutex.
constexpr s32 kHandleBase = 0x48000000;
constexpr u32 kRows = 6;
constexpr u32 kAlternateRow = 5;

// The index of a row carries meaning: it is added to kHandleBase to form the handle, rows 0 and 1
// cover a whole map and have no start position, and kAlternateRow must stay the row without a
// target. Reordering rows means changing those tests too.
const RoomVisitRow kRows_[kRows] = {
    {"the laboratory in its trade-show demo version", "extra stand for a robotic arm; /h_01.bin/1.3/Fri Apr 27 2001",
     1, -1, {0, 0, 0}, "/Ulbrand/map1/hakase.arc", "room.bin", "/Ulbrand/map1/h_01.bin", nullptr, 0},
    {"the Gildframer room from before the trade-show demo", "door bump; dirt ball where the Gallery door is", 4, -1,
     {0, 0, 0}, "/Ulbrand/map4/h_02.bin", nullptr, "/Ulbrand/map1/h_02.bin", nullptr, 0},
    {"Breaker room, older version", "door on the left wall; retail collision and door kept", 2, 67,
     {3350, -550, -1810}, "/Ulbrand/map2/room_67.arc", "room.bin", "/Ulbrand/map2/room_67.arc", "b1_c_67.bin", 0},
    {"1F hallway, duplicate", "/Ulbrand/map2/room_07.arc, entry room..bin", 2, 7, {-1250, 0, -5000},
     "/Ulbrand/map2/room_07.arc", "room.bin", "/Ulbrand/map2/room_07.arc", "room..bin", 0},
    {"Foyer hallway (2F), duplicate", "better-aligned beam UVs; /Ulbrand/map2/room_30.arc, entry room..bin", 2, 30,
     {250, 550, -1000}, "/Ulbrand/map2/room_30.arc", "room.bin", "/Ulbrand/map2/room_30.arc", "room..bin", 0},
    {"Hidden Room, bare alternate model (room01A)",
     "map 2's unused alternate model for room 1: no curtains, rug or portraits; furniture not drawn", 2, 1,
     {-1800, 0, 100}, nullptr, nullptr, nullptr, nullptr, 1},
};

std::atomic<s32> gCurrent{-1};
// Set on guest threads, reset by visitRoom (main thread) under the provider's mutex.
std::atomic<bool> gMapLoaded{false};
// Set once the alternate model was selected in this visit, so that it is selected once and put
// back when the hero leaves the room.
std::atomic<bool> gAltSelected{false};

// The provider's mutex and what it guards: the served bytes and the visit's start position.
struct Provider {
    std::mutex mu;
    // Armed by visitRoom for rows with a start position, cleared once the hero is present or
    // another warp starts; the hooks do nothing without it.
    bool startFlag = false;
    float start[3] = {};
    // The row number and table of the last armed appear lookup, which hookToolDataValue compares
    // with its own arguments.
    s32 appearIndex = -1;
    u32 appearTable = 0;
    // The room where the hero was first seen in this visit, -1 until then.
    s32 firstRoom = -1;
    // The row that bytes was last built for, even if that build failed and left bytes empty.
    s32 builtRow = -1;
    std::vector<u8> bytes;
};
Provider& provider() {
    static auto* p = new Provider; // the drive thread may read while the process exits
    return *p;
}

std::optional<bool> gRetail; // TK_DEV_ROOM_RETAIL, read at first use

// True when the variable starts with 1. Visits still warp then, but neither a rebuilt archive nor
// the alternate model is used.
bool retail() {
    if (!gRetail) {
        const char* v = env::get("TK_DEV_ROOM_RETAIL");
        gRetail = v && v[0] == '1';
    }
    return *gRetail;
}

void endVisit(const char* reason) {
    // The exchange lets one caller alone see the old row, so an ending visit is logged once even
    // if two threads end it.
    const s32 old = gCurrent.exchange(-1);
    if (old >= 0) log("[rooms] %s: back to the retail model (%s)", kRows_[old].label, reason);
}

// Reads a big-endian word without a range check; callers make sure that off + 4 lies inside b. The
// bytes 00 00 01 20 give 0x120.
u32 be32(std::span<const u8> b, u64 off) {
    return u32(b[off]) << 24 | u32(b[off + 1]) << 16 | u32(b[off + 2]) << 8 | b[off + 3];
}
void put32(std::vector<u8>& b, u64 off, u32 v) {
    b[off] = static_cast<u8>(v >> 24);
    b[off + 1] = static_cast<u8>(v >> 16);
    b[off + 2] = static_cast<u8>(v >> 8);
    b[off + 3] = static_cast<u8>(v);
}

// Builds a row's served bytes; provider mutex held.
void build(Provider& p, u32 r) {
    const RoomVisitRow& row = kRows_[r];
    // Recorded before anything can fail, so builtRow alone does not mean that there are bytes to
    // serve.
    p.builtRow = static_cast<s32>(r);
    p.bytes.clear();
    std::vector<u8> source = rarc::readDiscFile(row.source);
    if (row.sourceEntry) {
        const auto entry = rarc_entry::find(source, row.sourceEntry);
        std::optional<std::vector<u8>> data;
        if (entry) data = rarc_entry::extract(source, *entry);
        source = data ? std::move(*data) : std::vector<u8>{};
    }
    if (source.empty()) {
        log("[rooms] %s: source %s%s%s not found", row.label, row.source, row.sourceEntry ? "/" : "",
            row.sourceEntry ? row.sourceEntry : "");
        return;
    }
    // Without a target entry the source stands in for the whole file. Otherwise it replaces one
    // entry, and a target that cannot be read or lacks the entry leaves bytes empty.
    if (!row.targetEntry) {
        p.bytes = std::move(source);
    } else {
        std::vector<u8> target = rarc::readDiscFile(row.target);
        if (const auto entry = rarc_entry::find(target, row.targetEntry))
            p.bytes = rarc_entry::replace(std::move(target), *entry, source);
    }
    if (p.bytes.empty()) log("[rooms] %s: could not rebuild %s", row.label, row.target);
    else log("[rooms] %s: %s served with the leftover model (%zu bytes)", row.label, row.target, p.bytes.size());
}

// The zero-terminated guest string at addr, at most max bytes.
std::string guestString(u32 addr, u32 max) {
    std::string s;
    for (u32 i = 0; i < max && inMem1(addr + i); i++) {
        const char ch = static_cast<char>(rd8(addr + i));
        if (ch == '\0') break;
        s += ch;
    }
    return s;
}

void selectModel(Ctx& c, u32 room, u32 model) {
    static const u32 fn = guestSymbol("fn_800129FC");
    callGuestSaved(c, fn, {room, model});
}

} // namespace

namespace rarc_entry {

// Walks the 20-byte entry table and returns the byte offset of the first matching entry, not its
// index. The 64-byte minimum covers the header words read below.
std::optional<u32> find(std::span<const u8> a, const char* name) {
    if (a.size() < 64 || std::memcmp(a.data(), "RARC", 4) != 0) return std::nullopt;
    const u32 count = be32(a, 0x28);
    // Table and string offsets count from 0x20. The sums are 64-bit so that damaged 32-bit offsets
    // cannot wrap back into the archive.
    const u64 table = 0x20ull + be32(a, 0x2C);
    const u64 strings = 0x20ull + be32(a, 0x34);
    const size_t len = std::strlen(name);
    for (u32 i = 0; i < count; i++) {
        const u64 e = table + 20ull * i;
        if (e + 20 > a.size()) break;
        const u32 word = be32(a, e + 4);
        // This flag marks a directory, which has no file data.
        if (word & 0x02000000) continue;
        const u64 at = strings + (word & 0x00FFFFFF);
        if (at + len + 1 > a.size()) continue;
        // The zero byte must follow directly, so "room.bin" does not match a longer name that
        // begins the same way.
        if (std::memcmp(a.data() + at, name, len) == 0 && a[at + len] == 0) return static_cast<u32>(e);
    }
    return std::nullopt;
}

std::optional<std::vector<u8>> extract(std::span<const u8> a, u32 e) {
    if (a.size() < 64 || u64{e} + 20 > a.size()) return std::nullopt;
    // Entry data is addressed from the data section, itself counted from 0x20: a section word of
    // 0x100 and an entry offset of 0x40 give 0x160.
    const u64 start = 0x20ull + be32(a, 0x0C) + be32(a, e + 8);
    const u64 size = be32(a, e + 12);
    if (start + size > a.size()) return std::nullopt;
    return std::vector<u8>(a.begin() + static_cast<std::ptrdiff_t>(start),
                           a.begin() + static_cast<std::ptrdiff_t>(start + size));
}

std::vector<u8> replace(std::vector<u8> a, u32 e, std::span<const u8> data) {
    if (a.size() < 64 || u64{e} + 20 > a.size()) return {};
    const u64 base = 0x20ull + be32(a, 0x0C);
    const u64 start = base + be32(a, e + 8);
    const u64 old = be32(a, e + 12);
    const u64 n = data.size();
    if (n > 0xFFFFFFFFull) return {};
    // Data that fits goes over the old bytes and the rest of the slot is zeroed. No other entry
    // moves, so the entry's size is the one word to update.
    if (n <= old && start + old <= a.size()) {
        std::copy(data.begin(), data.end(), a.begin() + static_cast<std::ptrdiff_t>(start));
        std::fill(a.begin() + static_cast<std::ptrdiff_t>(start + n), a.begin() + static_cast<std::ptrdiff_t>(start + old), 0);
        put32(a, e + 12, static_cast<u32>(n));
        return a;
    }
    if (base > a.size()) return {};
    // Larger data is appended on a 32-byte boundary, 100 bytes being padded to 128 first. The old
    // data stays in place, no longer referenced by this entry.
    a.resize((a.size() + 31) & ~size_t{31}, 0);
    const u64 at = a.size();
    a.insert(a.end(), data.begin(), data.end());
    a.resize((a.size() + 31) & ~size_t{31}, 0);
    const u64 total = a.size();
    if (total > 0xFFFFFFFFull) return {};
    // The entry's offset is relative to the data section; the file size at 0x04 and the two data
    // sizes at 0x10 and 0x14 must grow with the archive.
    put32(a, e + 8, static_cast<u32>(at - base));
    put32(a, e + 12, static_cast<u32>(n));
    put32(a, 0x04, static_cast<u32>(total));
    put32(a, 0x10, static_cast<u32>(total - base));
    put32(a, 0x14, static_cast<u32>(total - base));
    return a;
}

} // namespace rarc_entry

const RoomVisitRow* roomVisitTable(u32* count) {
    if (count) *count = kRows;
    return kRows_;
}

void visitRoom(u32 r) {
    if (r >= kRows) return;
    const RoomVisitRow& row = kRows_[r];
    // Queued before the state below is set, because roomVisitWarpStarted ends the running visit
    // and clears startFlag.
    requestWarp(row.map, 0);
    {
        Provider& p = provider();
        std::lock_guard<std::mutex> g(p.mu);
        gAltSelected.store(false);
        gMapLoaded.store(false);
        p.firstRoom = -1;
        p.startFlag = r > 1;
        std::memcpy(p.start, row.start, sizeof p.start);
    }
    // Stored last, so whoever sees the new row finds its flags and start position ready.
    gCurrent.store(static_cast<s32>(r));
    log("[rooms] visit: %s (map %u room %d)", row.label, row.map, row.room);
}

s32 currentRoomVisit() { return gCurrent.load(); }

void roomVisitWarpStarted() {
    endVisit("another warp");
    Provider& p = provider();
    std::lock_guard<std::mutex> g(p.mu);
    p.startFlag = false;
}

void roomVisitMapChanged() {
    if (gCurrent.load() < 0) return;
    // The first map load after visitRoom is the visit's own and just sets the flag; the second one
    // finds it set and ends the visit.
    if (!gMapLoaded.exchange(true)) return;
    endVisit("map changed");
}

void roomVisitFrame(Ctx& c, bool inGame, bool heroPresent, u32 map, u32 room) {
    const s32 r = gCurrent.load();
    // Until the visit's map has loaded, map still names the old one and would end the visit at
    // once.
    if (!inGame || r < 0 || !gMapLoaded.load()) return;
    const RoomVisitRow& row = kRows_[r];
    Provider& p = provider();
    // The hero has been placed, so later lookups must get the game's own values again.
    if (heroPresent) {
        std::lock_guard<std::mutex> g(p.mu);
        p.startFlag = false;
        p.appearIndex = -1;
    }
    if (map != row.map) {
        endVisit("left the map");
        return;
    }
    if (static_cast<u32>(r) == kAlternateRow && !gAltSelected.load() && heroPresent && !retail()) {
        selectModel(c, static_cast<u32>(row.room), row.altModel);
        gAltSelected.store(true);
        log("[rooms] %s: room %d alternate model %u selected", row.label, row.room, row.altModel);
    }
    // Rows 0 and 1 last for the whole map. For the others the first room seen with the hero
    // present is the reference, not row.room: first 67, then 66 means that he left.
    if (r >= 2 && heroPresent) {
        bool left = false;
        {
            std::lock_guard<std::mutex> g(p.mu);
            if (p.firstRoom < 0) p.firstRoom = static_cast<s32>(room);
            else left = static_cast<s32>(room) != p.firstRoom;
        }
        // Acted on after the lock is released: selectModel runs guest code, and the file functions
        // and hooks here take the same non-recursive mutex.
        if (left) {
            if (gAltSelected.exchange(false)) selectModel(c, static_cast<u32>(row.room), 0);
            endVisit("left the room");
        }
    }
}

s32 openRoomSource(const char* path) {
    const s32 r = gCurrent.load();
    // -1 tells the caller that this provider does not serve the path. The alternate row has no
    // file to replace.
    if (r < 0 || static_cast<u32>(r) == kAlternateRow || retail() || !path) return -1;
    const RoomVisitRow& row = kRows_[r];
    if (!row.target || std::strcmp(path, row.target) != 0) return -1;
    Provider& p = provider();
    std::lock_guard<std::mutex> g(p.mu);
    // A row whose source was missing is built again at its next open.
    if (p.builtRow != r || p.bytes.empty()) build(p, static_cast<u32>(r));
    return p.bytes.empty() ? -1 : kHandleBase + r;
}

// One unsigned comparison tests both ends: a handle below the base, such as -1, wraps to a huge
// number and fails.
bool isRoomSourceHandle(s32 h) { return static_cast<u32>(h - kHandleBase) < kRows; }

u32 roomSourceSize(s32 h) {
    Provider& p = provider();
    std::lock_guard<std::mutex> g(p.mu);
    // One row's bytes are held at a time, so a handle of a row built earlier has size 0 here and
    // reads as -1.
    return p.builtRow >= 0 && h == kHandleBase + p.builtRow ? static_cast<u32>(p.bytes.size()) : 0;
}

s32 readRoomSource(s32 h, void* dst, s32 length, s32 offset) {
    Provider& p = provider();
    std::lock_guard<std::mutex> g(p.mu);
    if (p.builtRow < 0 || h != kHandleBase + p.builtRow) return -1;
    return readServedBytes(p.bytes.data(), p.bytes.size(), dst, length, offset);
}

void hookAppearIndex(Ctx& c) {
    // Taken before the original runs, which leaves its result in r3 and may overwrite r4.
    const u32 table = c.r[4];
    callOriginal(c, "findTamroAppearIndex__Q24Mirl9EnManagerFPQ24Mirl8ToolDataUl");
    Provider& p = provider();
    std::lock_guard<std::mutex> g(p.mu);
    if (p.startFlag && gCurrent.load() >= 0) {
        p.appearIndex = static_cast<s32>(c.r[3]);
        p.appearTable = table;
    }
}

void hookToolDataValue(Ctx& c) {
    const u32 table = c.r[3], row = c.r[4], name = c.r[5], result = c.r[6];
    callOriginal(c, "getValue__Q24Mirl8ToolDataCFiPCcPf");
    Provider& p = provider();
    std::lock_guard<std::mutex> g(p.mu);
    // Limits the change to the armed visit, the remembered table and row, and a result pointer
    // that can be written.
    if (!p.startFlag || gCurrent.load() < 0 || table != p.appearTable || static_cast<s32>(row) != p.appearIndex ||
        !mem1Range(result, 4))
        return;
    const std::string field = guestString(name, 8);
    // Accepts exactly pos_x, pos_y and pos_z; the last letter picks the coordinate, so pos_y
    // writes start[1]. Other fields keep the value the original stored.
    if (field.size() == 5 && field.compare(0, 4, "pos_") == 0 && field[4] >= 'x' && field[4] <= 'z')
        wrf(result, p.start[field[4] - 'x']);
}

HLE_AS(hookAppearIndex, "findTamroAppearIndex__Q24Mirl9EnManagerFPQ24Mirl8ToolDataUl");
HLE_AS(hookToolDataValue, "getValue__Q24Mirl8ToolDataCFiPCcPf");

namespace testing {
void resetRoomVisits() {
    gCurrent.store(-1);
    gMapLoaded.store(false);
    gAltSelected.store(false);
    gRetail.reset();
    Provider& p = provider();
    std::lock_guard<std::mutex> g(p.mu);
    p.startFlag = false;
    p.appearIndex = -1;
    p.appearTable = 0;
    p.firstRoom = -1;
    p.builtRow = -1;
    p.bytes.clear();
}
} // namespace testing

} // namespace recomp
