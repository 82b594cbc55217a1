// The fixed WGSL functions at the top of every GX module.
#pragma once

#include <string>

namespace easel::gfx {

/// Loads, fetches, the TEV 8-bit wrap and the attenuation polynomial (the same text for every module).
const std::string& wgsl_prelude_functions();

} // namespace easel::gfx
