// Reading, editing and writing JMP parameter tables.
#include "recomp/unused2/jmp_table.h"

#include "recomp/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace recomp::unused2 {

namespace {

// Converts a table between its big-endian file form and a Jmp that keeps the header and each row
// as raw bytes. Columns are found by the hash of their name, and the getters and setters work
// directly on a row's bytes, so writeJmp only has to join them. editJmpTable runs the full cycle
// on a table inside an archive: read, callback, write back. A setter whose column is missing, of
// another type or outside the row changes nothing.
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
// A row's own cost beside its bytes: its vector and the allocation behind it.
constexpr u64 kRowWork = sizeof(std::vector<u8>) + 32;

void put32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

} // namespace

// Up to three characters the result is just their bytes, so "ab" gives 0x6162; from the fourth on
// the remainder comes into play.
u32 jmpFieldHash(std::string_view name) {
    u32 h = 0;
    for (char ch : name) h = ((h << 8) | static_cast<u8>(ch)) % 0x1FFFFD9u;
    return h;
}

bool readJmp(std::span<const u8> file, Jmp& out) {
    if (file.size() < 16) return false;
    const u32 rows = be32(file.data());
    const u32 fieldCount = be32(file.data() + 4);
    const u32 dataOffset = be32(file.data() + 8);
    const u32 rowSize = be32(file.data() + 12);
    if (fieldCount > kJmpMaxFields || rowSize == 0) return false;
    // A 16-byte header and 12 bytes per descriptor: with three fields the rows can start at 52 at
    // the earliest.
    const u64 descEnd = 16 + 12ull * fieldCount;
    if (descEnd > file.size() || dataOffset < descEnd) return false;
    // In 64 bits, because the row count times the row size can exceed 32.
    if (u64{dataOffset} + u64{rows} * rowSize > file.size()) return false;
    // Each row is held on its own; tiny rows cost far more than their bytes, so the rows are
    // charged to the same work budget an archive's parse has.
    if (u64{rows} * (rowSize + kRowWork) > rarc::workBudget(file.size())) return false;
    // Reached only after every check, so a refused file leaves the caller's table as it was.
    out = Jmp{};
    out.dataOffset = dataOffset;
    out.rowSize = rowSize;
    for (u32 i = 0; i < fieldCount; i++) {
        const u8* d = file.data() + 16 + 12 * i;
        out.fields.push_back({be32(d), be32(d + 4), be16(d + 8), d[10], d[11]});
    }
    // Everything before the rows is kept verbatim, descriptors and any gap included, so that
    // writeJmp can reproduce it.
    out.header.assign(file.begin(), file.begin() + dataOffset);
    out.rows.reserve(rows);
    for (u32 i = 0; i < rows; i++) {
        const u8* r = file.data() + dataOffset + u64{i} * rowSize;
        out.rows.emplace_back(r, r + rowSize);
    }
    return true;
}

// Only the row count in the header is updated. The row size stays as read, so rows an editor adds
// must have that length. The end is padded with 0x40 to a multiple of 32: 100 bytes become 128.
std::vector<u8> writeJmp(const Jmp& t) {
    std::vector<u8> out = t.header;
    if (out.size() >= 4) put32(out.data(), static_cast<u32>(t.rows.size()));
    for (const std::vector<u8>& r : t.rows) out.insert(out.end(), r.begin(), r.end());
    while (out.size() % 32 != 0) out.push_back(0x40);
    return out;
}

void editJmpTable(rarc::Archive& archive, std::string_view path, const std::function<void(Jmp&)>& editor) {
    const std::string p(path);
    const rarc::Entry* e = rarc::find(archive, p);
    Jmp t;
    if (!e || e->isDirectory || !readJmp(e->data, t)) {
        log("[placements] %s: table missing", p.c_str());
        return;
    }
    const size_t before = t.rows.size();
    // The editor works on copies of the rows; the archive does not change until addFile.
    editor(t);
    const size_t after = t.rows.size();
    rarc::addFile(archive, p, writeJmp(t));
    log("[placements] %s: %zu -> %zu rows", p.c_str(), before, after);
}

const JmpField* findJmpField(const std::vector<JmpField>& fields, u32 rowSize, std::string_view name, u8 type) {
    const u32 h = jmpFieldHash(name);
    for (const JmpField& f : fields) {
        if (f.hash != h) continue;
        // Only the first descriptor of a column counts; one that does not fit the row is missing.
        const u32 need = f.type == kJmpString ? 1 : 4;
        if (f.type != type || u32{f.offset} + need > rowSize) return nullptr;
        return &f;
    }
    return nullptr;
}

