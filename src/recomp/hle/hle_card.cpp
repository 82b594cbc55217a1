// The game's CARD calls: mounted flags per slot, guest records converted for the card front end,
// callbacks of the asynchronous forms posted as interrupts, and the start-up self test.
//
// Index:
//   [SECTION] Guest records and the mount rule
//   [SECTION] Replacements
//   [SECTION] Self test
#include "recomp/hle/hle_card.h"

#include "easel/card/card_api.h"
#include "recomp/core/guest_window.h"
#include "recomp/core/hle.h"
#include "recomp/core/sched.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace recomp {

namespace {

using easel::card::CARDStat;

constexpr s32 kFatal = easel::card::CARD_RESULT_FATAL_ERROR;
constexpr s32 kNoCard = easel::card::CARD_RESULT_NOCARD;

// [SECTION] Guest records and the mount rule

// Set only by the mount rule; cleared by unmount and by a mount that finds no card.
bool gMounted[2] = {false, false};
// Set by the first CARDInit whether or not TK_CARD_DIR was given, so a folder named later is
// ignored; only the test reset clears it.
bool gInitCalled = false;

// Slots come straight from guest registers or records, so this test must pass before a slot
// indexes gMounted or reaches the front end.
bool validSlot(s32 slot) { return slot == 0 || slot == 1; }

// -128 for a bad slot, -3 for an unmounted one, else 0.
s32 mountedTest(s32 slot) {
    // The range test comes first because gMounted has two entries. Slot 2 gives kFatal without a
    // lookup; slot 1 gives kNoCard until a mount succeeds.
    if (!validSlot(slot)) return kFatal;
    return gMounted[slot] ? 0 : kNoCard;
}

// Signed, so a guest 0xFFFFFFFF arrives as -1 and fails the slot test.
s32 arg(const Ctx& c, int reg) { return static_cast<s32>(c.r[reg]); }
void setResult(Ctx& c, s32 result) { c.r[3] = static_cast<u32>(result); }

// The guest's name cut to 32 bytes.
std::string guestName(u32 addr) {
    // A name that fills all 32 bytes has no terminator in guest memory; the string supplies the
    // one that c_str() callers need.
    std::string name;
    for (u32 i = 0; i < 32; ++i) {
        char ch = static_cast<char>(rd8(addr + i));
        if (ch == '\0') break;
        name.push_back(ch);
    }
    return name;
}

// The guest record is four words at 0, 4, 8 and 12 and a halfword at 16. It is converted field by
// field, so the host structure need not share that layout. writeInfo is the inverse, and the two
// must change together.
CARDFileInfo readInfo(u32 g) {
    CARDFileInfo info{};
    info.chan = static_cast<s32>(rd32(g));
    info.fileNo = static_cast<s32>(rd32(g + 4));
    info.offset = static_cast<s32>(rd32(g + 8));
    info.length = static_cast<s32>(rd32(g + 12));
    info.iBlock = static_cast<u16>(rd16(g + 16));
    return info;
}

void writeInfo(u32 g, const CARDFileInfo& info) {
    wr32(g, static_cast<u32>(info.chan));
    wr32(g + 4, static_cast<u32>(info.fileNo));
    wr32(g + 8, static_cast<u32>(info.offset));
    wr32(g + 12, static_cast<u32>(info.length));
    wr16(g + 16, info.iBlock);
}

// Fills the 108-byte guest status record. Byte 47 is padding and stays untouched; the eight icon
// offsets take bytes 68 to 99, the last one starting at 68 + 4 * 7 = 96. readStat uses the same
// offsets and must stay in step.
void writeStat(u32 g, const CARDStat& s) {
    for (u32 i = 0; i < 32; ++i) wr8(g + i, static_cast<u8>(s.fileName[i]));
    wr32(g + 32, s.length);
    wr32(g + 36, s.time);
    for (u32 i = 0; i < 4; ++i) wr8(g + 40 + i, s.gameCode[i]);
    for (u32 i = 0; i < 2; ++i) wr8(g + 44 + i, s.makerCode[i]);
    wr8(g + 46, s.bannerFormat);
    wr32(g + 48, s.iconAddr);
    wr16(g + 52, s.iconFormat);
    wr16(g + 54, s.iconSpeed);
    wr32(g + 56, s.commentAddr);
    wr32(g + 60, s.bannerOffset);
    wr32(g + 64, s.bannerPaletteOffset);
    for (u32 i = 0; i < 8; ++i) wr32(g + 68 + 4 * i, s.iconOffsets[i]);
    wr32(g + 100, s.iconPaletteOffset);
    wr32(g + 104, s.dataOffset);
}

CARDStat readStat(u32 g) {
    CARDStat s{};
    for (u32 i = 0; i < 32; ++i) s.fileName[i] = static_cast<char>(rd8(g + i));
    s.length = rd32(g + 32);
    s.time = rd32(g + 36);
    for (u32 i = 0; i < 4; ++i) s.gameCode[i] = static_cast<u8>(rd8(g + 40 + i));
    for (u32 i = 0; i < 2; ++i) s.makerCode[i] = static_cast<u8>(rd8(g + 44 + i));
    s.bannerFormat = static_cast<u8>(rd8(g + 46));
    s.iconAddr = rd32(g + 48);
    s.iconFormat = static_cast<u16>(rd16(g + 52));
    s.iconSpeed = static_cast<u16>(rd16(g + 54));
    s.commentAddr = rd32(g + 56);
    s.bannerOffset = rd32(g + 60);
    s.bannerPaletteOffset = rd32(g + 64);
    for (u32 i = 0; i < 8; ++i) s.iconOffsets[i] = rd32(g + 68 + 4 * i);
    s.iconPaletteOffset = rd32(g + 100);
    s.dataOffset = rd32(g + 104);
    return s;
}

// Posts callback(slot, result) for the guest interrupt context; nothing for callback 0.
void complete(u32 callback, s32 slot, s32 result) {
    // The lambda holds its values by copy because it runs after the replacement has returned. It
    // calls the guest with the interrupt's own context, not the registers of the caller.
    if (callback == 0) return;
    sched::postInterrupt([callback, slot, result](Ctx& ic) {
        callGuest(ic, callback, static_cast<u32>(slot), static_cast<u32>(result), 0, 0);
    });
}

// Shared by both mount forms. The card is probed on every call, even for a mounted slot, so a card
// that has gone clears the flag here.
s32 mountRule(s32 slot) {
    if (!validSlot(slot)) return kFatal;
    if (::CARDProbeEx(slot, nullptr, nullptr) != 0) {
        gMounted[slot] = false;
        return kNoCard;
    }
    // A slot already mounted skips the remount, but its result code is still read. Any code other
    // than 0 leaves the slot unmounted, and the calls that start with mountedTest then refuse it.
    if (!gMounted[slot]) ::CARDRemount(slot);
    s32 code = ::CARDGetResultCode(slot);
    gMounted[slot] = code == 0;
    return code;
}

s32 check(s32 slot) {
    if (s32 t = mountedTest(slot); t != 0) return t;
    return ::CARDCheck(slot);
}

s32 format(s32 slot) {
    if (s32 t = mountedTest(slot); t != 0) return t;
    return ::CARDFormat(slot);
}

// The guest record is written only on success, so a refused or failed create leaves it as it was.
s32 create(s32 slot, u32 nameAddr, u32 size, u32 record) {
    if (s32 t = mountedTest(slot); t != 0) return t;
    std::string name = guestName(nameAddr);
    CARDFileInfo info{};
    s32 r = ::CARDCreate(slot, name.c_str(), size, &info);
    if (r != 0) return r;
    // Set here so that the record's length word holds the requested size without a status lookup.
    info.length = static_cast<s32>(size);
    writeInfo(record, info);
    return 0;
}

s32 setStatus(s32 slot, s32 fileNo, u32 statAddr) {
    if (s32 t = mountedTest(slot); t != 0) return t;
    CARDStat s = readStat(statAddr);
    return ::CARDSetStatus(slot, fileNo, &s);
}

// Read or write of the record's file; the record's offset becomes offset + length on success.
s32 transfer(Ctx& c, bool write) {
    // Both the plain and the asynchronous forms pass record, buffer, length and offset in r3 to
    // r6, which is why they can share this function.
    const u32 record = c.r[3];
    const u32 buffer = c.r[4];
    const s32 length = arg(c, 5);
    const s32 offset = arg(c, 6);
    CARDFileInfo info = readInfo(record);
    // The slot comes from the record, not from a register. CARDClose stores -1 there, so a
    // transfer through a closed record ends here with kFatal.
    if (s32 t = mountedTest(info.chan); t != 0) return t;
    // The card must never copy to or from host memory outside the guest window. A negative length
    // goes on to the card, which refuses it as out of range.
    if (length >= 0 && !guestRangeInWindow(buffer, static_cast<u32>(length))) return kFatal;
    s32 r = write ? ::CARDWrite(&info, hostp(buffer), length, offset) : ::CARDRead(&info, hostp(buffer), length, offset);
    if (r != 0) return r;
    // Only the offset word changes. A transfer of 8192 bytes at offset 8192 leaves 16384; a failed
    // one leaves the old offset.
    wr32(record + 8, static_cast<u32>(offset + length));
    return 0;
}

} // namespace

