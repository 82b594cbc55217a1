// The lamps and chandeliers of the current map and its rooms' light colours, read once per map from
// the map archive's parameter tables on the player's disc; the game's room light and visibility state.
#include "recomp/world_lights/world_lights.h"

#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/archives/rarc.h"
#include "recomp/core/guest_calls.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace recomp {

namespace {

// A table on the disc is outside input: every offset is computed in 64 bits and every read is
// checked against the table's bytes.
struct JmpTable {
    std::span<const u8> bytes;
    u32 rows = 0, fields = 0;
    u64 rowOffset = 0, rowSize = 0;

    // The header is four big-endian words. word returns 0 for a read past the end, so a table cut
    // short in its header gets zero counts or offsets instead of failing.
    explicit JmpTable(std::span<const u8> b) : bytes(b) {
        rows = word(0);
        fields = word(4);
        rowOffset = word(8);
        rowSize = word(12);
    }
    u32 word(u64 at) const {
        // Subtracting from the size, once at is known not to exceed it, avoids the wrap that at +
        // 4 could have.
        if (at > bytes.size() || bytes.size() - at < 4) return 0;
        return u32{bytes[at]} << 24 | u32{bytes[at + 1]} << 16 | u32{bytes[at + 2]} << 8 | bytes[at + 3];
    }
    u64 rowAt(u32 i) const { return rowOffset + u64{i} * rowSize; }
    // Cuts the field out of a whole word: with mask 0x0000FF00 and shift 8, the word 0x12345678
    // gives 0x56. The shift is held to 0-31 because a larger one is undefined for a u32.
    u32 value(u32 row, const JmpField& f) const {
        if (f.offset == 0xFFFFFFFF) return 0;
        return (word(rowAt(row) + f.offset) & f.mask) >> (f.shift & 31);
    }
    // Uses the whole word, without mask or shift. The absent value covers only a missing column; a
    // row past the table's end still reads as the word 0.
    float number(u32 row, const JmpField& f, float absent) const {
        return f.offset == 0xFFFFFFFF ? absent : flt(word(rowAt(row) + f.offset));
    }
    std::string text(u32 row, const JmpField& f) const {
        std::string out;
        if (f.offset == 0xFFFFFFFF) return out;
        for (u64 at = rowAt(row) + f.offset; at < bytes.size() && out.size() < 32 && bytes[at]; at++)
            out += static_cast<char>(bytes[at]);
        return out;
    }
};

// Appends one lamp per matching row. Objects must be named exactly "chandelier", while furniture
// is matched by the prefixes in classifyLamp.
void readLamps(std::span<const u8> bytes, const char* nameField, bool objects, std::vector<MapLamp>& lamps) {
    if (bytes.size() < 16) return;
    const JmpTable t(bytes);
    const JmpField name = jmpField(bytes, nameField), px = jmpField(bytes, "pos_x"), py = jmpField(bytes, "pos_y"),
                   pz = jmpField(bytes, "pos_z");
    const u32 rows = std::min(t.rows, 4000u);
    for (u32 i = 0; i < rows; i++) {
        bool chandelier = false;
        if (objects) {
            if (name.offset == 0xFFFFFFFF || t.text(i, name) != "chandelier") continue;
            chandelier = true;
        } else if (!classifyLamp(t.text(i, name), chandelier)) {
            continue;
        }
        MapLamp lamp{};
        lamp.position[0] = t.number(i, px, 0);
        // The light is shifted from the model's origin: for pos_y 300 an object chandelier gets
        // 260, a furniture chandelier 240 and any other lamp 390.
        lamp.position[1] = t.number(i, py, 0) + (objects || chandelier ? (objects ? -40.0f : -60.0f) : 90.0f);
        lamp.position[2] = t.number(i, pz, 0);
        lamp.chandelier = chandelier;
        // The id uses the row index, so skipped rows leave gaps. With at most 4000 rows, the two
        // tables' id ranges can't overlap.
        lamp.id = (objects ? 0x57100000u : 0x57200000u) + i;
        // The room is looked up from the shifted position, so all three coordinates must be set
        // first.
        lamp.room = roomContaining(lamp.position);
        lamps.push_back(lamp);
    }
}

} // namespace

// The cast to u8 keeps characters above 0x7F from sign-extending over the earlier ones. Names of
// up to three characters stay below the modulus, so "abc" hashes to 0x616263.
u32 jmpHash(const char* name) {
    u32 h = 0;
    for (const char* p = name; *p; p++) h = ((h << 8) | static_cast<u8>(*p)) % 33554393u;
    return h;
}

// Columns are matched by hash alone and the first match wins. A missing column returns the default
// offset 0xFFFFFFFF, which a real one can't have, since offsets are stored in 16 bits.
JmpField jmpField(std::span<const u8> table, const char* name) {
    const JmpTable t(table);
    const u32 n = std::min(t.fields, 64u);
    const u32 hash = jmpHash(name);
    for (u32 i = 0; i < n; i++) {
        // Descriptors of 12 bytes follow the 16-byte header, so the third one starts at 40.
        const u64 d = 16 + u64{i} * 12;
        if (d + 12 > table.size()) break;
        if (t.word(d) != hash) continue;
        JmpField f;
        f.mask = t.word(d + 4);
        f.offset = u32{table[d + 8]} << 8 | table[d + 9];
        f.shift = table[d + 10];
        f.type = table[d + 11];
        return f;
    }
    return {};
}

