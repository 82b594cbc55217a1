// Rebuilding "/Map/map2.szp" and "/Map/map3.szp": the option tests and keys, the placement,
// Zipwraith, observer, treasure and generator editors, and the Yay0 recompression.
#include "recomp/unused2/map_rebuild.h"

#include "port/settings/settings.h"
#include "recomp/log.h"
#include "recomp/unused2/jmp_table.h"

#include <cstdio>
#include <cstdlib>

namespace recomp::unused2 {

namespace {

// The variable can only switch an option on: with it set to "0" or empty, a setting that is true
// still wins. It is looked up on each call, so the key functions follow the settings as they stand
// at that moment.
bool envOrSetting(const char* env, bool setting) {
    const char* v = std::getenv(env);
    if (v && v[0] != '\0' && v[0] != '0') return true;
    return setting;
}

enum class Table { Character, Enemy };

struct Placement {
    // The table and the two template columns select the row to copy; the remaining columns are
    // written over the copy.
    Table table;
    const char* templateName;
    const char* templatePath; // null: any
    const char* name;
    const char* path;
    u32 room;
};

// Rows are appended in this order. The template search returns the first match and copies go to
// the end, so the archive's own rows stay the templates even where a copy has the same name, as
// "quendo3" does.
constexpr Placement kPlacements[] = {
    {Table::Character, "carvish", nullptr, "carvish", "carvish_01", 1},
    {Table::Enemy, "drom", "drom_16_1", "drom", "drom_23_1", 23},
    {Table::Enemy, "drom", "drom_16_1", "drom", "drom_23_2", 23},
    {Table::Enemy, "welka1", nullptr, "welka1", "welka_8_1", 8},
    {Table::Enemy, "fenri1", nullptr, "fenri1", "poo_60_1", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo3", "quendo_60_4", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo4", "quendo_60_5", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo5", "quendo_60_6", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo6", "quendo_60_7", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo7", "quendo_60_8", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo8", "quendo_60_9", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo3", "quendo_60_10", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo4", "quendo_60_11", 60},
    {Table::Enemy, "quendo3", "quendo_60_1", "quendo5", "quendo_60_12", 60},
};

struct Zipwraith {
    const char* name;
    u32 room;
    float x, y, z;
    u32 treasure[6]; // coin, bill, gold, sapphire, emerald, ruby
};

constexpr Zipwraith kZipwraiths[] = {
    {"brivvo16", 4, 3060, 150, -460, {20, 10, 2, 0, 0, 0}},
    {"brivvo17", 10, 1940, 150, -2440, {20, 5, 0, 1, 0, 0}},
    {"brivvo18", 13, -180, 150, -3260, {20, 5, 0, 0, 1, 0}},
    {"brivvo19", 27, 1650, 920, -660, {20, 5, 0, 0, 0, 1}},
    {"brivvo20", 40, 2000, 700, -3630, {20, 30, 0, 0, 0, 0}},
};
// Same order as Zipwraith::treasure, since addTreasures pairs the two by index: brivvo16's {20,
// 10, 2, 0, 0, 0} becomes coin 20, bill 10, gold 2 and 0 for the rest.
constexpr const char* kTreasureFields[6] = {"coin", "bill", "gold", "sapphire", "emerald", "ruby"};

// Room 4 gives "4_99". The longest u32 has 10 digits, so the text and its terminator take at most
// 14 of the 16 bytes.
std::string roomTag(u32 room) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u_99", room);
    return buf;
}

void setPosition(const Jmp& t, std::vector<u8>& row, float x, float y, float z) {
    setJmpField(t.fields, row, "pos_x", x);
    setJmpField(t.fields, row, "pos_y", y);
    setJmpField(t.fields, row, "pos_z", z);
}

// Each placement stands alone: one without its template row or its path is logged and skipped, and
// the others are still added.
void placeGhosts(const rarc::Archive& archive, Jmp& t, Table which) {
    for (const Placement& p : kPlacements) {
        if (p.table != which) continue;
        // Looked up again for each placement, because the push_back at the end of the loop may
        // move the rows and leave an older pointer dangling.
        const std::vector<u8>* tpl = findJmpRow(t, p.templateName, p.templatePath);
        std::array<u32, 3> start{};
        if (!tpl || !readPathStart(archive, p.path, start)) {
            log("[placements] %s on %s: template or path missing", p.name, p.path);
            continue;
        }
        std::vector<u8> row = *tpl;
        setJmpString(t.fields, row, "name", p.name);
        setJmpString(t.fields, row, "path_name", p.path);
        setJmpString(t.fields, row, "create_name", "----");
        setJmpString(t.fields, row, "access_name", "(null)");
        // The ghost stands at the first point of its own path, not where the template stood.
        setPosition(t, row, flt(start[0]), flt(start[1]), flt(start[2]));
        setJmpInt(t.fields, row, "room_no", p.room);
        // Cleared so that the copy does not inherit the template's flag values.
        clearJmpInt(t.fields, row, "appear_flag");
        clearJmpInt(t.fields, row, "disappear_flag");
        t.rows.push_back(std::move(row));
    }
}

// Without a "brivvo1" row nothing is added. Columns not set here keep that row's values in all
// five copies.
void addZipwraiths(Jmp& t) {
    const std::vector<u8>* tpl = findJmpRow(t, "brivvo1", nullptr);
    if (!tpl) return;
    // A copy, not a reference: the first push_back may reallocate the rows and invalidate tpl.
    const std::vector<u8> base = *tpl;
    for (const Zipwraith& z : kZipwraiths) {
        std::vector<u8> row = base;
        setJmpString(t.fields, row, "name", z.name);
        // The same tag goes into string_arg0 of the observer row that addObservers makes for this
        // room, so the two must be built by the same function.
        setJmpString(t.fields, row, "create_name", roomTag(z.room));
        setJmpString(t.fields, row, "access_name", roomTag(z.room));
        setPosition(t, row, z.x, z.y, z.z);
        setJmpInt(t.fields, row, "room_no", z.room);
        t.rows.push_back(std::move(row));
    }
}

void addObservers(Jmp& t) {
    // The template is the row tagged for room 14. The loop has no break, so a later match replaces
    // an earlier one.
    const std::vector<u8>* tpl = nullptr;
    for (const std::vector<u8>& r : t.rows)
        if (jmpString(t.fields, r, "string_arg0") == "14_99") tpl = &r; // the last one
    if (!tpl) {
        log("[placements] observerinfo: no Zipwraith observer to copy");
        return;
    }
    // Copied before the rows grow, since tpl points into them.
    const std::vector<u8> base = *tpl;
    for (const Zipwraith& z : kZipwraiths) {
        std::vector<u8> row = base;
        setJmpString(t.fields, row, "string_arg0", roomTag(z.room));
        setPosition(t, row, z.x, z.y, z.z);
        setJmpInt(t.fields, row, "room_no", z.room);
        t.rows.push_back(std::move(row));
    }
}

// The table's first row serves as the template; only its name and the six treasure columns are
// replaced.
void addTreasures(Jmp& t) {
    if (t.rows.empty()) return;
    const std::vector<u8> base = t.rows.front();
    for (const Zipwraith& z : kZipwraiths) {
        std::vector<u8> row = base;
        setJmpString(t.fields, row, "name", z.name);
        for (int i = 0; i < 6; i++) setJmpInt(t.fields, row, kTreasureFields[i], z.treasure[i]);
        t.rows.push_back(std::move(row));
    }
}

void addGenerators(const rarc::Archive& archive, Jmp& t) {
    std::array<u32, 3> start{};
    // Three template rows and the path's start are both needed; otherwise the table stays as it
    // is.
    if (t.rows.size() < 3 || !readPathStart(archive, "mg_path", start)) return;
    for (int i = 0; i < 3; i++) {
        // Copies one of the first three rows by value, so the push_back below cannot invalidate it
        // and the new rows are never used as templates.
        std::vector<u8> row = t.rows[static_cast<size_t>(i)];
        setJmpString(t.fields, row, "path_name", "mg_path");
        // The three generators are spread along x at 0, 60 and 120 units from the start of the
        // path, with the same y and z.
        setPosition(t, row, flt(start[0]) + 60.0f * static_cast<float>(i), flt(start[1]), flt(start[2]));
        t.rows.push_back(std::move(row));
    }
}

// Reads, decompresses and parses a disc archive; false when it is missing or not an archive.
bool readArchive(const char* path, rarc::Archive& archive) {
    const std::vector<u8> disc = rarc::readDiscFile(path);
    if (disc.empty()) return false;
    return rarc::parse(archive, rarc::decompress(disc));
}

} // namespace