// [SECTION] Replacements

HLE(CARDInit) {
    // One byte more than the four and two copied from the start of guest memory, so both strings
    // end in a zero.
    char game[5] = {};
    char maker[3] = {};
    for (u32 i = 0; i < 4; ++i) game[i] = static_cast<char>(rd8(0x80000000 + i));
    for (u32 i = 0; i < 2; ++i) maker[i] = static_cast<char>(rd8(0x80000004 + i));
    // The front end takes a base folder only before its first initialisation.
    if (const char* dir = std::getenv("TK_CARD_DIR"); dir && !gInitCalled) {
        // Named as a folder: the front end takes the last part of a path that is no folder (yet) for a
        // file name and cuts it, which would keep the saves beside the folder the player named.
        std::string base = dir;
        if (!base.empty() && base.back() != '/') base += '/';
        // A folder the front end rejects is logged and start-up goes on; the exception must not
        // escape into guest code.
        try {
            ::CARDSetBasePath(base.c_str(), -1);
        } catch (const std::exception& e) {
            log("[card] TK_CARD_DIR %s cannot be used: %s", dir, e.what());
        }
    }
    gInitCalled = true;
    ::CARDInit(game, maker);
    // Only reports where each present card lives; nothing is mounted, so the game still has to
    // mount a slot itself.
    for (s32 slot = 0; slot < 2; ++slot) {
        if (!::CARDProbe(slot)) continue;
        char path[1024];
        s32 n = ::CARDGetCardPath(game, ::CARDGetCardType(slot), slot, path, sizeof path);
        if (n > 1 && n <= static_cast<s32>(sizeof path)) log("[card] slot %c: %s", 'A' + slot, path);
    }
    // Comes last because the test needs an initialised front end. It runs on each CARDInit while
    // the variable is set.
    if (std::getenv("TK_CARD_SELFTEST")) cardSelfTest(c);
}

