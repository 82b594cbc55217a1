// settings.ini: load, save through a temporary file, reset, and the registry of other owners' sections.
#include "port/settings/settings.h"

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/log_line.h"
#include "port/settings/settings_internal.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

namespace port {

namespace {

// Larger files are no settings file the program wrote: they are set aside unread.
constexpr uint64_t kMaxSettingsBytes = 1024 * 1024;

std::vector<SettingsSection>& registry() {
    static std::vector<SettingsSection> sections;
    return sections;
}

// Two threads may save (the main thread and the game's sound-option hook).
std::mutex g_saveMutex;
// settings.ini exists but could not be read or set aside: no save of this run writes over it.
std::atomic<bool> g_keepFile{false};

void reportSettings(const std::string& text, bool error) { detail::logLine(text, error); }

// A damaged file goes to settings.ini.corrupt (or .corrupt.2, ... when an earlier one is there, which is
// kept); when it cannot be moved it stays and is not written over.
void setAside(const std::filesystem::path& path, const char* why) {
    const std::filesystem::path aside = path.string() + ".corrupt";
    std::filesystem::path moved;
    std::error_code ec;
    detail::moveAsideUnique(toLongPath(path), toLongPath(aside), moved, ec);
    g_keepFile.store(bool(ec));
    if (!ec)
        reportSettings(std::string("[settings] settings.ini is damaged (") + why + "); moved to " +
                           displayPath(fromLongPath(moved)) + ", using the defaults",
                       true);
    else
        reportSettings(std::string("[settings] settings.ini is damaged (") + why + ") and could not be moved to " +
                           displayPath(aside) + " (" + ec.message() +
                           "); using the defaults for this run, the file is left as it is",
                       true);
    clampSettings();
}

void applyLine(std::string line, std::string& section, const std::vector<Field>& fields) {
    if (line.empty())
        return;
    if (line.back() == '\r')
        line.pop_back();
    if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF && static_cast<unsigned char>(line[1]) == 0xBB &&
        static_cast<unsigned char>(line[2]) == 0xBF)
        line.erase(0, 3);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return;
    if (line[0] == '[') {
        size_t close = line.find(']', 1);
        section = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        return;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);

    if (section == "video" && key == "frame_rate") {
        // The older single frame-rate choice: 1 was 60 fps, 2 was the display's refresh.
        int v = std::atoi(value.c_str());
        Settings& s = settings();
        s.video.target_fps = v == 1 ? 60 : 30;
        s.video.match_display_refresh = v == 2;
        return;
    }
    bool matched = false;
    for (const Field& f : fields) {
        if (section == f.section && key == f.key) {
            f.set(value);
            matched = true;
        }
    }
    if (matched)
        return;
    for (const SettingsSection& s : registry())
        if (s.readKey)
            s.readKey(section, key, value);
}

} // namespace

void registerSettingsSection(const SettingsSection& section) { registry().push_back(section); }

std::filesystem::path settingsPath() { return configDir() / "settings.ini"; }

void loadSettings() {
    clearSettingOverrides();
    for (const SettingsSection& s : registry())
        if (s.reset)
            s.reset();

    std::filesystem::path path;
    try {
        path = settingsPath();
    } catch (const std::exception& e) {
        reportSettings(std::string("[settings] ") + e.what(), true);
        return;
    }
    std::string content;
    std::error_code ec;
    if (!detail::readWholeFile(toLongPath(path), content, ec, kMaxSettingsBytes)) {
        if (ec == std::errc::file_too_large) {
            setAside(path, "larger than 1 MiB");
        } else if (ec == std::errc::no_such_file_or_directory) {
            g_keepFile.store(false); // nothing to lose: the next save creates it
        } else {
            // Unreadable (permissions, a folder of that name): the player's file is kept, this run uses the defaults.
            // The menu's start reads the file again: what this start has said is not said twice.
            g_keepFile.store(true);
            const std::string text = "[settings] " + displayPath(path) + " could not be read (" + ec.message() +
                                     "); using the defaults for this run, the file is left as it is";
            static std::mutex saidMutex;
            static std::set<std::string> said;
            bool first;
            {
                std::lock_guard lock(saidMutex);
                first = said.insert(text).second;
            }
            if (first)
                reportSettings(text, true);
        }
        return;
    }
    g_keepFile.store(false);
    if (content.find('\0') != std::string::npos) {
        setAside(path, "binary data");
        return;
    }

    std::vector<Field> fields = buildSettingsFields();
    std::string section;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        applyLine(content.substr(pos, end - pos), section, fields);
        pos = end + 1;
    }
    clampSettings();
}

