// Parsing of the per-release version map and of the hook list with its release tags.
#include "recompiler/release_texts.h"

#include <cstdlib>

#include "recompiler/text.h"

namespace tkrc::detail {

// Turns two line-based texts into tables keyed by guest address or symbol name. Both parsers trim
// each line, skip blank and '#' lines, and silently drop a line that does not fit the grammar. The
// version map splits at the first two spaces and leaves the rest, inner spaces included, as the
// unit; a later line for the same address replaces the earlier one. The hook list turns the game
// ID into one tag bit and keeps the lines whose tags contain it.
VersionMap parseVersionMap(std::string_view text) {
    VersionMap map;
    for (std::string_view raw : splitLines(text)) {
        std::string_view line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t sp1 = line.find(' ');
        if (sp1 == std::string_view::npos) continue;
        size_t sp2 = line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) continue;
        uint32_t addr;
        if (!parseHex(line.substr(0, sp1), addr)) continue;
        map[addr] = {std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)), std::string(trim(line.substr(sp2 + 1)))};
    }
    return map;
}

namespace {

enum : unsigned { kTagUs = 1, kTagPal = 2, kTagJp = 4 };

// Unknown words are ignored, so a line whose extra words are all unknown counts as untagged.
unsigned tagsOf(const std::vector<std::string_view>& words, size_t first) {
    unsigned tags = 0;
    for (size_t i = first; i < words.size(); i++) {
        if (words[i] == "us") tags |= kTagUs;
        else if (words[i] == "pal") tags |= kTagPal;
        else if (words[i] == "jp") tags |= kTagJp;
    }
    return tags;
}

// An untagged line belongs to the US release only.
bool applies(unsigned tags, unsigned release) { return (tags ? tags : unsigned(kTagUs)) & release; }

}  // namespace

HookList parseHookList(std::string_view text, std::string_view version) {
    // An ID other than these two selects the US release.
    unsigned release = version == "GTKP52" ? kTagPal : version == "GTKJ52" ? kTagJp : kTagUs;
    HookList list;
    for (std::string_view raw : splitLines(text)) {
        std::string_view line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string_view> words = splitWords(line);
        if (words[0] == "patch") {
            // Tags follow the id, address and instruction. On a shorter line tagsOf's loop does
            // not run, so the size test may come second.
            if (!applies(tagsOf(words, 4), release) || words.size() < 4) continue;
            uint32_t addr, insn;
            if (!parseHex(words[2], addr) || !parseHex(words[3], insn)) continue;
            std::string id(words[1]);
            list.patches[addr].push_back({uint32_t(std::strtoul(id.c_str(), nullptr, 10)), insn});
        } else if (applies(tagsOf(words, 1), release)) {
            list.hooks.insert(std::string(words[0]));
        }
    }
    return list;
}

}  // namespace tkrc::detail
