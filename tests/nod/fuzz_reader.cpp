// libFuzzer entry: any bytes as an image through the library's open, table walk and reads, then
// through the graphics layer's disc reader: its table is built, searched and listed.
#include "easel/dvd/dvd.h"
#include "easel/dvd/fst.h"
#include "exercise.h"

#include <algorithm>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The disc reader opens images by path: the input goes into an in-memory file.
int inputFile() {
  static int fd = memfd_create("fuzz-image", MFD_CLOEXEC);
  return fd;
}

void driveDiscReader(const uint8_t* data, size_t size) {
  int fd = inputFile();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
    return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!easel_dvd_open_image(path.c_str()))
    return;
  // Each entry's path is made and looked up again (the first and last 128, to keep inputs fast;
  // crafted names may hold "/" or repeat, so the lookup need not find the same entry).
  const uint32_t count = easel_dvd_disc_entry_count();
  std::string text(4096, '\0');
  for (uint32_t entry = 0; entry < count; entry = entry == 127 && count > 256 ? count - 128 : entry + 1) {
    if (!DVDConvertEntrynumToPath(int32_t(entry), text.data(), uint32_t(text.size())))
      continue;
    int32_t found = DVDConvertPathToEntrynum(text.c_str());
    DVDFileInfo file{};
    if (entry < 32 && DVDFastOpen(found, &file)) { // reads pass through the worker thread: a few
      uint8_t buf[64];
      DVDReadPrio(&file, buf, sizeof buf, 0, 0);
      DVDClose(&file);
    }
  }
  DVDDir dir{};
  if (DVDOpenDir("/", &dir)) {
    DVDDirEntry e{};
    for (int i = 0; i < 4096 && DVDReadDir(&dir, &e); ++i) {
    }
    DVDCloseDir(&dir);
  }
  easel_dvd_close_image();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bounded reads keep each input fast even when a header claims gigabytes of zeros.
  nodtest::exercise(data, size, 1 << 20, 4 << 20);
  driveDiscReader(data, size);
  return 0;
}