HLE(CARDProbe) {
    const s32 slot = arg(c, 3);
    c.r[3] = validSlot(slot) && ::CARDProbe(slot) ? 1 : 0;
}

HLE(CARDProbeEx) {
    const s32 slot = arg(c, 3);
    if (!validSlot(slot)) {
        setResult(c, kFatal);
        return;
    }
    s32 mem = 0;
    s32 sector = 0;
    s32 r = ::CARDProbeEx(slot, &mem, &sector);
    // The guest may pass 0 for either output, and neither is written when the probe fails.
    if (r == 0) {
        if (c.r[4]) wr32(c.r[4], static_cast<u32>(mem));
        if (c.r[5]) wr32(c.r[5], static_cast<u32>(sector));
    }
    setResult(c, r);
}

HLE(CARDMount) { setResult(c, mountRule(arg(c, 3))); }

HLE(CARDMountAsync) {
    // r3 is both the first argument and the result, so the slot is taken out before setResult
    // overwrites it. The mount is finished before this returns; only the callback is deferred, and
    // it is posted for failures too.
    const s32 slot = arg(c, 3);
    const s32 r = mountRule(slot);
    complete(c.r[6], slot, r);
    setResult(c, r);
}

// Nothing is left to do here, since mountRule completes the whole mount within the call.
HLE(__CARDMountCallback) { (void)c; }