bool ghostPlacementsOn() { return envOrSetting("TK_GHOST_PLACEMENTS", port::settings().unused2.ghost_placements); }
bool extraZipwraithsOn() { return envOrSetting("TK_EXTRA_SPIRITS", port::settings().unused2.extra_zipwraiths); }
bool pinkMiceOn() { return envOrSetting("TK_PINK_MICE", port::settings().unused2.pink_mice); }
bool blueShroudlingsOn() { return envOrSetting("TK_BLUE_SHROUDLINGS", port::settings().unused2.blue_shroudlings); }

// The bit values must match the tests in buildMapArchive2ForKey: 1 is ghosts, 2 is Zipwraiths, 3
// both. With 0 the file provider does not serve a rebuilt file.
u32 mapArchive2Key() { return (ghostPlacementsOn() ? 1u : 0u) + (extraZipwraithsOn() ? 2u : 0u); }
u32 mapArchive3Key() { return ghostPlacementsOn() ? 1u : 0u; }

// jmp/enemyinfo may be edited twice. Each edit is stored back before the next one opens the table,
// so the Zipwraith rows follow the ghost rows and neither edit loses the other's.
void editMapArchive2(rarc::Archive& a, bool ghosts, bool zipwraiths) {
    if (ghosts) {
        editJmpTable(a, "jmp/characterinfo", [&](Jmp& t) { placeGhosts(a, t, Table::Character); });
        editJmpTable(a, "jmp/enemyinfo", [&](Jmp& t) { placeGhosts(a, t, Table::Enemy); });
    }
    if (zipwraiths) {
        editJmpTable(a, "jmp/enemyinfo", addZipwraiths);
        editJmpTable(a, "jmp/observerinfo", addObservers);
        editJmpTable(a, "jmp/brivvotable", addTreasures);
    }
}

