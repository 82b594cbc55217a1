// The program's version text.
#pragma once

namespace port::update {

// Zero-terminated, constant for the run; the game module's key includes it.
const char* programVersion();

} // namespace port::update