HLE(CARDUnmount) {
    const s32 slot = arg(c, 3);
    if (!validSlot(slot)) {
        setResult(c, kFatal);
        return;
    }
    // Only the flag changes; the front end is not called. The cleared flag makes the next mount go
    // through CARDRemount.
    const s32 r = gMounted[slot] ? 0 : kNoCard;
    gMounted[slot] = false;
    setResult(c, r);
}

HLE(CARDCheck) { setResult(c, check(arg(c, 3))); }

HLE(CARDCheckAsync) {
    const s32 slot = arg(c, 3);
    const s32 r = check(slot);
    complete(c.r[4], slot, r);
    setResult(c, r);
}

HLE(CARDCheckExAsync) {
    const s32 slot = arg(c, 3);
    const s32 r = check(slot);
    // The extra output in r4 is set to 0 whatever the check returned, and it moves the callback to
    // r5.
    if (c.r[4]) wr32(c.r[4], 0);
    complete(c.r[5], slot, r);
    setResult(c, r);
}

HLE(CARDFormat) { setResult(c, format(arg(c, 3))); }

HLE(CARDFormatAsync) {
    const s32 slot = arg(c, 3);
    const s32 r = format(slot);
    complete(c.r[4], slot, r);
    setResult(c, r);
}

HLE(CARDFreeBlocks) {
    const s32 slot = arg(c, 3);
    s32 r = mountedTest(slot);
    if (r == 0) {
        s32 bytes = 0;
        s32 files = 0;
        r = ::CARDFreeBlocks(slot, &bytes, &files);
        if (r == 0) {
            if (c.r[4]) wr32(c.r[4], static_cast<u32>(bytes));
            if (c.r[5]) wr32(c.r[5], static_cast<u32>(files));
        }
    }
    setResult(c, r);
}

HLE(__CARDReadStatus) { c.r[3] = 0; }

HLE(CARDCreate) { setResult(c, create(arg(c, 3), c.r[4], c.r[5], c.r[6])); }

HLE(CARDCreateAsync) {
    const s32 slot = arg(c, 3);
    const s32 r = create(slot, c.r[4], c.r[5], c.r[6]);
    complete(c.r[7], slot, r);
    setResult(c, r);
}

HLE(CARDOpen) {
    const s32 slot = arg(c, 3);
    const u32 record = c.r[5];
    if (s32 t = mountedTest(slot); t != 0) {
        setResult(c, t);
        return;
    }
    std::string name = guestName(c.r[4]);
    CARDFileInfo info{};
    s32 r = ::CARDOpen(slot, name.c_str(), &info);
    if (r != 0) {
        // File number -1 keeps a failed open from leaving an old file in the record. The unmounted
        // case above returns without touching the record.
        wr32(record + 4, static_cast<u32>(-1));
        setResult(c, r);
        return;
    }
    CARDStat stat{};
    // The length comes from the file's status. If that lookup fails, the open still succeeds with
    // the length CARDOpen left in info.
    if (::CARDGetStatus(slot, info.fileNo, &stat) == 0) info.length = static_cast<s32>(stat.length);
    writeInfo(record, info);
    setResult(c, 0);
}

HLE(CARDClose) {
    const u32 record = c.r[3];
    CARDFileInfo info = readInfo(record);
    s32 r = mountedTest(info.chan);
    if (r == 0) r = ::CARDClose(&info);
    // Done even when the close failed. A second close of the same record then reads slot -1 and
    // returns kFatal.
    wr32(record, static_cast<u32>(-1));
    setResult(c, r);
}

HLE(CARDRead) { setResult(c, transfer(c, false)); }

