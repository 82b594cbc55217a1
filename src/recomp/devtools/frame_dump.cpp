// Frame captures, frame dumps and screenshots over frame ranges, and the per-frame switch of EFB
// copies to guest RAM.
#include "recomp/devtools/frame_dump.h"

#include "easel/easel.h"
#include "easel/frame/screenshot_file.h"
#include "easel/gx/easel_gx.h"
#include "easel/textures/efb_ram.h"
#include "files/regular_file.h"
#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/settings/settings.h"
#include "port/stream_writer.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/interp/texture_snapshots.h"
#include "recomp/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace recomp {

namespace {

constexpr int kSlots = 4;
constexpr int kPresentSlots = 64;

// getenv; unset or empty gives the default, else atoi.
int envInt(const char* name, int defaultValue) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : defaultValue;
}

// One frame number: decimal digits only (spaces around them allowed), at most 2^32 - 1.
bool parseFrameNumber(std::string_view text, u32& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty() || text.size() > 10) return false;
    u64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + u64(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    out = static_cast<u32>(v);
    return true;
}

// A range variable's value; a malformed one leaves the feature off and says why.
FrameRange rangeFromEnv(const char* name, int maxNumbers, const char* feature) {
    FrameRange r;
    const char* text = std::getenv(name);
    const std::string why = parseFrameRange(text, maxNumbers, r);
    if (!why.empty()) log("[efb] %s=%s ignored: %s; %s stay off", name, text, why.c_str(), feature);
    return r;
}

// The most frames FOLDER/frames may list, and its largest size.
constexpr size_t kMaxListedFrames = 4096;
constexpr uint64_t kMaxListBytes = 64 * 1024;

// The frames FOLDER/frames lists (frame numbers separated by white space), sorted; empty when there is no
// such file, or with `why` when it cannot be read as such a list.
std::vector<u32> listedFrames(const std::string& folder, std::string& why) {
    // Through the regular-file opener: a pipe or a device at the name is refused, never waited on.
    std::string text;
    std::error_code ec;
    easel::fs::OpenResult opened;
    if (!easel::fs::read_regular((folder + "/frames").c_str(), text, ec, kMaxListBytes, &opened)) {
        if (opened.fd < 0 && opened.error == ENOENT) return {};
        why = ec == std::errc::file_too_large ? "it is longer than " + std::to_string(kMaxListBytes) + " bytes"
                                              : ec.message();
        return {};
    }
    std::vector<u32> frames;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        const size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
        u32 frame = 0;
        if (!parseFrameNumber(std::string_view(text).substr(at, end - at), frame)) {
            why = "\"" + text.substr(at, std::min<size_t>(end - at, 20)) + "\" is not a frame number";
            return {};
        }
        if (frames.size() == kMaxListedFrames) {
            why = "it lists more than " + std::to_string(kMaxListedFrames) + " frames";
            return {};
        }
        frames.push_back(frame);
        at = end;
    }
    std::sort(frames.begin(), frames.end());
    if (frames.empty()) why = "it lists no frame";
    return frames;
}

struct Request {
    std::string path;
    s32 downscale = 1;
    CaptureCallback callback;
    bool wanted() const { return callback || !path.empty(); }
};

// One capture buffer. Its readbacks arrive in the order of the copies into it; counting both lets
// a late readback of an older copy be told from the one a request waits for.
struct Slot {
    Request request;
    u64 requestCopy = 0;                    // the copy that carries the request
    u64 copies = 0, readbacks = 0;
    std::deque<std::pair<u64, u32>> dumps; // frame-dump copies not yet read back: copy, frame
};

struct PresentSlot {
    u8* buffer = nullptr;
    std::string name;
    bool written = false;
};

struct State {
    std::mutex mu;
    Request staged;
    bool pending = false;
    Slot slots[kSlots];
    u32 counter = 0;
    PresentSlot present[kPresentSlots];
    u32 claims = 0;
    FrameRange dumps, shots;
    std::vector<u32> dumpList; // the frames of the range FOLDER/frames lists, sorted; empty: all of them
    bool dumpsOver = false; // the dump range's end was reached, or asked for, and said
    bool started = false;
    int efbRam = -2, readbackAll = -2, dumpExitOnce = -2;
    int copyLog = -1;
    u64 screenshotsLostBefore = 0; // the renderer's count when the ranges were read
};
State gState;