// Resets the output first, so it is also defined when the result is false. "o_syan1" gives a
// chandelier, "a_light" a plain lamp.
bool classifyLamp(const std::string& model, bool& chandelier) {
    chandelier = false;
    for (const char* p : {"syan", "o_syan", "osyan", "shan"})
        if (model.starts_with(p)) return chandelier = true;
    for (const char* p : {"a_lamp", "lamp", "a_ligh", "a_lump"})
        if (model.starts_with(p)) return true;
    return false;
}

void parseMapTables(std::span<const u8> objinfo, std::span<const u8> furniture, std::span<const u8> roominfo,
                    std::vector<MapLamp>& lamps, std::unordered_map<s32, u32>& colours) {
    readLamps(objinfo, "name", true, lamps);
    readLamps(furniture, "dmd_name", false, lamps);
    if (roominfo.size() < 16) return;
    const JmpTable t(roominfo);
    const JmpField no = jmpField(roominfo, "RoomNo"), r = jmpField(roominfo, "LightColorR"),
                   g = jmpField(roominfo, "LightColorG"), b = jmpField(roominfo, "LightColorB");
    const u32 rows = std::min(t.rows, 200u);
    for (u32 i = 0; i < rows; i++) {
        // Without a RoomNo column every row lands on key -1. Rows that share a key overwrite each
        // other, and the last one stays.
        const s32 room = no.offset == 0xFFFFFFFF ? -1 : static_cast<s32>(t.value(i, no));
        auto channel = [&](const JmpField& f) { return f.offset == 0xFFFFFFFF ? 255u : t.value(i, f) & 0xFF; };
        // Packed as 0xRRGGBB: 255, 128, 0 becomes 0xFF8000. A missing channel column counts as
        // 255.
        colours[room] = channel(r) << 16 | channel(g) << 8 | channel(b);
    }
}

void loadMapLamps() {
    WorldLightState& s = worldLightState();
    const s32 map = static_cast<s32>(rd32(lighting::addr(lighting::kCurrentMap)));
    if (map == s.lampMap) return;
    // Leaves before lampMap changes, so a later call tries this map again.
    if (rd32(lighting::addr(lighting::kRoomBoundsWord)) == 0) return;
    // Recorded before the disc is read: if the archive can't be loaded, the map keeps empty lists
    // and isn't read again on each call.
    s.lampMap = map;
    s.lamps.clear();
    s.roomColours.clear();
    // The unsigned cast rejects negative map numbers along with those above 20.
    if (static_cast<u32>(map) > 20) return;
    const std::string path = "/Map/map" + std::to_string(map) + ".szp";
    const std::vector<u8> file = rarc::readDiscFile(path.c_str());
    rarc::Archive archive;
    if (file.empty() || !rarc::parse(archive, rarc::decompress(file))) return;
    // A missing entry or a directory becomes an empty span, which parseMapTables takes as no
    // table. It copies out what it needs, so no span has to outlive the archive.
    auto member = [&](const char* name) -> std::span<const u8> {
        const rarc::Entry* e = rarc::find(archive, name);
        if (!e || e->isDirectory) return {};
        return e->data;
    };
    parseMapTables(member("jmp/objinfo"), member("jmp/furnitureinfo"), member("jmp/roominfo"), s.lamps, s.roomColours);
    if (s.logLevel >= 1)
        log("[worldlight] map %d lamps: %zu, %zu room colors\n", map, s.lamps.size(), s.roomColours.size());
}

bool roomLit(u32 room) {
    if (room >= 128) return false;
    WorldLightState& s = worldLightState();
    // A stored answer is returned without touching guest memory, even if the room's state has
    // changed since; a false from an invalid table pointer is stored too.
    if (auto it = s.roomLitCache.find(room); it != s.roomLitCache.end()) return it->second;
    const u32 table = rd32(lighting::addr(lighting::kRoomTableWord));
    bool answer = false;
    if (isGuestPointer(table)) {
        static u32 fn = 0;
        static bool looked = false;
        // The symbol is looked up once, and not before a context exists. If it isn't found, the
        // top bit of byte 6 in the room's 332-byte record decides.
        if (s.ctx && !looked) {
            looked = true;
            fn = guestSymbol(lighting::kRoomLightOn);
        }
        if (s.ctx && fn) answer = callGuestSaved(*s.ctx, fn, {table + room * 332, 0, 0, 0}) != 0;
        else answer = (rd8(table + room * 332 + 6) & 0x80) != 0;
    }
    s.roomLitCache[room] = answer;
    return answer;
}

bool roomVisible(u32 room) {
    const s32 index = static_cast<s8>(rd8(lighting::addr(lighting::kVisibilityIndex)));
    // The index is a signed byte. For -1 the cast gives 0xFFFFFFFC, which steps back one word by
    // wrapping.
    const u32 base = rd32(lighting::addr(lighting::kVisibilityTables) + static_cast<u32>(4 * index));
    if (!isGuestPointer(base)) return false;
    return (rd16(base + room * 12) & 1) != 0;
}

} // namespace recomp
