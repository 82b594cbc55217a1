// The converted-map provider: the two map archives the retail game never loads (map 7, a longer
// statue hall, and map 8, a lantern hallway with old-layout JMP tables) served rebuilt from the
// player's disc: both get map 5's eyes model, map 8 gets every table in map 5's layout.
#include "recomp/unused2/converted_maps.h"

#include "recomp/core/file_providers.h"
#include "recomp/log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace recomp::unused2 {

namespace {

// Serves two map files from memory, each built when it is first opened. open matches the path and
// has buildConvertedMap read the wanted archive and map 5, change the parsed tree, and write and
// compress it again; size and read then answer from the stored bytes by handle. A failed build
// leaves the bytes empty, and open keeps returning -1 without another try. The archive and table
// functions work on what they are passed and touch none of this state, so they need no lock.
constexpr s32 kHandleBase = 0x4C000000;
constexpr const char* kEyesModel = "qmd_effect/k03-elem1_eyes/k03-elem1_eyes.bmd";
constexpr const char* kMap5 = "/Map/map5.szp";

struct ConvertedMap {
    const char* path;
    u32 map;
    std::vector<u8> bytes;
    bool attempted = false;
};

std::mutex gMu; // leaf lock; held across a rebuild so a second opener waits for it
ConvertedMap gMaps[2] = {{"/Map/map7.szp", 7, {}, false}, {"/Map/map8.szp", 8, {}, false}};
// A pointer so that resetConvertedMaps can put another reader in place of the disc.
rarc::Archive (*gReader)(const char*) = &readMapArchive;

u32 be32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }
void put32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// A float truncated toward zero into 32 bits: NaN gives 0, out-of-range values saturate.
s32 truncToInt(float f) {
    if (std::isnan(f)) return 0;
    // Casting a float outside the s32 range is undefined in C++, so those go first. 2147483648.0f
    // is one past the maximum and saturates, while -2147483648.0f fits exactly and reaches the
    // cast.
    if (f >= 2147483648.0f) return std::numeric_limits<s32>::max();
    if (f < -2147483648.0f) return std::numeric_limits<s32>::min();
    return static_cast<s32>(f);
}

// The old field of the same name, when it lies inside the old row (one that does not is missing).
const JmpField* oldField(const Jmp& old, u32 hash) {
    for (const JmpField& f : old.fields) {
        if (f.hash != hash) continue;
        // One byte is enough for a string because its copy is cut at the row's end. A number needs
        // its whole word: at offset 30 of a 32-byte row it would end at 34 and counts as missing.
        const u32 need = f.type == kJmpString ? 1 : 4;
        return u32{f.offset} + need <= old.rowSize ? &f : nullptr;
    }
    return nullptr;
}

// The bytes of every file in the archive.
u64 archiveBytes(const rarc::Archive& a) {
    u64 n = 0;
    for (const rarc::Node& node : a.nodes)
        for (const rarc::Entry& e : node.entries) n += e.data.size();
    return n;
}

// The size of a table rebuilt in the template's layout with that many rows, before its padding.
u64 rebuiltSize(const Jmp& tmpl, u32 rows) { return 16 + 12 * u64{tmpl.fields.size()} + u64{rows} * tmpl.rowSize; }

bool ours(s32 h) { return isConvertedMapHandle(h); }
// The handle's distance from the base is the index into gMaps, so callers check ours() first.
ConvertedMap& record(s32 h) { return gMaps[h - kHandleBase]; }