// The buffers live for the process: four capture buffers in one block, and room for the 64
// present-dump buffers reserved at once (pages are committed only when a slot is first used).
u8* gCapture = nullptr;
u8* gPresentArea = nullptr;
std::once_flag gAllocOnce, gPresentOnce;

void (*gScreenshotSink)(const char*) = nullptr;

void requestScreenshot(const char* path) {
    if (gScreenshotSink) gScreenshotSink(path);
    else easel_request_screenshot(path);
}

u8* reserveZeroed(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) fatal("[efb] cannot reserve %zu bytes for frame captures", bytes);
    return static_cast<u8*>(p);
}

bool copiesWanted() {
    State& s = gState;
    if (s.efbRam == -2) s.efbRam = envInt("TK_EFB_RAM", -1);
    return s.efbRam < 0 ? port::settings().rendering.efb_copy_to_ram.load() : s.efbRam != 0;
}

// Files of this module that could not be written, and writes under way.
std::atomic<u32> gLostFiles{0};
std::atomic<int> gWritesUnderWay{0};
constexpr u32 kLossesListed = 20;

// The end of a range with TK_DUMP_EXIT: once the files still being written are done, the renderer's
// screenshots included (or after 5 s), exit 0, or 1 when any of them was lost. A screenshot still
// waiting then is lost with the process.
[[noreturn]] void exitAfterRange(const char* what) {
    for (int i = 0; i < 5000 && (gWritesUnderWay.load() > 0 || easel::screenshot::pending()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const u64 unwritten = easel::screenshot::waiting();
    if (unwritten > 0)
        log("[efb] %llu screenshot%s still waiting for a frame after 5 s, not written",
            static_cast<unsigned long long>(unwritten), unwritten == 1 ? "" : "s");
    const u64 lost = gLostFiles.load() + (easel::screenshot::lost() - gState.screenshotsLostBefore) + unwritten;
    if (lost == 0) log("[efb] %s range done, exiting (TK_DUMP_EXIT)", what);
    else log("[efb] %s range done, but %llu file%s could not be written, exiting with an error (TK_DUMP_EXIT)", what,
             static_cast<unsigned long long>(lost), lost == 1 ? "" : "s");
    port::finishStreamLines();
    std::fflush(nullptr);
    std::_Exit(lost == 0 ? 0 : 1);
}

// A PPM file's bytes with room for the pixels after its header, which `pixels` points at.
std::string ppmBytes(u32 width, u32 height, u8*& pixels) {
    char header[48];
    const int n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
    std::string bytes(header, static_cast<size_t>(n));
    bytes.resize(bytes.size() + size_t{width} * height * 3);
    pixels = reinterpret_cast<u8*>(bytes.data()) + n;
    return bytes;
}

// The whole file or none: written through a temporary file that is removed on failure. A failure is
// logged with what was lost and counted.
bool saveFile(const std::string& path, std::string_view bytes) {
    gWritesUnderWay++;
    port::detail::ReplaceFailure failure;
    const bool ok = port::detail::replaceFile(port::toLongPath(path), bytes, failure, false);
    if (!ok) {
        const u32 lost = ++gLostFiles;
        if (lost <= kLossesListed)
            log("[efb] %s was not written (%zu bytes lost): %s %s: %s", path.c_str(), bytes.size(), failure.what,
                failure.path.c_str(), failure.ec.message().c_str());
        if (lost == kLossesListed) log("[efb] further files that cannot be written are counted, not listed");
    }
    gWritesUnderWay--;
    return ok;
}

void deliver(Request& req, const u8* tiled, u32 w, u32 h) {
    std::vector<u8> rgb(size_t{w} * h * 3);
    untileRgba8(tiled, w, h, rgb.data());
    if (req.callback) {
        const u8* p = rgb.data();
        u32 cw = w, ch = h;
        req.callback(p, cw, ch);
    }
    if (req.path.empty()) return;
    const u32 c = req.downscale < 2 ? 1 : static_cast<u32>(req.downscale);
    if (w < c || h < c) return;
    const u32 ow = w / c, oh = h / c;
    u8* out = nullptr;
    const std::string file = ppmBytes(ow, oh, out);
    for (u32 y = 0; y < oh; y++)
        for (u32 x = 0; x < ow; x++)
            for (u32 ch = 0; ch < 3; ch++) {
                u32 sum = 0;
                for (u32 dy = 0; dy < c; dy++)
                    for (u32 dx = 0; dx < c; dx++) sum += rgb[(size_t{y * c + dy} * w + x * c + dx) * 3 + ch];
                out[(size_t{y} * ow + x) * 3 + ch] = static_cast<u8>(sum / (c * c));
            }
    saveFile(req.path, file);
}

} // namespace

std::string parseFrameRange(const char* text, int maxNumbers, FrameRange& range) {
    range = FrameRange{};
    if (!text || !*text) return "";
    maxNumbers = std::clamp(maxNumbers, 2, 4);
    const char* comma = std::strchr(text, ',');
    if (!comma) return "it needs a folder, a first and a last frame, separated by commas";
    if (comma == text) return "the folder before the first comma is empty";
    u32 numbers[4] = {0, 0, 1, 1};
    int n = 0;
    std::string_view rest(comma + 1);
    for (;;) {
        const size_t next = rest.find(',');
        if (n == maxNumbers) return "it has more than " + std::to_string(maxNumbers) + " numbers";
        if (!parseFrameNumber(rest.substr(0, next), numbers[n]))
            return "\"" + std::string(rest.substr(0, next)) + "\" is not a frame number (a whole number of 0 or more)";
        n++;
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    if (n < 2) return "it needs a first and a last frame after the folder";
    if (numbers[1] < numbers[0])
        return "the last frame " + std::to_string(numbers[1]) + " comes before the first " + std::to_string(numbers[0]);
    range.folder.assign(text, comma);
    range.first = numbers[0];
    range.last = numbers[1];
    range.every = numbers[2] ? numbers[2] : 1;
    range.count = numbers[3];
    range.active = true;
    return "";
}

void untileRgba8(const u8* tiled, u32 width, u32 height, u8* rgb) {
    const u32 tilesPerRow = (width + 3) / 4;
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            const u8* tile = tiled + size_t{(y / 4) * tilesPerRow + x / 4} * 64;
            const u32 i = (y % 4) * 8 + (x % 4) * 2;
            u8* px = rgb + (size_t{y} * width + x) * 3;
            px[0] = tile[i + 1];
            px[1] = tile[32 + i];
            px[2] = tile[33 + i];
        }
}

bool writePpm(const u8* tiled, u32 width, u32 height, const std::string& path) {
    u8* rgb = nullptr;
    const std::string file = ppmBytes(width, height, rgb);
    untileRgba8(tiled, width, height, rgb);
    return saveFile(path, file);
}

void allocCaptureBuffers() {
    std::call_once(gAllocOnce, [] {
        u8* block = reserveZeroed(size_t{kCaptureBytes} * kSlots);
        easel_gx_register_memory(block, size_t{kCaptureBytes} * kSlots);
        for (int i = 0; i < kSlots; i++) easel::gfx::efb_ram::add_readback_range(block + size_t{kCaptureBytes} * i, kCaptureBytes);
        __atomic_store_n(&gCapture, block, __ATOMIC_RELEASE);
    });
}

void requestFrameCapture(std::string path, s32 downscale, CaptureCallback callback) {
    allocCaptureBuffers();
    State& s = gState;
    std::lock_guard<std::mutex> g(s.mu);
    s.staged = {std::move(path), downscale, std::move(callback)};
    s.pending = true;
}

u8* claimPresentDump(const std::string& name) {
    State& s = gState;
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.dumps.active) return nullptr;
    std::call_once(gPresentOnce, [] {
        gPresentArea = reserveZeroed(size_t{kCaptureBytes} * kPresentSlots);
        easel_gx_register_memory(gPresentArea, size_t{kCaptureBytes} * kPresentSlots);
    });
    PresentSlot& p = s.present[s.claims++ % kPresentSlots];
    if (!p.buffer) {
        p.buffer = gPresentArea + size_t{kCaptureBytes} * static_cast<size_t>(&p - s.present);
        easel::gfx::efb_ram::add_readback_range(p.buffer, kCaptureBytes);
    }
    p.name = name;
    p.written = false;
    return p.buffer;
}

