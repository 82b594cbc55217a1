// The sequence list of the audio library's init file (/AudioRes/SnvInit.aaf).
#include "recomp/audio/jukebox.h"

#include "recomp/archives/rarc.h"
#include "recomp/log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace recomp {

namespace {

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

struct List {
    std::once_flag once; // the menu and the guest thread both reach the first load
    std::vector<JukeboxSequence> entries;
    std::atomic<u64> generation{0};
};
List& list() {
    static List* l = new List;
    return *l;
}

} // namespace

std::vector<JukeboxSequence> parseSequenceList(std::span<const u8> f) {
    std::vector<JukeboxSequence> out;
    size_t at = f.size();
    for (size_t i = 0; i + 32 <= f.size(); i += 4)
        if (std::memcmp(f.data() + i, "BARC----", 8) == 0) {
            at = i;
            break;
        }
    if (at == f.size()) return out;
    // The declared count is the file's word: only entries that lie whole in the file are read.
    const u32 count = be32(f.data() + at + 12);
    const size_t fit = (f.size() - at - 32) / 32;
    const size_t n = std::min<size_t>(count, fit);
    out.reserve(n);
    // An entry's sameAs is the first entry with its data offset; a modded init file may hold hundreds
    // of thousands of entries, so that entry is looked up, not searched for.
    std::unordered_map<u32, int> firstWithOffset;
    firstWithOffset.reserve(n);
    for (size_t k = 0; k < n; k++) {
        const size_t e = at + 32 + k * 32;
        JukeboxSequence s;
        s.id = static_cast<int>(k);
        const char* name = reinterpret_cast<const char*>(f.data() + e);
        s.name.assign(name, strnlen(name, 14));
        s.offset = be32(f.data() + e + 24);
        s.size = be32(f.data() + e + 28);
        const auto [first, isNew] = firstWithOffset.try_emplace(s.offset, s.id);
        if (!isNew) s.sameAs = first->second;
        out.push_back(std::move(s));
    }
    return out;
}

const std::vector<JukeboxSequence>& jukeboxLoadSequences() {
    List& l = list();
    std::call_once(l.once, [&l] {
        std::vector<u8> bytes = rarc::readDiscFile("/AudioRes/SnvInit.aaf");
        l.entries = parseSequenceList(bytes);
        l.generation++;
        log("[jukebox] %zu sequences in SnvInit.aaf", l.entries.size());
    });
    return l.entries;
}

u64 jukeboxListGeneration() {
    jukeboxLoadSequences();
    return list().generation.load();
}

u32 firstSequenceSize() {
    const auto& s = jukeboxLoadSequences();
    return s.empty() ? 0 : s.front().size;
}

namespace testing {
void setSequences(std::vector<JukeboxSequence> entries) {
    List& l = list();
    std::call_once(l.once, [] {});
    l.entries = std::move(entries);
    l.generation++;
}
} // namespace testing

} // namespace recomp