void writeSettings(std::ostream& out) {
    std::string last;
    bool first = true;
    // Overridden fields are written with the player's values.
    Settings saved = savedSettings();
    for (const Field& f : buildSettingsFields(saved)) {
        if (first || last != f.section) {
            out << '[' << f.section << "]\n";
            last = f.section;
            first = false;
        }
        out << f.key << '=' << f.get() << '\n';
    }
    for (const SettingsSection& s : registry())
        if (s.write)
            s.write(out);
}

bool saveSettings(std::string* reason) {
    std::lock_guard lock(g_saveMutex);
    std::filesystem::path path;
    try {
        path = settingsPath();
    } catch (const std::exception& e) {
        reportSettings(std::string("[settings] settings not saved: ") + e.what(), true);
        if (reason) *reason = e.what();
        return false;
    }
    if (g_keepFile.load()) {
        reportSettings("[settings] settings not saved: " + displayPath(path) +
                           " could not be read at start and is left as it is",
                       true);
        if (reason) *reason = "it could not be read at start and is left as it is";
        return false;
    }
    // A settings.ini linked in from elsewhere (a dotfiles folder) is replaced where the link leads, so the
    // link and the player's file stay as they are; links that lead nowhere or to no file are left alone.
    std::filesystem::path target;
    std::string why;
    if (!detail::linkedFile(toLongPath(path), target, why)) {
        reportSettings("[settings] settings not saved: " + displayPath(path) + " " + why + "; it is left as it is",
                       true);
        if (reason) *reason = "it " + why;
        return false;
    }
    std::ostringstream text;
    writeSettings(text);
    detail::ReplaceFailure failure;
    if (detail::replaceFile(target, text.str(), failure))
        return true;
    // The old settings.ini stays as it was; it is never truncated and rewritten in place.
    std::error_code ec;
    bool existed = std::filesystem::exists(std::filesystem::symlink_status(toLongPath(path), ec));
    reportSettings(std::string("[settings] ") + failure.what + " " + displayPath(fromLongPath(failure.path)) + " (" +
                       failure.ec.message() + "); settings not saved" +
                       (existed ? ", the previous settings.ini is kept" : ""),
                   true);
    if (reason) *reason = failure.ec.message();
    return false;
}

bool settingsFileKept() { return g_keepFile.load(); }

std::string settingsFileNotice() {
    std::filesystem::path path;
    try {
        path = settingsPath();
    } catch (const std::exception&) {
        return {}; // no folder: said at start
    }
    std::filesystem::path target;
    std::string why;
    if (detail::linkedFile(toLongPath(path), target, why))
        return {};
    return "The game's settings file " + displayPath(path) + " " + why +
           ", so the game cannot keep its settings: what you change in the menu lasts until the game ends. Make "
           "the link lead to a file, or remove it, and start the game again.";
}

bool resetSettings() {
    clearSettingOverrides();
    settings() = Settings{};
    for (const SettingsSection& s : registry())
        if (s.reset)
            s.reset();
    clampSettings();
    return saveSettings();
}

bool setSetting(const std::string& section, const std::string& key, const std::string& value) {
    bool any = false;
    for (const Field& f : buildSettingsFields()) {
        if (section == f.section && key == f.key) {
            f.set(value);
            any = true;
        }
    }
    if (any)
        clampSettings();
    return any;
}

namespace testing {

void clearSettingsSections() { registry().clear(); }

void forgetSettingsFile() { g_keepFile.store(false); }

} // namespace testing

} // namespace port
