// The .gci file-name rule of card folders.
#include "easel/card/gci_name.h"

#include <cstring>

#include "easel/card/card_format.h"

namespace easel::card {

std::string gci_file_name(std::string_view game, std::string_view maker, std::string_view name) {
  auto hasZero = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (game.size() != 4 || maker.size() != 2 || name.size() > kNameMax || hasZero(game) || hasZero(maker) ||
      hasZero(name)) {
    return {};
  }
  std::string out;
  out.reserve(maker.size() + game.size() + name.size() + 6);
  out.append(maker).append("-").append(game).append("-").append(name);
  for (char& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    // Zero bytes are refused above, as strchr would also match its own terminator. One byte
    // replaces one, so the length does not change.
    if ((c >= 0x01 && c <= 0x1F) || std::strchr("<>:\"/\\|?*", ch) != nullptr) {
      ch = '_';
    }
  }
  return out + ".gci";
}

bool is_gci_file_name(std::string_view f) {
  // 12 is the length with an empty name (2 + 1 + 4 + 1 + 0 + 4), 44 the length with one of 32
  // bytes.
  if (f.size() < 12 || f.size() > 44 || f[2] != '-' || f[7] != '-' || !f.ends_with(".gci")) {
    return false;
  }
  // A part holding a character the rule replaces makes the rebuilt name differ.
  return gci_file_name(f.substr(3, 4), f.substr(0, 2), f.substr(8, f.size() - 12)) == f;
}

size_t gci_file_name_to_buffer(const char* game, const char* maker, const char* name, char* buffer, size_t size) {
  if (buffer && size != 0) {
    buffer[0] = '\0';
  }
  if (!game || !maker || !name) {
    return 0;
  }
  std::string file = gci_file_name(game, maker, name);
  if (file.empty()) {
    return 0;
  }
  if (buffer && size >= file.size() + 1) {
    std::memcpy(buffer, file.c_str(), file.size() + 1);
  }
  // The needed size comes back even when nothing was copied: "01-GABC-SAVE.gci" has 16 characters
  // and gives 17.
  return file.size() + 1;
}

} // namespace easel::card
