// Formatting, line splitting and number parsing for the recompiler's texts.
#include "recompiler/text.h"

#include <cstdarg>
#include <cstdio>

namespace tkrc::detail {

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
    return (s.size() == 3 && s[1] == '0') || v > 31 ? -1 : v;
}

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
        if (s[i] == '(') depth++;
        else if (s[i] == ')' && --depth == 0) return i + 1 == s.size();
    }
    return false;
}

bool isPrimaryExpression(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isIdentChar(s[i])) i++;
    if (i == s.size()) return i > 0;
    return isParenthesised(s.substr(i));
}

}  // namespace tkrc::detail
