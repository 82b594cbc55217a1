// The texture-pack front end: the [texture_packs] section, start-up with its environment switches, the
// scanner thread and one scan of the packs folder, the menu page, the timed test commands and the memory line.
#pragma once

#include "easel/replacement/replacement.h"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace port {

// One entry of the player's pack order.
struct PackSetting {
    std::string name; // the pack folder's name, UTF-8
    bool enabled = true;
    bool operator==(const PackSetting&) const = default;
};

// The section [texture_packs]; the order of packs is the priority order (the first wins).
struct TexturePackSettings {
    bool enabled = false;
    int32_t budget_mb = 2048;
    bool dump_mips = true;
    std::vector<PackSetting> packs;
};

// Entries named as textures but no files that a scan names one by one for each pack; the rest are counted.
inline constexpr size_t kMaxNotFileNotes = 32;

// One pack folder as the last scan found it.
struct TexturePack {
    std::string name;
    std::filesystem::path folder;
    std::filesystem::path root; // the folder registered for this game; empty: another release's pack
    std::string layout;         // how root was found; empty without root
    std::vector<std::string> regions;
    uint64_t files = 0;
    uint64_t registered = 0;
    bool loaded = false;
    uint64_t outsideLinks = 0;     // links leading outside the pack's folder, not followed
    std::string firstOutsideLink;  // the first of them, UTF-8
    uint64_t notFiles = 0;                  // entries named as textures that are no files (pipes, folders...)
    std::vector<std::string> notFileNotes;  // the first kMaxNotFileNotes of them: "PATH is a named pipe"
    bool usable() const { return !root.empty(); }
};

// ---- Start, stop, requests (main thread unless said otherwise) ----

// Settles the game ID ("unknown" or any text not 6 long keeps "GTKE52"), the folders and the environment
// switches, hands budget and dump settings to the engine and starts the scanner with a first scan.
void initTexturePacks(const char* gameId);
// Switches dumping off and stops the scanner (which removes every registration); nothing before start.
void shutdownTexturePacks();
// One more scan on the scanner thread; any thread. Requests during a scan give one further scan.
void requestTexturePackRescan();
void applyTexturePackBudget();
void applyTextureDump();
// The "[mem] texture packs: ..." line; any thread.
void printTexturePackMemory();
// The guest frame count the timed commands run by (installed by the menu).
void setTexturePackFrameCounter(uint32_t (*counter)());

// ---- The settings section ----

void resetTexturePackSettings();
void readTexturePackSetting(const std::string& section, const std::string& key, const std::string& value);
void writeTexturePackSettings(std::ostream& out);
// A copy of the section as it stands (what settings.ini would get is writeTexturePackSettings).
TexturePackSettings texturePackSettings();

// ---- One scan (the scanner thread) ----

void scanTexturePacks();
// The pack folders in the player's order; new packs are appended to `packs` as enabled entries.
void listTexturePacks(std::vector<TexturePack>& out, std::vector<PackSetting>& packs);
void detectPackLayout(TexturePack& pack);
// The pack's files; `bounds` keeps the walk inside the pack (packBounds).
uint64_t countPackTextures(const std::filesystem::path& root, const easel::texture::WalkBounds& bounds = {});
// A quick test of the form of a replacement file name ("tex1_..." .dds or .png, no "_mipN").
bool parsePackTextureName(const std::filesystem::path& file);
// Whether the name is one the loader looks at: "tex1_..." .dds or .png, mipmap levels included.
bool hasTextureName(const std::filesystem::path& file);
// The switch of the first entry of that name; true without one.
bool isPackEnabled(const std::vector<PackSetting>& packs, const TexturePack& pack);
// The first subfolder whose upper-cased name is `upperName`; empty when none.
std::filesystem::path findChildFolder(const std::filesystem::path& folder, const std::string& upperName);
// Whether the folder holds a regular file named <upperStem>.TXT in any letter case.
bool hasMarkerFile(const std::filesystem::path& folder, const std::string& upperStem);
std::string toUpperAscii(std::string text);

// ---- The menu page and the timed commands ----

// The "Texture packs" page; true when a setting of the section changed.
bool drawTexturePacksPage();
// Once per display frame: the TK_TEXPACK_AT commands due and the TK_TEXPACK_LOG memory line.
void debugTexturePacks();

struct TexturePackCommand {
    uint32_t frame = 0;
    std::string command;
};
// The commands of a TK_TEXPACK_AT value in written order.
std::vector<TexturePackCommand> parseTexturePackCommands(const char* text);
// Seconds between memory lines for a TK_TEXPACK_LOG value; 0: none.
double texturePackLogInterval(const char* value);

namespace detail {

// The front end's state; the pack-settings mutex guards the section, its overlays, the pack list and the
// status; the scanner mutex the stop and rescan flags. Neither is held with the other, nor around engine
// calls, file-system work or drawing.
struct TexturePackState;
TexturePackState& texturePackState();
// Runs one command; true when it asks for a rescan.
bool runTexturePackCommand(const std::string& command);
// Scans the scanner thread has finished (tests).
uint64_t completedTexturePackScans();
// Whether a rescan is requested or running.
bool texturePackBusy();
// The status text and pack list of the last scan.
std::string texturePackStatus();
std::vector<TexturePack> publishedTexturePacks();
// Sets the dump-on flag (the page's and the commands' switch) and applies it.
void setTextureDumpOn(bool on);
bool textureDumpOn();
std::filesystem::path texturePacksFolder();
std::filesystem::path textureDumpFolder();
std::string texturePackGameId();

} // namespace detail

} // namespace port
