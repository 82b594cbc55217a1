// Converted maps: "/Map/map7.szp" and "/Map/map8.szp" rebuilt once from the disc with map 5's eyes
// model, map 8's JMP tables in map 5's layout, and served as literal-only Yay0 files. The provider
// functions themselves are declared with the other host file providers (file_providers.h).
#pragma once

#include "recomp/archives/rarc.h"
#include "recomp/ctx.h"
#include "recomp/unused2/jmp_table.h"

#include <vector>

namespace recomp::unused2 {

// The disc file read, decompressed and parsed; no nodes when any step fails.
rarc::Archive readMapArchive(const char* path);
// Copies map 5's eyes model into the target unless it holds one; false when map 5 has none.
bool graftEyesModel(rarc::Archive& target, const rarc::Archive& map5);
// The eyes graft, then every table of map 5's jmp folder in map 5's layout; false on unexpected contents.
bool convertJmpTables(rarc::Archive& map8, const rarc::Archive& map5);
// A table in the template's layout with rows rows, filled from the old table's rows where it has them.
std::vector<u8> rebuildJmpTable(const Jmp& tmpl, const Jmp* old, u32 rows);

namespace testing {
// Forgets both records (not attempted, no bytes) and reads archives with this function (null: the disc).
void resetConvertedMaps(rarc::Archive (*reader)(const char*));
} // namespace testing

} // namespace recomp::unused2