// Called with gMu held. The attempt is noted before any work, and the bytes are stored only once
// everything has succeeded, so each early return leaves them empty for open to see.
bool buildConvertedMap(ConvertedMap& m) {
    m.attempted = true;
    rarc::Archive target = gReader(m.path);
    rarc::Archive map5 = gReader(kMap5);
    if (target.nodes.empty() || map5.nodes.empty()) {
        log("[maps] %s: could not read the archives; serving the disc file", m.path);
        return false;
    }
    // Map 7 needs only the model; convertJmpTables grafts it for map 8 itself.
    const bool ok = m.map == 7 ? graftEyesModel(target, map5) : convertJmpTables(target, map5);
    if (!ok) {
        log("[maps] %s: unexpected archive contents; serving the disc file", m.path);
        return false;
    }
    std::vector<u8> archive = rarc::write(target);
    if (archive.empty()) {
        log("[maps] %s: unexpected archive contents; serving the disc file", m.path);
        return false;
    }
    m.bytes = rarc::wrapYay0(archive);
    log("[maps] %s served rebuilt (eyes model from map 5%s, %zu bytes)", m.path,
        m.map == 8 ? ", JMP tables converted" : "", m.bytes.size());
    return true;
}

s32 open(const char* path) {
    for (int i = 0; i < 2; i++) {
        ConvertedMap& m = gMaps[i];
        // Compared without the lock because the paths never change; only the bytes and the
        // attempted flag are guarded.
        if (std::strcmp(path, m.path) != 0) continue;
        std::lock_guard<std::mutex> g(gMu);
        if (!m.attempted) buildConvertedMap(m);
        return m.bytes.empty() ? -1 : kHandleBase + i;
    }
    return -1;
}

u32 size(s32 h) {
    if (!ours(h)) return 0;
    std::lock_guard<std::mutex> g(gMu);
    return static_cast<u32>(record(h).bytes.size());
}

s32 read(s32 h, void* dst, s32 length, s32 offset) {
    if (!ours(h)) return -1;
    std::lock_guard<std::mutex> g(gMu);
    const std::vector<u8>& b = record(h).bytes;
    return readServedBytes(b.data(), b.size(), dst, length, offset);
}

// The comma expression registers the four functions during static initialisation and then yields
// true for the flag.
[[maybe_unused]] const bool gInstalled =
    (setHostFileProvider(ProviderKind::ConvertedMaps, {&open, &ours, &size, &read}), true);

} // namespace

// A file that can't be read and one that fails to parse both give an archive without nodes, which
// is what buildConvertedMap tests for. The reset drops anything a failed parse had already filled
// in.
rarc::Archive readMapArchive(const char* path) {
    rarc::Archive a;
    const std::vector<u8> file = rarc::readDiscFile(path);
    if (file.empty()) return a;
    const std::vector<u8> raw = rarc::decompress(file);
    if (!rarc::parse(a, raw)) a = rarc::Archive{};
    return a;
}

bool graftEyesModel(rarc::Archive& target, const rarc::Archive& map5) {
    const rarc::Entry* source = rarc::find(map5, kEyesModel);
    if (!source || source->isDirectory) return false;
    const rarc::Entry* own = rarc::find(target, kEyesModel);
    // A model the target already has is kept, and that counts as success.
    if (own && !own->isDirectory) return true;
    rarc::addFile(target, kEyesModel, source->data);
    return true;
}

