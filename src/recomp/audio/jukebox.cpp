// The jukebox: requests from the menu and the test switches, served once per game frame on the
// guest thread through the game's sound functions; the sequence-loader hook and the bank-select
// repair; the rows and scripted clicks of the menu page.
#include "recomp/audio/jukebox.h"

#include "recomp/audio/audio_dsp.h"
#include "recomp/audio/audio_output.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/release.h"
#include "recomp/audio/voice_classify.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace recomp {

namespace {

// Passes track requests from the menu thread to the guest thread through atomics in one Jukebox
// object, and the music handles back the other way. The menu functions only store requests;
// jukeboxPlay, run once per frame, adds those of the environment switches, stops before it starts,
// calls the game's functions and publishes the handles. jukeboxSyncPlaying compares these with the
// id shown and clears it when neither matches. The sequence-loader hook works apart from this path
// and edits sequence bytes before the game's loader runs.
constexpr int kRetail[] = {1,  2,  3,  4,  7,  8,  12, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                           27, 28, 29, 30, 33, 34, 36, 37, 38, 39, 41, 42, 43, 44, 45, 46, 47, 49, 50,
                           51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69,
                           71, 72, 73, 74, 75, 76, 77, 78, 80, 81, 82, 83, 87, 88, 31, 84, 85, 86};

// The sequence whose bank selects are moved: its first 13 bytes, and the patch points.
constexpr u8 kSignature[13] = {0x80, 0x06, 0x98, 0x00, 0x46, 0xC1, 0x00, 0x00, 0x06, 0x19, 0xFE, 0x00, 0x78};
// The offset counts from the start of the sequence. The replacement is written only where all
// three expected bytes are found.
struct PatchPoint {
    u32 offset;
    u8 expected[3];
    u8 replacement[3];
};
constexpr PatchPoint kPatches[] = {
    {1605, {0xAC, 0x06, 0x00}, {0xAC, 0x06, 0x01}}, {1614, {0xAC, 0x06, 0x00}, {0xAC, 0x06, 0x01}},
    {1623, {0xAC, 0x06, 0x00}, {0xAC, 0x06, 0x01}}, {8453, {0xAC, 0x06, 0x00}, {0xAC, 0x06, 0x01}},
    {8501, {0xAC, 0x06, 0x00}, {0xAC, 0x06, 0x01}}, {8551, {0xAC, 0x06, 0x00}, {0xAC, 0x06, 0x01}},
    {6077, {0xE7, 0x00, 0x00}, {0xA4, 0x20, 0x01}},
};
constexpr u32 kPatchLimit = 0x817FDE20; // the last start whose patch points all lie in main memory

// US addresses of the game's sound objects and functions.
constexpr u32 kMusicHandle = 0x804D91A4, kMusicHandle2 = 0x804D91A8, kSoundSystem = 0x804D7828;
constexpr u32 kDvdPausedFlag = 0x804D93B8, kDvdResume = 0x8019E620, kStartWithInfo = 0x8018D6C0;

// A step is due once the frame counter reaches next; a negative start or a zero interval keeps the
// sweep idle. pos walks through ids.
struct Sweep {
    int start = -1, interval = 0;
    s64 next = 0;
    std::vector<int> ids;
    size_t pos = 0;
};

// Id 0 stands for the Stop button; frame is the earliest frame at which the item may act.
struct ScriptItem {
    int id;
    u32 frame;
};

// The atomics cross between threads, while the plain fields belong to the thread named above them.
// playRequest holds a single id, so a newer pick replaces one not yet served.
struct Jukebox {
    std::atomic<int> playRequest{-1};
    std::atomic<bool> stopRequest{false};
    // Up from a menu pick until the handles read after its start are published. Meanwhile the sync
    // must not compare, or the previous track's handles would clear the new id.
    std::atomic<bool> justClicked{false};
    std::atomic<int> playing{-1}; // written by the menu only
    std::atomic<u32> handle{0}, handle2{0};
    // Guest thread only.
    bool switchesRead = false;
    // From TK_JUKEBOX as id@frame: 12@600 requests sequence 12 at frame 600. An id of 0 leaves the
    // switch off.
    int atId = 0, atFrame = 0;
    Sweep sweep;
    u32 loggedHandle = 0, loggedHandle2 = 0;
    bool handlesLogged = false;
    // Menu thread only.
    std::vector<ScriptItem> script;
    int scriptDraws = 0;
    bool scriptRead = false;
};
Jukebox& jb() {
    // Allocated once and not freed at exit, so it outlives the destruction of static objects.
    static Jukebox* j = new Jukebox;
    return *j;
}

u32 addr(u32 us) { return toReleaseAddress(us); }

// Guest registers kept across the jukebox's guest calls.
struct KeepRegs {
    explicit KeepRegs(Ctx& c) : c_(c) {
        std::copy(std::begin(c.r), std::end(c.r), r_);
        lr_ = c.lr;
        ctr_ = c.ctr;
        std::copy(std::begin(c.cr), std::end(c.cr), cr_);
    }
    // Runs after guestCall has taken its result, so the guest code that continues finds its
    // general, link, count and condition registers as they were.
    ~KeepRegs() {
        std::copy(std::begin(r_), std::end(r_), c_.r);
        c_.lr = lr_;
        c_.ctr = ctr_;
        std::copy(std::begin(cr_), std::end(cr_), c_.cr);
    }
    Ctx& c_;
    u32 r_[32];
    u32 lr_, ctr_;
    u8 cr_[8];
};

u32 guestCall(Ctx& c, u32 fn, u32 r3, u32 r4 = 0, u32 r5 = 0, u32 r6 = 0, u32 r8 = 0) {
    KeepRegs keep(c);
    // Set by hand because the callGuest call below passes only r3 to r6. KeepRegs has already
    // saved the old value.
    c.r[8] = r8;
    return callGuest(c, fn, r3, r4, r5, r6);
}

void readSwitches(Jukebox& j) {
    j.switchesRead = true;
    if (const char* v = std::getenv("TK_JUKEBOX")) std::sscanf(v, "%d@%d", &j.atId, &j.atFrame);
    const char* v = std::getenv("TK_JUKEBOX_SWEEP");
    if (!v) return;
    Sweep& s = j.sweep;
    // Stands when the switch gives only a start frame.
    s.interval = 300;
    if (std::sscanf(v, "%d,%d", &s.start, &s.interval) < 1) {
        s.start = -1;
        return;
    }
    s.next = s.start;
    const char* third = std::strchr(v, ',');
    if (third) third = std::strchr(third + 1, ',');
    int lo = 1, hi = 1000;
    if (third) {
        third++;
        // The third field is a range or a list joined by plus signs. 5-9 selects the listed ids
        // from 5 to 9 that don't repeat an earlier entry; 5+9 takes exactly those two, repeats
        // included; a lone 5 fails the range scan and becomes a list of one.
        if (std::strchr(third, '+') || std::sscanf(third, "%d-%d", &lo, &hi) != 2) {
            for (const char* p = third; *p;) {
                s.ids.push_back(std::atoi(p));
                const char* plus = std::strchr(p, '+');
                if (!plus) break;
                p = plus + 1;
            }
            return;
        }
    }
    for (const JukeboxSequence& e : jukeboxLoadSequences())
        if (e.sameAs == -1 && e.id >= lo && e.id <= hi) s.ids.push_back(e.id);
}

void sweepStep(Jukebox& j) {
    Sweep& s = j.sweep;
    if (s.start < 0 || s.interval <= 0 || static_cast<s64>(skip::frameCounter()) < s.next) return;
    const auto& list = jukeboxLoadSequences();
    // An id outside the list ends the whole sweep, just as running out of ids does: a stop is
    // requested and the zero interval blocks further steps.
    if (s.pos < s.ids.size() && s.ids[s.pos] >= 0 && static_cast<size_t>(s.ids[s.pos]) < list.size()) {
        const int id = s.ids[s.pos++];
        log("[jukebox] sweep %d %s raw %llu", id, list[static_cast<size_t>(id)].name.c_str(),
            static_cast<unsigned long long>(audioSamplesFed()));
        j.playRequest.store(id);
    } else {
        log("[jukebox] sweep end raw %llu", static_cast<unsigned long long>(audioSamplesFed()));
        j.stopRequest.store(true);
        s.interval = 0;
    }
    // Counts from the planned frame, not the current one, so a late step doesn't shift the rest:
    // start 1000 with interval 300 plans 1300, then 1600.
    s.next += s.interval;
}

void startTrack(Ctx& c, int id) {
    // The game's id is the list index with the top bit set: 12 becomes 8000000C.
    // jukeboxSyncPlaying builds the same value to recognise the track.
    const u32 sid = static_cast<u32>(id) | 0x80000000u;
    const u32 sys = rd32(addr(kSoundSystem));
    u32 flags = 0;
    if (isRamAddress(sys)) {
        const u32 info = guestCall(c, guestSymbol("getSoundInfoFromID__8SNVBasicFUl"), sys, sid);
        if (isRamAddress(info)) {
            flags = rd32(info);
            // A set top bit in the first info word selects the start call that is given the second
            // handle's address. Otherwise, or when either pointer isn't a RAM address, the plain
            // start below is used.
            if (flags & 0x80000000u) {
                guestCall(c, addr(kStartWithInfo), sys, sid, addr(kMusicHandle2), 0, 4);
                log("[jukebox] playing sequence %d (info flags %08X)", id, flags);
                return;
            }
        }
    }
    guestCall(c, guestSymbol("fn_80188760"), sid, 0);
    log("[jukebox] playing sequence %d (info flags %08X)", id, flags);
}

void readScript(Jukebox& j, const char* text) {
    j.script.clear();
    j.scriptDraws = 0;
    j.scriptRead = true;
    if (!text) return;
    for (const char* p = text; *p;) {
        char name[16] = "";
        unsigned frame = 0;
        // Turns stop@100,12@200 into id 0 at frame 100 and id 12 at frame 200. An item that
        // doesn't scan is dropped and reading resumes after the next comma.
        if (std::sscanf(p, "%15[^@]@%u", name, &frame) == 2)
            j.script.push_back({std::strcmp(name, "stop") == 0 ? 0 : std::atoi(name), frame});
        const char* comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
}

// The sequence loader: bank selects repaired and the sound-effect sequence noted before it runs.
void hookSequenceLoader(Ctx& c) {
    const u32 track = c.r[3], data = c.r[4], size = c.r[5], mode = c.r[6];
    static const bool seqLog = std::getenv("TK_SEQ_LOG") != nullptr;
    if (seqLog)
        log("[seq] Snq_SetSeqData_Limit track %08X data %08X r5 %08X mode %u first %08X", track, data, size, mode,
            isRamAddress(data) ? rd32(data) : 0u);
    if (mode == 0) {
        patchSequenceBankSelects(data);
        noteSoundEffectSequence(data, size);
    }
    // Reached in every mode with r3 to r6 as the guest set them; in mode 0 the loader then reads
    // the patched bytes.
    callOriginal(c, "Snq_SetSeqData_Limit");
}
HLE_AS(hookSequenceLoader, "Snq_SetSeqData_Limit");

} // namespace

bool inRetailSequenceList(int id) { return std::find(std::begin(kRetail), std::end(kRetail), id) != std::end(kRetail); }

namespace {
// The data offsets of the entries the retail game plays: an entry is heard through any of them, so
// the menu's rows ask these few instead of the whole list for each row.
std::vector<u32> retailOffsets(const std::vector<JukeboxSequence>& list) {
    std::vector<u32> offsets;
    for (const JukeboxSequence& e : list)
        if (inRetailSequenceList(e.id)) offsets.push_back(e.offset);
    return offsets;
}
bool heardThrough(const std::vector<u32>& offsets, int id, u32 offset) {
    // The id alone is enough, even for one the loaded list doesn't contain.
    return inRetailSequenceList(id) || std::find(offsets.begin(), offsets.end(), offset) != offsets.end();
}
} // namespace

bool sequenceHeardInRetail(int id, u32 offset) {
    // Collects the offsets again on each call; jukeboxRows gathers them once for its whole loop.
    return heardThrough(retailOffsets(jukeboxLoadSequences()), id, offset);
}

int patchSequenceBankSelects(u32 a) {
    if (!isRamAddress(a) || a > kPatchLimit) return 0;
    for (u32 i = 0; i < sizeof kSignature; i++)
        if (rd8(a + i) != kSignature[i]) return 0;
    int moved = 0;
    for (const PatchPoint& p : kPatches) {
        const u32 at = a + p.offset;
        // Each point is tested by itself, so one that differs doesn't block the others. Repeating
        // the call on patched data matches none and returns 0.
        if (rd8(at) != p.expected[0] || rd8(at + 1) != p.expected[1] || rd8(at + 2) != p.expected[2]) continue;
        for (u32 k = 0; k < 3; k++) wr8(at + k, p.replacement[k]);
        moved++;
    }
    if (moved) log("[jukebox] Dorvo.com at %08X: %d bank selects moved to bank 1", a, moved);
    return moved;
}

void jukeboxStop(Ctx& c) {
    guestCall(c, guestSymbol("fn_8018A570"), 0);
    const u32 h = rd32(addr(kMusicHandle2));
    // The handle is used as an object only if it holds a RAM address; zero, for example, skips the
    // call.
    if (isRamAddress(h)) guestCall(c, guestSymbol("stop__8SNVSoundFUl"), h, 0);
}

void jukeboxPlay(Ctx& c) {
    Jukebox& j = jb();
    if (!j.switchesRead) readSwitches(j);
    if (j.atId > 0 && skip::frameCounter() == static_cast<u32>(j.atFrame)) j.playRequest.store(j.atId);
    sweepStep(j);
    // exchange reads and clears in one step, so a request stored by the menu just afterwards stays
    // for the next frame instead of being wiped.
    if (j.stopRequest.exchange(false)) jukeboxStop(c);
    const int id = j.playRequest.exchange(-1);
    const bool played = id > 0;
    if (played) {
        jukeboxStop(c);
        if (rd32(addr(kDvdPausedFlag)) == 1) {
            guestCall(c, addr(kDvdResume), 0);
            log("[jukebox] DVD task thread was paused by a stream: resumed for the pick");
        }
        startTrack(c, id);
    }
    // Read after any stop and start above, so the published values already reflect this frame's
    // requests.
    const u32 h = rd32(addr(kMusicHandle)), h2 = rd32(addr(kMusicHandle2));
    j.handle.store(h);
    j.handle2.store(h2);
    // Lowered after both stores: once the sync sees it down, it also sees the handles read after
    // this start.
    if (played) j.justClicked.store(false);
    // The first service logs both handles even if they are zero; later ones log only changes.
    if (!j.handlesLogged || h != j.loggedHandle) log("[jukebox] music now %08X", h);
    if (!j.handlesLogged || h2 != j.loggedHandle2) log("[jukebox] second music handle now %08X", h2);
    j.loggedHandle = h;
    j.loggedHandle2 = h2;
    j.handlesLogged = true;
}

std::vector<JukeboxRow> jukeboxRows(bool onlyUnheard) {
    std::vector<JukeboxRow> rows;
    const int playing = jb().playing.load();
    const std::vector<JukeboxSequence>& list = jukeboxLoadSequences();
    const std::vector<u32> heardOffsets = retailOffsets(list);
    for (const JukeboxSequence& e : list) {
        if (e.id == 0) continue;
        // On the European release every entry counts as heard, so the unheard filter returns no
        // rows there.
        const bool heard = isEuropean() || heardThrough(heardOffsets, e.id, e.offset);
        if (onlyUnheard && heard) continue;
        JukeboxRow r;
        r.id = e.id;
        char label[40];
        std::snprintf(label, sizeof label, "%2d  %s", e.id, e.name.c_str());
        r.label = label;
        // The first matching note wins: a 20-byte entry reads as empty even if it repeats an
        // earlier one, and size 0 isn't treated as empty. notHeard is set only with the last note,
        // so an unheard repeat shows its "same as" note without the flag.
        if (e.size >= 1 && e.size <= 32) {
            r.note = "empty (no notes)";
        } else if (e.sameAs >= 0) {
            r.note = "same as " + std::to_string(e.sameAs);
        } else if (!heard) {
            r.note = "not heard in retail";
            r.notHeard = true;
        }
        r.playing = e.id == playing;
        rows.push_back(std::move(r));
    }
    return rows;
}

void jukeboxMenuPlay(int id) {
    Jukebox& j = jb();
    // Raised before the request is stored. In the reverse order the guest thread could serve the
    // pick and lower the flag first, leaving it up afterwards and the sync idle.
    j.justClicked.store(true);
    j.playRequest.store(id);
    log("[jukebox] menu: play %d", id);
    j.playing.store(id);
}

void jukeboxMenuStop() {
    Jukebox& j = jb();
    j.stopRequest.store(true);
    log("[jukebox] menu: stop");
    // Cleared at once, without waiting for the guest thread; the sync has nothing to compare while
    // this is -1.
    j.playing.store(-1);
}

int jukeboxPlayingId() { return jb().playing.load(); }

void jukeboxSyncPlaying() {
    Jukebox& j = jb();
    const int playing = j.playing.load();
    if (playing < 0 || j.justClicked.load()) return;
    const u32 sid = static_cast<u32>(playing) | 0x80000000u;
    // A match in either handle keeps the id shown, since startTrack has two ways of starting a
    // track.
    if (j.handle.load() != sid && j.handle2.load() != sid) j.playing.store(-1);
}

int jukeboxScriptedTarget() {
    Jukebox& j = jb();
    if (!j.scriptRead) readScript(j, std::getenv("TK_JUKEBOX_UI"));
    // Only the front item counts, so items run in the order written even if a later one names an
    // earlier frame.
    if (j.script.empty() || skip::frameCounter() < j.script.front().frame) return -1;
    return j.script.front().id;
}

ScriptedAction jukeboxScriptedWidget(int id) {
    Jukebox& j = jb();
    if (!j.scriptRead) readScript(j, std::getenv("TK_JUKEBOX_UI"));
    if (j.script.empty() || j.script.front().id != id || skip::frameCounter() < j.script.front().frame)
        return ScriptedAction::None;
    // Counts draws of the front item's widget once its frame has come: the first scrolls, the
    // fourth clicks, the sixth removes the item and restarts the count for the next. The draws
    // between them return None.
    const int draw = ++j.scriptDraws;
    if (draw == 1) return ScriptedAction::ScrollHere;
    if (draw == 4) return ScriptedAction::Click;
    if (draw == 6) {
        log("[jukebox-ui] click %d frame %u", id, skip::frameCounter());
        j.script.erase(j.script.begin());
        j.scriptDraws = 0;
    }
    return ScriptedAction::None;
}

namespace testing {
void resetJukebox() {
    Jukebox& j = jb();
    // Rebuilt at the same address, so the pointer kept in jb() stays valid. No other thread may
    // use the object during this call.
    j.~Jukebox();
    new (&j) Jukebox;
}
// Also marks the script as read, so the environment variable doesn't replace it later; null leaves
// an empty script.
void setJukeboxUiScript(const char* text) { readScript(jb(), text); }
} // namespace testing

} // namespace recomp