HLE(CARDReadAsync) {
    // The callback's slot argument is read from the record, as r3 holds the record's address.
    const s32 slot = static_cast<s32>(rd32(c.r[3]));
    const u32 callback = c.r[7];
    const s32 r = transfer(c, false);
    complete(callback, slot, r);
    setResult(c, r);
}

HLE(CARDWrite) { setResult(c, transfer(c, true)); }

HLE(CARDWriteAsync) {
    const s32 slot = static_cast<s32>(rd32(c.r[3]));
    const u32 callback = c.r[7];
    const s32 r = transfer(c, true);
    complete(callback, slot, r);
    setResult(c, r);
}

HLE(CARDGetStatus) {
    const s32 slot = arg(c, 3);
    s32 r = mountedTest(slot);
    if (r == 0) {
        CARDStat stat{};
        r = ::CARDGetStatus(slot, arg(c, 4), &stat);
        // The guest's status record is written only after a successful lookup.
        if (r == 0) writeStat(c.r[5], stat);
    }
    setResult(c, r);
}

HLE(CARDSetStatus) { setResult(c, setStatus(arg(c, 3), arg(c, 4), c.r[5])); }

HLE(CARDSetStatusAsync) {
    const s32 slot = arg(c, 3);
    const s32 r = setStatus(slot, arg(c, 4), c.r[5]);
    complete(c.r[6], slot, r);
    setResult(c, r);
}

// [SECTION] Self test

namespace {

// Calls replacements as the guest would, through registers, and remembers whether any expectation
// failed.
struct SelfTest {
    Ctx& c;
    bool failed = false;

    // Arguments not given are passed as 0, which the replacements take as no output or no
    // callback. The result is whatever fn leaves in r3.
    s32 call(void (*fn)(Ctx&), u32 r3, u32 r4 = 0, u32 r5 = 0, u32 r6 = 0, u32 r7 = 0) {
        c.r[3] = r3;
        c.r[4] = r4;
        c.r[5] = r5;
        c.r[6] = r6;
        c.r[7] = r7;
        fn(c);
        return static_cast<s32>(c.r[3]);
    }
    void expect(const char* label, s32 got, s32 want) {
        if (got == want) return;
        log("[card] selftest: %s returned %d, expected %d", label, got, want);
        failed = true;
    }
};

// Wraps at a byte: index 0 gives 3, 1 gives 10, and 37 gives 262 - 256 = 6.
u8 pattern(u32 i) { return static_cast<u8>(3 + 7 * i); }

} // namespace