// Columns, their order and the row size come from tmpl; the values come from old, matched by field
// hash. old may be null or have fewer rows than asked for: the rows and fields it can't supply get
// 0 for numbers and a placeholder text for strings. tmpl.header must hold the 16-byte header and
// all its descriptors, as they are copied from it.
std::vector<u8> rebuildJmpTable(const Jmp& tmpl, const Jmp* old, u32 rows) {
    const u32 fieldCount = static_cast<u32>(tmpl.fields.size());
    // The header is four words, then 12 bytes per field, then the rows: with 10 fields the rows
    // start at 136.
    const u32 dataOffset = 16 + 12 * fieldCount;
    const u32 rowSize = tmpl.rowSize;
    std::vector<u8> out(rebuiltSize(tmpl, rows), 0);
    put32(out.data(), rows);
    put32(out.data() + 4, fieldCount);
    put32(out.data() + 8, dataOffset);
    put32(out.data() + 12, rowSize);
    // The template's descriptors byte for byte (its header may hold a gap after them).
    std::memcpy(out.data() + 16, tmpl.header.data() + 16, 12 * fieldCount);

    // What each template field takes from the old table is the same for every row: found once. Fields
    // that do not fit the row are left out (a string needs a byte, a number its word).
    struct Plan {
        const JmpField* field;
        const JmpField* old;
    };
    std::vector<Plan> plan;
    for (const JmpField& f : tmpl.fields) {
        const bool fits = f.type == kJmpString ? f.offset < rowSize : u32{f.offset} + 4 <= rowSize;
        if (fits) plan.push_back({&f, old ? oldField(*old, f.hash) : nullptr});
    }

    static const u32 createName = jmpFieldHash("create_name");
    for (u32 i = 0; i < rows; i++) {
        u8* row = out.data() + dataOffset + u64{i} * rowSize;
        const std::vector<u8>* oldRow = old && i < old->rows.size() ? &old->rows[i] : nullptr;
        for (const Plan& p : plan) {
            const JmpField& f = *p.field;
            const JmpField* of = oldRow ? p.old : nullptr;
            if (f.type == kJmpString) {
                const u32 limit = std::min<u32>(kJmpStringBytes, rowSize - f.offset);
                if (of && of->type == kJmpString) {
                    // Limited by the new field's room and by what is left of the old row after the
                    // field; bytes not copied stay zero from the fill.
                    const u32 n = std::min<u32>(limit, old->rowSize - of->offset);
                    std::memcpy(row + f.offset, oldRow->data() + of->offset, n);
                } else {
                    const char* text = f.hash == createName ? "----" : "(null)";
                    std::memcpy(row + f.offset, text, std::min<u32>(limit, static_cast<u32>(std::strlen(text)) + 1));
                }
                continue;
            }
            u8* word = row + f.offset;
            const u32 oldWord = of ? be32(oldRow->data() + of->offset) : 0;
            if (f.type == kJmpFloat) {
                // The buffer starts zeroed, so a missing float is already 0.0.
                if (!of) continue;
                if (of->type == kJmpFloat) {
                    put32(word, oldWord);
                } else {
                    // Kept to 0..31, since shifting a 32-bit value further is undefined.
                    const u32 shift = of->shift & 31;
                    u32 v = (oldWord & of->mask) >> shift;
                    const int bits = std::popcount(of->mask);
                    s32 sv;
                    // Sign-extends the packed value by the width of its mask. With mask 0xFF00,
                    // shift 8 and word 0xFE00, v is 0xFE and sign 0x80, giving 0x7E - 0x80 = -2,
                    // stored as -2.0. A full mask needs no extension, and an empty one would make
                    // the shift count -1.
                    if (bits > 0 && bits < 32) {
                        const u32 sign = 1u << (bits - 1);
                        sv = static_cast<s32>((v ^ sign) - sign);
                    } else {
                        sv = static_cast<s32>(v);
                    }
                    put32(word, std::bit_cast<u32>(static_cast<float>(sv)));
                }
                continue;
            }
            u32 value = 0;
            if (of && of->type == kJmpFloat) value = static_cast<u32>(truncToInt(std::bit_cast<float>(oldWord)));
            else if (of) value = (oldWord & of->mask) >> (of->shift & 31);
            const u32 w = be32(word);
            // Replaces only the bits under the mask, because fields can share a word and earlier
            // ones must survive. With w 0xFF, value 3, shift 8 and mask 0xFF00 the result is
            // 0x3FF. Value bits that land outside the mask are dropped.
            put32(word, ((w ^ (value << (f.shift & 31))) & f.mask) ^ w);
        }
    }
    // Pads with 0x40 to a multiple of 32: 196 bytes become 224.
    out.resize((out.size() + 31) / 32 * 32, 0x40);
    return out;
}

