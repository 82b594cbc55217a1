// A release object of the feed read into a LatestRelease, and its notes turned into display lines.
#include "port/update/release_record.h"

#include <cctype>
#include <cmath>

namespace port::update {

namespace {

// Turns one release object of the feed into a LatestRelease. parseLatestRelease refuses unsuitable
// releases before it writes anything, then fills the text fields and takes package data from the
// first asset whose name isAcceptedPackageName admits. The notes go through parseReleaseNotes,
// which decides what kind each line is, and simplifyNoteText, which reduces its text to characters
// and wording fit for display. Nothing is kept between calls.
constexpr const char* kPackageSuffix = "-linux-x64.zip";

// When s is shorter than the prefix, compare looks at the shorter piece and reports a difference,
// so no length test is needed.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Works on ASCII letters only, independent of the locale; bytes of UTF-8 sequences pass unchanged.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A package size the download can rely on: a whole number of bytes a double holds exactly.
uint64_t sizeOf(const JsonValue& v) {
    if (v.type != JsonValue::Number) return 0;
    double d = v.number;
    // The upper bound is 2 to the power 53. All tests come before the cast, since converting a
    // value outside the target's range is undefined. A result of 0 means no usable size, as for
    // 1.5 or -1.
    if (!std::isfinite(d) || d < 0 || d > 9007199254740992.0 || d != std::floor(d)) return 0;
    return uint64_t(d);
}

void stripLeadingSpaces(std::string& s) {
    size_t n = s.find_first_not_of(' ');
    s.erase(0, n == std::string::npos ? s.size() : n);
}

} // namespace

bool isAcceptedPackageName(const std::string& name) {
    // The shorter of the two accepted prefixes is already 16 characters long, so a name of 16 or
    // fewer cannot be a package.
    if (name.size() <= 16 || !endsWith(name, kPackageSuffix)) return false;
    if (!startsWith(name, "TamrosKorvathRecompiled-") && !startsWith(name, "TamrosKorvathPC-")) return false;
    if (name.find("..") != std::string::npos) return false;
    for (char c : name) {
        // The list has no slash, backslash or space, so an accepted name is a single path
        // component.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isSha256Hex(const std::string& text) {
    if (text.size() != 64) return false;
    // The cast matters: isxdigit is undefined for the negative values a plain char can have.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// On false the output is untouched. On true the note and asset fields have been reset first, so a
// reused object carries nothing over from an earlier release.
bool parseLatestRelease(const JsonValue& v, LatestRelease& r) {
    if (v.type != JsonValue::Object) return false;
    if (v.member("draft").isTrue() || v.member("prerelease").isTrue()) return false;
    std::string tag = v.member("tag_name").asString();
    // "v1.2" passes and becomes version "1.2"; "version-2" fails because its second character is
    // no digit.
    if (tag.size() < 2 || (tag[0] != 'v' && tag[0] != 'V') || tag[1] < '0' || tag[1] > '9') return false;

    const ReleaseSite& site = releaseSite();
    r.tag = tag;
    r.version = tag.substr(1);
    r.name = simplifyNoteText(v.member("name").asString());
    r.pageUrl = v.member("html_url").asString();
    // The added slash rejects a longer host name that merely begins with the site's origin. A page
    // address from elsewhere is replaced by one built from the tag.
    if (!startsWith(r.pageUrl, site.siteOrigin + "/"))
        r.pageUrl = site.siteOrigin + "/" + site.owner + "/" + site.repository + "/releases/tag/" + tag;
    // The first ten characters of an ISO timestamp are its year, month and day.
    r.date = v.member("published_at").asString().substr(0, 10);
    r.notes.clear();
    parseReleaseNotes(v.member("body").asString(), r.notes);

    // An empty asset name is how callers see that the release has no package for this system; the
    // release itself is still accepted.
    r.assetName.clear();
    r.size = 0;
    r.downloadUrl.clear();
    r.sha256.clear();
    r.sha256Source.clear();
    const JsonValue& assets = v.member("assets");
    if (assets.type == JsonValue::Array) {
        for (const JsonValue& asset : assets.items) {
            std::string name = asset.member("name").asString();
            if (!isAcceptedPackageName(name)) continue;
            r.assetName = name;
            r.size = sizeOf(asset.member("size"));
            r.downloadUrl = asset.member("browser_download_url").asString();
            // Only the asset's own digest vouches for the package; the notes are free text anyone can edit.
            std::string digest = lowerAscii(asset.member("digest").asString());
            // The digest was lowered first, so the prefix matches in either case and the stored
            // hex is lower case. Without a usable digest sha256 stays empty.
            if (startsWith(digest, "sha256:") && isSha256Hex(digest.substr(7))) {
                r.sha256 = digest.substr(7);
                r.sha256Source = kDigestSource;
            }
            // The first accepted name decides, even when its size or digest is unusable.
            break;
        }
    }
    return true;
}

// Works in two passes: characters first, then markup, so the second pass needs to look at single
// ASCII bytes only.
std::string simplifyNoteText(const std::string& text) {
    // Characters: typographic marks to ASCII, Latin-1 letters kept, everything else dropped.
    std::string plain;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            plain += char(b);
            i++;
            continue;
        }
        // The lead byte gives the length of the UTF-8 sequence. A stray continuation byte gives 0
        // and is dropped; a sequence cut off by the end of the text loses its lead byte here and
        // the rest as strays.
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > text.size()) {
            i++;
            continue;
        }
        uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // Each further byte adds six bits. E2 80 93 starts as 2, becomes 0x80, then 0x2013, which
        // is the dash replaced by '-' below.
        for (size_t k = 1; k < len; k++) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += len;
        switch (cp) {
        case 0x00A0: plain += ' '; break;
        case 0x2013: case 0x2014: plain += '-'; break;
        case 0x2018: case 0x2019: plain += '\''; break;
        case 0x201C: case 0x201D: plain += '"'; break;
        case 0x2022: plain += '*'; break;
        case 0x2026: plain += "..."; break;
        case 0x2192: plain += "->"; break;
        default:
            if (cp >= 0xA1 && cp <= 0xFF) appendUtf8(plain, cp);
        }
    }

