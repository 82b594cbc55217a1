// The rebuilt-file provider: "/Map/map2.szp" and "/Map/map3.szp" rebuilt in host memory when the
// options they depend on are on, served in place of the disc's files.
#include "recomp/unused2/restored.h"

#include "recomp/core/file_providers.h"
#include "recomp/log.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/unused2/map_rebuild.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace recomp::unused2 {

namespace {

struct Callbacks {
    u32 (*key)();
    std::vector<u8> (*build)(u32 key);
};
constexpr Callbacks kBuiltIn[2] = {{&mapArchive2Key, &buildMapArchive2ForKey}, {&mapArchive3Key, &buildMapArchive3ForKey}};

std::mutex gMu; // leaf lock, held across whole calls (a rebuild included)
RebuiltFile gFiles[2] = {
    {"/Map/map2.szp", kBuiltIn[0].key, kBuiltIn[0].build, {}, 0},
    {"/Map/map3.szp", kBuiltIn[1].key, kBuiltIn[1].build, {}, 0},
};

// A build started ahead of the open on a worker thread; an abandoned one finishes and is dropped.
struct Prebuild {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<u8> bytes;
};
struct Pending {
    u32 key = 0;
    std::shared_ptr<Prebuild> build;
};
Pending gPending[2]; // under gMu

// The prebuilt bytes of entry i when they were started for this key (waiting for them if needed).
bool takePrebuilt(int i, u32 key, std::vector<u8>& out) {
    Pending& p = gPending[i];
    if (!p.build || p.key != key) return false;
    std::shared_ptr<Prebuild> b = std::move(p.build);
    p = Pending{};
    std::unique_lock<std::mutex> g(b->mu);
    b->cv.wait(g, [&] { return b->done; });
    out = std::move(b->bytes);
    return true;
}

bool ours(s32 h) { return (static_cast<u32>(h) & ~1u) == static_cast<u32>(kRebuiltHandleBase); }

s32 open(const char* path) {
    std::lock_guard<std::mutex> g(gMu);
    for (int i = 0; i < 2; i++) {
        RebuiltFile& f = gFiles[i];
        if (std::strcmp(f.path, path) != 0) continue;
        // The second quest's own map archive comes first: the overlay provider serves it.
        if (std::strncmp(path, "/Map/", 5) == 0 && overlayPathFor(path)) return -1;
        const u32 key = f.key();
        if (key == 0) continue;
        if (key != f.builtKey) {
            // The key is stored first: a build that fails is not tried again until the key changes.
            f.builtKey = key;
            if (!takePrebuilt(i, key, f.bytes)) f.bytes = f.build(key);
        }
        if (f.bytes.empty()) return -1;
        log("[unused2] serving rebuilt %s", f.path);
        return kRebuiltHandleBase | i;
    }
    return -1;
}

u32 size(s32 h) {
    if (!ours(h)) return 0;
    std::lock_guard<std::mutex> g(gMu);
    return static_cast<u32>(gFiles[h & 1].bytes.size());
}

s32 read(s32 h, void* dst, s32 length, s32 offset) {
    if (!ours(h)) return -1;
    std::lock_guard<std::mutex> g(gMu);
    const std::vector<u8>& b = gFiles[h & 1].bytes;
    return readServedBytes(b.data(), b.size(), dst, length, offset);
}

[[maybe_unused]] const bool gInstalled = (installRebuiltFileProvider(), true);

} // namespace

void prebuildRebuiltFiles() {
    std::lock_guard<std::mutex> g(gMu);
    for (int i = 0; i < 2; i++) {
        RebuiltFile& f = gFiles[i];
        const u32 key = f.key();
        if (key == 0 || key == f.builtKey || (gPending[i].build && gPending[i].key == key)) continue;
        auto b = std::make_shared<Prebuild>();
        gPending[i] = {key, b};
        // The build takes the key's options, not the settings of the moment it runs.
        std::thread([b, build = f.build, key] {
            std::vector<u8> bytes = build(key);
            std::lock_guard<std::mutex> lock(b->mu);
            b->bytes = std::move(bytes);
            b->done = true;
            b->cv.notify_all();
        }).detach();
    }
}

void installRebuiltFileProvider() { setHostFileProvider(ProviderKind::RebuiltFiles, {&open, &ours, &size, &read}); }

namespace testing {
void setRebuiltCallbacks(int index, u32 (*key)(), std::vector<u8> (*build)(u32 key)) {
    std::lock_guard<std::mutex> g(gMu);
    RebuiltFile& f = gFiles[index & 1];
    f.key = key ? key : kBuiltIn[index & 1].key;
    f.build = build ? build : kBuiltIn[index & 1].build;
    f.bytes.clear();
    f.builtKey = 0;
    gPending[index & 1] = Pending{};
}
} // namespace testing

} // namespace recomp::unused2
