// The release feed's JSON reader.
#include "port/update/json_reader.h"

#include <cstdlib>
#include <cstring>

namespace port::update {

namespace {

// Reads JSON text by recursive descent into a tree of values that own their parts. parseJson sets
// the cursor and end, and parseValue reads one value, calling itself for array items and object
// members and parseString for keys and texts. All of them share the cursor and the ok flag: the
// first error clears ok, each loop then ends, and parseJson discards the partial tree. Lookups on
// the finished tree yield one shared null value when a member is missing, so chained lookups need
// no checks.
const JsonValue& sharedNull() {
    static const JsonValue null;
    return null;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

} // namespace

// Searches linearly, pairing keys[i] with values[i]. The reference points into this value, so it
// must not outlive the tree, while the shared null lasts as long as the program.
const JsonValue& JsonValue::member(std::string_view key) const {
    if (type != Object) return sharedNull();
    for (size_t i = 0; i < keys.size(); i++)
        if (keys[i] == key) return values[i];
    return sharedNull();
}

std::string JsonValue::asString() const { return type == String ? text : std::string(); }

// Lead byte first, then six bits per following byte: 0x20AC becomes E2 82 AC. Surrogates are not
// filtered here; parseString replaces them before calling.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

void JsonReader::skipSpace() {
    while (cursor < end && isSpace(*cursor)) cursor++;
}

// Reads four hex digits in either case, so "00e9" gives 0xE9. The cursor and out change only once
// all four are valid.
bool JsonReader::parseHex4(uint32_t& out) {
    if (end - cursor < 4) {
        ok = false;
        return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        char c = cursor[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else {
            ok = false;
            return false;
        }
        v = v << 4 | d;
    }
    cursor += 4;
    out = v;
    return true;
}

// Appends to out, so callers pass an empty string. On failure out may hold the part read so far.
bool JsonReader::parseString(std::string& out) {
    if (!ok || cursor >= end || *cursor != '"') {
        ok = false;
        return false;
    }
    cursor++;
    while (cursor < end) {
        char c = *cursor++;
        if (c == '"') return true;
        // UTF-8 sequences pass through byte by byte, as none of their bytes can equal a quote or a
        // backslash.
        if (c != '\\') {
            out += c;
            continue;
        }
        if (cursor >= end) break;
        char e = *cursor++;
        switch (e) {
        case '"': case '/': case '\\': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            uint32_t v = 0;
            if (!parseHex4(v)) return false;
            uint32_t cp = v;
            // Code points above 0xFFFF come as two escapes: D83D then DE00 gives 0x10000 + 0x3D *
            // 0x400 + 0x200 = 0x1F600. Six characters must remain for the second one.
            if (v >= 0xD800 && v <= 0xDBFF && end - cursor >= 6 && cursor[0] == '\\' && cursor[1] == 'u') {
                cursor += 2;
                uint32_t low = 0;
                if (!parseHex4(low)) return false;
                cp = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + (v - 0xD800) * 0x400 + (low - 0xDC00) : 0xFFFD;
            } else if (v >= 0xD800 && v <= 0xDFFF) {
                // A lone surrogate has no valid UTF-8 form, so the replacement character stands in
                // and the string still parses.
                cp = 0xFFFD;
            }
            appendUtf8(out, cp);
            break;
        }
        default:
            ok = false;
            return false;
        }
    }
    ok = false;
    return false;
}

void JsonReader::parseValue(JsonValue& out) {
    out = JsonValue{};
    skipSpace();
    // Bounds the recursion and so the stack. Scalars count as a level too: a number inside 64
    // nested arrays is refused.
    if (!ok || cursor >= end || depth >= kJsonMaxDepth) {
        ok = false;
        return;
    }
    depth++;
    char c = *cursor;
    // Compares only the word's own length. In "truex" the word matches, and the leftover x fails
    // in whoever reads on.
    auto word = [&](const char* w) {
        size_t n = std::strlen(w);
        if (size_t(end - cursor) >= n && std::memcmp(cursor, w, n) == 0) {
            cursor += n;
            return true;
        }
        ok = false;
        return false;
    };
    if (c == '"') {
        out.type = JsonValue::String;
        parseString(out.text);
    } else if (c == '[') {
        out.type = JsonValue::Array;
        cursor++;
        skipSpace();
        if (cursor < end && *cursor == ']') {
            cursor++;
        } else {
            while (ok) {
                // The reference to the new item stays valid during the call, which grows only the
                // item's own vectors.
                out.items.emplace_back();
                parseValue(out.items.back());
                skipSpace();
                if (!ok || cursor >= end) {
                    ok = false;
                } else if (*cursor == ',') {
                    // The next round must find a value, so "[1,]" fails at the bracket.
                    cursor++;
                } else if (*cursor == ']') {
                    cursor++;
                    break;
                } else {
                    ok = false;
                }
            }
        }
    } else if (c == '{') {
        out.type = JsonValue::Object;
        cursor++;
        skipSpace();
        if (cursor < end && *cursor == '}') {
            cursor++;
        } else {
            while (ok) {
                skipSpace();
                std::string key;
                if (!parseString(key)) break;
                skipSpace();
                if (cursor >= end || *cursor != ':') {
                    ok = false;
                    break;
                }
                cursor++;
                // Key and value are added together, which keeps both vectors the same length, as
                // member() needs.
                out.keys.push_back(std::move(key));
                out.values.emplace_back();
                parseValue(out.values.back());
                skipSpace();
                if (!ok || cursor >= end) {
                    ok = false;
                } else if (*cursor == ',') {
                    cursor++;
                } else if (*cursor == '}') {
                    cursor++;
                    break;
                } else {
                    ok = false;
                }
            }
        }
    } else if (c == 't') {
        if (word("true")) {
            out.type = JsonValue::Boolean;
            out.boolean = true;
        }
    } else if (c == 'f') {
        if (word("false")) out.type = JsonValue::Boolean;
    } else if (c == 'n') {
        // The reset above already made the type Null, so only the spelling is checked; a misspelt
        // word shows in ok alone.
        word("null");
    } else {
        const char* start = cursor;
        while (cursor < end && isNumberChar(*cursor)) cursor++;
        if (cursor == start) {
            ok = false;
        } else {
            out.type = JsonValue::Number;
            // strtod needs a terminated string, which the input view does not promise, hence the
            // copy.
            std::string run(start, cursor);
            out.number = std::strtod(run.c_str(), nullptr);
        }
    }
    // Reached on every path that raised depth; the early return above comes before the increment.
    depth--;
}

bool parseJson(std::string_view text, JsonValue& out) {
    JsonReader reader;
    reader.cursor = text.data();
    reader.end = text.data() + text.size();
    reader.parseValue(out);
    reader.skipSpace();
    // Anything left after the value fails the parse, as does empty text, which parseValue already
    // refused.
    if (!reader.ok || reader.cursor != reader.end) {
        out = JsonValue{};
        return false;
    }
    return true;
}

} // namespace port::update
