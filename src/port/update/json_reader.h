// A small JSON reader for the release feed: values, strings with escapes, a nesting limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace port::update {

// One parsed value; it owns all its parts.
struct JsonValue {
    enum Type : int32_t { Null = 0, Boolean = 1, Number = 2, String = 3, Array = 4, Object = 5 };
    int32_t type = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::string> keys; // members in document order; a repeated key is kept twice
    std::vector<JsonValue> values;

    // The first member with that key, or the shared null value.
    const JsonValue& member(std::string_view key) const;
    // The text of a string, empty for any other type.
    std::string asString() const;
    bool isTrue() const { return type == Boolean && boolean; }
};

// Values nest at most this deep.
inline constexpr int kJsonMaxDepth = 64;

// The state of one parse; once ok is cleared nothing more is read.
struct JsonReader {
    const char* cursor = nullptr;
    const char* end = nullptr;
    int32_t depth = 0;
    bool ok = true;

    void parseValue(JsonValue& out);
    bool parseString(std::string& out);
    bool parseHex4(uint32_t& out);
    void skipSpace();
};

// True when the whole text is one JSON value with nothing but white space after it.
bool parseJson(std::string_view text, JsonValue& out);
// Appends a code point as UTF-8.
void appendUtf8(std::string& out, uint32_t codePoint);

} // namespace port::update
