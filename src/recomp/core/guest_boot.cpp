// Guest boot: DOL loading, initial registers and the first guest thread's body.
#include "recomp/core/guest_boot.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/hle_vi.h"
#include "recomp/core/sched.h"
#include "recomp/log.h"

#include <cstdio>
#include <cstring>

namespace recomp {

namespace {

// Each byte is widened to u32 before its shift, so a top byte of 0x80 or more never shifts into
// the sign bit of an int. Bytes 80 00 31 00 give 0x80003100.
u32 be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }

// Host offset of a guest address, as hostp maps it.
u64 hostOffset(u32 a) { return static_cast<u64>(hostp(a) - g_mem); }

// The sum is 64-bit, so a huge size cannot wrap past the test. In the 64 MiB window, offset
// 0x03FFFFF0 with size 0x10 ends exactly at the limit and fits; size 0x11 does not.
bool fitsWindow(u32 address, u32 size) { return hostOffset(address) + size <= kHostMemSize; }

std::string sectionName(int i) {
    char name[16];
    if (i < 7)
        std::snprintf(name, sizeof name, "text %d", i);
    else
        std::snprintf(name, sizeof name, "data %d", i - 7);
    return name;
}

} // namespace

bool parseDolHeader(std::span<const u8> image, DolHeader& out, std::string& error) {
    // Only the length is tested here, and out stays untouched on failure. The offsets, addresses
    // and sizes are taken as they stand; loadDol checks them.
    if (image.size() < kDolHeaderSize) {
        error = "main.dol is too short for a DOL header (" + std::to_string(image.size()) + " bytes)";
        return false;
    }
    const u8* p = image.data();
    // The header holds three parallel tables of 18 words, each 0x48 bytes long. Section 7, the
    // first data section, has its address at 0x48 + 28 = 0x64.
    for (int i = 0; i < 18; i++) {
        out.offset[i] = be32(p + 0x00 + 4 * i);
        out.address[i] = be32(p + 0x48 + 4 * i);
        out.size[i] = be32(p + 0x90 + 4 * i);
    }
    out.bssAddress = be32(p + 0xD8);
    out.bssSize = be32(p + 0xDC);
    out.entry = be32(p + 0xE0);
    return true;
}

bool loadDol(std::span<const u8> image, std::string& error) {
    DolHeader h;
    if (!parseDolHeader(image, h, error)) return false;

    // Everything is checked before anything is written.
    for (int i = 0; i < 18; i++) {
        // An empty section is skipped here and in the copy loop, so its offset and address may
        // hold anything.
        if (h.size[i] == 0) continue;
        char where[160];
        // Widened first because a u32 sum could wrap: offset FFFFFF00 plus size 200 would become
        // 100 and pass.
        if (static_cast<u64>(h.offset[i]) + h.size[i] > image.size()) {
            std::snprintf(where, sizeof where, "offset %08X size %08X runs past the end of the file (%zu bytes)",
                          h.offset[i], h.size[i], image.size());
            error = "main.dol section " + sectionName(i) + ": " + where;
            return false;
        }
        if (!fitsWindow(h.address[i], h.size[i])) {
            std::snprintf(where, sizeof where, "address %08X size %08X lies outside guest memory", h.address[i],
                          h.size[i]);
            error = "main.dol section " + sectionName(i) + ": " + where;
            return false;
        }
    }
    if (h.bssSize != 0 && !fitsWindow(h.bssAddress, h.bssSize)) {
        char where[128];
        std::snprintf(where, sizeof where, "main.dol BSS at %08X size %08X lies outside guest memory", h.bssAddress,
                      h.bssSize);
        error = where;
        return false;
    }

    // The BSS first, so a section inside its range keeps its bytes.
    std::memset(hostp(h.bssAddress), 0, h.bssSize);
    // Sections are copied in index order, so where two overlap in guest memory the later one wins.
    for (int i = 0; i < 18; i++)
        if (h.size[i] != 0) std::memcpy(hostp(h.address[i]), image.data() + h.offset[i], h.size[i]);
    return true;
}

// Decodes guest code instead of running it, so the DOL must already be loaded. The target register
// comes from bits 21 to 25 of the first word and the value from both low halves: 3C208040 and
// 60211234 set r1 to 80401234.
void initGuestRegisters(Ctx& ctx) {
    u32 a = guestSymbol("__init_registers");
    for (u32 pair = 0; pair < 3; pair++) {
        u32 w1 = rd32(a + pair * 8);
        u32 w2 = rd32(a + pair * 8 + 4);
        ctx.r[(w1 >> 21) & 31] = ((w1 & 0xFFFF) << 16) | (w2 & 0xFFFF);
    }
}

void bootGuest() {
    Ctx boot; // every register zero, EE set
    boot.msr = 0x8000;
    initGuestRegisters(boot);
    u32 s = boot.r[1];
    // Opens an 8-byte frame whose back chain word is zero, which marks the outermost frame for
    // anything that walks the stack.
    boot.r[1] = s - 8;
    wr32(s - 8, 0);

    u32 record = hleAlloc(sched::kOSThreadSize, 32);
    GuestThread* t = sched::adoptBootThread(record, boot);
    wr32(record + sched::kOsStackBase, s);
    wr32(record + sched::kOsStackEnd, s - 0x10000); // a 64 KiB stack

    u32 irqStack = hleAlloc(0x10000, 32);
    // The stack grows down, so it starts 8 bytes below the top of the block. hleAlloc zero-fills,
    // so the back chain word there is already zero.
    sched::setInterruptContext(boot, irqStack + 0xFFF8);

    Ctx& c = sched::threadCtx(t);
    callGuest(c, guestSymbol("OSInit"));
    startRetraceThread(); // only after the guest OS is initialised
    callGuest(c, guestSymbol("__init_user"));
    log("[boot] entering main");
    // callGuest's default arguments put zero in r3 and r4, so main sees argc 0 and a null argv.
    callGuest(c, guestSymbol("main"));
    log("[boot] main returned %d", static_cast<int>(c.r[3]));
}

} // namespace recomp
