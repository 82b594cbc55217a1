// The program's version text.
#pragma once

#include <string>

namespace port::update {

// Zero-terminated, constant for the run; the game module's key includes it.
const char* programVersion();
// "Tamro's Korvath Recompiled " and the version: what --version prints and the run's first line says.
std::string versionLine();
// The version a --version answer names: what follows the program's name on the first line of the output
// that begins with it, up to a blank; empty when no line does.
std::string versionInAnswer(const std::string& output);

} // namespace port::update
