// Formatting, line splitting and number parsing for the recompiler's texts.
#include "recompiler/text.h"

#include <cstdarg>
#include <cstdio>

namespace tkrc::detail {

// Cuts input texts into views, reads numbers, and builds and inspects generated C++ text. The
// views point into the caller's buffer, which must outlive them. The inspectors count bracket
// depth and do not parse C++, so they rely on the shape in which translated code is printed.
// Formatting tries a 512-byte stack buffer first; vsnprintf returns the full length, so longer
// text is formatted a second time into a string of exactly that size.
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0) return {};
    if (n < int(sizeof buf)) return std::string(buf, size_t(n));
    std::string s(size_t(n), '\0');
    va_start(ap, f);
    std::vsnprintf(s.data(), s.size() + 1, f, ap);
    va_end(ap);
    return s;
}

// Empty lines are kept, but a final newline adds no extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
        // Trailing blanks leave j equal to i at the end of the line, which must not become an
        // empty word.
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool parseHex(std::string_view s, uint32_t& out) {
    // Eight digits fill 32 bits exactly, so the shift below cannot push a digit out.
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char ch : s) {
        uint32_t digit;
        if (ch >= '0' && ch <= '9') digit = uint32_t(ch - '0');
        else if (ch >= 'a' && ch <= 'f') digit = uint32_t(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') digit = uint32_t(ch - 'A' + 10);
        else return false;
        v = v << 4 | digit;
    }
    out = v;
    return true;
}

std::string chunkName(int i) { return fmt("funcs_%03d.cpp", i); }

std::string cppStringBody(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    // As unsigned values, bytes from 0x80 up do not compare below 0x20, so UTF-8 text passes
    // through unescaped.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            r += '\\';
            r += char(ch);
        } else if (ch < 0x20 || ch == 0x7F) {
            // Octal escapes end after three digits, so a following digit cannot join them.
            r += fmt("\\%03o", ch);
        } else {
            r += char(ch);
        }
    }
    return r;
}

std::string commentText(std::string_view s) {
    // A backslash at the end of a // comment would join the next line to it, so
    // backslashes and control characters are written as escapes.
    std::string r;
    r.reserve(s.size());
    for (unsigned char ch : s) {
        if (ch == '\\' || ch < 0x20 || ch == 0x7F) r += fmt("\\x%02X", ch);
        else r += char(ch);
    }
    return r;
}

int gprNumber(std::string_view s) {
    if (s.size() < 2 || s.size() > 3 || s[0] != 'r') return -1;
    int v = 0;
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    // A leading zero is refused so that each register has one spelling: "r0" gives 0, while "r01"
    // and "r32" give -1.
    return (s.size() == 3 && s[1] == '0') || v > 31 ? -1 : v;
}

// Scans the line once, keeping in `last` the latest statement that ended at depth 1, then tests
// whether that statement is a jump.
bool endsPath(const std::string& l) {
    if (l.rfind("    goto ", 0) == 0) return true;
    if (l.rfind("    { ", 0) != 0 && l.rfind("    switch (", 0) != 0) return false;
    int depth = 0;
    size_t from = 0;
    std::string last;
    for (size_t i = 4; i < l.size(); i++) {
        const char ch = l[i];
        // Ten moves the depth well away from 1, so a ';' or a brace inside parentheses is not
        // taken for a statement boundary of the outer block.
        if (ch == '(') depth += 10;  // parentheses never end a statement
        else if (ch == ')') depth -= 10;
        else if (ch == '{') {
            if (++depth == 1) from = i + 1;
        } else if (ch == '}') {
            // the blank after a block's last ';' is no statement
            if (depth == 1 && !trim(std::string_view(l).substr(from, i - from)).empty()) last = l.substr(from, i - from);
            // Back at the outer level, the next statement starts after the inner block, whose own
            // statements were never recorded.
            if (--depth == 1) from = i + 1;
        } else if (ch == ';' && depth == 1) {
            last = l.substr(from, i - from);
            from = i + 1;
        }
    }
    const std::string_view s = trim(last);
    // The whole statement must be the jump: "if (x) return" and "default: goto L" both give no.
    // The search from 5 refuses a goto with more text after its label.
    return s == "return" || (s.rfind("goto ", 0) == 0 && s.find(' ', 5) == std::string_view::npos);
}

// `from` must lie inside the argument list, past its opening parenthesis. In "f(a(b, c), d)" from
// 2 gives 9, because the comma at 5 is at depth 1.
size_t argumentEnd(const std::string& s, size_t from) {
    int depth = 0;
    for (size_t i = from; i < s.size(); i++) {
        if (s[i] == '(') depth++;
        else if (s[i] == ')') {
            if (depth == 0) return i;
            depth--;
        } else if (s[i] == ',' && depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

bool isParenthesised(std::string_view s) {
    if (s.size() < 2 || s.front() != '(') return false;
    int depth = 0;
    for (size_t i = 0; i < s.size(); i++) {
        // The first parenthesis must close on the last character. "(a) + (b)" begins and ends with
        // parentheses but closes at index 2, so the answer is no.
        if (s[i] == '(') depth++;
        else if (s[i] == ')' && --depth == 0) return i + 1 == s.size();
    }
    return false;
}

bool isPrimaryExpression(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isIdentChar(s[i])) i++;
    // An empty text ends up here with i at 0 and is not an expression.
    if (i == s.size()) return i > 0;
    return isParenthesised(s.substr(i));
}

}  // namespace tkrc::detail
