// The texture packs' start and stop before texture packs exist.
#include "port/texture_packs_seam.h"

namespace port {

void initTexturePacks(const std::string&) {}
void shutdownTexturePacks() {}

} // namespace port