std::string jmpString(const std::vector<JmpField>& fields, std::span<const u8> row, std::string_view name) {
    const JmpField* f = findJmpField(fields, static_cast<u32>(row.size()), name, kJmpString);
    if (!f) return {};
    // Cannot underflow: findJmpField has already checked that the offset lies inside the row. A
    // string that fills its room without a terminator ends there.
    const size_t room = std::min<size_t>(kJmpStringBytes, row.size() - f->offset);
    const u8* s = row.data() + f->offset;
    size_t n = 0;
    while (n < room && s[n] != 0) n++;
    return std::string(reinterpret_cast<const char*>(s), n);
}

void setJmpString(const std::vector<JmpField>& fields, std::span<u8> row, std::string_view name, std::string_view text) {
    const JmpField* f = findJmpField(fields, static_cast<u32>(row.size()), name, kJmpString);
    if (!f) return;
    const size_t room = std::min<size_t>(kJmpStringBytes, row.size() - f->offset);
    u8* s = row.data() + f->offset;
    // Clears the whole field first so that no tail of a longer old text remains.
    std::memset(s, 0, room);
    std::memcpy(s, text.data(), std::min({text.size(), size_t{kJmpStringBytes - 1}, room}));
}

namespace {
// Replaces only the bits under the mask, since several columns can share a word. With mask 0xFF00,
// shift 8 and value 0x12, the word 0xAABBCCDD becomes 0xAABB12DD.
void writeInt(const JmpField& f, std::span<u8> row, u32 value, bool clear) {
    u8* p = row.data() + f.offset;
    const u32 word = be32(p);
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift yields 0.
    const u32 shifted = f.shift < 32 ? value << f.shift : 0;
    put32(p, clear ? word & ~f.mask : (word & ~f.mask) | (shifted & f.mask));
}
} // namespace

void setJmpInt(const std::vector<JmpField>& fields, std::span<u8> row, std::string_view name, u32 value) {
    if (const JmpField* f = findJmpField(fields, static_cast<u32>(row.size()), name, kJmpInt)) writeInt(*f, row, value, false);
}

void clearJmpInt(const std::vector<JmpField>& fields, std::span<u8> row, std::string_view name) {
    if (const JmpField* f = findJmpField(fields, static_cast<u32>(row.size()), name, kJmpInt)) writeInt(*f, row, 0, true);
}

// Prefers a float column and falls back to an integer one of the same name, where 3.9 is stored as
// 3 and -3.9 as -3.
void setJmpField(const std::vector<JmpField>& fields, std::span<u8> row, std::string_view name, float value) {
    const u32 size = static_cast<u32>(row.size());
    if (const JmpField* f = findJmpField(fields, size, name, kJmpFloat)) {
        put32(row.data() + f->offset, bits32(value));
    } else if (const JmpField* i = findJmpField(fields, size, name, kJmpInt)) {
        // Truncated toward zero and saturated: NaN gives 0, out-of-range values the nearest end.
        s32 v = 0;
        if (std::isnan(value)) v = 0;
        else if (value >= 2147483648.0f) v = std::numeric_limits<s32>::max();
        else if (value <= -2147483648.0f) v = std::numeric_limits<s32>::min();
        else v = static_cast<s32>(value);
        writeInt(*i, row, static_cast<u32>(v), false);
    }
}

// The first match wins, and a null pathName accepts any path. The pointer refers into the table's
// rows, so adding or removing rows can invalidate it.
const std::vector<u8>* findJmpRow(const Jmp& t, std::string_view name, const char* pathName) {
    for (const std::vector<u8>& r : t.rows) {
        if (jmpString(t.fields, r, "name") != name) continue;
        if (pathName && jmpString(t.fields, r, "path_name") != pathName) continue;
        return &r;
    }
    return nullptr;
}

// Takes the first three words of the first row as raw bits, without consulting the descriptors.
bool readPathStart(const rarc::Archive& archive, std::string_view pathName, std::array<u32, 3>& out) {
    const rarc::Entry* e = rarc::find(archive, "path/" + std::string(pathName));
    if (!e || e->isDirectory || e->data.size() <= 15) return false;
    const u8* d = e->data.data();
    const u32 rows = be32(d), dataOffset = be32(d + 8), rowSize = be32(d + 12);
    if (rows == 0 || rowSize < 12 || u64{dataOffset} + rowSize > e->data.size()) return false;
    for (int i = 0; i < 3; i++) out[i] = be32(d + dataOffset + 4 * i);
    return true;
}

} // namespace recomp::unused2
