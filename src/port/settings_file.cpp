// settings.ini: load, save through a temporary file, reset, and the registry of other owners' sections.
#include "port/settings.h"

#include "port/data_dirs.h"
#include "port/log_line.h"
#include "port/settings_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace port {

namespace {

// Built on the first call, so a registration that runs during another file's static initialization
// still finds a constructed vector. Reset, key reading and writing all visit the sections in
// registration order.
std::vector<SettingsSection>& registry() {
    static std::vector<SettingsSection> sections;
    return sections;
}

// Two threads may save (the main thread and the game's sound-option hook).
std::mutex g_saveMutex;
std::atomic<testing::SaveFault> g_fault{testing::SaveFault::None};

bool faultAt(testing::SaveFault step) { return g_fault.load() == step; }

void reportSettings(const std::string& text, bool error) { detail::logLine(text, error); }

// `section` carries over from line to line: a header line replaces it, and the key lines that
// follow are looked up under it.
void applyLine(std::string line, std::string& section, const std::vector<Field>& fields) {
    if (line.empty())
        return;
    if (line.back() == '\r')
        line.pop_back();
    // A UTF-8 byte order mark left in front of "[video]" would hide the bracket, and the keys
    // below would be looked up without their section.
    if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF && static_cast<unsigned char>(line[1]) == 0xBB &&
        static_cast<unsigned char>(line[2]) == 0xBF)
        line.erase(0, 3);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return;
    // For "[video]" the bracket is found at 6 and the name is 5 characters long. An unclosed
    // "[video" takes the rest of the line.
    if (line[0] == '[') {
        size_t close = line.find(']', 1);
        section = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        return;
    }
    // Only the first '=' splits, so a value may contain more of them. Spaces are not trimmed: "key
    // = 1" looks for a key ending in a space.
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);

    if (section == "video" && key == "frame_rate") {
        // The older single frame-rate choice: 1 was 60 fps, 2 was the display's refresh.
        int v = std::atoi(value.c_str());
        Settings& s = settings();
        // 1 gives 60 without matching the display, 2 gives 30 with matching, and anything else,
        // including text that atoi reads as 0, gives 30 without it.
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
    // Only keys the table does not know get here. Each section with a reader is offered every such
    // key, so the reader has to check the section name itself.
    for (const SettingsSection& s : registry())
        if (s.readKey)
            s.readKey(section, key, value);
}

} // namespace

void registerSettingsSection(const SettingsSection& section) { registry().push_back(section); }

std::filesystem::path settingsPath() { return configDir() / "settings.ini"; }

void loadSettings() {
    // Done before any early return, so registered sections are reset even when there is no file to
    // read. The main record is not reset here: keys absent from the file keep their current
    // values.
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
    std::ifstream in(toLongPath(path), std::ios::binary);
    if (!in)
        return;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();

    // The whole content is checked before the first line is applied, so a damaged file changes no
    // setting.
    if (content.find('\0') != std::string::npos) {
        std::filesystem::path aside = path.string() + ".corrupt";
        std::error_code ec;
        std::filesystem::rename(toLongPath(path), toLongPath(aside), ec);
        reportSettings("[settings] settings.ini is damaged (binary data); moved to " + displayPath(aside) +
                           ", using the defaults",
                       true);
        clampSettings();
        return;
    }

    std::vector<Field> fields = buildSettingsFields();
    std::string section;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        // A last line without a newline still counts. In "a=1\nb=2" the second line ends at 7,
        // `pos` becomes 8 and the loop stops.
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
    for (const Field& f : buildSettingsFields()) {
        // A header is written whenever the section differs from the previous field's, so fields of
        // one section must be adjacent in the table or its header appears twice.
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

bool saveSettings() {
    // All saves share one temporary name, so the lock is held from building the text to the
    // rename.
    std::lock_guard lock(g_saveMutex);
    std::filesystem::path path;
    try {
        path = settingsPath();
    } catch (const std::exception& e) {
        reportSettings(std::string("[settings] settings not saved: ") + e.what(), true);
        return false;
    }
    std::ostringstream text;
    writeSettings(text);
    std::string content = text.str();

    std::filesystem::path target = toLongPath(path);
    // Being next to the target keeps both on one filesystem, where the rename replaces the old
    // file in a single step.
    std::filesystem::path tmp = toLongPath(path.string() + ".tmp");
    const char* failure = nullptr;
    std::filesystem::path failedPath = tmp;
    int err = 0;
    int fd = faultAt(testing::SaveFault::OpenTemp) ? (errno = EACCES, -1)
                                                     : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure = "could not create";
        err = errno;
    } else {
        size_t done = 0;
        // A failure while writing is tried at the halfway point, so the file is left partly written.
        size_t limit = faultAt(testing::SaveFault::Write) ? content.size() / 2 : content.size();
        while (done < limit) {
            // A write may take only part of the data, so the loop goes on from `done`; an
            // interrupted call is simply repeated.
            ssize_t n = ::write(fd, content.data() + done, limit - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (done != content.size()) {
            failure = "could not write";
            err = faultAt(testing::SaveFault::Write) ? ENOSPC : errno;
        } else if (faultAt(testing::SaveFault::Sync) || ::fsync(fd) != 0) {
            failure = "could not write";
            err = faultAt(testing::SaveFault::Sync) ? EIO : errno;
        }
        // The close comes first in the condition so that it runs even after a failed write, while
        // the earlier error stays the one reported.
        if (::close(fd) != 0 && !failure) {
            failure = "could not write";
            err = errno;
        }
    }
    if (!failure) {
        std::error_code ec;
        if (faultAt(testing::SaveFault::Rename))
            ec = std::make_error_code(std::errc::permission_denied);
        else
            std::filesystem::rename(tmp, target, ec);
        if (!ec)
            return true;
        failure = "could not replace";
        failedPath = path;
        err = ec.value();
    }
    // The old settings.ini stays as it was; it is never truncated and rewritten in place.
    std::error_code ec;
    // `err` is already stored, and the result of this removal is ignored.
    std::filesystem::remove(tmp, ec);
    reportSettings(std::string("[settings] ") + failure + " " + displayPath(fromLongPath(failedPath)) + " (" +
                       std::strerror(err) + "); settings not saved, the previous settings.ini is kept",
                   true);
    return false;
}

// The record in memory is reset even if the save fails, since its result is not passed on.
void resetSettings() {
    settings() = Settings{};
    for (const SettingsSection& s : registry())
        if (s.reset)
            s.reset();
    clampSettings();
    saveSettings();
}

// True means the table has the key, not that the value could be read. Registered sections are not
// asked, and nothing is saved.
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

// The fault stays in force for every later save until None is set.
void injectSaveFault(SaveFault fault) { g_fault.store(fault); }

void clearSettingsSections() { registry().clear(); }

} // namespace testing

} // namespace port
