// Guest calls by address and by canonical symbol, symbol lookups, and running
// a hooked function's translated body.
#include "recomp/core/guest_calls.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recomp/core/module_loader.h"
#include "recomp/log.h"

namespace recomp {

// Lower bound with selects rather than branches: indirect call targets are
// poorly predicted.
GuestFn findGuestFunction(u32 addr) {
    const GameModule* m = gameModule();
    // No module or an empty table ends the search here, since the code below reads base->addr at
    // least once.
    if (!m || m->funcCount == 0) return nullptr;
    const FuncEntry* base = m->funcs;
    u32 n = m->funcCount;
    // Needs funcs sorted by ascending address. Each round drops half of the range: for 30 in 10,
    // 20, 30, 40, base stays at 10, then moves to 20, and n reaches 1.
    while (n > 1) {
        u32 half = n / 2;
        base = base[half].addr < addr ? base + half : base;
        n -= half;
    }
    // The loop can stop one entry short of the target, as with 20 above. The step may land one
    // past the end, so the end test must come before the address is read.
    if (base->addr < addr) base++;
    return (base != m->funcs + m->funcCount && base->addr == addr) ? base->fn : nullptr;
}

void Ctx::call(u32 addr) {
    if (GuestFn fn = findGuestFunction(addr)) {
        fn(*this);
        return;
    }
    // callMissing does not return, so a failed lookup never resumes the caller.
    callMissing(*this, addr);
}

void callMissing(Ctx& c, u32 addr) {
    if (addr != 0) fatal("call to %08X: no function starts there (lr=%08X)", addr, c.lr);
    // A call through a null pointer: the object in r3 usually tells whose vtable was empty.
    u32 r3 = c.r[3];
    u32 vtable = 0;
    // Only an r3 inside this 32 MiB range is followed; otherwise the report shows vtable 0. memcpy
    // allows an unaligned r3, and the word is swapped from guest byte order.
    if (r3 >= 0x80000000u && r3 <= 0x81FFFFFFu && g_mem) {
        u32 word;
        std::memcpy(&word, g_mem + (r3 & 0x01FFFFFF), 4);
        vtable = bswap32(word);
    }
    fatal("call to null (lr=%08X) r3=%08X vtable=%08X r12=%08X", c.lr, r3, vtable, c.r[12]);
}

// Only lr is put back. r3 to r6 are overwritten and other registers keep what the callee left, so
// a caller that needs them must save them. If the callee unwinds by exception, lr is not restored
// either.
u32 callGuest(Ctx& c, u32 addr, u32 a0, u32 a1, u32 a2, u32 a3) {
    c.r[3] = a0;
    c.r[4] = a1;
    c.r[5] = a2;
    c.r[6] = a3;
    u32 lr = c.lr;
    c.call(addr);
    c.lr = lr;
    return c.r[3];
}

namespace {

// Built once, on the first lookup. If no module is present by then, the index stays empty for
// good. The keys point into the module's name strings, which must outlive it.
const std::unordered_map<std::string_view, u32>& symbolIndex() {
    static const std::unordered_map<std::string_view, u32> index = [] {
        std::unordered_map<std::string_view, u32> map;
        if (const GameModule* m = gameModule())
            for (u32 i = 0; i < m->symCount; i++) map.emplace(m->syms[i].name, m->syms[i].addr); // first wins
        return map;
    }();
    return index;
}

struct AddressEntry {
    u32 addr;
    const char* name;
};

const std::vector<AddressEntry>& addressIndex() {
    static const std::vector<AddressEntry> index = [] {
        std::vector<AddressEntry> v;
        if (const GameModule* m = gameModule())
            for (u32 i = 0; i < m->symCount; i++) v.push_back({m->syms[i].addr, m->syms[i].name});
        std::sort(v.begin(), v.end(), [](const AddressEntry& a, const AddressEntry& b) {
            if (a.addr != b.addr) return a.addr < b.addr;
            // std::less gives unrelated pointers a total order, which the sort needs and a plain <
            // does not promise.
            return std::less<const char*>()(a.name, b.name);
        });
        return v;
    }();
    return index;
}

} // namespace

u32 guestSymbol(const char* name) {
    const auto& index = symbolIndex();
    auto it = index.find(name);
    if (it == index.end()) fatal("guest symbol %s not found", name);
    return it->second;
}

std::string describeGuestAddress(u32 addr) {
    const auto& index = addressIndex();
    // Finds the first symbol above addr, so the one before it is the nearest at or below. With a
    // symbol at 80003100, address 80003124 prints as name+0x24 (80003124).
    auto it = std::upper_bound(index.begin(), index.end(), addr,
                               [](u32 a, const AddressEntry& e) { return a < e.addr; });
    char text[160];
    if (it == index.begin() || addr - std::prev(it)->addr > 0x10000) {
        std::snprintf(text, sizeof text, "%08X", addr);
    } else {
        --it;
        std::snprintf(text, sizeof text, "%s+0x%X (%08X)", it->name, addr - it->addr, addr);
    }
    return text;
}

void callOriginal(Ctx& c, const char* name) {
    // Keyed by the name pointer: hooks pass string literals, so one lookup per
    // call site and thread, then no lock and no string compare.
    thread_local std::unordered_map<const char*, GuestFn> cache;
    auto hit = cache.find(name);
    if (hit != cache.end()) {
        hit->second(c);
        return;
    }
    // The slow path runs on a thread's first use of this name pointer: name to address, then a
    // linear scan of the module's orig table.
    u32 addr = guestSymbol(name);
    const GameModule* m = gameModule();
    for (u32 i = 0; m && i < m->origCount; i++) {
        if (m->orig[i].addr == addr) {
            // Cached before the body runs, so a body that calls back in here or unwinds still
            // leaves the entry in place.
            cache.emplace(name, m->orig[i].fn);
            m->orig[i].fn(c);
            return;
        }
    }
    fatal("callOriginal: %s is not listed in tools/recomp/hooks.txt", name);
}

} // namespace recomp
