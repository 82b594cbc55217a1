// Turns the cross compiler's PowerPC ELF files into what the tests need: a DOL with
// its symbol map for a program linked at the console's addresses, and the table of
// callable functions that a qemu-side runner linked with them calls (the fuzzer's).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Throws on a read past the end, so a cut file ends in main's message and exit code 1. The sum is
// taken in size_t, where the constructor also works out its section header offsets.
uint32_t be32(const Bytes& b, size_t off) {
    if (off + 4 > b.size()) throw std::runtime_error("truncated ELF file");
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}
uint16_t be16(const Bytes& b, size_t off) {
    if (off + 2 > b.size()) throw std::runtime_error("truncated ELF file");
    return uint16_t(b[off] << 8 | b[off + 1]);
}
// Stores big-endian whatever the host's byte order. It does not grow the vector: the four bytes
// must already exist, as makeDol's 0x100-byte header does.
void put32(Bytes& b, size_t off, uint32_t v) {
    b[off] = uint8_t(v >> 24);
    b[off + 1] = uint8_t(v >> 16);
    b[off + 2] = uint8_t(v >> 8);
    b[off + 3] = uint8_t(v);
}

// One section header. While the constructor runs, name briefly holds the name's offset in the name
// table as decimal text.
struct ElfSection {
    std::string name;
    uint32_t type, flags, addr, offset, size, link;
};

// One symbol table entry. shndx indexes Elf::sections, but may also be 0 or a reserved value, so
// resolve it through sectionOf.
struct ElfSymbol {
    std::string name;
    uint32_t value, size;
    uint8_t bind, type;
    uint16_t shndx;
};

constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_NOBITS = 8;
constexpr uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2;
constexpr uint8_t STB_LOCAL = 0;

struct Elf {
    Bytes bytes;
    std::vector<ElfSection> sections;
    std::vector<ElfSymbol> symbols;

    explicit Elf(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        if (!f) throw std::runtime_error("cannot open " + path);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
        // 52 bytes is a whole ELF32 header, so the header reads below stay in range. Byte 4 is the
        // class (1 for 32-bit), byte 5 the byte order (2 for big-endian).
        if (bytes.size() < 52 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[4] != 1 || bytes[5] != 2)
            throw std::runtime_error(path + " is not a 32-bit big-endian ELF file");
        uint32_t shoff = be32(bytes, 32);
        uint16_t shentsize = be16(bytes, 46), shnum = be16(bytes, 48), shstrndx = be16(bytes, 50);
        for (uint16_t i = 0; i < shnum; i++) {
            size_t o = shoff + size_t(i) * shentsize;
            // The name table is itself a section and may come later, so the name's offset is
            // parked here as text and resolved once every header is read.
            sections.push_back({std::to_string(be32(bytes, o)), be32(bytes, o + 4), be32(bytes, o + 8),
                                be32(bytes, o + 12), be32(bytes, o + 16), be32(bytes, o + 20), be32(bytes, o + 24)});
        }
        // Also stops a file with no sections, as any index is then out of range.
        if (shstrndx >= sections.size()) throw std::runtime_error("bad section name table");
        for (auto& s : sections) s.name = str(sections[shstrndx].offset, uint32_t(std::stoul(s.name)));
        for (const auto& s : sections) {
            if (s.type != SHT_SYMTAB) continue;
            const ElfSection& strtab = sections.at(s.link);
            // A symbol entry takes 16 bytes: name offset, value, size, info, other, section index.
            // A partial entry at the end is dropped.
            for (uint32_t o = s.offset; o + 16 <= s.offset + s.size; o += 16) {
                // The high half is the binding, the low half the type: 0x12 is a global (1)
                // function (2).
                uint8_t info = bytes.at(o + 12);
                symbols.push_back({str(strtab.offset, be32(bytes, o)), be32(bytes, o + 4), be32(bytes, o + 8),
                                   uint8_t(info >> 4), uint8_t(info & 15), be16(bytes, o + 14)});
            }
        }
    }

    // Ends at the zero byte or at the end of the file; an offset past the file gives an empty
    // string.
    std::string str(uint32_t table, uint32_t off) const {
        std::string s;
        for (size_t i = size_t(table) + off; i < bytes.size() && bytes[i]; i++) s += char(bytes[i]);
        return s;
    }

    // Null for an undefined symbol (index 0) and for reserved indexes past the table, such as
    // 0xFFF1 for absolute symbols. The pointer is into sections, so it lasts no longer than this
    // Elf.
    const ElfSection* sectionOf(const ElfSymbol& sym) const {
        if (sym.shndx == 0 || sym.shndx >= sections.size()) return nullptr;
        return &sections[sym.shndx];
    }
};

bool isCode(const ElfSection& s) { return (s.flags & SHF_ALLOC) && (s.flags & SHF_EXECINSTR); }

// The symbol-map section name: the ELF name without its dot.
std::string mapSection(const ElfSection& s) {
    std::string n = s.name;
    // ".text" becomes "text"; makeDol's formats put the dot back.
    if (!n.empty() && n[0] == '.') n.erase(0, 1);
    return n;
}

void writeFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the condition so that the file is closed even after a short write;
    // buffered data may also fail only here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
}

