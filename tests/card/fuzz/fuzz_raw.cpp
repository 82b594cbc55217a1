// Fuzzes the raw card image parser: one input is one image file, opened (with the legacy repair),
// checked, listed, read along its chains, exported, and changed with the write-back.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

#include "easel/card/raw_card.h"
#include "easel/log.h"
#include "fuzz_workdir.h"

using namespace easel::card;

// Warnings about damaged inputs are the expected case here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  easel::set_log_level(EASEL_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cardfuzz::emptyWorkDir();
  const std::filesystem::path image = cardfuzz::workDir() / "card.raw";
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  CardRawFile card;
  card.set_current("ABCE", "01");
  if (!card.open(image)) return 0;
  card.status();
  uint64_t serial = 0;
  card.serial(serial);
  int32_t bytes = 0, files = 0;
  card.free_space(bytes, files);
  // Room for the largest save; made once, as clearing 16 MiB for every input would cost more than
  // the input itself.
  static std::vector<uint8_t> buffer(64 + 2043 * 8192);
  for (uint32_t i = 0; i < 127; ++i) {
    CardFileHandle h;
    if (card.open_file_by_index(i, h) != 0) continue;
    CARDStat stat{};
    card.get_status(h, stat);
    card.read(h, buffer.data(), static_cast<int32_t>(stat.length));
    card.seek(h, 100, 2);
    card.read(h, buffer.data(), 100);
    if (auto name = card.file_name(h)) {
      std::string text(name->data(), strnlen(name->data(), name->size()));
      card.export_gci(text.c_str(), buffer.data(), buffer.size());
    }
  }
  CardFileHandle h;
  if (card.create_file("fuzz", 8192, h) == 0) {
    std::fill_n(buffer.begin(), 8192, uint8_t{0x5A});  // the same bytes whatever an earlier input left
    card.write(h, buffer.data(), 8192);
    card.rename_file("fuzz", "fuzz2");
  }
  card.delete_file_by_index(0);
  CardFileHandle none{0, 0};
  card.delete_open_file(none);
  card.commit();
  return 0;
}