void editMapArchive3(rarc::Archive& a) {
    editJmpTable(a, "jmp/generatorinfo", [&](Jmp& t) { addGenerators(a, t); });
}

std::vector<u8> buildMapArchive2ForKey(u32 key) {
    rarc::Archive a;
    if (!readArchive("/Map/map2.szp", a)) return {};
    // The options come from the key alone, so the bytes match the key they are cached under even
    // if a setting changes during the build.
    editMapArchive2(a, (key & 1) != 0, (key & 2) != 0);
    const std::vector<u8> raw = rarc::write(a);
    // An empty result means failure to the provider, which then declines the open.
    if (raw.empty()) return {};
    std::vector<u8> out = compressYay0(raw);
    log("[placements] map2 rebuilt: %zu bytes raw, %zu compressed", raw.size(), out.size());
    return out;
}

// The key is not needed: this archive depends on one option, and the provider asks for a build
// only when the key is not 0.
std::vector<u8> buildMapArchive3ForKey(u32) {
    rarc::Archive a;
    if (!readArchive("/Map/map3.szp", a)) return {};
    editMapArchive3(a);
    const std::vector<u8> raw = rarc::write(a);
    if (raw.empty()) return {};
    return compressYay0(raw);
}

std::vector<u8> compressYay0(std::span<const u8> bytes) {
    std::vector<u8> out = rarc::encodeYay0(bytes);
    // Rounds up to the next multiple of 32: 100 bytes become 128, while 64 stay 64. An empty
    // stream stays empty, so callers can still recognise a failure.
    if (!out.empty()) out.resize((out.size() + 31) & ~size_t{31}, 0);
    return out;
}

} // namespace recomp::unused2
