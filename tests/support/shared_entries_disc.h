// A disc image whose file table points many entries at one file's bytes, the way a modded table can.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tktest {

// Writes to `imagePath` a 2 MiB image holding `bytes` once, at "/Objects/shared.arc", whose table also
// points `copies` entries, "/Copies/c0000.arc" onwards, at those bytes. False with `error` set when the
// image cannot be built or written.
bool writeSharedEntriesDisc(const std::string& imagePath, const std::vector<uint8_t>& bytes, int copies,
                            std::string& error);

} // namespace tktest
