// Which release runs, and US guest addresses turned into the running release's addresses.
#pragma once

#include "recomp/ctx.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recomp {

// Releases as the runtime and the install state number them.
enum class Release : s32 { Usa = 0, European = 1, Japanese = 2 };

// One row of a release table: a US address and the same thing's address in that release.
struct VersionAddress {
    u32 us;
    u32 release;
};

// The two release tables, sorted by US address.
struct AddressTables {
    std::vector<VersionAddress> european;
    std::vector<VersionAddress> japanese;
};

// The running release (the install state's running release).
Release runningRelease();
bool isUsa();
bool isEuropean();
bool isJapanese();

// Lower-bound lookup of us in a table; logs the miss line and returns 0 when there is no row.
u32 findVersionAddress(std::span<const VersionAddress> table, u32 us, const char* name);

// The address on the running release; fatal (with the US address) when the table has no row,
// since a silent 0 would only fail later at some unrelated guest access.
u32 toReleaseAddress(u32 us);
// The checked form: nullopt (after the miss line) when the running release has no row.
std::optional<u32> tryReleaseAddress(u32 us);

// Parses the address map text: lines of "US EUROPEAN JAPANESE" hexadecimal addresses, '#'
// comments and blank lines. False with error ("line N: cause") for a malformed map.
bool parseAddressMap(std::string_view text, AddressTables& out, std::string& error);

// The tables the program carries (parsed once from the embedded map; fatal when malformed).
const AddressTables& builtinAddressTables();

namespace testing {
// Replaces the tables behind toReleaseAddress (null restores the built-in ones).
void setAddressTables(const AddressTables* tables);
} // namespace testing

} // namespace recomp
