// The texture packs' test aid: TK_TEXPACK_AT commands run at chosen guest frames and the periodic memory
// line of TK_TEXPACK_LOG. Commands change the section as overlays: settings.ini keeps the player's values.
#include "port/log_line.h"
#include "port/texture_packs/texture_packs.h"
#include "port/texture_packs/texture_packs_state.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace port {
namespace {

using detail::TexturePackState;
using detail::texturePackState;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Changes a copy of the pack list and lays it over the section.
template <class F> void changePacks(F&& change) {
    // The change runs while settingsMutex is held, on a copy, so the section's own list is touched
    // only by the overlay's apply.
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.settingsMutex);
    std::vector<PackSetting> packs = s.settings.packs;
    change(packs);
    s.packsOverlay.apply(s.settings.packs, packs);
}

} // namespace

// Reads entries of the form frame:command,command separated by ';' or '|'.
// "120:on,reload|300:pack=hd:0" gives on and reload at 120 and pack=hd:0 at 300: only an entry's
// first colon splits it, so commands may hold colons but no separators. An entry without a colon
// is skipped, and one whose frame is not a number gets frame 0.
std::vector<TexturePackCommand> parseTexturePackCommands(const char* text) {
    std::vector<TexturePackCommand> out;
    if (text == nullptr) return out;
    std::string value = text;
    std::replace(value.begin(), value.end(), '|', ';');
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos) end = value.size();
        const std::string entry = value.substr(start, end - start);
        start = end + 1;
        const size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        const unsigned long frame = std::strtoul(entry.c_str(), nullptr, 10);
        // Capped rather than cast directly: 4294967297 would otherwise wrap to frame 1 and run at
        // once.
        const uint32_t f = frame > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(frame);
        const std::string items = entry.substr(colon + 1);
        size_t at = 0;
        for (;;) {
            const size_t comma = items.find(',', at);
            out.push_back({f, items.substr(at, comma == std::string::npos ? std::string::npos : comma - at)});
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    return out;
}

// Seconds between memory lines, 0 for none. Set but at most 1, or not a number, means 5: "1" and
// "yes" give 5, "1.5" stays 1.5.
double texturePackLogInterval(const char* value) {
    if (value == nullptr || *value == '\0') return 0;
    const double v = std::atof(value);
    return v <= 1 ? 5 : v;
}

namespace detail {

// Returns whether the packs must be rescanned, which is left to the caller; an unknown command
// changes nothing and returns false.
bool runTexturePackCommand(const std::string& c) {
    TexturePackState& s = texturePackState();
    if (c == "on" || c == "off") {
        std::lock_guard lock(s.settingsMutex);
        s.enabledOverlay.apply(s.settings.enabled, c == "on");
        return true;
    }
    if (c == "reload") return true;
    if (c == "dump" || c == "nodump") {
        setTextureDumpOn(c == "dump");
        return false;
    }
    if (c.size() >= 7 && startsWith(c, "budget=")) {
        // Text that is not a number reads as 0 and so becomes 64.
        const int mb = std::clamp(std::atoi(c.c_str() + 7), 64, 65536);
        {
            std::lock_guard lock(s.settingsMutex);
            s.budgetOverlay.apply(s.settings.budget_mb, mb);
        }
        applyTexturePackBudget();
        return false;
    }
    if (c.size() >= 5 && startsWith(c, "pack=")) {
        // In "pack=hd:0" the colon at 7 ends the name "hd"; any value but "0", even an empty one,
        // enables the pack.
        const size_t colon = c.find(':', 5);
        if (colon == std::string::npos || colon == 5) return false;
        const std::string name = c.substr(5, colon - 5), value = c.substr(colon + 1);
        changePacks([&](std::vector<PackSetting>& packs) {
            for (PackSetting& p : packs)
                if (p.name == name) p.enabled = value != "0";
        });
        return true;
    }
    if (c.size() >= 4 && startsWith(c, "top=")) {
        const std::string name = c.substr(4);
        changePacks([&](std::vector<PackSetting>& packs) {
            const auto it = std::find_if(packs.begin(), packs.end(), [&](const PackSetting& p) { return p.name == name; });
            // Moves the pack to the front and keeps the others' order: a, b, c with top=c becomes
            // c, a, b.
            if (it != packs.end()) std::rotate(packs.begin(), it, it + 1);
        });
        return true;
    }
    return false;
}

} // namespace detail

// The static state has no lock, so calls must not overlap. The environment is read once, at the
// first call after the packs have started.
void debugTexturePacks() {
    if (!texturePackState().started.load()) return;
    using Clock = std::chrono::steady_clock;
    static std::vector<TexturePackCommand> commands = parseTexturePackCommands(std::getenv("TK_TEXPACK_AT"));
    static const double interval = texturePackLogInterval(std::getenv("TK_TEXPACK_LOG"));
    static Clock::time_point last{};
    static bool checked = false;

    if (interval > 0) {
        const Clock::time_point now = Clock::now();
        // The first call only starts the interval, so no line is printed before a full one has
        // passed.
        if (!checked) {
            checked = true;
            last = now;
        } else if (std::chrono::duration<double>(now - last).count() >= interval) {
            last = now;
            printTexturePackMemory();
        }
    }
    if (commands.empty()) return;
    const uint32_t frame = detail::texturePackFrame();
    bool rescan = false;
    for (auto it = commands.begin(); it != commands.end();) {
        // A command whose frame was passed between two calls still runs, late; commands due
        // together run in the order written.
        if (it->frame > frame) {
            ++it;
            continue;
        }
        detail::logLine("[texpacks] frame " + std::to_string(frame) + ": " + it->command);
        rescan |= detail::runTexturePackCommand(it->command);
        // Erased once run, or it would run again at every later frame.
        it = commands.erase(it);
    }
    // Asked for once after the loop, however many of the commands need it.
    if (rescan) requestTexturePackRescan();
}

} // namespace port
