// RARC archives built to hurt their readers: many entries or long paths out of a few bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace tktest {

// `nodes` folders all listing the same `files` files, which share 16 zero bytes of data.
std::vector<uint8_t> rarcSharedLists(uint32_t nodes, uint32_t files);

// `count` files of `fileBytes` shared bytes, all naming one string of `nameBytes` bytes, inside
// `folders` nested folders of that same name. The shared data is the archive's last `fileBytes`
// bytes, zero until the caller fills them.
std::vector<uint8_t> rarcSharedNames(uint32_t count, uint32_t nameBytes, uint32_t folders, uint32_t fileBytes);

} // namespace tktest
