// Disc images for the reader's tests: one GCM image and its conversions by dolphin-tool and wit, cached on disk.
#pragma once

#include "support/gcm_writer.h"

#include <ostream>
#include <string>
#include <vector>

namespace nodtest {

// The base image's contents (deterministic).
tktest::GcmOptions baseImage();

// A small image whose conversions seed the fuzzer.
tktest::GcmOptions tinyImage();

struct Conversion {
  std::string name; // file name in the fixture folder; also names the test case
  std::string tool; // "dolphin-tool" or "wit"
  std::vector<std::string> args; // tool arguments after the input and output paths
};

// Test names show the conversion by its file name.
inline void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

// Every conversion the tests read back.
const std::vector<Conversion>& conversions();

// Folder of cached fixtures (in the build tree).
std::string fixtureDir();

// Path of the base image, written when missing.
std::string baseIsoPath();

// Path of the tiny image, written when missing.
std::string tinyIsoPath();

// Path of a converted image (of the tiny image when `tiny`), made when missing.
// Throws std::runtime_error when the tool fails.
std::string convertedPath(const Conversion& c, bool tiny = false);

// Runs `argv` (no shell) with stdout and stderr into `output`; returns the exit status, or -1 when
// it cannot start or a signal ended it. `how` gets "exit N", "killed by signal 11 (SIGSEGV)" or
// "could not be started: <reason>".
int runTool(const std::vector<std::string>& argv, std::string* output = nullptr, std::string* how = nullptr);

// Reads a whole file; throws when it cannot.
std::vector<uint8_t> readFile(const std::string& path);

// A fresh private folder under the system's temporary folder.
std::string makeTempDir();

} // namespace nodtest
