// The .gci file-name rule: the name a save gets in a card folder, and the test that a file found
// in the folder is named by that rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace easel::card {

// "MAKER-GAME-NAME.gci" with control characters and the characters Windows forbids in file names
// replaced by "_"; empty when the game code is not 4 bytes, the maker code not 2, the name over
// 32 bytes, or any of them holds a zero byte.
std::string gci_file_name(std::string_view game, std::string_view maker, std::string_view name);

// True when the name is exactly the canonical name of the parts it is made of.
bool is_gci_file_name(std::string_view fileName);

// Writes gci_file_name with its NUL into buffer when size is at least its length + 1; answers
// that length + 1, or 0 for a missing text or parts without a name. The buffer's first byte is
// cleared first.
size_t gci_file_name_to_buffer(const char* game, const char* maker, const char* name, char* buffer, size_t size);

} // namespace easel::card
