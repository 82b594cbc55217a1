// Voice classification: the driver's physical channel table learnt from its channel allocation,
// the sound ids of one-shot plays, the sound-effect sequence, and the kind of each DSP voice.
#include "recomp/audio/voice_classify.h"

#include "recomp/audio/audio_dsp.h"
#include "recomp/audio/audio_log.h"
#include "recomp/audio/jukebox.h"
#include "recomp/core/guest_calls.h"
#include "recomp/log.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace recomp {

namespace {

// Tells what each DSP voice is playing by reading the driver's tables in guest memory. The hooks
// and the sequence loader's note fill the shared state: the table address, the effects address and
// the one-shot ids. The queries go from a voice index to its channel entry and on to the entry's
// owner, and answer with their "unknown" value while a link is missing. An address of 0 means not
// learnt yet.
std::atomic<u32> gChannelTable{0};
std::atomic<u32> gEffectSequence{0};

struct OneShots {
    std::mutex mu; // leaf lock
    std::unordered_map<u32, u16> ids;
};
OneShots& oneShots() {
    static OneShots* o = new OneShots;
    return *o;
}

// The channel entry of voice i: the table's entry i when it names i, else none.
u32 ownEntry(u32 table, u32 i) {
    // Entries are 16 bytes and start with their channel number: voice 5 is looked for at table +
    // 80, and counts when the byte there is 5.
    const u32 e = table + 16 * i;
    return rd8(e) == i ? e : 0;
}

} // namespace

void hookAllocDspChannel(Ctx& c) {
    callOriginal(c, "AllocDSPchannel__FUlUl");
    const u32 entry = c.r[3];
    if (!isRamAddress(entry) || gChannelTable.load() != 0) return;
    const u32 b = rd8(entry);
    if (b >= 64) return;
    // Steps back from the entry to entry 0: channel 3 at 80001030 gives a table at 80001000. The
    // first usable allocation settles it, and later calls return early.
    gChannelTable.store(entry - 16 * b);
    if (audioLogOn()) log("[audio] physical channel table at %08X", entry - 16 * b);
}

void hookOneShotPlay(Ctx& c, const char* original) {
    // Read before the original runs, because the call may overwrite r4.
    const u32 idAddr = c.r[4];
    const s32 id = isRamAddress(idAddr) ? static_cast<s32>(rd16(idAddr)) : -1;
    callOriginal(c, original);
    if (id == 0xFFFF || c.r[3] == 0) return;
    OneShots& o = oneShots();
    std::lock_guard<std::mutex> g(o.mu);
    // Keyed by the value the play returned in r3, which voiceProgramId looks up from the entry's
    // word at offset 8. A returned value that comes up again takes the newer id.
    o.ids[c.r[3]] = static_cast<u16>(id);
}

s32 voiceProgramId(u32 i) {
    const u32 table = gChannelTable.load();
    if (table == 0 || i >= kMaxVoices) return -1;
    const u32 e = ownEntry(table, i);
    if (!e) return -1;
    OneShots& o = oneShots();
    std::lock_guard<std::mutex> g(o.mu);
    auto it = o.ids.find(rd32(e + 8));
    return it == o.ids.end() ? -1 : it->second;
}

u32 voiceSequenceTrack(u32 i) {
    const u32 table = gChannelTable.load();
    if (table == 0 || i >= kMaxVoices) return 0;
    const u32 e = ownEntry(table, i);
    if (!e) return 0;
    const u32 owner = rd32(e + 8);
    if (!isRamAddress(owner)) return 0;
    const u32 parent = rd32(owner + 4);
    return isRamAddress(parent) ? parent - 216 : 0;
}

s32 voiceKind(u32 i) {
    const u32 table = gChannelTable.load();
    const u32 effects = gEffectSequence.load();
    if (effects == 0 || table == 0 || i >= kMaxVoices) return 0;
    u32 e = ownEntry(table, i);
    // When entry i does not carry the number i, the first of the 64 entries that does is taken.
    for (u32 k = 0; !e && k < 64; k++)
        if (rd8(table + 16 * k) == i) e = table + 16 * k;
    if (!e) return 0;
    const u32 owner = rd32(e + 8);
    if (!isRamAddress(owner)) return 0;
    const u32 parent = rd32(owner + 4);
    if (!isRamAddress(parent)) return 0;
    const u32 data = rd32(parent - 216);
    if (!isRamAddress(data)) return 0;
    return data == effects ? 2 : 1;
}

void noteSoundEffectSequence(u32 address, u32 size) {
    if (!isRamAddress(address)) return;
    const u32 first = firstSequenceSize();
    // The match is by size alone; 0 means the sequence list is empty.
    if (first == 0 || first != size) return;
    gEffectSequence.store(address);
    if (audioLogOn()) log("[audio] sound-effect sequence at %08X (%X bytes)", address, size);
}

namespace testing {
void resetVoiceClassification() {
    gChannelTable.store(0);
    gEffectSequence.store(0);
    OneShots& o = oneShots();
    std::lock_guard<std::mutex> g(o.mu);
    o.ids.clear();
}
} // namespace testing

} // namespace recomp
