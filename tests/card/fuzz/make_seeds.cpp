// Writes the seed inputs of the card fuzzers: .gci files into <dir>/gci and card images into <dir>/raw.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "easel/card/raw_card.h"

using namespace easel::card;
namespace stdfs = std::filesystem;

namespace {

// Builds save files in memory and a card image through the real card code, then writes them where
// the fuzzers can take them as starting inputs. Saves carry the game ABCE and maker 01, the same
// identity the fuzzers fall back on or set. Success is carried along in one flag: after a failure
// the remaining steps that depend on it are skipped and the program exits with 1.
std::vector<uint8_t> gci(const char* name, uint16_t blocks, uint32_t iconAddr, uint8_t banner, uint16_t icons) {
  CardDirEntry e = CardDirEntry::from_name(name);
  std::memcpy(e.game_code(), "ABCE", 4);
  std::memcpy(e.maker_code(), "01", 2);
  e.set_block_count(blocks);
  e.set_first_block(5);
  e.set_icon_addr(iconAddr);
  e.set_banner_format(banner);
  e.set_icon_format(icons);
  e.set_comment_addr(0);
  std::vector<uint8_t> out(64 + size_t{blocks} * 8192);
  std::memcpy(out.data(), e.bytes, 64);
  for (size_t i = 64; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

bool write(const stdfs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const stdfs::path dir = argv[1];
  stdfs::create_directories(dir / "gci");
  stdfs::create_directories(dir / "raw");
  // plain.gci is 64 + 8192 = 8256 bytes and icons.gci 64 + 2 * 8192 = 16448, with icon format 1 |
  // 8 = 9. short.gci has the size of a header with no data behind it.
  bool ok = write(dir / "gci" / "plain.gci", gci("save", 1, 0xFFFFFFFF, 0, 0)) &&
            write(dir / "gci" / "icons.gci", gci("icons", 2, 0x40, 1, 0x1 | 0x2 << 2)) &&
            write(dir / "gci" / "short.gci", std::vector<uint8_t>(64, 0x41));

  // A 4-megabit image with two files, and the same image written four blocks short.
  const stdfs::path scratch = dir / "raw" / "scratch.tmp";
  {
    // The scope ends the card's life before the image is read back and removed.
    CardRawFile card;
    card.set_current("ABCE", "01");
    card.open(scratch);
    CardFileHandle h;
    std::vector<uint8_t> data(3 * 8192, 0x5A);
    // The order matters: format makes the card, each create_file sets the handle the next write
    // uses, and commit comes last, before the file is read.
    ok = ok && card.format(0, 4, 0) == 0 && card.create_file("one", 8192, h) == 0 &&
         card.write(h, data.data(), 8192) == 0 && card.create_file("three", 3 * 8192, h) == 0 &&
         card.write(h, data.data(), 3 * 8192) == 0 && card.commit() == 0;
  }
  std::vector<uint8_t> image = read(scratch);
  stdfs::remove(scratch);
  // 4 megabits are 524288 bytes, which is 64 blocks of 8192.
  ok = ok && image.size() == 64 * 8192 && write(dir / "raw" / "card.raw", image);
  // Leaves 60 blocks, 491520 bytes.
  image.resize(image.size() - 4 * 8192);
  ok = ok && write(dir / "raw" / "legacy.raw", image);
  if (!ok) {
    std::fprintf(stderr, "could not write the seeds\n");
    return 1;
  }
  return 0;
}
