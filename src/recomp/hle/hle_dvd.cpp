// The game's DVD calls: files bound to host file providers or to the disc reader, reads queued for
// the drive thread with modelled completion times, synchronous reads, directory listings.
//
// Index:
//   [SECTION] Settings and the timing model
//   [SECTION] Served files and bindings
//   [SECTION] The drive thread
//   [SECTION] Replacements
#include "recomp/hle/hle_dvd.h"

#include "easel/dvd/dvd.h"
#include "port/cpu_policy.h"
#include "recomp/core/file_providers.h"
#include "recomp/core/hle.h"
#include "recomp/core/host_clock.h"
#include "recomp/core/os.h"
#include "recomp/core/sched.h"
#include "recomp/core/watch.h"
#include "recomp/patches/room_swap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace recomp {

namespace {

// Guest DVDFileInfo fields.
constexpr u32 kState = 0x0C;
constexpr u32 kTransferred = 0x20;
constexpr u32 kStartAddr = 0x30;
constexpr u32 kLength = 0x34;
constexpr u32 kCallback = 0x38;

// [SECTION] Settings and the timing model

bool dvdLogOn() {
    static const bool on = std::getenv("TK_DVD_LOG") != nullptr;
    return on;
}

// -1 until decided: from TK_DVD_ASYNC at the first read, or by a test.
std::atomic<int> gAsyncOld{-1};

bool oldAsyncMode() {
    int old = gAsyncOld.load();
    if (old < 0) {
        const char* v = std::getenv("TK_DVD_ASYNC");
        int fromEnv = v && std::strcmp(v, "old") == 0 ? 1 : 0;
        gAsyncOld.compare_exchange_strong(old, fromEnv);
        old = gAsyncOld.load();
    }
    return old == 1;
}

void dvdHostDelay() {
    static const double seconds = [] {
        const char* v = std::getenv("TK_DVD_HOST_DELAY");
        double d = v ? std::strtod(v, nullptr) : 0.0;
        return std::isfinite(d) && d > 0 ? d : 0.0;
    }();
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

double dvdSpeedFactor(const char* text) {
    constexpr double kDefault = 0.1;
    if (!text) return kDefault;
    char* end = nullptr;
    double speed = std::strtod(text, &end);
    // Zero, a negative number or text that is not a number would stall or reverse the model.
    if (end == text || *end != '\0' || !std::isfinite(speed) || speed <= 0) return kDefault;
    return 1.0 / speed;
}

double dvdTransferDelay(u32 bytes) {
    static const double factor = dvdSpeedFactor(std::getenv("TK_DVD_SPEED"));
    return (bytes / 3000000.0 + 0.01) * factor;
}

bool checkDvdDestination(u32 dst, u32 size, const char* label, u32 lr) {
    const u64 end = u64{dst} + size;
    if ((dst >= 0x80003100u && end <= 0x81800000u) || (dst >= 0x81810000u && end <= 0x84000000u)) return true;
    log("[dvd] ERROR: %s of %X bytes to %08X refused (lr %08X): the game's buffer allocation failed?", label, size,
        dst, lr);
    return false;
}

// [SECTION] Served files and bindings

s32 findServedFile(const char* path) {
    // In order, and no further than the first that serves the path: opening may build content.
    for (s32 (*open)(const char*) : {&openRoomSource, &unused2::serveRebuiltFile, &unused2::openConvertedMap,
                                     &openOverlayFile}) {
        if (const s32 id = open(path); id >= 0) return id;
    }
    return -1;
}

u32 servedFileSize(s32 id) {
    if (isRoomSourceHandle(id)) return roomSourceSize(id);
    if (unused2::isRebuiltFileHandle(id)) return unused2::rebuiltFileSize(id);
    if (unused2::isConvertedMapHandle(id)) return unused2::convertedMapSize(id);
    return overlayFileSize(id);
}

namespace {

bool isServedId(s32 id) {
    return isRoomSourceHandle(id) || unused2::isRebuiltFileHandle(id) || unused2::isConvertedMapHandle(id) ||
           isOverlayFile(id);
}

} // namespace

s32 readServedFile(s32 id, void* dst, s32 length, s32 offset) {
    if (isRoomSourceHandle(id)) return readRoomSource(id, dst, length, offset);
    if (unused2::isRebuiltFileHandle(id)) return unused2::readRebuiltFile(id, dst, length, offset);
    if (unused2::isConvertedMapHandle(id)) return unused2::readConvertedMap(id, dst, length, offset);
    return readOverlayFile(id, dst, length, offset);
}

namespace {

// Bindings are touched only by replacements, which run one at a time under the guest CPU. A disc
// binding's host record lives on the heap so its address stays fixed while the drive reads it.
std::unordered_map<u32, std::unique_ptr<DVDFileInfo>>& discBindings() {
    static auto* m = new std::unordered_map<u32, std::unique_ptr<DVDFileInfo>>;
    return *m;
}
std::unordered_map<u32, s32>& servedBindings() {
    static auto* m = new std::unordered_map<u32, s32>;
    return *m;
}
// Guest copies of directory-entry names, by entry number; they live for the process.
std::unordered_map<s32, u32>& nameCopies() {
    static auto* m = new std::unordered_map<s32, u32>;
    return *m;
}

struct DriveRequest {
    u32 record;
    std::function<s32()> read;
    double delay;
    std::function<void(Ctx&, s32)> complete;
};

struct Drive {
    std::mutex mu; // a leaf except for the timer arming of driveMain
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<DriveRequest> queue;
    std::unordered_map<u32, u32> pending;   // requests queued or being read, per record
    std::unordered_map<u32, u32> inFlight;  // asynchronous reads whose completion has not run
    std::unordered_map<u32, u64> lastRead;  // offset << 32 | size
    // Bumped whenever a record is bound or closed: a completion carries the generation it was
    // issued under and is dropped when the record has since been closed or reused.
    std::unordered_map<u32, u32> generation;
    s64 lastDeadline = 0;
};

Drive& drive() {
    static Drive* d = new Drive; // the detached drive thread outlives static destruction
    return *d;
}

std::atomic<u32> gOverlaps{0};
std::atomic<u32> gRepeats{0};
std::atomic<u32> gWakeTokens{0xF0000000};

u32 generationOf(u32 record) {
    Drive& d = drive();
    std::lock_guard<std::mutex> g(d.mu);
    return d.generation[record];
}

void bumpGeneration(u32 record) {
    Drive& d = drive();
    std::lock_guard<std::mutex> g(d.mu);
    ++d.generation[record];
}

void waitDriveIdle(u32 record, bool clear) {
    Drive& d = drive();
    std::unique_lock<std::mutex> lock(d.mu);
    d.idle.wait(lock, [&] { return d.pending.find(record) == d.pending.end(); });
    if (clear) d.lastRead.erase(record);
}

void dropDiscBinding(u32 record) {
    auto it = discBindings().find(record);
    if (it == discBindings().end()) return;
    // Closing frees the host file's data source; replacing the record without it would leak.
    DVDClose(it->second.get());
    discBindings().erase(it);
}

void bindServedFile(u32 record, s32 id) {
    dropDiscBinding(record);
    servedBindings()[record] = id;
    bumpGeneration(record);
    wr32(record + kState, 0);
    wr32(record + kStartAddr, 0);
    wr32(record + kLength, servedFileSize(id));
}

void bindDiscFile(u32 record, bool ok, std::unique_ptr<DVDFileInfo> host) {
    if (!ok) return;
    servedBindings().erase(record);
    dropDiscBinding(record);
    const u32 length = host->length;
    discBindings()[record] = std::move(host);
    bumpGeneration(record);
    wr32(record + kState, 0);
    wr32(record + kStartAddr, 0);
    wr32(record + kLength, length);
}

// The read of a bound record into guest memory: bytes read or -1.
std::function<s32()> readFunction(u32 record, bool accepted, u32 dst, s32 length, s32 offset) {
    if (!accepted) return [] { return s32{-1}; };
    if (auto it = servedBindings().find(record); it != servedBindings().end()) {
        const s32 id = it->second;
        return [=] {
            dvdHostDelay();
            return readServedFile(id, hostp(dst), length, offset);
        };
    }
    if (auto it = discBindings().find(record); it != discBindings().end()) {
        DVDFileInfo* host = it->second.get();
        return [=] {
            dvdHostDelay();
            return DVDReadPrio(host, hostp(dst), length, offset, 2);
        };
    }
    return [] { return s32{-1}; };
}

void trackAsyncRead(u32 record, s32 offset, s32 size, u32 lr) {
    Drive& d = drive();
    std::lock_guard<std::mutex> g(d.mu);
    const u32 previous = d.inFlight[record]++;
    const u64 key = u64{static_cast<u32>(offset)} << 32 | static_cast<u32>(size);
    auto last = d.lastRead.find(record);
    const bool repeat = last != d.lastRead.end() && last->second == key && size != 0;
    d.lastRead[record] = key;
    auto worthLogging = [](u32 n) { return n < 21 || n % 100 == 0; };
    if (previous > 0) {
        u32 n = ++gOverlaps;
        if (worthLogging(n))
            log("[dvd] async read on file %08X while its previous read is still in flight (offset %X, %X bytes, lr "
                "%08X; %u since start)",
                record, static_cast<u32>(offset), static_cast<u32>(size), lr, n);
    }
    if (repeat) {
        u32 n = ++gRepeats;
        if (worthLogging(n))
            log("[dvd] async read on file %08X repeats the previous offset %X (%X bytes, lr %08X; %u since start)",
                record, static_cast<u32>(offset), static_cast<u32>(size), lr, n);
    }
    if (dvdLogOn())
        log("[dvd] async read file %08X offset %X size %X lr %08X thread %08X%s%s", record,
            static_cast<u32>(offset), static_cast<u32>(size), lr, sched::currentThreadAddress(),
            sched::inInterrupt() ? " in irq" : "", previous > 0 ? " (busy)" : "");
}

void completeDvdRead(Ctx& c, u32 record, u32 callback, s32 result, u32 issuedUnder) {
    {
        Drive& d = drive();
        std::lock_guard<std::mutex> g(d.mu);
        auto it = d.inFlight.find(record);
        if (it != d.inFlight.end() && --it->second == 0) d.inFlight.erase(it);
        if (d.generation[record] != issuedUnder) return; // closed or reopened since: not this file's read
    }
    wr32(record + kTransferred, static_cast<u32>(result));
    wr32(record + kState, 0);
    if (callback != 0) callGuest(c, callback, static_cast<u32>(result), record);
}

// [SECTION] The drive thread

void driveMain() {
    port::applyThreadPolicy(port::ThreadKind::Guest);
    Drive& d = drive();
    std::unique_lock<std::mutex> lock(d.mu);
    for (;;) {
        d.work.wait(lock, [&] { return !d.queue.empty(); });
        DriveRequest req = std::move(d.queue.front());
        d.queue.pop_front();
        lock.unlock();
        const s32 result = req.read();
        lock.lock();
        if (auto it = d.pending.find(req.record); it != d.pending.end() && --it->second == 0) d.pending.erase(it);
        d.idle.notify_all();
        // The completion comes no earlier than the modelled time after this read and never before
        // the previous completion, so the game sees its reads finish in order.
        const s64 now = hostClock().now();
        const s64 deadline = std::max(d.lastDeadline, now + static_cast<s64>(req.delay * 1e9));
        d.lastDeadline = deadline;
        const double remaining = deadline > now ? static_cast<double>(deadline - now) / 1e9 : 0.0;
        armHostTimer(remaining, [complete = std::move(req.complete), result](Ctx& c) { complete(c, result); });
    }
}

void startDriveThread() {
    static std::once_flag once;
    std::call_once(once, [] { std::thread(driveMain).detach(); });
}

void queueDriveRequest(DriveRequest req) {
    startDriveThread();
    Drive& d = drive();
    std::lock_guard<std::mutex> g(d.mu);
    ++d.pending[req.record];
    d.queue.push_back(std::move(req));
    d.work.notify_one();
}

// Runs a host read on a guest thread, giving the guest CPU away meanwhile when the caller may.
s32 readYielding(const std::function<s32()>& read) {
    if (!sched::mayYield()) return read();
    sched::releaseCpu();
    s32 result = read();
    sched::reacquireCpu();
    return result;
}

std::string guestPath(u32 addr) { return std::string(guestString(addr)); }

} // namespace

u32 dvdOverlapWarnings() { return gOverlaps.load(); }

namespace testing {
void setDvdAsyncOld(bool old) { gAsyncOld.store(old ? 1 : 0); }
} // namespace testing
u32 dvdRepeatWarnings() { return gRepeats.load(); }

// [SECTION] Replacements

namespace {

void hleYay0Unpack(Ctx& c) {
    static const char* const kName = "fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock";
    const u32 block = c.r[3];
    const u32 size = block >= 0x80000000u && block <= 0x817FFFFFu ? rd32(block + 4) : 0;
    if (!checkDvdDestination(c.r[4], size, "Yay0 decompression", c.lr)) return;
    callOriginal(c, kName);
}
HLE_AS(hleYay0Unpack, "fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock");

} // namespace

HLE(DVDInit) { (void)c; }
HLE(DVDGetDriveStatus) { c.r[3] = 0; }
HLE(DVDCheckDisk) { c.r[3] = 1; }
HLE(DVDGetCommandBlockStatus) { c.r[3] = rd32(c.r[3] + kState); }

HLE(DVDConvertPathToEntrynum) {
    const std::string path = guestPath(c.r[3]);
    s32 id = findServedFile(path.c_str());
    if (id < 0) {
        id = ::DVDConvertPathToEntrynum(path.c_str());
        if (id < 0) {
            log("[dvd] path not found: %s", path.c_str());
        } else if (dvdLogOn()) {
            log("[dvd] entry %d = %s", id, path.c_str());
        }
    }
    c.r[3] = static_cast<u32>(id);
}

HLE(DVDOpen) {
    const std::string path = guestPath(c.r[3]);
    const u32 record = c.r[4];
    waitDriveIdle(record, true);
    if (dvdLogOn()) {
        const u32 thread = sched::currentThreadAddress();
        log("[dvd] open %s as file %08X (thread %08X prio %d%s, lr %08X)", path.c_str(), record, thread,
            thread ? sched::priority(thread) : -1, sched::inInterrupt() ? " in irq" : "", c.lr);
    }
    if (s32 id = findServedFile(path.c_str()); id >= 0) {
        bindServedFile(record, id);
        c.r[3] = 1;
        return;
    }
    auto host = std::make_unique<DVDFileInfo>();
    const bool ok = ::DVDOpen(path.c_str(), host.get());
    if (!ok) log("[dvd] open failed: %s", path.c_str());
    bindDiscFile(record, ok, std::move(host));
    c.r[3] = ok ? 1 : 0;
}

HLE(DVDFastOpen) {
    const s32 entry = static_cast<s32>(c.r[3]);
    const u32 record = c.r[4];
    waitDriveIdle(record, true);
    if (dvdLogOn()) log("[dvd] open entry %d as file %08X", entry, record);
    if (isServedId(entry)) {
        bindServedFile(record, entry);
        c.r[3] = 1;
        return;
    }
    auto host = std::make_unique<DVDFileInfo>();
    const bool ok = ::DVDFastOpen(entry, host.get());
    bindDiscFile(record, ok, std::move(host));
    c.r[3] = ok ? 1 : 0;
}

HLE(DVDClose) {
    const u32 record = c.r[3];
    waitDriveIdle(record, true);
    servedBindings().erase(record);
    dropDiscBinding(record);
    bumpGeneration(record);
    // Completions still armed for this record are dropped; the record must not stay busy.
    bool busy;
    {
        Drive& d = drive();
        std::lock_guard<std::mutex> g(d.mu);
        busy = d.inFlight.count(record) != 0;
    }
    if (busy) wr32(record + kState, 0);
    c.r[3] = 1;
}

HLE(DVDReadPrio) {
    const u32 record = c.r[3];
    const u32 dst = c.r[4];
    const s32 length = static_cast<s32>(c.r[5]);
    const s32 offset = static_cast<s32>(c.r[6]);
    waitDriveIdle(record, false);
    watchHostWrite(dst, static_cast<u32>(length), "DVDReadPrio");
    s32 result = -1;
    if (checkDvdDestination(dst, static_cast<u32>(length), "DVDReadPrio", c.lr)) {
        result = readYielding(readFunction(record, true, dst, length, offset));
    }
    // A caller that may not yield (an interrupt handler, interrupts off) cannot sleep through the
    // modelled time: it has read holding the CPU and returns at once.
    if (sched::mayYield()) {
        const u32 token = gWakeTokens.fetch_add(8);
        auto done = std::make_shared<std::atomic<bool>>(false);
        armHostTimer(dvdTransferDelay(static_cast<u32>(length)), [done, token](Ctx&) {
            done->store(true);
            sched::wakeup(token);
        });
        while (!done->load()) sched::sleepOn(token);
    }
    c.r[3] = static_cast<u32>(result);
}

HLE(DVDReadAsyncPrio) {
    const u32 record = c.r[3];
    const u32 dst = c.r[4];
    const s32 length = static_cast<s32>(c.r[5]);
    const s32 offset = static_cast<s32>(c.r[6]);
    const u32 callback = c.r[7];
    if (!discBindings().count(record) && !servedBindings().count(record)) {
        c.r[3] = 0;
        return;
    }
    watchHostWrite(dst, static_cast<u32>(length), "DVDReadAsyncPrio");
    const bool accepted = checkDvdDestination(dst, static_cast<u32>(length), "DVDReadAsyncPrio", c.lr);
    trackAsyncRead(record, offset, length, c.lr);
    wr32(record + kState, 1);
    wr32(record + kCallback, callback);
    wr32(record + kTransferred, 0);
    const u32 issuedUnder = generationOf(record);
    auto complete = [record, callback, issuedUnder](Ctx& ic, s32 result) {
        completeDvdRead(ic, record, callback, result, issuedUnder);
    };
    const double delay = dvdTransferDelay(static_cast<u32>(length));
    std::function<s32()> read = readFunction(record, accepted, dst, length, offset);
    if (oldAsyncMode()) {
        const s32 result = readYielding(read);
        armHostTimer(delay, [complete, result](Ctx& ic) { complete(ic, result); });
    } else {
        queueDriveRequest({record, std::move(read), delay, std::move(complete)});
    }
    c.r[3] = 1;
}

HLE(DVDPrepareStreamAsync) {
    const u32 record = c.r[3];
    const u32 callback = c.r[6];
    if (callback != 0) sched::postInterrupt([record, callback](Ctx& ic) { callGuest(ic, callback, 0, record); });
    c.r[3] = 1;
}

HLE(DVDCancelStream) { c.r[3] = 0; }

HLE(DVDOpenDir) {
    const std::string path = guestPath(c.r[3]);
    const u32 dir = c.r[4];
    DVDDir host{};
    if (!::DVDOpenDir(path.c_str(), &host)) {
        c.r[3] = 0;
        return;
    }
    wr32(dir + 0, static_cast<u32>(host.entryNum));
    wr32(dir + 4, host.location);
    wr32(dir + 8, host.next);
    c.r[3] = 1;
}

HLE(DVDReadDir) {
    const u32 dir = c.r[3];
    const u32 entry = c.r[4];
    DVDDir host{static_cast<s32>(rd32(dir)), rd32(dir + 4), rd32(dir + 8)};
    DVDDirEntry out{};
    if (!::DVDReadDir(&host, &out)) {
        c.r[3] = 0;
        return;
    }
    wr32(dir + 4, host.location);
    const s32 entryNum = static_cast<s32>(out.entryNum);
    u32& copy = nameCopies()[entryNum];
    if (copy == 0) {
        const char* name = out.name ? out.name : "";
        const size_t len = std::strlen(name);
        copy = hleAlloc(static_cast<u32>(len + 1), 4);
        std::memcpy(hostp(copy), name, len + 1);
    }
    wr32(entry + 0, out.entryNum);
    wr32(entry + 4, out.isDir);
    wr32(entry + 8, copy);
    c.r[3] = 1;
}

HLE(DVDCloseDir) { c.r[3] = 1; }

} // namespace recomp
