// JMP parameter tables: fixed-size rows whose columns are found by the hash of their name, read
// out of a parsed map archive, edited and written back.
#pragma once

#include "recomp/archives/rarc.h"
#include "recomp/ctx.h"

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recomp::unused2 {

enum JmpType : u8 { kJmpInt = 0, kJmpString = 1, kJmpFloat = 2 };

// One field descriptor in host order.
struct JmpField {
    u32 hash = 0;
    u32 mask = 0;    // integer fields: the field's bits inside its 32-bit word
    u16 offset = 0;  // byte offset inside a row
    u8 shift = 0;    // integer fields: bit shift inside the word
    u8 type = 0;     // JmpType; other values are ignored
};

// An opened table.
struct Jmp {
    std::vector<JmpField> fields;
    u32 dataOffset = 0;
    u32 rowSize = 0;
    std::vector<std::vector<u8>> rows;  // each rowSize bytes
    std::vector<u8> header;             // the file's first dataOffset bytes
};

inline constexpr u32 kJmpMaxFields = 256;
inline constexpr u32 kJmpStringBytes = 32;

// h = ((h << 8) | c) mod 0x1FFFFD9 over the name's bytes, in 32 bits.
u32 jmpFieldHash(std::string_view name);

// Reads a table; false when it is malformed (too short, more than 256 fields, descriptors or rows
// past the end, rows starting inside the descriptors, a row size of 0) or its rows would take more
// than rarc::workBudget of its size.
bool readJmp(std::span<const u8> file, Jmp& out);
// The header area with the new row count, the rows, then 0x40 up to a multiple of 32 bytes.
std::vector<u8> writeJmp(const Jmp& table);

// Opens the table at path of the archive, runs the editor once and stores the result back; a
// missing or malformed table logs "table missing" and leaves the archive alone.
void editJmpTable(rarc::Archive& archive, std::string_view path, const std::function<void(Jmp&)>& editor);

// The first descriptor of a column whose field lies inside the row and has that type, or null.
const JmpField* findJmpField(const std::vector<JmpField>& fields, u32 rowSize, std::string_view name, u8 type);

// The first row whose "name" (and "path_name" when pathName is not null) equals the text, or null.
const std::vector<u8>* findJmpRow(const Jmp& table, std::string_view name, const char* pathName);

// Field access on one row; missing columns and columns of another type are left alone (reads: empty, 0).
std::string jmpString(const std::vector<JmpField>& fields, std::span<const u8> row, std::string_view name);
void setJmpString(const std::vector<JmpField>& fields, std::span<u8> row, std::string_view name, std::string_view text);
void setJmpInt(const std::vector<JmpField>& fields, std::span<u8> row, std::string_view name, u32 value);
void clearJmpInt(const std::vector<JmpField>& fields, std::span<u8> row, std::string_view name);
// Float fields take the value; integer fields its truncation toward zero, saturated to 32 bits.
void setJmpField(const std::vector<JmpField>& fields, std::span<u8> row, std::string_view name, float value);

// The three words of the first point of the path table "path/<name>"; false when it has none.
bool readPathStart(const rarc::Archive& archive, std::string_view pathName, std::array<u32, 3>& out);

} // namespace recomp::unused2
