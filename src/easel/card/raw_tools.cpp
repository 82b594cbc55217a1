// Tools for raw card images: listing, .gci export and import, deleting a save.
#include <cstring>
#include <system_error>

#include "easel/card/card_api.h"
#include "easel/card/raw_card.h"
#include "files/fs.h"

namespace easel::card {

namespace {

// Runs whole operations on a card image, each through its own CardRawFile that lasts for one call.
// The list, export and delete tools share open_ready, which sets the codes, opens the image and
// asks for its status, so a missing or unusable image ends in false or 0. Import differs: it needs
// no codes and may create the image first.
bool codes_ok(const char* game, const char* maker) {
  return game && maker && std::strlen(game) == 4 && std::strlen(maker) == 2;
}

// Opens the image with the codes; false unless it opens and reports ready.
bool open_ready(CardRawFile& card, const char* path, const char* game, const char* maker) {
  card.set_current(game, maker);
  try {
    return card.open(easel::fs::utf8_to_path(path)) && card.status() == CARD_RESULT_READY;
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace

bool raw_list_files(const char* path, const char* game, const char* maker, void (*callback)(const char*, void*),
                    void* user) {
  if (!path || !callback || !user || !codes_ok(game, maker)) {
    return false;
  }
  CardRawFile card;
  if (!open_ready(card, path, game, maker)) {
    return false;
  }
  for (CardFileHandle h = card.first_file(); h.index >= 0; h = card.next_file(h)) {
    std::optional<std::array<char, 32>> name = card.file_name(h);
    // One byte more than the 32 of a name, so a name that fills its field still ends in NUL.
    char text[33] = {};
    if (name) {
      std::memcpy(text, name->data(), name->size());
    }
    callback(text, user);
  }
  return true;
}

size_t raw_export_gci(const char* path, const char* game, const char* maker, const char* name, uint8_t* buffer,
                      size_t size) {
  if (!path || !game || !maker || !name) {
    return 0;
  }
  CardRawFile card;
  if (!open_ready(card, path, game, maker)) {
    return 0;
  }
  return card.export_gci(name, buffer, size);
}

bool raw_import_gci(const char* path, const uint8_t* data, size_t size, bool replace) {
  if (!path) {
    return false;
  }
  CardRawFile card;
  std::filesystem::path image;
  try {
    image = easel::fs::utf8_to_path(path);
  } catch (const std::exception&) {
    return false;
  }
  if (!card.open(image)) {
    std::error_code ec;
    // Formats only when the image is known to be absent. A file that exists but did not open, or
    // whose existence cannot be determined, is left as it is.
    if (std::filesystem::exists(image, ec) || ec) {
      return false;
    }
    // A new image: formatted, then opened as any other.
    if (card.format(0, 128, 0) == CARD_RESULT_READY) {
      card.close();
      card.open(image);
    }
  }
  return card.status() == CARD_RESULT_READY && card.import_gci(data, size, replace);
}

bool raw_delete_file(const char* path, const char* game, const char* maker, const char* name) {
  if (!path || !game || !maker || !name) {
    return false;
  }
  CardRawFile card;
  if (!open_ready(card, path, game, maker) || card.delete_file(name) != CARD_RESULT_READY) {
    return false;
  }
  // The deletion so far concerns the working copy; the commit is what writes it, so its result
  // decides the answer.
  return card.commit() == CARD_RESULT_READY;
}

} // namespace easel::card
