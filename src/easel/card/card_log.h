// The card layer's log channel and how it prints paths.
#pragma once

#include <filesystem>
#include <string>

#include "easel/log.h"

namespace easel::card {

inline constexpr LogModule Log{"easel::card"};

// The path as UTF-8 for a message; its raw bytes when it is not valid UTF-8.
std::string display_path(const std::filesystem::path& path);

} // namespace easel::card