void cardSelfTest(Ctx& caller) {
    Ctx c = caller; // the caller's registers stay as they were
    SelfTest t{c};
    const u32 name = hleAlloc(32, 32);
    const u32 file = hleAlloc(32, 32);
    const u32 stat = hleAlloc(128, 32);
    const u32 data = hleAlloc(16384, 32);
    const u32 pair = hleAlloc(8, 32);
    const u32 file2 = hleAlloc(32, 32);
    static const char kName[] = "tkrecomp card selftest";
    std::memcpy(hostp(name), kName, sizeof kName);

    t.expect("CARDProbe", t.call(hle_CARDProbe, 0), 1);
    t.expect("CARDProbeEx", t.call(hle_CARDProbeEx, 0, pair, pair + 4), 0);
    t.expect("sector size", static_cast<s32>(rd32(pair + 4)), 8192);
    t.expect("CARDMount", t.call(hle_CARDMount, 0), 0);
    t.expect("CARDCheck", t.call(hle_CARDCheck, 0), 0);
    ::CARDDelete(0, kName);
    // The delete just before removes a scratch save left by an earlier run, so the open must find
    // nothing and the create below can succeed.
    t.expect("CARDOpen (missing)", t.call(hle_CARDOpen, 0, name, file), easel::card::CARD_RESULT_NOFILE);
    t.expect("CARDCreate", t.call(hle_CARDCreate, 0, name, 16384, file), 0);
    for (u32 i = 0; i < 16384; ++i) hostp(data)[i] = pattern(i);
    t.expect("CARDWrite", t.call(hle_CARDWrite, file, data, 8192, 0), 0);
    t.expect("CARDWrite 2", t.call(hle_CARDWrite, file, data + 8192, 8192, 8192), 0);
    const s32 fileNo = static_cast<s32>(rd32(file + 4));
    t.expect("CARDGetStatus", t.call(hle_CARDGetStatus, 0, static_cast<u32>(fileNo), stat), 0);
    // Changes five fields of the status just read and keeps the others, since CARDSetStatus takes
    // the whole record.
    wr32(stat + 48, 0);     // iconAddr
    wr32(stat + 56, 7168);  // commentAddr
    wr8(stat + 46, 1);      // bannerFormat
    wr16(stat + 52, 5);     // iconFormat
    wr16(stat + 54, 3);     // iconSpeed
    t.expect("CARDSetStatus", t.call(hle_CARDSetStatus, 0, static_cast<u32>(fileNo), stat), 0);
    t.expect("CARDClose", t.call(hle_CARDClose, file), 0);
    // Unmounting between write and read-back checks that an unmounted slot refuses the open, and
    // sends the next mount through CARDRemount.
    t.expect("CARDUnmount", t.call(hle_CARDUnmount, 0), 0);
    t.expect("CARDOpen (unmounted)", t.call(hle_CARDOpen, 0, name, file), kNoCard);
    t.expect("CARDMount 2", t.call(hle_CARDMount, 0), 0);
    t.expect("CARDOpen", t.call(hle_CARDOpen, 0, name, file), 0);
    t.expect("length", static_cast<s32>(rd32(file + 12)), 16384);
    // Cleared so that the written pattern still in the buffer cannot pass for data read back.
    std::memset(hostp(data), 0, 16384);
    const s32 read = t.call(hle_CARDRead, file, data, 16384, 0);
    t.expect("CARDRead", read, 0);
    if (read == 0 && !t.failed) {
        for (u32 i = 0; i < 16384; ++i) {
            if (hostp(data)[i] != pattern(i)) {
                // Passes the index as the result and -1 as the wanted value, which can never
                // match, so the log names the first wrong byte.
                t.expect("data byte", static_cast<s32>(i), -1);
                break;
            }
        }
    } else {
        t.failed = true;
    }
    // Clears the 108 bytes writeStat covers, so the checks below see only values returned by the
    // second lookup.
    std::memset(hostp(stat), 0, 108);
    const u32 fileNo2 = rd32(file + 4);
    t.expect("CARDGetStatus 2", t.call(hle_CARDGetStatus, 0, fileNo2, stat), 0);
    t.expect("iconAddr", static_cast<s32>(rd32(stat + 48)), 0);
    t.expect("commentAddr", static_cast<s32>(rd32(stat + 56)), 7168);
    t.expect("bannerFormat", static_cast<s32>(rd8(stat + 46)), 1);
    t.expect("iconFormat", static_cast<s32>(rd16(stat + 52)), 5);
    t.expect("iconSpeed", static_cast<s32>(rd16(stat + 54)), 3);
    t.expect("stat length", static_cast<s32>(rd32(stat + 32)), 16384);
    // Uses a second record so that file still describes the open save for the close below.
    t.expect("CARDCreate (exists)", t.call(hle_CARDCreate, 0, name, 8192, file2), easel::card::CARD_RESULT_EXIST);
    t.expect("CARDFreeBlocks", t.call(hle_CARDFreeBlocks, 0, pair, pair + 4), 0);
    log("[card] selftest: %d bytes / %d files free", static_cast<s32>(rd32(pair)), static_cast<s32>(rd32(pair + 4)));
    t.call(hle_CARDClose, file);
    t.expect("CARDDelete", ::CARDDelete(0, kName), 0);
    t.call(hle_CARDUnmount, 0);
    log("[card] selftest %s", t.failed ? "FAILED" : "PASSED");
}

namespace testing {
void resetCardReplacements() {
    gMounted[0] = gMounted[1] = false;
    // Lets the next CARDInit take TK_CARD_DIR again, as at a fresh start.
    gInitCalled = false;
    easel::card::testing::reset_front_end();
}
} // namespace testing

} // namespace recomp