// The graft comes first and changes map8 at once, so after a false result map8 may be partly
// changed and should not be written out. buildConvertedMap drops its copy in that case.
bool convertJmpTables(rarc::Archive& map8, const rarc::Archive& map5) {
    if (!graftEyesModel(map8, map5)) return false;
    const rarc::Entry* tmplDir = rarc::find(map5, "jmp");
    if (!tmplDir || !tmplDir->isDirectory || tmplDir->node < 0 || static_cast<size_t>(tmplDir->node) >= map5.nodes.size())
        return false;

    auto parsed = [&](std::string_view path, Jmp& out) {
        const rarc::Entry* e = rarc::find(map8, path);
        return e && !e->isDirectory && readJmp(e->data, out);
    };
    Jmp probe;
    // These counts size the two sound tables below; a source table that is missing or unreadable
    // counts as 0 rows.
    const u32 polygonRows = parsed("jmp/polygoninfo", probe) ? static_cast<u32>(probe.rows.size()) : 0;
    const u32 groupRows = parsed("jmp/groupinfo", probe) ? static_cast<u32>(probe.rows.size()) : 0;

    // The rebuilt tables together may not outgrow the two archives they come from: a template's row size
    // times map 8's row count is otherwise unbounded (a 64 MiB row of a header-only template).
    const u64 budget = archiveBytes(map8) + archiveBytes(map5);
    u64 spent = 0;
    // Finished tables are gathered here first, because the old ones are still being read and
    // clearing the directory destroys them. A failure inside the loop therefore leaves map 8's
    // tables as they were.
    std::vector<std::pair<std::string, std::vector<u8>>> collected;
    for (const rarc::Entry& e : map5.nodes[static_cast<size_t>(tmplDir->node)].entries) {
        if (e.isDirectory) continue;
        Jmp tmpl;
        if (!readJmp(e.data, tmpl)) return false;
        const std::string path = "jmp/" + e.name;
        Jmp old;
        const bool hasOld = parsed(path, old);
        // With the same row size and the same descriptors the table already has the wanted layout
        // and its bytes are taken unchanged. Comparing the field counts first makes both compared
        // ranges equally long.
        if (hasOld && old.rowSize == tmpl.rowSize && old.fields.size() == tmpl.fields.size() &&
            std::equal(old.header.begin() + 16, old.header.begin() + 16 + 12 * old.fields.size(), tmpl.header.begin() + 16)) {
            collected.emplace_back(e.name, rarc::find(map8, path)->data);
            continue;
        }
        u32 rows = hasOld ? static_cast<u32>(old.rows.size()) : 0;
        // The sound tables get one row per row of groupinfo or polygoninfo, whatever their own old
        // count was; rows beyond the old ones are filled with defaults.
        if (e.name == "soundgroupinfo") rows = groupRows;
        if (e.name == "soundpolygoninfo") rows = polygonRows;
        // Added up before the table is built, so one that is too large is refused without being
        // allocated. Tables taken unchanged don't count.
        spent += rebuiltSize(tmpl, rows);
        if (spent > budget) {
            log("[maps] map 8 jmp/%s: %u rows of %u bytes would outgrow the archives (%llu bytes)", e.name.c_str(), rows,
                tmpl.rowSize, static_cast<unsigned long long>(budget));
            return false;
        }
        collected.emplace_back(e.name, rebuildJmpTable(tmpl, hasOld ? &old : nullptr, rows));
        log("[maps] map 8 jmp/%s: %s (%u entries)", e.name.c_str(), hasOld ? "converted to the retail layout" : "added",
            rows);
    }

    rarc::Entry* ownDir = rarc::find(map8, "jmp");
    if (!ownDir || !ownDir->isDirectory || ownDir->node < 0 || static_cast<size_t>(ownDir->node) >= map8.nodes.size())
        return false;
    // Removes everything in the directory, so a table that only map 8 has goes too and the result
    // holds just the files of map 5's directory.
    map8.nodes[static_cast<size_t>(ownDir->node)].entries.clear();
    for (auto& [name, bytes] : collected) rarc::addFile(map8, "jmp/" + name, std::move(bytes));
    return true;
}

namespace testing {
// A null reader brings the disc reader back. Clearing attempted makes the next open build again,
// even after an earlier failure.
void resetConvertedMaps(rarc::Archive (*reader)(const char*)) {
    std::lock_guard<std::mutex> g(gMu);
    gReader = reader ? reader : &readMapArchive;
    for (ConvertedMap& m : gMaps) {
        m.bytes.clear();
        m.attempted = false;
    }
}
} // namespace testing

} // namespace recomp::unused2
