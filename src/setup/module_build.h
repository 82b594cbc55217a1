// Building one release's game module from an identified disc image.
#pragma once

#include <string>

#include "setup/disc_image.h"
#include "setup/tool_runs.h"

namespace setup {

// Recompiles main.dol, compiles the sources on parallel workers, links
// module.so and installs it in moduleDir(image.release) with module.sha256,
// module.key and recompiler.log. False with a sentence for the player in
// `error`; a cancel before compiling leaves `error` as it was.
bool buildGameModule(const DiscImage& image, const BuildProgress& progress, std::string& error);

} // namespace setup