bool framedumpLookup(const void* buffer) {
    State& s = gState;
    std::lock_guard<std::mutex> g(s.mu);
    for (const PresentSlot& p : s.present)
        if (p.buffer == buffer) return p.written;
    return true;
}

void efbApplyLateReadbacks() { easel::gfx::efb_ram::apply_late_readbacks(); }

void onCaptureReadback(const void* dst, u32 size, u32, u32 width, u32 height, void*) {
    interp::refreshCopyRanges(dst, size);
    State& s = gState;
    u8* capture = __atomic_load_n(&gCapture, __ATOMIC_ACQUIRE);
    std::vector<std::string> presentFiles;
    Request request;
    std::string dumpPath;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (!capture && !s.dumps.active) return;
        for (PresentSlot& p : s.present) {
            if (p.buffer != dst || p.written) continue;
            presentFiles.push_back(s.dumps.folder + "/" + p.name + ".ppm");
            p.written = true;
        }
        for (int i = 0; capture && i < kSlots; i++) {
            if (dst != capture + size_t{kCaptureBytes} * i) continue;
            Slot& slot = s.slots[i];
            const u64 copy = ++slot.readbacks;
            u32 dumpFrame = 0;
            bool dump = false;
            while (!slot.dumps.empty() && slot.dumps.front().first <= copy) {
                dump = slot.dumps.front().first == copy;
                dumpFrame = slot.dumps.front().second;
                slot.dumps.pop_front();
            }
            // A readback of a copy older than the request's is not the request's picture.
            if (slot.request.wanted() && copy >= slot.requestCopy) {
                request = std::move(slot.request);
                slot.request = Request{};
            } else if (dump && s.dumps.active) {
                char name[32];
                std::snprintf(name, sizeof name, "/f%05u.ppm", dumpFrame);
                dumpPath = s.dumps.folder + name;
            }
        }
    }
    const u8* bytes = static_cast<const u8*>(dst);
    for (const std::string& f : presentFiles) writePpm(bytes, width, height, f);
    if (request.wanted()) deliver(request, bytes, width, height);
    if (!dumpPath.empty()) writePpm(bytes, width, height, dumpPath);
}

