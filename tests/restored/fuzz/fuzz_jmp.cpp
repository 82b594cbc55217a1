// Fuzzes the JMP reader and the field access: every accepted table writes back, reads again with
// the same rows, and its fields are read and written inside the rows only.
#include "recomp/unused2/jmp_table.h"

#include <cstddef>
#include <cstdint>

using namespace recomp::unused2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Jmp t;
    if (!readJmp({data, size}, t)) return 0;
    for (std::vector<uint8_t>& row : t.rows) {
        (void)jmpString(t.fields, row, "name");
        setJmpString(t.fields, row, "name", "a-rather-long-name-that-does-not-fit-32");
        setJmpField(t.fields, row, "pos_x", 1e30f);
        setJmpField(t.fields, row, "room_no", -1e30f);
        setJmpInt(t.fields, row, "appear_flag", 0xFFFFFFFFu);
        if (row.size() != t.rowSize) __builtin_trap();
    }
    if (!t.rows.empty()) t.rows.push_back(t.rows.front());
    const std::vector<uint8_t> out = writeJmp(t);
    if (out.size() % 32 != 0) __builtin_trap();
    Jmp again;
    if (!readJmp(out, again) || again.rows != t.rows) __builtin_trap();
    return 0;
}
