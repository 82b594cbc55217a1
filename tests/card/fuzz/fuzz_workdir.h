// A scratch folder of the fuzz process, emptied for each input and removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace cardfuzz {

inline const std::filesystem::path& workDir() {
  // Never destroyed: a path destroyed at exit before the handler below ran left the folder behind.
  static const std::filesystem::path* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tk-card-fuzz-XXXXXX").string();
    auto* made = new std::filesystem::path(mkdtemp(tmpl.data()));
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(workDir(), ec); });
    return made;
  }();
  return *dir;
}

inline void emptyWorkDir() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(workDir(), ec)) std::filesystem::remove_all(e.path(), ec);
}

} // namespace cardfuzz