namespace framedump {

void frameEnd(u32 frame) {
    State& s = gState;
    if (!s.started) {
        s.started = true;
        {
            std::lock_guard<std::mutex> g(s.mu);
            s.dumps = rangeFromEnv("TK_FRAME_DUMP", 3, "frame dumps");
        }
        if (s.dumps.active) {
            allocCaptureBuffers();
            log("[efb] dumping guest frames %u..%u (every %u) to %s", s.dumps.first, s.dumps.last, s.dumps.every,
                s.dumps.folder.c_str());
            std::string why;
            std::vector<u32> listed = listedFrames(s.dumps.folder, why);
            if (!why.empty()) {
                log("[efb] %s/frames ignored: %s; every frame of the range is dumped", s.dumps.folder.c_str(), why.c_str());
            } else if (!listed.empty()) {
                log("[efb] of them only the %zu frames %s/frames lists", listed.size(), s.dumps.folder.c_str());
                std::lock_guard<std::mutex> g(s.mu);
                s.dumpList = std::move(listed);
            }
        }
        easel::gfx::efb_ram::set_readback_callback(&onCaptureReadback, nullptr);
        easel::gfx::efb_ram::set_readback_all(envInt("TK_EFB_READBACK_ALL", 0) != 0);
    }
    const bool wanted = copiesWanted();
    if (wanted != easel::gfx::efb_ram::enabled()) {
        easel::gfx::efb_ram::set_enabled(wanted);
        log("[efb] copies to RAM %s", wanted ? "on" : "off");
    }
    easel::gfx::efb_ram::apply_late_readbacks();
    if (s.readbackAll == -2) {
        s.readbackAll = 0;
        s.shots = rangeFromEnv("TK_SHOT", 4, "screenshots");
        s.screenshotsLostBefore = easel::screenshot::lost();
    }
    const FrameRange& shot = s.shots;
    if (shot.active) {
        if (frame >= shot.first && frame <= shot.last && (frame - shot.first) % shot.every < shot.count) {
            char name[32];
            std::snprintf(name, sizeof name, "/s%05u.ppm", frame);
            requestScreenshot((shot.folder + name).c_str());
        }
        if (envInt("TK_DUMP_EXIT", 0) != 0 && !s.dumps.active && u64{frame} > u64{shot.last} + 10)
            exitAfterRange("screenshot");
    }
    if (s.dumps.active && !s.dumpsOver) {
        // A test that has the dumps it needs ends the range early by making FOLDER/end; the end is said
        // either way, for the test that waits for it.
        const bool asked = frame <= s.dumps.last && ::access((s.dumps.folder + "/end").c_str(), F_OK) == 0;
        if (asked || frame > s.dumps.last) {
            std::lock_guard<std::mutex> g(s.mu);
            if (asked) s.dumps.last = frame;
            s.dumpsOver = true;
            log("[efb] frame dumps end at guest frame %u (%s)", s.dumps.last,
                asked ? "the dump folder's file 'end' asks for it" : "the range's last");
        }
    }
    if (s.dumpExitOnce == -2) s.dumpExitOnce = envInt("TK_DUMP_EXIT", 0);
    if (s.dumpExitOnce != 0 && s.dumps.active && u64{frame} > u64{s.dumps.last} + 10)
        exitAfterRange("frame dump");
    if (s.copyLog < 0) s.copyLog = std::getenv("TK_COPY_LOG") ? 1 : 0;
    if (s.copyLog && frame % 300 == 0) {
        easel::gfx::efb_ram::Stats st;
        easel::gfx::efb_ram::get_stats(st);
        log("[efb] f%u copies %u encodes %u decodes %u readbacks %u writebacks %u skipped %u (late %u) cpu-overwrites %u "
            "hashed %.1f MB cpu %.1f ms",
            frame, st.copies, st.encodes, st.decodes, st.readbacks, st.writebacks, st.skipped, st.late,
            st.cpuOverwrites, static_cast<double>(st.hashedBytes) / 1048576.0,
            static_cast<double>(st.cpuNanoseconds) / 1000000.0);
    }
}

void copyToRam(u32 addr, u32 width, u32 height, u32 format) {
    if (width == 0 || height == 0) return;
    easel::gfx::efb_ram::on_copy_issued(gxHostPtr(addr), width, height, format);
}

void cpuWrite(u32 addr, s32 length) {
    if (length <= 0) return;
    easel::gfx::efb_ram::on_cpu_read(gxHostPtr(addr), static_cast<u32>(length));
}

void* captureBufferFor(u32 frame) {
    State& s = gState;
    u8* capture = __atomic_load_n(&gCapture, __ATOMIC_ACQUIRE);
    std::lock_guard<std::mutex> g(s.mu);
    const FrameRange& d = s.dumps;
    const bool dumpFrame = d.active && frame >= d.first && frame <= d.last && (frame - d.first) % d.every == 0 &&
                           (s.dumpList.empty() || std::binary_search(s.dumpList.begin(), s.dumpList.end(), frame));
    if (!capture || (!s.pending && !dumpFrame)) return nullptr;
    const int i = static_cast<int>(s.counter++ % kSlots);
    Slot& slot = s.slots[i];
    const u64 copy = ++slot.copies;
    if (s.pending) {
        s.pending = false;
        slot.request = std::move(s.staged); // an undelivered earlier request is dropped
        slot.requestCopy = copy;
        s.staged = Request{};
    } else {
        slot.dumps.emplace_back(copy, frame);
    }
    return capture + size_t{kCaptureBytes} * i;
}

void install() {
    GxOptionHooks hooks;
    hooks.efbCopyToRam = copyToRam;
    hooks.efbFrameEnd = frameEnd;
    hooks.captureBufferFor = captureBufferFor;
    setGxOptionHooks(hooks);
    setEfbCpuWriteHook(cpuWrite);
}

} // namespace framedump

namespace testing {

void resetFrameDumps() {
    State& s = gState;
    std::lock_guard<std::mutex> g(s.mu);
    s.staged = Request{};
    s.pending = false;
    for (Slot& slot : s.slots) slot = Slot{};
    s.counter = 0;
    for (PresentSlot& p : s.present) {
        p.name.clear();
        p.written = false;
    }
    s.claims = 0;
    s.dumps = FrameRange{};
    s.shots = FrameRange{};
    s.dumpList.clear();
    s.dumpsOver = false;
    s.started = false;
    s.efbRam = s.readbackAll = s.dumpExitOnce = -2;
    s.copyLog = -1;
    gLostFiles.store(0);
}

void setScreenshotSink(void (*sink)(const char*)) { gScreenshotSink = sink; }

u8* captureBuffer(int i) {
    u8* capture = __atomic_load_n(&gCapture, __ATOMIC_ACQUIRE);
    return capture && i >= 0 && i < kSlots ? capture + size_t{kCaptureBytes} * i : nullptr;
}

} // namespace testing

} // namespace recomp
