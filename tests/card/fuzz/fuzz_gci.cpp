// Fuzzes the folder card's .gci reader: one input is one .gci file in a card folder, named after
// the identity its header claims, then listed, opened, read, written, renamed and deleted.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "easel/card/gci_folder_card.h"
#include "easel/card/gci_name.h"
#include "easel/log.h"
#include "fuzz_workdir.h"

using namespace easel::card;

namespace {

// Writes the input out as a save file, opens its folder as a card for the game and maker its
// header claims, and exercises each record the card lists before creating and deleting saves by
// name. The codes are handed on as C strings, so one with a zero byte inside is replaced by a
// fixed text. Card results serve only to skip what did not open.
std::string codeText(const uint8_t* p, size_t n, const char* fallback) {
  std::string s(reinterpret_cast<const char*>(p), n);
  return s.find('\0') == std::string::npos ? s : fallback;
}

} // namespace

// Warnings about damaged inputs are the expected case here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  easel::set_log_level(EASEL_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cardfuzz::emptyWorkDir();
  const std::filesystem::path folder = cardfuzz::workDir() / "Card A";
  std::filesystem::create_directories(folder);
  std::string game = "ABCE";
  std::string maker = "01";
  std::string fileName = "01-ABCE-x.gci";
  // A shorter input has no complete header to take names from; it is still written, under the
  // default name, and so tests the handling of short files.
  if (size >= 64) {
    game = codeText(data, 4, "ABCE");
    maker = codeText(data + 4, 2, "01");
    // A name may fill all 32 bytes with no terminator, hence the bounded length.
    std::string name(reinterpret_cast<const char*>(data + 8), strnlen(reinterpret_cast<const char*>(data + 8), 32));
    if (std::string canonical = gci_file_name(game, maker, name); !canonical.empty()) fileName = canonical;
  }
  {
    // The inner block closes the stream, so the whole file is on disk before the card reads it.
    std::ofstream out(folder / fileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  CardGciFolder card;
  card.set_current(game.c_str(), maker.c_str());
  if (!card.open(folder)) return 0;
  // One byte more than a block, so the first read runs past the end of a one-block save.
  uint8_t buffer[8192 + 1];
  for (uint32_t i = 0; i < card.records().size(); ++i) {
    CARDStat stat{};
    card.get_status_by_index(i, stat);
    CardFileHandle h;
    if (card.open_file_by_index(i, h) != 0) continue;
    card.read(h, buffer, sizeof buffer);
    card.seek(h, 8192, 2);
    card.read(h, buffer, 8192);
    card.seek(h, 1, 1);
    card.write(h, buffer, 16);
    stat.iconAddr = 0;
    card.set_status(h, stat);
    card.commit();
    std::string name(stat.fileName, strnlen(stat.fileName, 32));
    card.rename_file(name.c_str(), "renamed");
    card.close_file(h);
  }
  CardFileHandle h;
  card.open_file("renamed", h);
  card.create_file("fresh", 8192, h);
  card.delete_file("renamed");
  int32_t bytes = 0, files = 0;
  card.free_space(bytes, files);
  return 0;
}
