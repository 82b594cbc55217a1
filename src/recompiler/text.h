// Small text helpers shared by every part of the recompiler.
#pragma once

#include <cstdint>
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

// Chunk file name for index i ("funcs_%03d.cpp").
std::string chunkName(int i);

// Text as the body of a C++ string literal (quotes, backslashes and controls escaped).
std::string cppStringBody(std::string_view s);

// Text for a // comment line: backslashes and controls escaped as \xNN.
std::string commentText(std::string_view s);

}  // namespace tkrc::detail
