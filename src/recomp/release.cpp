// Release predicates and the US-to-release address tables.
#include "recomp/release.h"

#include "recomp/log.h"

#include "port/install_state.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>

// The embedded address map text (tools/recomp/address_map.txt), linked from tk_gamedata_release.
namespace recomp::gamedata {
// The length is not known here, so builtinAddressTables reads the text as a string that ends at
// its first NUL.
extern const char kAddressMapText[];
} // namespace recomp::gamedata

namespace recomp {

namespace {

// Null means no replacement. The pointer is borrowed, so replacement tables must stay alive while
// they are set.
std::atomic<const AddressTables*> gOverride{nullptr};

// The whole token must be hexadecimal: at most 8 digits, so the value always fits 32 bits. A bare
// "0x" keeps its prefix because it is not longer than 2, and then fails at the 'x'.
bool parseHex(std::string_view tok, u32& v) {
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) tok.remove_prefix(2);
    if (tok.empty() || tok.size() > 8) return false;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v, 16);
    return ec == std::errc() && p == tok.data() + tok.size();
}

const AddressTables& tables() {
    if (const AddressTables* t = gOverride.load()) return *t;
    return builtinAddressTables();
}

} // namespace

Release runningRelease() { return static_cast<Release>(port::installState().runningRelease); }
bool isUsa() { return runningRelease() == Release::Usa; }
bool isEuropean() { return runningRelease() == Release::European; }
bool isJapanese() { return runningRelease() == Release::Japanese; }

u32 findVersionAddress(std::span<const VersionAddress> table, u32 us, const char* name) {
    // The search needs rows ascending by US address, which parseAddressMap enforces. lower_bound
    // may stop at the next higher row, hence the equality test.
    auto it = std::lower_bound(table.begin(), table.end(), us,
                               [](const VersionAddress& row, u32 key) { return row.us < key; });
    if (it != table.end() && it->us == us) return it->release;
    log("[ver] no %s address for USA %08X: re-run tools/recomp/gen_version_map", name, us);
    return 0;
}

// US addresses pass through without a lookup, as does any release value other than the two named.
// A result of 0 can stand for a miss because parseAddressMap refuses rows with a release address
// of 0.
std::optional<u32> tryReleaseAddress(u32 us) {
    u32 v;
    switch (runningRelease()) {
    case Release::European: v = findVersionAddress(tables().european, us, "European"); break;
    case Release::Japanese: v = findVersionAddress(tables().japanese, us, "Japanese"); break;
    default: return us;
    }
    if (v == 0) return std::nullopt;
    return v;
}

u32 toReleaseAddress(u32 us) {
    std::optional<u32> v = tryReleaseAddress(us);
    if (!v) fatal("no address on this release for USA %08X", us);
    return *v;
}

// Clears out first, then adds one row to both tables for each data line. On failure the rows
// before the bad line stay in out, so callers must heed the result. Blank and comment lines count
// towards the line number in error.
bool parseAddressMap(std::string_view text, AddressTables& out, std::string& error) {
    out = {};
    int lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        lineNo++;
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        u32 v[3];
        int n = 0;
        bool bad = false;
        while (true) {
            size_t b = line.find_first_not_of(" \t\r");
            if (b == std::string_view::npos) break;
            line.remove_prefix(b);
            size_t e = line.find_first_of(" \t\r");
            std::string_view tok = line.substr(0, e);
            line = e == std::string_view::npos ? std::string_view{} : line.substr(e);
            // Testing n first keeps a fourth token from being written past v[2].
            if (n == 3 || !parseHex(tok, v[n])) {
                bad = true;
                break;
            }
            n++;
        }
        // A line whose first token is malformed also has n at 0, so bad is tested too; otherwise
        // it would pass as blank.
        if (n == 0 && !bad) continue;
        auto fail = [&](const char* cause) {
            error = "line " + std::to_string(lineNo) + ": " + cause;
            return false;
        };
        if (bad || n != 3) return fail("expected three hexadecimal addresses");
        if (v[1] == 0 || v[2] == 0) return fail("a release address is 0");
        // Both tables gain their rows together with the same US address, so checking the European
        // one covers the Japanese one.
        if (!out.european.empty() && v[0] <= out.european.back().us)
            return fail("US addresses must be unique and ascending");
        out.european.push_back({v[0], v[1]});
        out.japanese.push_back({v[0], v[2]});
    }
    return true;
}

const AddressTables& builtinAddressTables() {
    // The static initializer runs once even when threads race to it. The tables are never freed,
    // so references to them stay valid until the program ends.
    static const AddressTables* t = [] {
        auto* parsed = new AddressTables;
        std::string error;
        if (!parseAddressMap(gamedata::kAddressMapText, *parsed, error))
            fatal("embedded address map, %s", error.c_str());
        return parsed;
    }();
    return *t;
}

namespace testing {
void setAddressTables(const AddressTables* t) { gOverride.store(t); }
} // namespace testing

} // namespace recomp