// dol <elf> <out.dol> <out.map>
void makeDol(const std::string& elfPath, const std::string& dolPath, const std::string& mapPath) {
    Elf elf(elfPath);
    std::vector<const ElfSection*> text, data;
    // An inverted range: with no NOBITS section, bssHi stays below bssLo and the header's bss
    // words stay zero.
    uint32_t bssLo = 0xFFFFFFFF, bssHi = 0;
    for (const auto& s : elf.sections) {
        if (!(s.flags & SHF_ALLOC) || s.size == 0) continue;
        if (s.type == SHT_NOBITS) {
            // The DOL header holds a single bss range, so several sections merge into one span,
            // gaps between them included.
            bssLo = std::min(bssLo, s.addr);
            bssHi = std::max(bssHi, s.addr + s.size);
        } else if (s.type == SHT_PROGBITS) {
            (isCode(s) ? text : data).push_back(&s);
        }
    }
    // A DOL has 7 text and 11 data slots, the 18 that the runner's loadDol walks.
    if (text.empty() || text.size() > 7 || data.size() > 11) throw std::runtime_error("unexpected section layout");
    // Unused slots keep length 0, which loadDol skips.
    Bytes dol(0x100, 0);
    auto place = [&](int slot, const ElfSection* s) {
        // Rounds up to 32 bytes: a first section of 0x45 bytes at 0x100 ends at 0x145, so the next
        // starts at 0x160.
        size_t off = (dol.size() + 31) & ~size_t(31);
        dol.resize(off, 0);
        dol.insert(dol.end(), elf.bytes.begin() + s->offset, elf.bytes.begin() + s->offset + s->size);
        // Three tables of 18 words: file offsets, addresses, lengths. The first data section, slot
        // 7, fills 0x1C, 0x64 and 0xAC.
        put32(dol, size_t(4 * slot), uint32_t(off));
        put32(dol, size_t(0x48 + 4 * slot), s->addr);
        put32(dol, size_t(0x90 + 4 * slot), s->size);
    };
    for (size_t i = 0; i < text.size(); i++) place(int(i), text[i]);
    for (size_t i = 0; i < data.size(); i++) place(int(7 + i), data[i]);
    if (bssHi > bssLo) {
        put32(dol, 0xD8, bssLo);
        put32(dol, 0xDC, bssHi - bssLo);
    }
    writeFile(dolPath, dol.data(), dol.size());

    std::string map;
    char line[512];
    for (const auto& sym : elf.symbols) {
        const ElfSection* s = elf.sectionOf(sym);
        if (!s || !(s->flags & SHF_ALLOC) || sym.name.empty() || sym.name[0] == '.' || sym.name[0] == '$') continue;
        const char* type = nullptr;
        if (sym.type == STT_FUNC && isCode(*s)) type = "function";
        else if (sym.type == STT_OBJECT) type = "object";
        else if (sym.type == STT_NOTYPE && sym.bind != STB_LOCAL && isCode(*s)) type = "label";
        if (!type) continue;
        // loadMap in the runner and splitsFor in ppc_fixture_module.cpp scan these lines by their
        // exact spelling, so change them together.
        if (std::string(type) == "label")
            std::snprintf(line, sizeof line, "%s = .%s:0x%08X; // type:label scope:global\n", sym.name.c_str(),
                          mapSection(*s).c_str(), sym.value);
        else
            std::snprintf(line, sizeof line, "%s = .%s:0x%08X; // type:%s size:0x%X scope:%s\n", sym.name.c_str(),
                          mapSection(*s).c_str(), sym.value, type, sym.size,
                          sym.bind == STB_LOCAL ? "local" : "global");
        map += line;
    }
    writeFile(mapPath, map.data(), map.size());
}

// functable <out.c> <objects...>: every global code symbol of the relocatable
// objects, by name, for the runner that calls them under qemu.
void makeFuncTable(const std::string& outPath, const std::vector<std::string>& objects) {
    std::string decls, rows;
    for (const std::string& objPath : objects) {
        Elf elf(objPath);
        for (const auto& sym : elf.symbols) {
            const ElfSection* s = elf.sectionOf(sym);
            if (!s || !isCode(*s) || sym.bind == STB_LOCAL || sym.name.empty()) continue;
            if (sym.type != STT_FUNC && sym.type != STT_NOTYPE) continue;
            // Declared as a char array, a name yields its address without a prototype and fits
            // fx_fn's char* field.
            decls += "extern char " + sym.name + "[];\n";
            rows += "    {\"" + sym.name + "\", " + sym.name + "},\n";
        }
    }
    // The {0, 0} row ends the table, as its declaration gives no length.
    std::string text = "// Generated by ppc_fixture_tool.\n#include \"ppc_runner.h\"\n" + decls +
                       "const struct fx_fn fx_funcs[] = {\n" + rows + "    {0, 0},\n};\n";
    writeFile(outPath, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "dol" && argc == 5) makeDol(argv[2], argv[3], argv[4]);
        else if (cmd == "functable" && argc >= 4) makeFuncTable(argv[2], std::vector<std::string>(argv + 3, argv + argc));
        else {
            std::fprintf(stderr, "usage: ppc_fixture_tool dol <elf> <out.dol> <out.map>\n"
                                 "       ppc_fixture_tool functable <out.c> <objects...>\n");
            return 2;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ppc_fixture_tool: %s\n", e.what());
        return 1;
    }
}