    // Markup: bold markers, code ticks and links.
    std::string out;
    for (size_t i = 0; i < plain.size();) {
        char c = plain[i];
        // Only a doubled marker is removed. A single one stays, so names such as skip_version keep
        // their underscore.
        if ((c == '*' || c == '_') && i + 1 < plain.size() && plain[i + 1] == c) {
            i += 2;
        } else if (c == '`') {
            i++;
        } else if (c == '[') {
            // For "[notes](x)" mid is 6 and close is 9, so the five characters of "notes" are kept
            // and scanning goes on at 10. Without a complete link the bracket is kept as an
            // ordinary character.
            size_t mid = plain.find("](", i + 1);
            size_t close = mid == std::string::npos ? std::string::npos : plain.find(')', mid + 2);
            if (close == std::string::npos) {
                out += c;
                i++;
            } else {
                out.append(plain, i + 1, mid - i - 1);
                i = close + 1;
            }
        } else {
            out += c;
            i++;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

// Sorts each line into heading, bullet, text or gap and drops what has no text to show. Because it
// appends, a caller that reuses the vector must clear it first.
void parseReleaseNotes(const std::string& body, std::vector<NoteLine>& out) {
    bool inComment = false;
    size_t start = 0;
    for (;;) {
        size_t nl = body.find('\n', start);
        std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();

        bool keep = true;
        // HTML comments are dropped by whole lines: text beside an opening or closing marker goes
        // too. A comment closed on its opening line does not affect the lines after it.
        if (inComment) {
            keep = false;
            if (line.size() >= 3 && line.find("-->") != std::string::npos) inComment = false;
        } else if (line.size() > 3 && line.find("<!--") != std::string::npos) {
            keep = false;
            inComment = line.find("-->") == std::string::npos;
        }

        if (keep) {
            size_t spaces = line.find_first_not_of(' ');
            if (spaces == std::string::npos) spaces = line.size();
            std::string rest = line.substr(spaces);
            NoteLine note;
            if (rest.empty()) {
                // A run of blank lines gives one gap, and none is put at the front; the loop at
                // the end removes a trailing one.
                if (!out.empty() && out.back().kind != NoteLine::Kind::Gap) out.push_back({NoteLine::Kind::Gap, "", 0});
            } else {
                char c = rest[0];
                if (c == '#') {
                    // "## Fixes" has its text from index 2, and the space before "Fixes" is
                    // stripped afterwards. A line of '#' alone yields empty text and is dropped.
                    size_t text = rest.find_first_not_of('#');
                    std::string t = simplifyNoteText(text == std::string::npos ? std::string() : rest.substr(text));
                    stripLeadingSpaces(t);
                    note = {NoteLine::Kind::Heading, t, 0};
                } else if ((c == '*' || c == '+' || c == '-') && rest.size() >= 2 && rest[1] == ' ') {
                    // Two leading spaces make one nesting level, so a bullet indented by 4 gets
                    // level 2 and one indented by 3 gets level 1.
                    note = {NoteLine::Kind::Bullet, simplifyNoteText(rest.substr(2)), int32_t(spaces / 2)};
                } else if ((c == '*' || c == '+' || c == '-') && rest.size() == 1) {
                    note = {NoteLine::Kind::Text, rest, 0};
                } else if (c == '|') {
                    // A separator row such as "|---|:--|" holds only these characters; note then
                    // stays empty and is not stored.
                    if (rest.find_first_not_of("|-: ") != std::string::npos) {
                        std::string joined;
                        size_t p = 1;
                        for (;;) {
                            size_t bar = rest.find('|', p);
                            std::string cell =
                                simplifyNoteText(rest.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
                            stripLeadingSpaces(cell);
                            // Empty cells, such as the one after the last bar, add nothing: "| a |
                            // b |" becomes "a" and "b" with three spaces between.
                            if (!cell.empty()) joined += (joined.empty() ? "" : "   ") + cell;
                            if (bar == std::string::npos) break;
                            p = bar + 1;
                        }
                        note = {NoteLine::Kind::Text, joined, 0};
                    }
                } else if (rest != "---" && rest != "***") {
                    note = {NoteLine::Kind::Text, simplifyNoteText(rest), 0};
                }
                // The one place that drops lines without text: rules, separator rows, empty
                // headings and text that simplifying left empty.
                if (!note.text.empty()) out.push_back(std::move(note));
            }
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    while (!out.empty() && out.back().kind == NoteLine::Kind::Gap) out.pop_back();
}

} // namespace port::update
