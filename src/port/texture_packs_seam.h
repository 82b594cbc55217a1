// What start-up and shutdown call of the texture packs before they exist.
#pragma once

#include <string>

namespace port {

// Sets up the pack and dump folders for the disc's game ID; no packs are loaded yet.
void initTexturePacks(const std::string& gameId);
// Stops the pack scanner; nothing runs yet.
void shutdownTexturePacks();
// The TK_TEXPACK_AT test hook, once per menu frame; no commands without packs.
void debugTexturePacks();
// The "Texture packs" page of the Visuals tab; true when it changed a setting.
bool drawTexturePacksPage();

} // namespace port
