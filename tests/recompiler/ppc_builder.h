// Instruction encoders and a DOL builder for recompiler tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rctest {

using u32 = uint32_t;

// Masking the immediate lets a negative value fit its 16 bits: li(3, -1) gives 0x3860FFFF.
// Register numbers are not masked, so they must stay within 0 to 31.
constexpr u32 D(u32 op, u32 d, u32 a, u32 imm) { return op << 26 | d << 21 | a << 16 | (imm & 0xFFFF); }
constexpr u32 li(u32 d, int v) { return D(14, d, 0, u32(v)); }
constexpr u32 lis(u32 d, u32 v) { return D(15, d, 0, v); }
constexpr u32 addi(u32 d, u32 a, int v) { return D(14, d, a, u32(v)); }
constexpr u32 addis(u32 d, u32 a, u32 v) { return D(15, d, a, v); }
// The source register goes in the first register field here and the target in the second, the
// reverse of addi.
constexpr u32 ori(u32 a, u32 s, u32 v) { return D(24, s, a, v); }
// The condition field fills the top three of five bits; the low bits stay 0, which selects a
// 32-bit compare.
constexpr u32 cmplwi(u32 f, u32 a, u32 v) { return D(10, f << 2, a, v); }
// The distance wraps as unsigned, so backward branches work: 0x80003010 to 0x80003000 encodes
// 0x03FFFFF0. Range is not checked.
constexpr u32 b(u32 from, u32 to, bool link = false) { return 18u << 26 | ((to - from) & 0x03FFFFFC) | (link ? 1 : 0); }
constexpr u32 bl(u32 from, u32 to) { return b(from, to, true); }
constexpr u32 bc(u32 bo, u32 bi, u32 from, u32 to, bool link = false) {
    return 16u << 26 | bo << 21 | bi << 16 | ((to - from) & 0xFFFC) | (link ? 1 : 0);
}
constexpr u32 xl(u32 bo, u32 bi, u32 xo, bool link = false) { return 19u << 26 | bo << 21 | bi << 16 | xo << 1 | (link ? 1 : 0); }
constexpr u32 blr() { return xl(20, 0, 16); }
constexpr u32 bctr() { return xl(20, 0, 528); }
constexpr u32 bctrl() { return xl(20, 0, 528, true); }
constexpr u32 nop() { return ori(0, 0, 0); }

struct Section {
    u32 addr;
    std::vector<u32> words;
    bool text = true;
};

// A main.dol whose sections hold the given words, text sections in the text slots.
inline std::vector<uint8_t> makeDol(const std::vector<Section>& sections) {
    // The zeroed header leaves unused slots with size 0.
    std::vector<uint8_t> dol(0x100, 0);
    auto put = [&](size_t off, u32 v) {
        for (int i = 0; i < 4; i++) dol[off + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    // Slots 0 to 6 are text and 7 to 17 data, so callers may pass at most seven text and eleven
    // data sections.
    int textSlot = 0, dataSlot = 7;
    for (const Section& s : sections) {
        int slot = s.text ? textSlot++ : dataSlot++;
        // Taken before the words are appended, so it is the section's start in the file.
        u32 off = u32(dol.size());
        put(size_t(4 * slot), off);
        put(size_t(0x48 + 4 * slot), s.addr);
        put(size_t(0x90 + 4 * slot), u32(s.words.size() * 4));
        for (u32 w : s.words) {
            dol.resize(dol.size() + 4);
            put(dol.size() - 4, w);
        }
    }
    return dol;
}

// One symbol-map line.
inline std::string sym(const std::string& name, u32 addr, u32 size, const std::string& type = "function",
                       const std::string& section = "text") {
    char buf[256];
    // A label line carries no size, so the size argument is ignored.
    if (type == "label")
        std::snprintf(buf, sizeof buf, "%s = .%s:0x%08X; // type:label scope:global\n", name.c_str(), section.c_str(), addr);
    else
        std::snprintf(buf, sizeof buf, "%s = .%s:0x%08X; // type:%s size:0x%X scope:global\n", name.c_str(),
                      section.c_str(), addr, type.c_str(), size);
    return buf;
}

}  // namespace rctest
