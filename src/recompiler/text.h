// Small text helpers shared by every part of the recompiler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tkrc::detail {

// printf-style formatting into a string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// Lines of a text as views; '\n' ends a line, one '\r' before it is dropped.
std::vector<std::string_view> splitLines(std::string_view text);

// Words separated by runs of spaces and tabs.
std::vector<std::string_view> splitWords(std::string_view line);

// The view without leading and trailing spaces and tabs.
std::string_view trim(std::string_view s);

// 1 to 8 hex digits, no prefix or sign; out is untouched on failure.
bool parseHex(std::string_view s, uint32_t& out);

// Translated-code texts: whether ch may be part of an identifier; a guest
// register local's number ("r12": 12), else -1; a constant "0x%08Xu"; the end
// of the argument starting at `from` (the comma or closing parenthesis that
// ends it at depth 0), npos when there is none.
inline bool isIdentChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}
int gprNumber(std::string_view s);
inline bool hexConst(std::string_view s, uint32_t& v) {
    return s.size() == 11 && s.substr(0, 2) == "0x" && s[10] == 'u' && parseHex(s.substr(2, 8), v);
}
// An unsigned constant as translated code prints them, of 1 to 8 digits
// ("0x7FFFu", "0x00000010u"), else none.
inline std::optional<uint32_t> unsignedConst(std::string_view s) {
    uint32_t v = 0;
    if (s.size() < 4 || s.substr(0, 2) != "0x" || s.back() != 'u' || !parseHex(s.substr(2, s.size() - 3), v)) return std::nullopt;
    return v;
}
size_t argumentEnd(const std::string& s, size_t from);

// Lines of a translated function: whether a line is a guest block's label
// ("L_8000ABCD:;"); whether a line never goes on with the next (a jump, or a
// block or an unconditional switch whose last statement at the outer depth is a
// jump or a return). Saying no where it does not matter is safe: a path too many.
inline bool isBlockLabel(const std::string& line) {
    return line.size() == 12 && line.rfind("L_", 0) == 0 && line.ends_with(":;");
}
bool endsPath(const std::string& line);

// Whether an expression text is wholly inside one pair of parentheses, and
// whether it is a primary expression: that, an identifier or number, or a call
// name(...). A primary expression stands after &&, ! or a cast unchanged.
bool isParenthesised(std::string_view s);
bool isPrimaryExpression(std::string_view s);

// Chunk file name for index i ("funcs_%03d.cpp").
std::string chunkName(int i);

// Text as the body of a C++ string literal (quotes, backslashes and controls escaped).
std::string cppStringBody(std::string_view s);

// Text for a // comment line: backslashes and controls escaped as \xNN.
std::string commentText(std::string_view s);

}  // namespace tkrc::detail
